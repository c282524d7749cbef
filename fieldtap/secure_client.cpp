/*
 * Turns the optional security keys of a payload into settings on a client configuration, in two
 * steps. The first only reads and converts the keys and notes whether one was present; the second
 * runs when one was, checks that the settings fit together, loads the certificate files and writes
 * into the configuration. That second step expects a configuration already filled with the
 * library's defaults, and has to run before the client connects. The `who` passed down through the
 * helpers is the prefix of their error messages.
 */
#include "fieldtap/secure_client.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <open62541/client_config_default.h>
#include <open62541/plugin/pki_default.h>

#include "frame/payload.hpp"

// The encryption functions exist only in an open62541 built with encryption. The module takes the
// library from the process, so they are weak: a library without them loads, and a call that would
// need them says so (null addresses) instead of the import failing on an undefined symbol.
#pragma weak UA_ClientConfig_setDefaultEncryption
#pragma weak UA_CertificateVerification_Trustlist

namespace py = pybind11;

namespace brenlow_ua {

namespace {

const char *const policy_prefix = "http://opcfoundation.org/UA/SecurityPolicy#";
const char *const default_policy = "Basic256Sha256";
// Presence alone counts: a payload holding one of these keys with an empty value still asks for
// security.
const char *const security_keys[] = {"securityMode", "securityPolicy", "certificate", "privateKey", "applicationUri",
                                     "trustList", "trustAnyServer", "user", "password"};

// An absent key and an empty value both come back as "". A NUL is refused because the value is
// later handed on through c_str(), which would end at it.
std::string text(const py::dict &payload, const char *key) {
    std::string value = frame::get_str_or(payload, key, "");
    frame::refuse_embedded_nul(value, key);
    return value;
}

// A file's bytes, held by the library's ByteString and wiped when the scope ends.
struct FileBytes {
    UA_ByteString bytes = UA_BYTESTRING_NULL;

