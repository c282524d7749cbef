// Op "opcua_ph_source": connects to an OPC UA server, reads a pH and a temperature, disconnects,
// writes the readings under "opcua_sample" and appends the pH to the sample list under "values".
// Optional keys ask for a secured session (secure_client.hpp); without them the session is
// unsecured, with the library's default client configuration.
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <open62541/client.h>
#include <open62541/client_config_default.h>
#include <open62541/client_highlevel.h>

#include "fieldtap/ops.hpp"
#include "fieldtap/secure_client.hpp"
#include "fieldtap/ua_scoped.hpp"
#include "frame/payload.hpp"

namespace py = pybind11;

namespace {

using brenlow_ua::Scoped;

struct ClientDeleter {
    void operator()(UA_Client *client) const { UA_Client_delete(client); }
};
using ClientPtr = std::unique_ptr<UA_Client, ClientDeleter>;

// The node's value as a double: a scalar Double, or a scalar Float widened. Anything else
// (unparsable node text, a failed read, another type, an array, no value) gives a quiet NaN.
double read_double(UA_Client *client, const std::string &node_text) noexcept {
    const double missing = std::nan("");
    Scoped<UA_Variant, UA_TYPES_VARIANT> value{UA_Variant{}};
    {
        Scoped<UA_NodeId, UA_TYPES_NODEID> node{UA_NODEID_NULL};
        {
            Scoped<UA_String, UA_TYPES_STRING> text{UA_String_fromChars(node_text.c_str())};
            if (UA_NodeId_parse(&node.value, text.value) != UA_STATUSCODE_GOOD) {
                return missing;
            }
        }
        if (UA_Client_readValueAttribute(client, node.value, &value.value) != UA_STATUSCODE_GOOD) {
            return missing;
        }
    }
    if (UA_Variant_hasScalarType(&value.value, &UA_TYPES[UA_TYPES_DOUBLE])) {
        return *static_cast<const UA_Double *>(value.value.data);
    }
    if (UA_Variant_hasScalarType(&value.value, &UA_TYPES[UA_TYPES_FLOAT])) {
        return *static_cast<const UA_Float *>(value.value.data);
    }
    return missing;
}

// "values" if it converts to samples, else "sampleChunk" if it does, else none. A refused
// conversion only moves on to the next source.
std::vector<double> prior_samples(const py::dict &payload) {
    for (const char *key : {"values", "sampleChunk"}) {
        if (payload.contains(key)) {
            try {
                return frame::cast_samples(payload[key]);
            } catch (const py::cast_error &) {
            }
        }
    }
    return {};
}

// Also what a client that cannot be created is reported as. A secured session's failure also
// names the status, from which the application tells the cause.
std::runtime_error connect_failed(const std::string &endpoint, UA_StatusCode status = UA_STATUSCODE_GOOD) {
    std::string message = "opcua_ph_source_op: connect failed for endpoint " + endpoint;
    if (status != UA_STATUSCODE_GOOD) {
        message += std::string(" (") + UA_StatusCode_name(status) + ")";
    }
    return std::runtime_error(message);
}

void opcua_ph_source_op(pipeline::Data &data) {
    py::dict payload = frame::payload_of(data);
    const std::string endpoint =
        frame::str_or_default(payload, "endpoint", "opc.tcp://127.0.0.1:4840/VirtualPhServer");
    const std::string ph_node = frame::str_or_default(payload, "phNode", "ns=2;s=VirtualPhMeter01.pH");
    const std::string temperature_node =
        frame::str_or_default(payload, "temperatureNode", "ns=2;s=VirtualPhMeter01.temperature");
    // The library takes all three as NUL-terminated strings: a NUL inside is refused.
    frame::refuse_embedded_nul(endpoint, "endpoint");
    frame::refuse_embedded_nul(ph_node, "phNode");
    frame::refuse_embedded_nul(temperature_node, "temperatureNode");
    // Without any of the security keys, the client keeps the default configuration alone.
    const brenlow_ua::Security security = brenlow_ua::read_security(payload);

    // Chosen before connecting: a sample list whose iteration raises fails the call before any
    // client exists, rather than after a reading that would be lost.
    std::vector<double> samples = prior_samples(payload);

    double ph = 0.0;
    double temperature = 0.0;
    {
        ClientPtr client(UA_Client_new());
        if (!client) {
            throw connect_failed(endpoint);
        }
        UA_ClientConfig *config = UA_Client_getConfig(client.get());
        (void)UA_ClientConfig_setDefault(config);
        if (security.asked) {
            brenlow_ua::configure_security(config, security, "opcua_ph_source_op: ");
        }
        const UA_StatusCode status = UA_Client_connect(client.get(), endpoint.c_str());
        if (status != UA_STATUSCODE_GOOD) {
            throw security.asked ? connect_failed(endpoint, status) : connect_failed(endpoint);
        }
        ph = read_double(client.get(), ph_node);
        temperature = read_double(client.get(), temperature_node);
        (void)UA_Client_disconnect(client.get());
    }

    // Both results are made before either is stored, so a failure to make them leaves the
    // payload as it was.
    py::dict sample;
    sample["pH"] = ph;
    sample["temperature"] = temperature;
    sample["timestamp"] = py::none();
    samples.push_back(ph);
    const py::object values = py::cast(samples);

    payload["opcua_sample"] = sample;
    payload["values"] = values;
}

} // namespace

const frame::OpEntry fieldtap::opcua_ph_source_entry{"opcua_ph_source", &opcua_ph_source_op};
