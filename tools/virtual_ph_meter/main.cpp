// virtual_ph_meter: a simulated pH meter served over OPC UA (see meter_server.hpp and --help).
#include <csignal>
#include <cstdio>
#include <exception>
#include <string>

#include "tools/virtual_ph_meter/lab.hpp"
#include "tools/virtual_ph_meter/meter_security.hpp"
#include "tools/virtual_ph_meter/meter_server.hpp"
#include "tools/virtual_ph_meter/options.hpp"

namespace {

// A volatile sig_atomic_t is a type that a signal handler may write; MeterServer::run gets it by
// reference and reads it before each round.
volatile std::sig_atomic_t stop_requested = 0;

extern "C" void request_stop(int) { stop_requested = 1; }

void install_stop_handlers() {
    struct sigaction action {};
    action.sa_handler = &request_stop;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: the server's wait returns early on a signal
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// What the ready line says after the endpoint.
std::string served_nodes(int meters) {
    // These ids must match those made by make_lab and the namespace index in meter_server.cpp.
    const std::string nodes = "namespace 2, nodes ns=2;s=VirtualPhMeter01.pH and ns=2;s=VirtualPhMeter01.temperature";
    if (meters == 1) {
        return nodes;
    }
    return nodes + ", likewise for meters up to " + virtual_ph_meter::meter_object(meters);
}

} // namespace

int main(int argc, char **argv) {
    using namespace virtual_ph_meter;
    // Options are parsed apart from the rest, so that a bad command line prints the usage and
    // exits with 2, while a server failure exits with 1.
    Options options;
    try {
        options = parse_options(argc, argv);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "virtual_ph_meter: %s\n%s", e.what(), usage);
        return 2;
    }
    if (options.help) {
        std::fputs(usage, stdout);
        return 0;
    }

    // Installed before the server is built: a signal during setup is remembered, and run then
    // returns at once.
    install_stop_handlers();
    try {
        // The constructor returns only when the server has started, so the ready line can't come
        // too early.
        MeterServer server(options);
        std::printf("virtual_ph_meter: ready at %s (%s%s)\n", server.endpoint().c_str(),
                    served_nodes(options.meters).c_str(), security_summary(options).c_str());
        // Output to a pipe is buffered in blocks; without the flush, a program waiting for the
        // ready line might not see it.
        std::fflush(stdout);
        server.run(stop_requested);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "virtual_ph_meter: %s\n", e.what());
        return 1;
    }
    return 0;
}
