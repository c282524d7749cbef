#include "tools/virtual_ph_meter/options.hpp"

#include <cmath>
#include <stdexcept>

namespace virtual_ph_meter {

const char *const usage =
    "usage: virtual_ph_meter [--host ADDR] [--port N] [--fixed-ph X] [--fixed-temperature Y] [--test-nodes]\n"
    "  --host ADDR            address to listen on (default 127.0.0.1, loopback only)\n"
    "  --port N               TCP port (default 4840; 0 picks a free port)\n"
    "  --fixed-ph X           serve the constant pH X instead of the simulated drift\n"
    "  --fixed-temperature Y  serve the constant temperature Y (degrees Celsius)\n"
    "  --test-nodes           add the test variables under ns=2;s=TestNodes.*\n"
    "Prints one line \"virtual_ph_meter: ready at <endpoint> ...\" when it accepts clients;\n"
    "stops on SIGINT or SIGTERM.\n";

namespace {

double parse_double(const std::string &option, const std::string &text) {
    std::size_t used = 0;
    double value = 0.0;
    try {
        value = std::stod(text, &used);
    } catch (const std::exception &) {
        used = 0;
    }
    if (used == 0 || used != text.size() || !std::isfinite(value)) {
        throw std::invalid_argument(option + " needs a finite number, not '" + text + "'");
    }
    return value;
}

int parse_port(const std::string &text) {
    std::size_t used = 0;
    int value = -1;
    try {
        value = std::stoi(text, &used);
    } catch (const std::exception &) {
        used = 0;
    }
    if (used == 0 || used != text.size() || value < 0 || value > 65535) {
        throw std::invalid_argument("--port needs a port number from 0 to 65535, not '" + text + "'");
    }
    return value;
}

} // namespace

Options parse_options(int argc, char **argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                throw std::invalid_argument(option + " needs a value");
            }
            return argv[++i];
        };
        if (option == "--host") {
            options.host = value();
        } else if (option == "--port") {
            options.port = parse_port(value());
        } else if (option == "--fixed-ph") {
            options.fixed_ph = parse_double(option, value());
        } else if (option == "--fixed-temperature") {
            options.fixed_temperature = parse_double(option, value());
        } else if (option == "--test-nodes") {
            options.test_nodes = true;
        } else if (option == "--help" || option == "-h") {
            options.help = true;
        } else {
            throw std::invalid_argument("unknown option '" + option + "'");
        }
    }
    return options;
}

} // namespace virtual_ph_meter
