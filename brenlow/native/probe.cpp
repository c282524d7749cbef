// _brenlow_probe: asks an OPC UA server again what the op could not tell. The op reports a
// failed connect or a NaN and nothing more; this repeats the connect or the read with the
// default client configuration (and so its 5 s time-out), secured as the op was when given the
// same security keys (fieldtap/secure_client.hpp), and returns the status codes, the value's type
// and the session's security, from which the application words a diagnosis. It also lists a
// server's endpoints and makes the application's own certificate. The interpreter lock is
// released while it waits on the network.
#include <memory>
#include <stdexcept>
#include <string>

#include <open62541/client.h>
#include <open62541/client_config_default.h>
#include <open62541/client_highlevel.h>
#include <open62541/plugin/create_certificate.h>
#include <open62541/plugin/log_stdout.h>
#include <pybind11/pybind11.h>

#include "fieldtap/secure_client.hpp"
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

const char *const who = "_brenlow_probe: ";

// A client connected (or not: see `status`) to `endpoint`, secured as `security` asks.
Session open_session(const std::string &endpoint, const brenlow_ua::Security &security, UA_StatusCode &status) {
    Session client(UA_Client_new());
    if (!client) {
        status = UA_STATUSCODE_BADOUTOFMEMORY;
        return client;
    }
    UA_ClientConfig *config = UA_Client_getConfig(client.get());
    (void)UA_ClientConfig_setDefault(config);
    if (security.asked) {
        brenlow_ua::configure_security(config, security, who);
    }
    status = UA_Client_connect(client.get(), endpoint.c_str());
    return client;
}

// The security mode's name as the application's options spell it.
const char *mode_name(UA_MessageSecurityMode mode) {
    switch (mode) {
    case UA_MESSAGESECURITYMODE_NONE: return "None";
    case UA_MESSAGESECURITYMODE_SIGN: return "Sign";
    case UA_MESSAGESECURITYMODE_SIGNANDENCRYPT: return "SignAndEncrypt";
    default: return "Invalid";
    }
}

// The security mode and policy of a connected client's channel.
struct Channel {
    std::string mode;
    std::string policy;
};

