// An independent OPC UA server (node-opcua) serving the pH meter's nodes, so that the OPC UA op
// is tested against a peer that is not built on open62541.
//
// Usage: node node_opcua_ph_meter.js PORT PKI_DIR [SECURITY]   (node-opcua on NODE_PATH)
// SECURITY, a JSON object, makes a secured server:
//   mode           "Sign" or "SignAndEncrypt": the only mode served, with Basic256Sha256
//   user, password the one login accepted (no anonymous sessions)
//   trustedClient  a client certificate (DER) to trust; any other client certificate is refused
// The server's certificate (DER) is then written to PKI_DIR/server-certificate.der.
// Serves opc.tcp://127.0.0.1:PORT/VirtualPhServer with, in namespace 2,
//   VirtualPhMeter01.pH (Double 6.86), VirtualPhMeter01.temperature (Double 21.5),
//   Interop.Float (Float 7.25), Interop.Int32 (Int32 7), Interop.String (String "7.0"),
//   Interop.DoubleArray (array of Double), Interop.Empty (no value),
//   Interop.Uncertain (Double 7.1 with status UncertainInitialValue), Interop.WriteOnly (Double,
//   not readable) and Interop.Slow (Double 7.2 answered 8 s after each read, later than a
//   client's default 5 s time-out);
// prints "ready at <endpoint>" when it accepts clients; stops on SIGTERM.
"use strict";
const { OPCUAServer } = require("node-opcua-server");
const { DataType, Variant, VariantArrayType } = require("node-opcua-variant");
const { DataValue } = require("node-opcua-data-value");
const { StatusCodes } = require("node-opcua-status-code");
const { OPCUACertificateManager } = require("node-opcua-certificate-manager");
const { MessageSecurityMode } = require("node-opcua-service-secure-channel");
const fs = require("fs");

// The server options and the set-up of its certificates that SECURITY asks for.
async function secured(security, pki, certificates) {
    if (!security) {
        return { serverCertificateManager: certificates("server", true) };
    }
    const manager = certificates("server", false);
    await manager.initialize();
    if (security.trustedClient) {
        await manager.trustCertificate(fs.readFileSync(security.trustedClient));
    }
    const options = {
        serverCertificateManager: manager,
        securityModes: [MessageSecurityMode[security.mode]],
        securityPolicies: ["http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256"],
    };
    if (security.user) {
        options.allowAnonymous = false;
        options.userManager = { isValidUser: (user, password) => user === security.user && password === security.password };
    }
    return options;
}

async function main() {
    const [port, pki, securityText] = process.argv.slice(2);
    const security = securityText ? JSON.parse(securityText) : null;
    // Keys and certificates in the caller's folder, not in the user's home.
    const certificates = (name, acceptAny) =>
        new OPCUACertificateManager({ rootFolder: `${pki}/${name}`, automaticallyAcceptUnknownCertificate: acceptAny });
    const server = new OPCUAServer({
        port: Number(port),
        hostname: "127.0.0.1",
        resourcePath: "/VirtualPhServer",
        userCertificateManager: certificates("user", true),
        ...(await secured(security, pki, certificates)),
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
    variable("s=Interop.String", "String", "7.0");
    ns.addVariable({ componentOf: meter, browseName: "Interop.DoubleArray", nodeId: "s=Interop.DoubleArray", dataType: "Double",
                     valueRank: 1, value: { dataType: DataType.Double, arrayType: VariantArrayType.Array, value: [7.0, 7.1] } });
    ns.addVariable({ componentOf: meter, browseName: "Interop.Empty", nodeId: "s=Interop.Empty", dataType: "Double" })
        .setValueFromSource({ dataType: DataType.Null }, StatusCodes.Good);
    variable("s=Interop.Uncertain", "Double", 7.1)
        .setValueFromSource({ dataType: DataType.Double, value: 7.1 }, StatusCodes.UncertainInitialValue);
    ns.addVariable({ componentOf: meter, browseName: "Interop.WriteOnly", nodeId: "s=Interop.WriteOnly", dataType: "Double",
                     accessLevel: "CurrentWrite", userAccessLevel: "CurrentWrite", value: { dataType: DataType.Double, value: 7.3 } });
    const slowValue = () => new DataValue({ value: new Variant({ dataType: DataType.Double, value: 7.2 }) });
    ns.addVariable({ componentOf: meter, browseName: "Interop.Slow", nodeId: "s=Interop.Slow", dataType: "Double",
                     value: { refreshFunc: (callback) => setTimeout(() => callback(null, slowValue()), 8000) } });

    await server.start();
    if (security) {
        fs.writeFileSync(`${pki}/server-certificate.der`, server.endpoints[0].getCertificate());
    }
    process.on("SIGTERM", () => server.shutdown(0).then(() => process.exit(0)));
    console.log(`ready at ${server.getEndpointUrl()}`);
}

main().catch((error) => {
    console.error(error);
    process.exit(1);
});
