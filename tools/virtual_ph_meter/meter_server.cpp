/*
 * Runs the OPC UA server that publishes the simulated meters. The constructor builds the lab and
 * calls start, which configures a server, adds the namespace and the nodes, schedules the
 * simulation and begins to listen. From then on run drives the library's event loop, and that loop
 * calls refresh, which steps each simulation and writes its reading to the meter's two variables.
 * With port 0, a free port is probed first and a lost race leads to another attempt. The helpers
 * mostly pass borrowed strings and values to the library, so these must live until each call
 * returns.
 */
#include "tools/virtual_ph_meter/meter_server.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <stdexcept>

#include <open62541/server_config_default.h>

#include "tools/virtual_ph_meter/meter_security.hpp"

namespace virtual_ph_meter {

namespace {

constexpr const char *namespace_uri = "urn:brenlow:virtual-ph-meter";
constexpr UA_UInt16 meter_namespace = 2; // what clients are told to use
// One callback per simulation step, so that simulated time keeps pace with real time; a step of 1
// second would give 1000 ms.
constexpr double refresh_interval_ms = step_seconds * 1000.0;
constexpr int free_port_attempts = 20;

// The node id only borrows the characters. Use it within the call it is made for, and don't keep
// one made from a temporary string.
UA_NodeId meter_node(const char *id) { return UA_NODEID_STRING(meter_namespace, const_cast<char *>(id)); }
UA_NodeId meter_node(const std::string &id) { return meter_node(id.c_str()); }

// The result is both the endpoint shown to the user and the URL the server listens on.
std::string endpoint_for(const std::string &host, int port) {
    return "opc.tcp://" + host + ":" + std::to_string(port) + "/VirtualPhServer";
}

// Binds a socket to host:port (port 0: one the kernel picks) without address reuse, as the server
// binds, and closes it again. The errno of a failed bind (0 when it worked); `bound` gets the port.
int probe_bind(const std::string &host, int port, int &bound) {
    addrinfo hints{};
    // Allows IPv4 and IPv6; the first address found is the one probed.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || found == nullptr) {
        throw std::runtime_error("cannot resolve the address '" + host + "'");
    }
    // Frees the address list on each way out, including the throw below.
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, &freeaddrinfo);
    const int fd = socket(found->ai_family, found->ai_socktype, found->ai_protocol);
    if (fd < 0) {
        throw std::runtime_error(std::string("cannot open a socket: ") + std::strerror(errno));
    }
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    int error = 0;
    // getsockname is needed for port 0, where only the kernel knows which port it chose.
    if (bind(fd, found->ai_addr, found->ai_addrlen) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        error = errno;
    }
    // errno was saved above, because close may overwrite it.
    close(fd);
    // The port is in network byte order. After a failed bind, the address is still all zero, so
    // the IPv4 branch is taken and `bound` becomes 0.
    bound = address.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6 *>(&address)->sin6_port)
                                           : ntohs(reinterpret_cast<sockaddr_in *>(&address)->sin_port);
    return error;
}

// A port that nobody listens on right now (the kernel's choice for a socket bound to port 0).
// Another process may take it before the server binds it; the caller retries then.
int free_port(const std::string &host) {
    int port = 0;
    if (probe_bind(host, 0, port) != 0) {
        throw std::runtime_error("cannot find a free port on '" + host + "'");
    }
    return port;
}

// Why the server could not listen on host:port, in the system's words.
std::string listen_problem(const std::string &host, int port) {
    int bound = 0;
    // Tries the bind again to learn its errno, which the library's status does not carry. If the
    // host can't be resolved, probe_bind throws and its message takes the place of this one.
    const int error = probe_bind(host, port, bound);
    // The port can be bound now, so the bind gives no reason to report.
    if (error == 0) {
        return "the server did not start";
    }
    std::string reason = std::strerror(error);
    if (error == EADDRINUSE) {
        reason += " (another program listens there, or the port's last connections still wait out TCP's "
                  "TIME_WAIT, up to a minute)";
    }
    return reason;
}

void check(UA_StatusCode status, const std::string &what) {
    if (status != UA_STATUSCODE_GOOD) {
        throw std::runtime_error(what + " failed (" + UA_StatusCode_name(status) + ")");
    }
}

// The id serves as node id, browse name and display name alike. The object hangs under the
// standard Objects folder, where clients start browsing.
void add_object(UA_Server *server, const char *id) {
    UA_ObjectAttributes attributes = UA_ObjectAttributes_default;
    attributes.displayName = UA_LOCALIZEDTEXT(const_cast<char *>("en-US"), const_cast<char *>(id));
    check(UA_Server_addObjectNode(server, meter_node(id), UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER),
                                  UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES),
                                  UA_QUALIFIEDNAME(meter_namespace, const_cast<char *>(id)),
                                  UA_NODEID_NUMERIC(0, UA_NS0ID_BASEOBJECTTYPE), attributes, nullptr, nullptr),
          std::string("adding the object ") + id);
}

