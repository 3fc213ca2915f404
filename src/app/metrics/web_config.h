// The web configuration file of --web.config.file, in the layout the Prometheus exporters read:
//
//   tls_server_config:
//     cert_file: server.crt      # PEM certificate (chain); relative paths are from the file's folder
//     key_file: server.key       # its PEM private key
//   basic_auth_users:
//     prometheus: $2y$10$...     # bcrypt hash of the password (htpasswd -nBC 10 "" | tr -d ':')
//
// Both parts are optional; an empty file serves plain HTTP to anyone. Keys it does not know are
// an error rather than ignored, so that a security setting never silently goes unapplied.
#pragma once

#include <map>
#include <string>

namespace corvane {

struct WebConfig {
    std::string cert_file; // both empty: plain HTTP
    std::string key_file;
    std::map<std::string, std::string> users; // user -> bcrypt hash; empty: no authentication
};

struct WebConfigRead {
    WebConfig config;
    std::string error; // empty when the file was read whole
};

WebConfigRead read_web_config(const std::string& path);

// Whether `password` matches the bcrypt `hash` ($2a$, $2b$ or $2y$). Takes as long as the hash's
// cost asks (tens of milliseconds at cost 10).
bool bcrypt_matches(const std::string& hash, const std::string& password);

} // namespace corvane
