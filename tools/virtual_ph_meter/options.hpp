// Command line of the virtual pH meter.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace virtual_ph_meter {

struct Options {
    std::string host = "127.0.0.1"; // loopback only unless asked otherwise
    int port = 4840;                // 0: pick a free port
    std::optional<double> fixed_ph;
    std::optional<double> fixed_temperature;
    int meters = 1;                 // VirtualPhMeter01 to VirtualPhMeterNN
    std::optional<int> drift_out;   // the meter whose pH drifts out of range
    bool test_nodes = false;
    // Secured sessions (meter_security.hpp): the only mode offered, with Basic256Sha256.
    std::string security_mode = "None";
    std::string pki;                // where the server keeps its certificate and key
    std::string trust;              // client certificates accepted (a file or a folder); "": any
    std::string user;               // the one login accepted instead of anonymous sessions
    std::string password_file;
    bool help = false;
};

extern const char *const usage;

// Throws std::invalid_argument with a message for the user on an unknown option, a bad value or
// options that contradict each other.
Options parse_options(int argc, char **argv);

} // namespace virtual_ph_meter