// A read-only variable of the object `parent` holding `value` (which may be empty); the
// server copies the value.
void add_variable(UA_Server *server, const char *parent, const char *id, const UA_DataType &type,
                  UA_Int32 value_rank, const UA_Variant &value) {
    UA_VariableAttributes attributes = UA_VariableAttributes_default;
    attributes.displayName = UA_LOCALIZEDTEXT(const_cast<char *>("en-US"), const_cast<char *>(id));
    attributes.dataType = type.typeId;
    attributes.valueRank = value_rank;
    attributes.accessLevel = UA_ACCESSLEVELMASK_READ;
    attributes.value = value;
    // The library wants the array's size as a list of dimensions: three values give the single
    // dimension 3. The pointer to this local is good only until the function returns, which is
    // long enough for the call below.
    UA_UInt32 length = static_cast<UA_UInt32>(value.arrayLength);
    if (value_rank == UA_VALUERANK_ONE_DIMENSION) {
        attributes.arrayDimensions = &length;
        attributes.arrayDimensionsSize = 1;
    }
    check(UA_Server_addVariableNode(server, meter_node(id), meter_node(parent),
                                    UA_NODEID_NUMERIC(0, UA_NS0ID_HASCOMPONENT),
                                    UA_QUALIFIEDNAME(meter_namespace, const_cast<char *>(id)),
                                    UA_NODEID_NUMERIC(0, UA_NS0ID_BASEDATAVARIABLETYPE), attributes, nullptr,
                                    nullptr),
          std::string("adding the variable ") + id);
}

// Wraps a value without copying it, so `value` must outlive the variant, and the variant must not
// be cleared. Nothing checks that type_index fits T; a double needs UA_TYPES_DOUBLE.
template <typename T>
UA_Variant scalar(T &value, int type_index) {
    UA_Variant variant{};
    UA_Variant_setScalar(&variant, &value, &UA_TYPES[type_index]);
    return variant;
}

} // namespace

// A fixed port gets one attempt, and failing to listen on it is final. start returns false only
// when the startup itself fails; its other errors throw and end the retries for port 0 as well.
MeterServer::MeterServer(const Options &options) : lab_(make_lab(options)) {
    if (options.port != 0) {
        if (!start(options, options.port)) {
            throw std::runtime_error("cannot listen on " + endpoint_ + ": " + listen_problem(options.host, options.port));
        }
        return;
    }
    // Another process may take the port between the probe and the startup, so each round asks for
    // a new one.
    for (int attempt = 0; attempt < free_port_attempts; ++attempt) {
        if (start(options, free_port(options.host))) {
            return;
        }
    }
    throw std::runtime_error("cannot find a free port to listen on");
}

// A failed start has already shut its server down, so only a running one is stopped here, before
// the members are destroyed.
MeterServer::~MeterServer() {
    if (started_) {
        UA_Server_run_shutdown(server_.get());
    }
}

// Builds a complete server for one port. The nodes and the callback are added before the startup,
// so the first client already finds each meter with a value. May be called again after it returned
// false.
bool MeterServer::start(const Options &options, int port) {
    // Set first, because the constructor's error message uses it.
    endpoint_ = endpoint_for(options.host, port);

    UA_ServerConfig config;
    // The library expects a zeroed configuration, as it looks at the fields before filling them.
    std::memset(&config, 0, sizeof config);
    configure_server(config, options, port);
    // Listen on this address only (the default listens on every interface).
    UA_Array_delete(config.serverUrls, config.serverUrlsSize, &UA_TYPES[UA_TYPES_STRING]);
    config.serverUrls = UA_String_new();
    config.serverUrlsSize = 1;
    *config.serverUrls = UA_String_fromChars(endpoint_.c_str());
    // Without port reuse, a second meter on a busy port fails instead of sharing the port.
    config.tcpReuseAddr = false;
    server_.reset(UA_Server_newWithConfig(&config)); // the server owns the configuration now
    if (!server_) {
        throw std::runtime_error("creating the server failed");
    }

    // Index 0 is the OPC UA standard's and 1 the server's own, so the first one added gets 2.
    // Clients are told that number, so any other is an error.
    if (UA_Server_addNamespace(server_.get(), namespace_uri) != meter_namespace) {
        throw std::runtime_error("the meter's namespace did not get index 2");
    }
    add_meter_nodes();
    if (options.test_nodes) {
        add_test_nodes();
    }
    // The library keeps `this` for the callback, so the MeterServer must stay at the same address
    // while the server runs.
    check(UA_Server_addRepeatedCallback(server_.get(), &MeterServer::refresh, this, refresh_interval_ms, nullptr),
          "scheduling the simulation");

    if (UA_Server_run_startup(server_.get()) != UA_STATUSCODE_GOOD) {
        // Leaves nothing behind for the next attempt; started_ stays false, so the destructor
        // won't shut down a second time.
        UA_Server_run_shutdown(server_.get());
        server_.reset();
        return false;
    }
    started_ = true;
    return true;
}

