// _brenlow_probe: asks an OPC UA server again what the op could not tell. The op reports a
// failed connect or a NaN and nothing more; this repeats the connect or the read with the
// default client configuration (and so its 5 s time-out) and returns the status codes and the
// value's type, from which the application words a diagnosis. The interpreter lock is released
// while it waits on the network.
#include <memory>
#include <string>

#include <open62541/client.h>
#include <open62541/client_config_default.h>
#include <open62541/client_highlevel.h>
#include <pybind11/pybind11.h>

#include "fieldtap/ua_scoped.hpp"

namespace py = pybind11;

namespace {

using brenlow_ua::Scoped;

struct SessionDeleter {
    void operator()(UA_Client *client) const {
        (void)UA_Client_disconnect(client);
        UA_Client_delete(client);
    }
};
using Session = std::unique_ptr<UA_Client, SessionDeleter>;

// A client connected (or not: see `status`) to `endpoint`.
Session open_session(const std::string &endpoint, UA_StatusCode &status) {
    Session client(UA_Client_new());
    if (!client) {
        status = UA_STATUSCODE_BADOUTOFMEMORY;
        return client;
    }
    (void)UA_ClientConfig_setDefault(UA_Client_getConfig(client.get()));
    status = UA_Client_connect(client.get(), endpoint.c_str());
    return client;
}

py::object status_name(UA_StatusCode code) { return py::str(UA_StatusCode_name(code)); }

// What one read of a node's value attribute gave, gathered without the interpreter lock.
struct NodeReport {
    bool parsed = false;
    bool connected = false;
    bool answered = false;  // the read service came back with one result
    UA_StatusCode connect = UA_STATUSCODE_GOOD;
    UA_StatusCode read = UA_STATUSCODE_GOOD;
    UA_StatusCode value_status = UA_STATUSCODE_GOOD;
    const UA_DataType *type = nullptr;
    bool array = false;
    bool numeric = false;  // a scalar of a number type, held in `number`
    double number = 0.0;
};

// A scalar of one of the library's number types as a double; false for any other value.
bool as_number(const UA_Variant &value, double &number) {
    const void *data = value.data;
    const UA_DataType *type = value.type;
    if (type == &UA_TYPES[UA_TYPES_DOUBLE]) { number = *static_cast<const UA_Double *>(data); }
    else if (type == &UA_TYPES[UA_TYPES_FLOAT]) { number = *static_cast<const UA_Float *>(data); }
    else if (type == &UA_TYPES[UA_TYPES_SBYTE]) { number = *static_cast<const UA_SByte *>(data); }
    else if (type == &UA_TYPES[UA_TYPES_BYTE]) { number = *static_cast<const UA_Byte *>(data); }
    else if (type == &UA_TYPES[UA_TYPES_INT16]) { number = *static_cast<const UA_Int16 *>(data); }
    else if (type == &UA_TYPES[UA_TYPES_UINT16]) { number = *static_cast<const UA_UInt16 *>(data); }
    else if (type == &UA_TYPES[UA_TYPES_INT32]) { number = *static_cast<const UA_Int32 *>(data); }
    else if (type == &UA_TYPES[UA_TYPES_UINT32]) { number = *static_cast<const UA_UInt32 *>(data); }
    else if (type == &UA_TYPES[UA_TYPES_INT64]) { number = static_cast<double>(*static_cast<const UA_Int64 *>(data)); }
    else if (type == &UA_TYPES[UA_TYPES_UINT64]) { number = static_cast<double>(*static_cast<const UA_UInt64 *>(data)); }
    else { return false; }
    return true;
}

void read_value(UA_Client *client, const UA_NodeId &node, NodeReport &report) {
    UA_ReadValueId item;
    UA_ReadValueId_init(&item);
    item.nodeId = node;  // borrowed: the request is not cleared
    item.attributeId = UA_ATTRIBUTEID_VALUE;
    UA_ReadRequest request;
    UA_ReadRequest_init(&request);
    request.nodesToRead = &item;
    request.nodesToReadSize = 1;
    // The service call, unlike UA_Client_readValueAttribute, keeps the value's own status
    // apart from the read's: a value with status Uncertain still comes back.
    Scoped<UA_ReadResponse, UA_TYPES_READRESPONSE> response{UA_Client_Service_read(client, request)};
    report.read = response.value.responseHeader.serviceResult;
    if (report.read != UA_STATUSCODE_GOOD || response.value.resultsSize != 1) {
        return;
    }
    report.answered = true;
    const UA_DataValue &result = response.value.results[0];
    report.value_status = result.hasStatus ? result.status : UA_STATUSCODE_GOOD;
    if (result.hasValue && !UA_Variant_isEmpty(&result.value)) {
        report.type = result.value.type;
        report.array = !UA_Variant_isScalar(&result.value);
        report.numeric = !report.array && as_number(result.value, report.number);
    }
}

NodeReport probe_node(const std::string &endpoint, const std::string &node_text) {
    NodeReport report;
    Scoped<UA_NodeId, UA_TYPES_NODEID> node{UA_NODEID_NULL};
    {
        Scoped<UA_String, UA_TYPES_STRING> text{UA_String_fromChars(node_text.c_str())};
        // The library reads the text up to a NUL: a node id with one inside is not the one given.
        report.parsed = node_text.find('\0') == std::string::npos &&
                        UA_NodeId_parse(&node.value, text.value) == UA_STATUSCODE_GOOD;
    }
    if (!report.parsed) {
        return report;
    }
    Session client = open_session(endpoint, report.connect);
    report.connected = report.connect == UA_STATUSCODE_GOOD;
    if (report.connected) {
        read_value(client.get(), node.value, report);
    }
    return report;
}

// The status name of a fresh connect to `endpoint`, e.g. "Good", "BadTimeout".
py::object connect(const std::string &endpoint) {
    UA_StatusCode status = UA_STATUSCODE_GOOD;
    {
        py::gil_scoped_release unlocked;
        Session client = open_session(endpoint, status);
    }
    return status_name(status);
}

py::dict read_node(const std::string &endpoint, const std::string &node) {
    NodeReport report;
    {
        py::gil_scoped_release unlocked;
        report = probe_node(endpoint, node);
    }
    const py::object none = py::none();
    py::dict result;
    result["parsed"] = report.parsed;
    result["connect"] = report.parsed ? status_name(report.connect) : none;
    result["read"] = report.connected ? status_name(report.read) : none;
    result["status"] = report.answered ? status_name(report.value_status) : none;
    result["type"] = report.type != nullptr ? py::str(report.type->typeName) : none;
    result["shape"] = !report.answered ? none : report.type == nullptr ? py::str("empty")
                                                : py::str(report.array ? "array" : "scalar");
    result["value"] = report.numeric ? py::object(py::float_(report.number)) : none;
    return result;
}

} // namespace

PYBIND11_MODULE(_brenlow_probe, module) {
    module.doc() = "Asks an OPC UA server why a connect or a read failed, for the brenlow application.";
    module.def("connect", &connect,
               "Connects to an opc.tcp endpoint with the default client configuration and disconnects; "
               "returns the connect's status code name (\"Good\", \"BadTimeout\", ...).",
               py::arg("endpoint"));
    module.def("read_node", &read_node,
               "Reads a node's value attribute once; returns a dict: parsed (the node id parses), connect, "
               "read (the service's status), status (the value's own status) as status code names, "
               "type (the value's data type name), shape (\"scalar\", \"array\" or \"empty\") and value "
               "(a scalar number as a float, else None); "
               "None where the step before failed.",
               py::arg("endpoint"), py::arg("node"));
}
