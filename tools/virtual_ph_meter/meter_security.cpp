/*
 * Fills in an open62541 server configuration, either as the minimal server or with certificates
 * and a single secured endpoint, and then adds a user login when one is asked for. On the secured
 * path, the server's certificate and key are made or loaded first, then the client certificates
 * are read, and after that the library's default endpoints are replaced by one. Failures reach the
 * caller as exceptions that name the step or the file. The steps build on each other, so their
 * order matters.
 */
#include "tools/virtual_ph_meter/meter_security.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include <open62541/plugin/accesscontrol_default.h>
#include <open62541/plugin/create_certificate.h>
#include <open62541/plugin/log_stdout.h>
#include <open62541/plugin/pki_default.h>
#include <open62541/server_config_default.h>

namespace virtual_ph_meter {

namespace {

namespace fs = std::filesystem;

// The server application, apart from the meters' namespace (urn:brenlow:virtual-ph-meter).
constexpr const char *application_uri = "urn:brenlow:virtual-ph-meter:server";
constexpr const char *policy_uri = "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256";
// About ten years, handed to the certificate maker as its expiry setting.
constexpr UA_UInt16 certificate_days = 3650;

// A library byte string that frees itself.
struct Bytes {
    UA_ByteString value = UA_BYTESTRING_NULL;
    Bytes() = default;
    explicit Bytes(const std::string &data) {
        if (UA_ByteString_allocBuffer(&value, data.size()) != UA_STATUSCODE_GOOD) {
            throw std::bad_alloc();
        }
        std::memcpy(value.data, data.data(), data.size());
    }
    // Takes over the buffer and empties the source, so that only one of the two destructors frees
    // it. Moving is what lets Bytes sit in a vector and be returned in a pair; copying is deleted
    // because two owners would free the same buffer.
    Bytes(Bytes &&other) noexcept : value(other.value) { other.value = UA_BYTESTRING_NULL; }
    Bytes(const Bytes &) = delete;
    Bytes &operator=(const Bytes &) = delete;
    Bytes &operator=(Bytes &&) = delete;
    ~Bytes() { UA_ByteString_clear(&value); }
};

// Reads the whole file as raw bytes, since DER data may hold NULs and line ends. `what` only
// serves the error message.
std::string read_file(const fs::path &path, const std::string &what) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw std::runtime_error("cannot read the " + what + " " + path.string() + ": " + std::strerror(errno));
    }
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

void write_file(const fs::path &path, const UA_ByteString &bytes, mode_t mode) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char *>(bytes.data), static_cast<std::streamsize>(bytes.length));
    // Closing flushes the stream, so a write that fails late, for example on a full disk, still
    // shows in the check below.
    file.close();
    if (!file || chmod(path.c_str(), mode) != 0) {
        throw std::runtime_error("cannot write " + path.string() + ": " + std::strerror(errno));
    }
}

// Turns a library status into an exception that names the step and the status.
void check(UA_StatusCode status, const std::string &what) {
    if (status != UA_STATUSCODE_GOOD) {
        throw std::runtime_error(what + " failed (" + UA_StatusCode_name(status) + ")");
    }
}

// The server's certificate and key in `pki`, made the first time.
std::pair<Bytes, Bytes> server_identity(const fs::path &pki) {
    const fs::path certificate_path = pki / "server-certificate.der";
    const fs::path key_path = pki / "server-key.der";
    // Only the certificate decides whether a pair is made. When it exists without its key, nothing
    // is replaced and reading the key below throws.
    if (!fs::exists(certificate_path)) {
        std::error_code error;
        fs::create_directories(pki, error);
        if (error) {
            throw std::runtime_error("cannot create " + pki.string() + ": " + error.message());
        }
        UA_String subject[] = {UA_STRING(const_cast<char *>("CN=brenlow virtual pH meter"))};
        // The URI entry must stay equal to application_uri: OPC UA clients compare the
        // certificate's URI with the one in the server's application description.
        UA_String names[] = {UA_STRING(const_cast<char *>("URI:urn:brenlow:virtual-ph-meter:server")),
                             UA_STRING(const_cast<char *>("DNS:localhost")),
                             UA_STRING(const_cast<char *>("IP:127.0.0.1"))};
        UA_UInt16 days = certificate_days;
        UA_KeyValuePair setting;
        setting.key = UA_QUALIFIEDNAME(0, const_cast<char *>("expires-in-days"));
        // The variant only points to `days`, which therefore has to live until the certificate is
        // made.
        UA_Variant_setScalar(&setting.value, &days, &UA_TYPES[UA_TYPES_UINT16]);
        UA_KeyValueMap settings = {1, &setting};
        Bytes key;
        Bytes certificate;
        check(UA_CreateCertificate(UA_Log_Stdout, subject, 1, names, 3, UA_CERTIFICATEFORMAT_DER, &settings,
                                   &key.value, &certificate.value),
              "making the server's certificate");
        // The key goes first. If writing it fails, there is no certificate yet, and the next start
        // makes a new pair.
        write_file(key_path, key.value, 0600);
        write_file(certificate_path, certificate.value, 0644);
    }
    // Both are read back from disk, so a new pair and an old one take the same path from here.
    return {Bytes(read_file(certificate_path, "server certificate")), Bytes(read_file(key_path, "server key"))};
}