// Takes a first simulation step for the initial values. A retry in the constructor comes through
// here again and moves the simulations one step further.
void MeterServer::add_meter_nodes() {
    for (LabMeter &meter : lab_) {
        const Reading reading = meter.simulation.step();
        // Copies that can be changed, because `reading` is const and the library takes a plain
        // void pointer.
        double ph = reading.ph;
        double temperature = reading.temperature;
        const char *object = meter.object.c_str();
        // The object must exist before the variables that name it as their parent.
        add_object(server_.get(), object);
        add_variable(server_.get(), object, meter.ph_id.c_str(), UA_TYPES[UA_TYPES_DOUBLE], UA_VALUERANK_SCALAR,
                     scalar(ph, UA_TYPES_DOUBLE));
        add_variable(server_.get(), object, meter.temperature_id.c_str(), UA_TYPES[UA_TYPES_DOUBLE],
                     UA_VALUERANK_SCALAR, scalar(temperature, UA_TYPES_DOUBLE));
    }
}

// Nodes with other types, an array and no value at all, for trying out how a client reads them.
// refresh walks only lab_, so these values stay as they are set here; the locals may go because
// the server copies them.
void MeterServer::add_test_nodes() {
    UA_Float float_value = 7.25f;
    UA_Int32 int_value = 7;
    UA_Boolean bool_value = true;
    UA_Double array[] = {7.0, 7.1, 7.2};
    UA_Variant array_value{};
    UA_Variant_setArray(&array_value, array, 3, &UA_TYPES[UA_TYPES_DOUBLE]);

    add_object(server_.get(), "TestNodes");
    add_variable(server_.get(), "TestNodes", "TestNodes.Float", UA_TYPES[UA_TYPES_FLOAT], UA_VALUERANK_SCALAR,
                 scalar(float_value, UA_TYPES_FLOAT));
    add_variable(server_.get(), "TestNodes", "TestNodes.Int32", UA_TYPES[UA_TYPES_INT32], UA_VALUERANK_SCALAR,
                 scalar(int_value, UA_TYPES_INT32));
    add_variable(server_.get(), "TestNodes", "TestNodes.Boolean", UA_TYPES[UA_TYPES_BOOLEAN],
                 UA_VALUERANK_SCALAR, scalar(bool_value, UA_TYPES_BOOLEAN));
    add_variable(server_.get(), "TestNodes", "TestNodes.DoubleArray", UA_TYPES[UA_TYPES_DOUBLE],
                 UA_VALUERANK_ONE_DIMENSION, array_value);
    // Of any type and rank: a Double variable without a value would be given 0.0 by the server.
    add_variable(server_.get(), "TestNodes", "TestNodes.Empty", UA_TYPES[UA_TYPES_VARIANT], UA_VALUERANK_ANY,
                 UA_Variant{});
}

// Writes the same type the nodes were created with; the locals need to live only until the writes
// return.
void MeterServer::publish(const LabMeter &meter, const Reading &reading) {
    double ph = reading.ph;
    double temperature = reading.temperature;
    // A failed write keeps the previous value, which is all a meter can do.
    (void)UA_Server_writeValue(server_.get(), meter_node(meter.ph_id), scalar(ph, UA_TYPES_DOUBLE));
    (void)UA_Server_writeValue(server_.get(), meter_node(meter.temperature_id),
                               scalar(temperature, UA_TYPES_DOUBLE));
}

// Static because the library calls it through a plain function pointer; `self` is the `this` given
// when the callback was scheduled.
void MeterServer::refresh(UA_Server *, void *self) {
    auto *server = static_cast<MeterServer *>(self);
    // By reference, since step advances the simulation kept in lab_; a copy would repeat the same
    // reading.
    for (LabMeter &meter : server->lab_) {
        server->publish(meter, meter.simulation.step());
    }
}

// Returns at once when `stop` is already set. Otherwise each round waits for network traffic or
// the next scheduled callback, and refresh runs inside it. A signal cuts the wait short, as main
// installs its handlers without SA_RESTART, so the flag is soon read again.
void MeterServer::run(const volatile std::sig_atomic_t &stop) {
    while (!stop) {
        UA_Server_run_iterate(server_.get(), true);
    }
}

} // namespace virtual_ph_meter
