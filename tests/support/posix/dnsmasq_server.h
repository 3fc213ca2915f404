// dnsmasq on 127.0.0.1 and a free port, serving only the TXT records given, for tests. It has
// no upstream and no hosts file, so no query leaves the machine. Stopped when destroyed.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace corvane::test {

class DnsmasqServer {
public:
    // Each entry is the value of a txt-record line of dnsmasq's configuration file:
    // name,text[,text...]. dnsmasq makes every comma-separated text a character-string of its
    // own; a comma inside double quotes stays in its string.
    explicit DnsmasqServer(const std::vector<std::string>& txt_records);
    ~DnsmasqServer();
    DnsmasqServer(const DnsmasqServer&) = delete;
    DnsmasqServer& operator=(const DnsmasqServer&) = delete;

    // Empty when the server runs; otherwise why not (dnsmasq missing, no port).
    const std::string& failure() const { return failure_; }
    std::string server() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    pid_t pid_ = -1;
    int port_ = 0;
    std::string failure_;
    std::string conf_path_;
};

} // namespace corvane::test