// The client certificates in a file or in the files of a folder.
std::vector<Bytes> trusted_clients(const std::string &trust) {
    std::vector<Bytes> trusted;
    // A path that does not exist is not a directory either, so it ends in read_file, whose error
    // names it.
    if (fs::is_directory(trust)) {
        for (const fs::directory_entry &entry : fs::directory_iterator(trust)) {
            // Subfolders are skipped, not searched; regular files are taken whatever their
            // extension.
            if (entry.is_regular_file()) {
                trusted.emplace_back(read_file(entry.path(), "client certificate"));
            }
        }
    } else {
        trusted.emplace_back(read_file(trust, "client certificate"));
    }
    return trusted;
}

// Anything but "Sign" means signing with encryption. "None" does not get here, because
// configure_server handles it before.
UA_MessageSecurityMode mode_of(const std::string &mode) {
    return mode == "Sign" ? UA_MESSAGESECURITYMODE_SIGN : UA_MESSAGESECURITYMODE_SIGNANDENCRYPT;
}

// Replaces the access control set up with the base configuration, so it has to run after that. The
// `false` turns anonymous sessions off.
void add_login(UA_ServerConfig &config, const Options &options) {
    std::string password = read_file(options.password_file, "password file");
    // The password is the first line: "abc\n" gives "abc". Without a line end, find returns npos
    // and the whole file is kept.
    password = password.substr(0, password.find('\n'));
    UA_UsernamePasswordLogin login;
    // UA_STRING only borrows the characters, so `options` and `password` must stay unchanged until
    // the library call has returned.
    login.username = UA_STRING(const_cast<char *>(options.user.c_str()));
    login.password = UA_STRING(const_cast<char *>(password.c_str()));
    const UA_StatusCode status = UA_AccessControl_default(&config, false, nullptr, 1, &login);
    // Done before check, which may throw and would then skip it.
    std::fill(password.begin(), password.end(), '\0');
    check(status, "setting up the user login");
}

} // namespace

void configure_server(UA_ServerConfig &config, const Options &options, int port) {
    const auto server_port = static_cast<UA_UInt16>(port);
    // The minimal configuration needs no certificate, so the pki folder is neither read nor
    // created.
    if (options.security_mode == "None") {
        check(UA_ServerConfig_setMinimal(&config, server_port, nullptr), "configuring the server");
    } else {
        const auto [certificate, key] = server_identity(options.pki);
        std::vector<Bytes> trusted = options.trust.empty() ? std::vector<Bytes>{} : trusted_clients(options.trust);
        std::vector<UA_ByteString> trust_list;
        for (const Bytes &bytes : trusted) {
            // A shallow copy that shares its buffer with `trusted`, which stays the owner and must
            // outlive the call below.
            trust_list.push_back(bytes.value);
        }
        check(UA_ServerConfig_setDefaultWithSecurityPolicies(&config, server_port, &certificate.value, &key.value,
                                                             trust_list.data(), trust_list.size(), nullptr, 0,
                                                             nullptr, 0),
              "configuring the secured server");
        if (trust_list.empty()) { // a simulator: any client certificate unless told otherwise
            UA_CertificateVerification_AcceptAll(&config.secureChannelPKI);
            UA_CertificateVerification_AcceptAll(&config.sessionPKI);
        }
        // One endpoint: the mode asked for with Basic256Sha256; the None policy serves discovery only.
        UA_Array_delete(config.endpoints, config.endpointsSize, &UA_TYPES[UA_TYPES_ENDPOINTDESCRIPTION]);
        // addEndpoint appends to this array, so the pointer and the size must be cleared along
        // with the deleted entries.
        config.endpoints = nullptr;
        config.endpointsSize = 0;
        // The policy is looked up among those already in the configuration, so this works only
        // after the defaults with security policies were set.
        check(UA_ServerConfig_addEndpoint(&config, UA_STRING(const_cast<char *>(policy_uri)),
                                          mode_of(options.security_mode)),
              "adding the secured endpoint");
        config.securityPolicyNoneDiscoveryOnly = true;
        // Frees the library's default text before the pointer is overwritten.
        UA_String_clear(&config.applicationDescription.applicationUri);
        config.applicationDescription.applicationUri = UA_String_fromChars(application_uri);
    }
    // Applies to both branches: a login can be asked for without a secured endpoint too.
    if (!options.user.empty()) {
        add_login(config, options);
    }
}

// Each part brings its own "; " because main puts the text straight after the node list. With mode
// Sign, pki folder "pki" and user "lab" it reads "; Sign (Basic256Sha256) only, certificate
// pki/server-certificate.der; user lab only".
std::string security_summary(const Options &options) {
    std::string summary;
    if (options.security_mode != "None") {
        summary = "; " + options.security_mode + " (Basic256Sha256) only, certificate " +
                  (fs::path(options.pki) / "server-certificate.der").string();
    }
    if (!options.user.empty()) {
        summary += "; user " + options.user + " only";
    }
    return summary;
}

} // namespace virtual_ph_meter
