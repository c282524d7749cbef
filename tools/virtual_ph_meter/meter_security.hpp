// The virtual pH meter's secured sessions: its certificate (made once in --pki), the one security
// mode it serves with Basic256Sha256, the client certificates it accepts and its user login.
#pragma once

#include <string>

#include <open62541/server.h>

#include "tools/virtual_ph_meter/options.hpp"

namespace virtual_ph_meter {

// Sets up `config` for port `port` as the options ask: the minimal unsecured server with
// --security-mode None, else a server offering only that mode. Throws std::runtime_error.
void configure_server(UA_ServerConfig &config, const Options &options, int port);

// What the ready line says of the server's security ("" when unsecured).
std::string security_summary(const Options &options);

} // namespace virtual_ph_meter
