// The OPC UA server of the virtual pH meter, on open62541's server API.
//
// Namespace 2 ("urn:brenlow:virtual-ph-meter") holds the objects VirtualPhMeter01 to
// VirtualPhMeterNN (see lab.hpp), each with the Double variables "<object>.pH" and
// "<object>.temperature" (degrees Celsius), all refreshed from their simulations by one
// repeated callback twice a second. With test nodes, the object TestNodes holds
// variables that a pH reader must refuse or widen: "TestNodes.Float" (Float 7.25),
// "TestNodes.Int32" (7), "TestNodes.Boolean" (true), "TestNodes.DoubleArray" ([7.0, 7.1, 7.2])
// and "TestNodes.Empty" (a Double variable without a value).
#pragma once

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include <open62541/server.h>

#include "tools/virtual_ph_meter/lab.hpp"
#include "tools/virtual_ph_meter/options.hpp"

namespace virtual_ph_meter {

class MeterServer {
public:
    // Starts listening; with port 0 on a free port. Throws std::runtime_error when the server
    // cannot be set up or cannot listen.
    explicit MeterServer(const Options &options);
    ~MeterServer();
    MeterServer(const MeterServer &) = delete;
    MeterServer &operator=(const MeterServer &) = delete;

    const std::string &endpoint() const { return endpoint_; }

    // Serves clients until `stop` becomes non-zero (set from a signal handler).
    void run(const volatile std::sig_atomic_t &stop);

private:
    struct ServerDeleter {
        void operator()(UA_Server *server) const { UA_Server_delete(server); }
    };

    // Sets up the server on the port and starts it; false when it cannot listen there.
    bool start(const Options &options, int port);
    void add_meter_nodes();
    void add_test_nodes();
    void publish(const LabMeter &meter, const Reading &reading);
    static void refresh(UA_Server *server, void *self);

    std::vector<LabMeter> lab_;
    std::unique_ptr<UA_Server, ServerDeleter> server_;
    bool started_ = false;
    std::string endpoint_;
};

} // namespace virtual_ph_meter
