// DNS TXT queries for the AS origin records. c-ares in dns_txt_cares.cpp; without c-ares
// (dns_txt_none.cpp) every query fails. Thread-safe: each query uses a channel of its own.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace corvane {

// The TXT records of `name`, each record's character-strings joined without separator (a
// server may split one value into several strings). `server` is "host:port" (or "host", port
// 53); none uses the system's resolver configuration. Absent on any failure, including a name
// that does not exist, or when `timeout_seconds` runs out.
std::optional<std::vector<std::string>> dns_txt(const std::string& name, const std::optional<std::string>& server,
                                                double timeout_seconds);

// Whether this build can query DNS at all.
bool dns_txt_available();

} // namespace corvane