Channel channel_of(UA_Client *client) {
    Channel channel{"Invalid", ""};
    UA_MessageSecurityMode mode = UA_MESSAGESECURITYMODE_INVALID;
    if (UA_Client_getConnectionAttribute_scalar(client, UA_QUALIFIEDNAME(0, const_cast<char *>("securityMode")),
                                                &UA_TYPES[UA_TYPES_MESSAGESECURITYMODE], &mode) == UA_STATUSCODE_GOOD) {
        channel.mode = mode_name(mode);
    }
    UA_String policy = UA_STRING_NULL;
    if (UA_Client_getConnectionAttribute_scalar(client, UA_QUALIFIEDNAME(0, const_cast<char *>("securityPolicyUri")),
                                                &UA_TYPES[UA_TYPES_STRING], &policy) == UA_STATUSCODE_GOOD) {
        channel.policy = brenlow_ua::policy_name(policy); // a shallow copy: not cleared
    }
    return channel;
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
    Channel channel;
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

NodeReport probe_node(const std::string &endpoint, const std::string &node_text,
                      const brenlow_ua::Security &security) {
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
    Session client = open_session(endpoint, security, report.connect);
    report.connected = report.connect == UA_STATUSCODE_GOOD;
    if (report.connected) {
        report.channel = channel_of(client.get());
        read_value(client.get(), node.value, report);
    }
    return report;
}

// The status name of a fresh connect to `endpoint`, e.g. "Good", "BadTimeout".
py::object connect(const std::string &endpoint, const py::dict &security_keys) {
    const brenlow_ua::Security security = brenlow_ua::read_security(security_keys);
    UA_StatusCode status = UA_STATUSCODE_GOOD;
    {
        py::gil_scoped_release unlocked;
        Session client = open_session(endpoint, security, status);
    }
    return status_name(status);
}

py::dict read_node(const std::string &endpoint, const std::string &node, const py::dict &security_keys) {
    const brenlow_ua::Security security = brenlow_ua::read_security(security_keys);
    NodeReport report;
    {
        py::gil_scoped_release unlocked;
        report = probe_node(endpoint, node, security);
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
    result["mode"] = report.connected ? py::str(report.channel.mode) : none;
    result["policy"] = report.connected ? py::str(report.channel.policy) : none;
    return result;
}

struct Endpoints {
    UA_StatusCode status = UA_STATUSCODE_GOOD;
    std::size_t size = 0;
    UA_EndpointDescription *descriptions = nullptr;

    Endpoints() = default;
    Endpoints(const Endpoints &) = delete;
    Endpoints &operator=(const Endpoints &) = delete;
    ~Endpoints() { UA_Array_delete(descriptions, size, &UA_TYPES[UA_TYPES_ENDPOINTDESCRIPTION]); }
};

const char *token_name(UA_UserTokenType type) {
    switch (type) {
    case UA_USERTOKENTYPE_ANONYMOUS: return "Anonymous";
    case UA_USERTOKENTYPE_USERNAME: return "UserName";
    case UA_USERTOKENTYPE_CERTIFICATE: return "Certificate";
    default: return "IssuedToken";
    }
}

// The server's endpoints (GetEndpoints, which every server answers without security): a dict
// of status and, when Good, endpoints: a list of dicts mode, policy, certificate (the server's
// certificate, DER bytes) and tokens (the user token types it takes).
py::dict endpoints(const std::string &endpoint) {
    Endpoints found;
    {
        py::gil_scoped_release unlocked;
        std::unique_ptr<UA_Client, void (*)(UA_Client *)> client(UA_Client_new(), &UA_Client_delete);
        if (!client) {
            found.status = UA_STATUSCODE_BADOUTOFMEMORY;
        } else {
            UA_ClientConfig *config = UA_Client_getConfig(client.get());
            (void)UA_ClientConfig_setDefault(config);
            // An unsecured channel for the discovery service, also to a server that offers no
            // unsecured endpoint: given as the endpoint, it is not chosen among the endpoints.
            config->endpoint.securityMode = UA_MESSAGESECURITYMODE_NONE;
            config->endpoint.securityPolicyUri = UA_String_fromChars("http://opcfoundation.org/UA/SecurityPolicy#None");
            found.status = UA_Client_getEndpoints(client.get(), endpoint.c_str(), &found.size, &found.descriptions);
        }
    }
    py::list listed;
    for (std::size_t i = 0; i < found.size; ++i) {
        const UA_EndpointDescription &description = found.descriptions[i];
        py::list tokens;
        for (std::size_t t = 0; t < description.userIdentityTokensSize; ++t) {
            tokens.append(token_name(description.userIdentityTokens[t].tokenType));
        }
        py::dict item;
        item["mode"] = mode_name(description.securityMode);
        item["policy"] = brenlow_ua::policy_name(description.securityPolicyUri);
        item["certificate"] = py::bytes(reinterpret_cast<const char *>(description.serverCertificate.data),
                                        description.serverCertificate.length);
        item["tokens"] = tokens;
        listed.append(item);
    }
    py::dict result;
    result["status"] = status_name(found.status);
    result["endpoints"] = listed;
    return result;
}

// A new self-signed certificate for an OPC UA client: (certificate, private key), both PEM.
py::tuple make_certificate(const std::string &common_name, const std::string &application_uri,
                           const std::string &host, int days) {
    const std::string subject_text = "CN=" + common_name;
    const std::string uri_text = "URI:" + application_uri;
    const std::string dns_text = "DNS:" + host;
    UA_String subject[] = {UA_STRING(const_cast<char *>(subject_text.c_str()))};
    UA_String alternative[] = {UA_STRING(const_cast<char *>(uri_text.c_str())),
                               UA_STRING(const_cast<char *>(dns_text.c_str()))};
    UA_UInt16 lifetime = static_cast<UA_UInt16>(days);
    UA_UInt16 key_bits = 2048;
    UA_KeyValuePair settings[2];
    settings[0].key = UA_QUALIFIEDNAME(0, const_cast<char *>("expires-in-days"));
    UA_Variant_setScalar(&settings[0].value, &lifetime, &UA_TYPES[UA_TYPES_UINT16]);
    settings[1].key = UA_QUALIFIEDNAME(0, const_cast<char *>("key-size-bits"));
    UA_Variant_setScalar(&settings[1].value, &key_bits, &UA_TYPES[UA_TYPES_UINT16]);
    UA_KeyValueMap map = {2, settings};
    Scoped<UA_ByteString, UA_TYPES_BYTESTRING> key{UA_BYTESTRING_NULL};
    Scoped<UA_ByteString, UA_TYPES_BYTESTRING> certificate{UA_BYTESTRING_NULL};
    const UA_StatusCode status = UA_CreateCertificate(UA_Log_Stdout, subject, 1, alternative, 2,
                                                      UA_CERTIFICATEFORMAT_PEM, &map, &key.value, &certificate.value);
    if (status != UA_STATUSCODE_GOOD) {
        throw std::runtime_error(std::string(who) + "cannot make a certificate (" + UA_StatusCode_name(status) + ")");
    }
    py::bytes key_bytes(reinterpret_cast<const char *>(key.value.data), key.value.length);
    UA_ByteString_memZero(&key.value);
    return py::make_tuple(py::bytes(reinterpret_cast<const char *>(certificate.value.data), certificate.value.length),
                          key_bytes);
}

} // namespace

PYBIND11_MODULE(_brenlow_probe, module) {
    module.doc() = "Asks an OPC UA server why a connect or a read failed, for the brenlow application.";
    module.def("connect", &connect,
               "Connects to an opc.tcp endpoint with the default client configuration (secured by the op's "
               "security keys in `security`) and disconnects; returns the connect's status code name (\"Good\", "
               "\"BadTimeout\", ...).",
               py::arg("endpoint"), py::arg("security") = py::dict());
    module.def("read_node", &read_node,
               "Reads a node's value attribute once; returns a dict: parsed (the node id parses), connect, "
               "read (the service's status), status (the value's own status) as status code names, "
               "type (the value's data type name), shape (\"scalar\", \"array\" or \"empty\") and value "
               "(a scalar number as a float, else None), mode and policy (the session's security); "
               "None where the step before failed.",
               py::arg("endpoint"), py::arg("node"), py::arg("security") = py::dict());
    module.def("endpoints", &endpoints,
               "Asks a server for its endpoints; returns a dict: status (a status code name) and endpoints, "
               "a list of dicts mode, policy, certificate (DER bytes) and tokens (user token types).",
               py::arg("endpoint"));
    module.def("make_certificate", &make_certificate,
               "Makes a self-signed client certificate with an RSA key: returns (certificate, key), both PEM bytes.",
               py::arg("common_name"), py::arg("application_uri"), py::arg("host"), py::arg("days"));
}
