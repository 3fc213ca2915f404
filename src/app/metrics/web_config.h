// The web configuration file of --web.config.file, in the layout the Prometheus exporters read:
//
//   tls_server_config:
//     cert_file: server.crt      # PEM certificate (chain); relative paths are from the file's folder
//     key_file: server.key       # its PEM private key
//     client_ca_file: ca.crt     # PEM CAs that client certificates are checked against
//     client_auth_type: RequireAndVerifyClientCert   # NoClientCert (default), RequestClientCert,
//                                # RequireAnyClientCert, VerifyClientCertIfGiven
//     min_version: TLS12         # TLS10 ... TLS13; default TLS12
//     max_version: TLS13
//     cipher_suites: [TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256, ...]   # TLS 1.2 and below
//     curve_preferences: [X25519, CurveP256]
//     prefer_server_cipher_suites: true
//   http_server_config:
//     http2: false               # HTTP/1.1 is served; HTTP/2 is not
//     headers:                   # sent with every answer
//       Strict-Transport-Security: max-age=31536000
//   basic_auth_users:
//     prometheus: $2y$10$...     # bcrypt hash of the password (htpasswd -nBC 10 "" | tr -d ':')
//
// Every part is optional; an empty file serves plain HTTP to anyone. Keys it does not know are
// an error rather than ignored, so that a security setting never silently goes unapplied.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane {

enum class ClientAuth { none, request, require_any, verify_if_given, require_and_verify };

// TLS protocol versions as on the wire (0x0303 is TLS 1.2).
inline constexpr int TLS10 = 0x0301, TLS11 = 0x0302, TLS12 = 0x0303, TLS13 = 0x0304;

struct TlsServerConfig {
    std::string cert_file; // both empty: plain HTTP
    std::string key_file;
    std::string client_ca_file;
    ClientAuth client_auth = ClientAuth::none;
    int min_version = TLS12;
    int max_version = TLS13;
    std::vector<std::string> cipher_suites;     // Go's names; empty: the library's secure default
    std::vector<std::string> curve_preferences; // Go's names; empty: the library's default
    bool prefer_server_cipher_suites = true;
    friend bool operator==(const TlsServerConfig&, const TlsServerConfig&) = default;
};

struct WebConfig {
    TlsServerConfig tls;
    std::map<std::string, std::string> users;                 // user -> bcrypt hash; empty: no authentication
    std::vector<std::pair<std::string, std::string>> headers; // sent with every answer
    bool serves_tls() const { return !tls.cert_file.empty(); }
    // The files it names, whose change calls for reading it again.
    std::vector<std::string> files() const;
    friend bool operator==(const WebConfig&, const WebConfig&) = default;
};

struct WebConfigRead {
    WebConfig config;
    std::string error; // empty when the file was read whole
};

// The highest bcrypt cost accepted: each step doubles the time a check takes (cost 17 is several
// seconds), and a hash above it would stall every first scrape.
inline constexpr int MAX_BCRYPT_COST = 17;

WebConfigRead read_web_config(const std::string& path);
// The same from the file's text; relative paths are taken from `folder`. The error has no
// "Web config FILE: " in front.
WebConfigRead parse_web_config(std::string_view text, const std::string& folder);

// The bcrypt cost of a hash ($2a$, $2b$ or $2y$ and two digits); -1 when it is none.
int bcrypt_cost(std::string_view hash);

// Whether `password` matches the bcrypt `hash` ($2a$, $2b$ or $2y$), byte for byte: a password
// holding a NUL, or longer than the 72 bytes bcrypt reads, matches nothing. Takes as long as the
// hash's cost asks (tens of milliseconds at cost 10).
bool bcrypt_matches(const std::string& hash, std::string_view password);

// The GnuTLS priority string for the TLS settings (versions, suites, curves).
std::string gnutls_priorities(const TlsServerConfig& tls);

} // namespace corvane