    FileBytes(const std::string &path, const std::string &what, const std::string &who) {
        std::ifstream file(path, std::ios::binary);
        if (!file) {
            throw std::runtime_error(who + "cannot read the " + what + " " + path + ": " + std::strerror(errno));
        }
        const std::string data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        if (data.empty()) {
            throw std::runtime_error(who + "the " + what + " " + path + " is empty");
        }
        // If this throws, the destructor does not run, but `bytes` then holds no buffer to
        // release.
        if (UA_ByteString_allocBuffer(&bytes, data.size()) != UA_STATUSCODE_GOOD) {
            throw std::bad_alloc();
        }
        std::memcpy(bytes.data, data.data(), data.size());
    }
    ~FileBytes() {
        // The wipe has to come first: clearing frees the buffer and resets the length, after which
        // the key's bytes could no longer be reached.
        UA_ByteString_memZero(&bytes);
        UA_ByteString_clear(&bytes);
    }
    // The source is left null so that the buffer is wiped and freed once, by the new owner. The
    // data pointer itself stays the same, so shallow copies of `bytes` remain valid across a move.
    FileBytes(FileBytes &&other) noexcept : bytes(other.bytes) { other.bytes = UA_BYTESTRING_NULL; }
    FileBytes(const FileBytes &) = delete;
    FileBytes &operator=(const FileBytes &) = delete;
    FileBytes &operator=(FileBytes &&) = delete;
};

// A key protected by a passphrase is refused: the library would otherwise ask for one on stdin.
UA_StatusCode refuse_key_passphrase(UA_ClientConfig *, UA_ByteString *) { return UA_STATUSCODE_BADSECURITYCHECKSFAILED; }

// The match is exact and case-sensitive, so "sign" or an empty string is refused, not taken as
// None.
UA_MessageSecurityMode mode_of(const std::string &mode, const std::string &who) {
    if (mode == "None") { return UA_MESSAGESECURITYMODE_NONE; }
    if (mode == "Sign") { return UA_MESSAGESECURITYMODE_SIGN; }
    if (mode == "SignAndEncrypt") { return UA_MESSAGESECURITYMODE_SIGNANDENCRYPT; }
    throw std::runtime_error(who + "securityMode must be None, Sign or SignAndEncrypt, not '" + mode + "'");
}

// Accepts a short name or a full URI and returns the full URI. Mode Sign with no policy gives the
// prefix plus "Basic256Sha256"; a policy already given as a URI loses its prefix and gets it back,
// so both forms end up the same.
std::string policy_uri(const Security &security, const std::string &who) {
    std::string name = security.policy;
    if (name.empty()) {
        name = security.mode == "None" ? "None" : default_policy;
    }
    if (name.rfind(policy_prefix, 0) == 0) {
        name.erase(0, std::strlen(policy_prefix));
    }
    // Mode and policy must both be None or both be something else: Sign with policy None is
    // refused, and so is None with Basic256Sha256.
    if ((name == "None") != (security.mode == "None")) {
        throw std::runtime_error(who + "securityMode " + security.mode + " cannot go with securityPolicy " + name);
    }
    return policy_prefix + name;
}

// The configured policies' names, for the message naming a policy that is not among them.
std::string known_policies(const UA_ClientConfig *config) {
    std::string names;
    for (std::size_t i = 0; i < config->securityPoliciesSize; ++i) {
        names += (names.empty() ? "" : ", ") + policy_name(config->securityPolicies[i].policyUri);
    }
    return names;
}

void check_policy(const UA_ClientConfig *config, const std::string &uri, const std::string &who) {
    // `wanted` borrows the characters of `uri` without copying them, so it must not be cleared;
    // the const_cast is harmless because the string is only compared and printed.
    const UA_String wanted = UA_STRING(const_cast<char *>(uri.c_str()));
    for (std::size_t i = 0; i < config->securityPoliciesSize; ++i) {
        if (UA_String_equal(&config->securityPolicies[i].policyUri, &wanted)) {
            return;
        }
    }
    throw std::runtime_error(who + "security policy " + policy_name(wanted) + " is not supported by this build (it has " +
                             known_policies(config) + ")");
}

// Refuses `what` when the process's open62541 lacks `function` (a build without encryption).
template <typename Function>
void need_encryption(Function *function, const std::string &what, const std::string &who) {
    // A weak function that the process does not provide has a null address, so this test must come
    // before the call to it.
    if (function == nullptr) {
        throw std::runtime_error(who + "the open62541 library in this process is built without encryption "
                                       "(UA_ENABLE_ENCRYPTION): " + what + " cannot be used with it");
    }
}

void check_status(UA_StatusCode status, const std::string &message) {
    if (status != UA_STATUSCODE_GOOD) {
        throw std::runtime_error(message + " (" + UA_StatusCode_name(status) + ")");
    }
}

} // namespace

// A UA_String carries a length and no terminating NUL, hence the explicit length. A URI outside
// the standard prefix is returned whole.
std::string policy_name(const UA_String &uri) {
    const std::string text(reinterpret_cast<const char *>(uri.data), uri.length);
    return text.rfind(policy_prefix, 0) == 0 ? text.substr(std::strlen(policy_prefix)) : text;
}

Security read_security(const py::dict &payload) {
    Security security;
    for (const char *key : security_keys) {
        security.asked = security.asked || payload.contains(key);
    }
    if (!security.asked) {
        return security;
    }
    // A missing mode means None, while one given as "" stays empty and is refused later by
    // mode_of.
    security.mode = payload.contains("securityMode") ? text(payload, "securityMode") : "None";
    security.policy = text(payload, "securityPolicy");
    security.certificate = text(payload, "certificate");
    security.private_key = text(payload, "privateKey");
    security.application_uri = text(payload, "applicationUri");
    if (payload.contains("trustList")) {
        security.trust_list = payload["trustList"].cast<std::vector<std::string>>();
        for (const std::string &path : security.trust_list) {
            frame::refuse_embedded_nul(path, "trustList");
        }
    }
    if (payload.contains("trustAnyServer")) {
        security.trust_any = payload["trustAnyServer"].cast<bool>();
    }
    // Presence decides here, so an empty user name still sets up a login, whereas an empty
    // password counts as none given.
    security.has_user = payload.contains("user");
    security.user = text(payload, "user");
    security.password = text(payload, "password");
    return security;
}

// The contradictions between settings are refused first, before a file is opened or the
// configuration is touched.
void configure_security(UA_ClientConfig *config, const Security &security, const std::string &who) {
    const UA_MessageSecurityMode mode = mode_of(security.mode, who);
    const std::string uri = policy_uri(security, who);
    if (security.certificate.empty() != security.private_key.empty()) {
        throw std::runtime_error(who + "certificate and privateKey go together: give both or neither");
    }
    // The reverse is allowed: mode None may come with a certificate and key, which are then loaded
    // like those of a secured mode.
    if (mode != UA_MESSAGESECURITYMODE_NONE && security.certificate.empty()) {
        throw std::runtime_error(who + "securityMode " + security.mode + " needs a certificate and a privateKey");
    }
    if (security.trust_any && !security.trust_list.empty()) {
        throw std::runtime_error(who + "trustList and trustAnyServer exclude each other");
    }
    if (!security.has_user && !security.password.empty()) {
        throw std::runtime_error(who + "a password needs a user");
    }

    if (!security.certificate.empty()) {
        need_encryption(&UA_ClientConfig_setDefaultEncryption, "a certificate and privateKey", who);
        const FileBytes certificate(security.certificate, "certificate", who);
        const FileBytes key(security.private_key, "private key", who);
        std::vector<FileBytes> trusted;
        trusted.reserve(security.trust_list.size());
        // These entries are shallow copies of pointer and length; `trusted` owns the buffers, so
        // it has to live until the encryption call returns, and the entries are not cleared
        // themselves.
        std::vector<UA_ByteString> trust_list;
        for (const std::string &path : security.trust_list) {
            trusted.emplace_back(path, "trusted certificate", who);
            trust_list.push_back(trusted.back().bytes);
        }
        // Set before the next call, because that call is what loads the private key and would ask
        // for its passphrase.
        config->privateKeyPasswordCallback = &refuse_key_passphrase;
        check_status(UA_ClientConfig_setDefaultEncryption(config, certificate.bytes, key.bytes, trust_list.data(),
                                                          trust_list.size(), nullptr, 0),
                     who + "cannot set up encryption with the certificate " + security.certificate +
                         ", the private key " + security.private_key + " (one protected by a passphrase is not "
                         "supported) and " + std::to_string(trust_list.size()) + " trusted certificates");
    }
    // The default configuration accepts any server certificate; that stays so only when asked.
    if (!security.trust_any && security.trust_list.empty()) {
        // This does not depend on a certificate being given: a payload with only `user` and
        // `password` also gets here, so a library without encryption refuses it.
        need_encryption(&UA_CertificateVerification_Trustlist, "checking the server's certificate (the default "
                                                                "without trustAnyServer)", who);
        check_status(UA_CertificateVerification_Trustlist(&config->certificateVerification, nullptr, 0, nullptr, 0,
                                                          nullptr, 0),
                     who + "cannot set up the trust list");
    }
    // Has to follow the encryption setup, which adds policies to the list searched here; before
    // it, a policy such as Basic256Sha256 would be reported as unsupported.
    check_policy(config, uri, who);
    config->securityMode = mode;
    // The old string is freed before its pointer is overwritten, or it would leak; the new one is
    // an allocated copy that belongs to the configuration, so `uri` may go out of scope.
    UA_String_clear(&config->securityPolicyUri);
    config->securityPolicyUri = UA_String_fromChars(uri.c_str());
    // Without a given URI the configuration's existing one stays. OPC UA expects this URI to match
    // the one inside the client's certificate, so a server may reject a session where they differ.
    if (!security.application_uri.empty()) {
        UA_String_clear(&config->clientDescription.applicationUri);
        config->clientDescription.applicationUri = UA_String_fromChars(security.application_uri.c_str());
    }
    if (security.has_user) {
        check_status(UA_ClientConfig_setAuthenticationUsername(config, security.user.c_str(),
                                                               security.password.c_str()),
                     who + "cannot set the user login");
    }
}

} // namespace brenlow_ua
