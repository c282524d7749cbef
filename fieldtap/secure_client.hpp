// A client configured for a secured session: security mode and policy, the client's certificate
// and key, the server certificates it trusts, a user login. Read from a payload's optional keys
// by the op "opcua_ph_source", and by the application's probe of a meter from the same keys.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include <open62541/client.h>
#include <pybind11/pybind11.h>

namespace brenlow_ua {

// The keys of a secured reading, all optional (absent: the unsecured client of old):
//   "securityMode"     "None", "Sign" or "SignAndEncrypt"
//   "securityPolicy"   a policy name such as "Basic256Sha256", or its URI (default Basic256Sha256
//                      with a mode other than None, else None)
//   "certificate"      path of the client's certificate (DER or PEM)
//   "privateKey"       path of its private key (DER or PEM, without a passphrase)
//   "applicationUri"   the application URI the certificate names (default: open62541's)
//   "trustList"        paths of the server certificates to trust (a list of strings)
//   "trustAnyServer"   true: accept any server certificate (an explicit choice, never a default)
//   "user", "password" a user login instead of the anonymous one
struct Security {
    bool asked = false;  // at least one of the keys is present
    std::string mode = "None";
    std::string policy;  // as given; "" for the default
    std::string certificate;
    std::string private_key;
    std::string application_uri;
    std::vector<std::string> trust_list;
    bool trust_any = false;
    bool has_user = false;
    std::string user;
    std::string password;

    Security() = default;
    Security(const Security &) = delete;
    Security &operator=(const Security &) = delete;
    Security(Security &&) = default;
    ~Security() { std::fill(password.begin(), password.end(), '\0'); }
};

// The payload's security keys, each tested for presence before it is read; a value of the wrong
// type raises pybind11::cast_error, as for the op's other keys.
Security read_security(const pybind11::dict &payload);

// Sets up `config` (a client's, already given the default configuration) for `security`. Throws
// std::runtime_error, its message beginning with `who`, for a contradiction among the keys, a
// file that cannot be read or used, or a policy this build lacks. Touches no Python object, so
// it may run without the interpreter lock.
void configure_security(UA_ClientConfig *config, const Security &security, const std::string &who);

// The policy's short name ("Basic256Sha256") of a policy URI; the text itself if it is none.
std::string policy_name(const UA_String &uri);

} // namespace brenlow_ua
