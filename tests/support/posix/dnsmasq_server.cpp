/*
 * Starts a dnsmasq child on a loopback port and holds it for the object's lifetime. The
 * constructor writes a configuration file, picks a free port, spawns the server and polls it with
 * a TXT query until it answers or exits. Only a server that answered gets its pid stored, and the
 * destructor relies on that to know whether there is a process to stop.
 */
#include "support/posix/dnsmasq_server.h"

#include "support/common/fixtures.h"
#include "support/posix/loopback_server.h"

#include "core/enrichment/dns_txt.h"

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace corvane::test {
namespace {

// A UDP port on 127.0.0.1 that is free right now.
int free_udp_port() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    // Zeroed, so sin_port is 0 and the kernel picks the port; getsockname then reads it back.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
        port = ntohs(sa.sin_port);
    ::close(fd);
    return port;
}

} // namespace

DnsmasqServer::DnsmasqServer(const std::vector<std::string>& txt_records) {
    const std::string probe_name = "ready.corvane.test";
    // Together with the pid, this gives several servers in one process separate files.
    static std::atomic<int> serial{0};
    conf_path_ = "/tmp/corvane-dnsmasq-" + std::to_string(::getpid()) + "-" + std::to_string(++serial) + ".conf";
    {
        std::ofstream conf(conf_path_, std::ios::trunc);
        conf << "txt-record=" << probe_name << ",ok\n";
        for (const auto& r : txt_records)
            conf << "txt-record=" << r << "\n";
        if (!conf) {
            failure_ = "cannot write " + conf_path_;
            return;
        }
    }
    // The probe socket is closed before dnsmasq binds, so another process can take the port in
    // between; each retry picks a new one.
    for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
        port_ = free_udp_port();
        if (port_ == 0)
            continue;
        const pid_t pid = spawn_server({"dnsmasq", "--keep-in-foreground", "--conf-file=" + conf_path_,
                                        "--no-resolv", "--no-hosts", "--no-poll", "--bind-interfaces",
                                        "--listen-address=127.0.0.1", "--port=" + std::to_string(port_),
                                        "--pid-file="});
        if (pid < 0) {
            failure_ = "dnsmasq cannot be started (package dnsmasq-base)";
            return;
        }
        // Ready once it answers; it exits at once when the port was taken meanwhile.
        bool exited = false;
        const bool ready = wait_until([&] {
            int status = 0;
            // This also reaps the child, so an exited pid must not be signalled or waited for
            // again. Returning true ends the polling at once, and exited tells this case from a
            // real answer.
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                exited = true;
                return true;
            }
            return dns_txt(probe_name, server(), 0.2).has_value();
        });
        if (ready && !exited) {
            pid_ = pid;
        } else if (!exited) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    if (pid_ < 0 && failure_.empty())
        failure_ = "dnsmasq did not start on a loopback port";
}

DnsmasqServer::~DnsmasqServer() {
    // Without a running server pid_ is still -1, and kill(-1) would signal every process the user
    // may signal.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    if (!conf_path_.empty())
        ::unlink(conf_path_.c_str());
}

} // namespace corvane::test
