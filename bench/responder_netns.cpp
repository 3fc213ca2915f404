#include "responder_netns.h"

#include "support/posix/netns_delete.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <unistd.h>
#include <vector>

namespace corvane::bench {
namespace {

constexpr const char* kPrefix = "cvb";

// The namespaces to remove, readable from a signal handler: fixed buffers, armed once filled.
char g_names[2][64];
std::atomic<bool> g_armed{false};

using corvane::test::delete_netns;
using corvane::test::NETNS_DIR;

void delete_ours() {
    if (g_armed.exchange(false))
        for (const char* name : g_names)
            delete_netns(name);
}

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

void on_signal(int sig) {
    delete_ours();
    std::signal(sig, SIG_DFL);
    raise(sig);
}

void install_exit_handlers() {
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    std::atexit(delete_ours);
    for (int sig : kSignals) {
        struct sigaction sa {};
        sa.sa_handler = on_signal;
        sigemptyset(&sa.sa_mask);
        sigaction(sig, &sa, nullptr);
    }
}

// The kernel's bitmap text for one CPU: hexadecimal words of 32 CPUs, the highest first.
std::string cpu_mask(int cpu) {
    char word[16];
    std::snprintf(word, sizeof word, "%x", 1u << (cpu % 32));
    std::string mask = word;
    for (int i = 0; i < cpu / 32; ++i)
        mask += ",00000000";
    return mask;
}

// A bitmap text without its separators and leading zeros, to compare two spellings.
std::string bare(const std::string& mask) {
    std::string out;
    for (char c : mask)
        if (c != ',' && c != '\n' && !(out.empty() && c == '0'))
            out += c;
    return out;
}

std::string read_command(const std::string& command) {
    std::string out;
    if (FILE* f = popen(command.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, f))
            out += buf;
        pclose(f);
    }
    return out;
}

std::vector<int> online_cpus() {
    std::vector<int> cpus;
    std::ifstream in("/sys/devices/system/cpu/online");
    std::string range;
    while (std::getline(in, range, ',')) {
        const int first = std::atoi(range.c_str());
        const std::size_t dash = range.find('-');
        const int last = dash == std::string::npos ? first : std::atoi(range.c_str() + dash + 1);
        for (int cpu = first; cpu <= last && cpu < CPU_SETSIZE; ++cpu)
            cpus.push_back(cpu);
    }
    return cpus;
}

} // namespace

ResponderNetns::ResponderNetns(int cpu) {
    install_exit_handlers();
    // What benches killed outright left behind.
    corvane::test::delete_leftover_netns(kPrefix);
    const std::string base = kPrefix + std::to_string(getpid()) + "-";
    client_ = base + "client";
    responder_ = base + "responder";
    std::snprintf(g_names[0], sizeof g_names[0], "%s", client_.c_str());
    std::snprintf(g_names[1], sizeof g_names[1], "%s", responder_.c_str());
    g_armed = true;

    const std::string& c = client_;
    const std::string& r = responder_;
    const std::string rps = "/sys/class/net/to-client/queues/rx-0/rps_cpus";
    const std::string steps[] = {
        "set -e",
        "ip netns add " + c,
        "ip netns add " + r,
        "ip -n " + c + " link set lo up",
        "ip -n " + r + " link set lo up",
        "ip -n " + c + " link add name to-responder type veth peer name to-client netns " + r,
        "ip -n " + c + " addr add 198.51.100.1/30 dev to-responder",
        "ip -n " + r + " addr add 198.51.100.2/30 dev to-client",
        "ip -n " + c + " link set to-responder up",
        "ip -n " + r + " link set to-client up",
        "ip -n " + r + " route add local 203.0.113.0/24 dev lo",
        "ip -n " + c + " route add 203.0.113.0/24 via 198.51.100.2",
        // `ip netns exec` mounts the namespace's own sysfs, where its veth is.
        "ip netns exec " + r + " sh -c 'echo " + cpu_mask(cpu) + " > " + rps + "'",
    };
    std::string script;
    for (const auto& step : steps)
        script += step + "\n";
    if (const int rc = std::system(script.c_str()); rc != 0)
        error_ = "set-up failed (" + std::to_string(rc) + ")";
    else if (const std::string set = read_command("ip netns exec " + r + " cat " + rps);
             bare(set) != bare(cpu_mask(cpu)))
        error_ = "the responder's rps_cpus reads '" + bare(set) + "', not '" + bare(cpu_mask(cpu)) + "'";
    else {
        // The first echo waits for address resolution; a few tries settle that.
        const std::string ping = "ip netns exec " + c + " ping -n -q -c 1 -W 2 " + host(0) + " >/dev/null";
        bool reached = false;
        for (int attempt = 0; attempt < 5 && !reached; ++attempt)
            reached = std::system(ping.c_str()) == 0;
        if (!reached)
            error_ = "the client does not reach the responder";
    }
    if (!error_.empty())
        delete_ours();
}

ResponderNetns::~ResponderNetns() {
    delete_ours();
}

std::string ResponderNetns::host(int i) {
    return "203.0.113." + std::to_string(i + 1);
}

bool ResponderNetns::enter_client() const {
    const int fd = open((std::string(NETNS_DIR) + client_).c_str(), O_RDONLY | O_CLOEXEC);
    const bool entered = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0)
        close(fd);
    return entered;
}

std::optional<int> claim_responder_cpu() {
    cpu_set_t mine;
    CPU_ZERO(&mine);
    if (sched_getaffinity(0, sizeof mine, &mine) != 0)
        return std::nullopt;
    const std::vector<int> online = online_cpus();
    for (auto it = online.rbegin(); it != online.rend(); ++it)
        if (!CPU_ISSET(*it, &mine))
            return *it;
    if (online.empty() || CPU_COUNT(&mine) < 2)
        return std::nullopt;
    const int cpu = online.back();
    CPU_CLR(cpu, &mine);
    if (sched_setaffinity(0, sizeof mine, &mine) != 0)
        return std::nullopt;
    std::fprintf(stderr, "this process runs on every CPU: it leaves CPU %d to the responder\n", cpu);
    return cpu;
}

long long net_rx_softirqs(int cpu) {
    std::ifstream in("/proc/softirqs");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name;
        fields >> name;
        if (name != "NET_RX:")
            continue;
        long long count = -1;
        for (int i = 0; i <= cpu; ++i)
            if (!(fields >> count))
                return -1;
        return count;
    }
    return -1;
}

} // namespace corvane::bench
