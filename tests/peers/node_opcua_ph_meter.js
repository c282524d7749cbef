// An independent OPC UA server (node-opcua) serving the pH meter's nodes, so that the OPC UA op
// is tested against a peer that is not built on open62541.
//
// Usage: node node_opcua_ph_meter.js PORT PKI_DIR   (node-opcua on NODE_PATH)
// Serves opc.tcp://127.0.0.1:PORT/VirtualPhServer with, in namespace 2,
//   VirtualPhMeter01.pH (Double 6.86), VirtualPhMeter01.temperature (Double 21.5),
//   Interop.Float (Float 7.25), Interop.Int32 (Int32 7);
// prints "ready at <endpoint>" when it accepts clients; stops on SIGTERM.
"use strict";
const { OPCUAServer } = require("node-opcua-server");
const { DataType } = require("node-opcua-variant");
const { OPCUACertificateManager } = require("node-opcua-certificate-manager");

async function main() {
    const [port, pki] = process.argv.slice(2);
    // Keys and certificates in the caller's folder, not in the user's home.
    const certificates = (name) => new OPCUACertificateManager({ rootFolder: `${pki}/${name}`, automaticallyAcceptUnknownCertificate: true });
    const server = new OPCUAServer({
        port: Number(port),
        hostname: "127.0.0.1",
        resourcePath: "/VirtualPhServer",
        serverCertificateManager: certificates("server"),
        userCertificateManager: certificates("user"),
    });
    await server.initialize();

    const addressSpace = server.engine.addressSpace;
    const ns = addressSpace.registerNamespace("urn:brenlow:interop-ph-meter");
    if (ns.index !== 2) {
        throw new Error(`the meter's namespace got index ${ns.index}, not 2`);
    }
    const meter = ns.addObject({ organizedBy: addressSpace.rootFolder.objects, browseName: "VirtualPhMeter01", nodeId: "s=VirtualPhMeter01" });
    const variable = (nodeId, dataType, value) =>
        ns.addVariable({ componentOf: meter, browseName: nodeId.slice(2), nodeId, dataType, value: { dataType: DataType[dataType], value } });
    variable("s=VirtualPhMeter01.pH", "Double", 6.86);
    variable("s=VirtualPhMeter01.temperature", "Double", 21.5);
    variable("s=Interop.Float", "Float", 7.25);
    variable("s=Interop.Int32", "Int32", 7);

    await server.start();
    process.on("SIGTERM", () => server.shutdown(0).then(() => process.exit(0)));
    console.log(`ready at ${server.getEndpointUrl()}`);
}

main().catch((error) => {
    console.error(error);
    process.exit(1);
});
