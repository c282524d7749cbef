/*
 * Turns the command line into an Options value, or throws std::invalid_argument with a message for
 * the user. parse_options walks the arguments once from left to right and converts each value as
 * it meets it. Rules that involve several options wait until the whole line is read, so the order
 * of the options does not matter and a malformed number is reported before a clash. A repeated
 * option overwrites its earlier value.
 */
#include "tools/virtual_ph_meter/options.hpp"

#include <cmath>
#include <stdexcept>

namespace virtual_ph_meter {

const char *const usage =
    "usage: virtual_ph_meter [--host ADDR] [--port N] [--meters N] [--drift-out NN] [--fixed-ph X]\n"
    "                        [--fixed-temperature Y] [--test-nodes]\n"
    "                        [--security-mode MODE --pki DIR [--trust FILE_OR_DIR]] [--user NAME --password-file FILE]\n"
    "  --host ADDR            address to listen on (default 127.0.0.1, loopback only)\n"
    "  --port N               TCP port (default 4840; 0 picks a free port)\n"
    "  --meters N             serve N meters, VirtualPhMeter01 to VirtualPhMeterNN (1 to 99; default 1)\n"
    "  --drift-out NN         the pH of meter NN rises steadily to about 9 (over about 20 s)\n"
    "  --fixed-ph X           serve the constant pH X instead of the simulated drift\n"
    "  --fixed-temperature Y  serve the constant temperature Y (degrees Celsius)\n"
    "  --test-nodes           add the test variables under ns=2;s=TestNodes.*\n"
    "  --security-mode MODE   None (default), Sign or SignAndEncrypt: the only mode served, with the policy\n"
    "                         Basic256Sha256 (unsecured sessions are then refused)\n"
    "  --pki DIR              the server's certificate and key, made there once (server-certificate.der,\n"
    "                         server-key.der); needed with Sign or SignAndEncrypt\n"
    "  --trust FILE_OR_DIR    the client certificates accepted (default: any client certificate)\n"
    "  --user NAME            accept this user's login only (no anonymous sessions)\n"
    "  --password-file FILE   the user's password, the file's first line\n"
    "Prints one line \"virtual_ph_meter: ready at <endpoint> ...\" when it accepts clients;\n"
    "stops on SIGINT or SIGTERM.\n";

namespace {

// std::stod stops at the first character it cannot use, so the count in `used` must match the
// whole text: "7.2x" gives 3 of 4 and is refused.
double parse_double(const std::string &option, const std::string &text) {
    std::size_t used = 0;
    double value = 0.0;
    try {
        value = std::stod(text, &used);
    } catch (const std::exception &) {
        // Text without a number and a number out of range both make std::stod throw; folding them
        // into 0 lets one message serve every failure.
        used = 0;
    }
    // std::stod also accepts "nan" and "inf", hence the separate finiteness test.
    if (used == 0 || used != text.size() || !std::isfinite(value)) {
        throw std::invalid_argument(option + " needs a finite number, not '" + text + "'");
    }
    return value;
}

// `needs` says what the option takes, for the message.
int parse_int(const std::string &text, int low, int high, const std::string &needs) {
    std::size_t used = 0;
    // Starts just outside the range, so a failed conversion can never look like a valid value.
    int value = low - 1;
    try {
        value = std::stoi(text, &used);
    } catch (const std::exception &) {
        used = 0;
    }
    // For a port, "48.5" stops at the dot (2 of 4 characters) and "70000" converts but exceeds
    // `high`; both end in the same message.
    if (used == 0 || used != text.size() || value < low || value > high) {
        throw std::invalid_argument(needs + ", not '" + text + "'");
    }
    return value;
}

// The mode's spelling is checked first, so the later tests can take anything other than "None" to
// be Sign or SignAndEncrypt.
void check_security(const Options &options) {
    if (options.security_mode != "None" && options.security_mode != "Sign" && options.security_mode != "SignAndEncrypt") {
        throw std::invalid_argument("--security-mode needs None, Sign or SignAndEncrypt, not '" + options.security_mode +
                                    "'");
    }
    if (options.security_mode != "None" && options.pki.empty()) {
        throw std::invalid_argument("--security-mode " + options.security_mode + " needs --pki DIR");
    }
    if (options.security_mode == "None" && !options.trust.empty()) {
        throw std::invalid_argument("--trust needs --security-mode Sign or SignAndEncrypt");
    }
    // True when exactly one of the two is empty. Only emptiness is tested, so an option given with
    // an empty value counts as not given.
    if (options.user.empty() != options.password_file.empty()) {
        throw std::invalid_argument("--user and --password-file go together");
    }
}

void check_combination(const Options &options) {
    check_security(options);
    if (!options.drift_out) {
        return;
    }
    // `meters` is 1 by default, so "--drift-out 3" alone is refused, while "--drift-out 3 --meters
    // 5" passes in either order. The lower bound was already enforced by parse_int.
    if (*options.drift_out > options.meters) {
        throw std::invalid_argument("--drift-out " + std::to_string(*options.drift_out) + " names no meter: there " +
                                    (options.meters == 1 ? "is 1" : "are " + std::to_string(options.meters)) +
                                    " (see --meters)");
    }
    // Only the pH drifts out, so --fixed-temperature may still accompany --drift-out.
    if (options.fixed_ph) {
        throw std::invalid_argument("--drift-out and --fixed-ph cannot be combined: a fixed pH does not drift");
    }
}

} // namespace

Options parse_options(int argc, char **argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        // Captures `i` by reference: taking a value also moves the loop past it, so call this
        // exactly once per option. The next argument is taken as it stands, even when it begins
        // with dashes.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                throw std::invalid_argument(option + " needs a value");
            }
            return argv[++i];
        };
        if (option == "--host") {
            options.host = value();
        } else if (option == "--port") {
            options.port = parse_int(value(), 0, 65535, "--port needs a port number from 0 to 65535");
        } else if (option == "--meters") {
            options.meters = parse_int(value(), 1, 99, "--meters needs a count from 1 to 99");
        } else if (option == "--drift-out") {
            options.drift_out = parse_int(value(), 1, 99, "--drift-out needs a meter number from 1 to 99");
        } else if (option == "--fixed-ph") {
            options.fixed_ph = parse_double(option, value());
        } else if (option == "--fixed-temperature") {
            options.fixed_temperature = parse_double(option, value());
        } else if (option == "--security-mode") {
            options.security_mode = value();
        } else if (option == "--pki") {
            options.pki = value();
        } else if (option == "--trust") {
            options.trust = value();
        } else if (option == "--user") {
            options.user = value();
        } else if (option == "--password-file") {
            options.password_file = value();
        } else if (option == "--test-nodes") {
            options.test_nodes = true;
        } else if (option == "--help" || option == "-h") {
            // Only sets a flag: the remaining arguments are still parsed and checked, so an error
            // among them throws even when help was asked for.
            options.help = true;
        } else {
            throw std::invalid_argument("unknown option '" + option + "'");
        }
    }
    check_combination(options);
    return options;
}

} // namespace virtual_ph_meter
