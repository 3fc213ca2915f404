#include "support/posix/topology.h"

#include "support/posix/netns_delete.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <mutex>
#include <sched.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace corvane::test {
namespace {

constexpr const char* kPrefix = "cvt";
constexpr const char* kNodeNames[] = {"client", "r1", "r2", "server", "r3"};
constexpr std::size_t kBuiltNodes = 4; // r3 is made by insert_router()
constexpr const char* kTable = "inet corvane_test";

// The namespaces this process has made and not yet removed, in a form that a signal handler may
// read: fixed slots, each claimed (free -> writing), filled and then published (-> ready).
constexpr int kSlots = 64;
enum SlotState : int { kFree, kWriting, kReady };
struct Slot {
    std::atomic<int> state{kFree};
    pid_t owner = 0; // a forked child inherits the slots but must not remove its parent's namespaces
    char name[64] = {};
};
Slot g_slots[kSlots];

void register_name(const std::string& name) {
    if (name.size() >= sizeof g_slots[0].name)
        return;
    for (auto& s : g_slots) {
        int expected = kFree;
        if (s.state.compare_exchange_strong(expected, kWriting)) {
            std::memcpy(s.name, name.c_str(), name.size() + 1);
            s.owner = getpid();
            s.state.store(kReady);
            return;
        }
    }
}

void unregister_name(const std::string& name) {
    for (auto& s : g_slots) {
        int expected = kReady;
        if (s.state.load() == kReady && name == s.name)
            s.state.compare_exchange_strong(expected, kFree);
    }
}

bool registered(const std::string& name) {
    for (auto& s : g_slots)
        if (s.state.load() == kReady && name == s.name)
            return true;
    return false;
}

void delete_all_registered() {
    for (auto& s : g_slots) {
        int expected = kReady;
        if (s.owner == getpid() && s.state.compare_exchange_strong(expected, kFree))
            delete_netns(s.name);
    }
}

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGABRT};
struct sigaction g_previous[sizeof kSignals / sizeof kSignals[0]];

void on_signal(int sig) {
    delete_all_registered();
    for (std::size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i)
        if (kSignals[i] == sig)
            sigaction(sig, &g_previous[i], nullptr);
    raise(sig);
}

void install_exit_handlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        std::atexit(delete_all_registered);
        for (std::size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i) {
            struct sigaction sa {};
            sa.sa_handler = on_signal;
            sigemptyset(&sa.sa_mask);
            sigaction(kSignals[i], &sa, &g_previous[i]);
        }
    });
}

std::string sh_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

const char* chain_name(Topology::Chain chain) {
    switch (chain) {
    case Topology::Chain::input:
        return "input";
    case Topology::Chain::forward:
        return "forward";
    default:
        return "output";
    }
}

std::size_t index(Topology::Node node) {
    return static_cast<std::size_t>(node);
}

} // namespace

void Topology::remove_leftovers() {
    delete_leftover_netns(kPrefix, [](const std::string& name) { return !registered(name); });
}

Topology::Topology() {
    static std::atomic<int> sequence{0};
    install_exit_handlers();
    remove_leftovers();

    const std::string base = kPrefix + std::to_string(getpid()) + "-" + std::to_string(++sequence) + "-";
    for (std::size_t i = 0; i < kBuiltNodes; ++i)
        names_[i] = base + kNodeNames[i];

    for (std::size_t i = 0; i < kBuiltNodes; ++i)
        register_name(names_[i]);
    const std::string& c = names_[0];
    const std::string& r1 = names_[1];
    const std::string& r2 = names_[2];
    const std::string& s = names_[3];
    std::string script = "set -e\n";
    for (std::size_t i = 0; i < kBuiltNodes; ++i)
        script += "ip netns add " + names_[i] + "\nip -n " + names_[i] + " link set lo up\n";
    const std::string steps[] = {
        // Each veth pair is made inside the first namespace with its peer placed in the second.
        "ip -n " + c + " link add name to-r1 type veth peer name to-client netns " + r1,
        "ip -n " + r1 + " link add name to-r2 type veth peer name to-r1 netns " + r2,
        "ip -n " + r2 + " link add name to-server type veth peer name to-r2 netns " + s,
        "ip -n " + c + " addr add 192.0.2.2/24 dev to-r1",
        "ip -n " + r1 + " addr add 192.0.2.1/24 dev to-client",
        "ip -n " + r1 + " addr add 198.51.100.1/30 dev to-r2",
        "ip -n " + r2 + " addr add 198.51.100.2/30 dev to-r1",
        "ip -n " + r2 + " addr add 203.0.113.1/24 dev to-server",
        "ip -n " + s + " addr add 203.0.113.10/24 dev to-r2",
        "ip -n " + c + " link set to-r1 up",
        "ip -n " + r1 + " link set to-client up",
        "ip -n " + r1 + " link set to-r2 up",
        "ip -n " + r2 + " link set to-r1 up",
        "ip -n " + r2 + " link set to-server up",
        "ip -n " + s + " link set to-r2 up",
        "ip -n " + c + " route add default via 192.0.2.1",
        "ip -n " + r1 + " route add default via 198.51.100.2",
        "ip -n " + r2 + " route add default via 198.51.100.1",
        "ip -n " + s + " route add default via 203.0.113.1",
        "ip netns exec " + r1 + " sysctl -qw net.ipv4.ip_forward=1 net.ipv4.icmp_ratelimit=0",
        "ip netns exec " + r2 + " sysctl -qw net.ipv4.ip_forward=1 net.ipv4.icmp_ratelimit=0",
        "ip netns exec " + s + " sysctl -qw net.ipv4.icmp_ratelimit=0",
    };
    for (const auto& command : steps)
        script += command + "\n";
    if (!step(script)) {
        teardown();
        return;
    }
    // The first packets wait for address resolution on three links; a few tries settle that.
    bool reached = false;
    for (int attempt = 0; attempt < 5 && !reached; ++attempt)
        reached = exec(Node::client, std::string("ping -n -c 1 -W 2 ") + server_ip).rc == 0;
    if (!reached) {
        error_ = "the client does not reach the server through the routers";
        teardown();
    }
}

Topology::~Topology() {
    teardown();
}

bool Topology::insert_router() {
    const std::size_t r3_index = index(Node::r3);
    if (!ok() || !names_[r3_index].empty())
        return false;
    const std::string& client = names_[0];
    const std::string base = client.substr(0, client.size() - std::strlen(kNodeNames[0]));
    names_[r3_index] = base + kNodeNames[r3_index];
    register_name(names_[r3_index]);
    const std::string& r1 = names_[1];
    const std::string& r2 = names_[2];
    const std::string& r3 = names_[r3_index];
    const std::string steps[] = {
        "set -e",
        "ip netns add " + r3,
        "ip -n " + r3 + " link set lo up",
        "ip -n " + r1 + " link add name to-r3 type veth peer name to-r1 netns " + r3,
        "ip -n " + r3 + " link add name to-r2 type veth peer name to-r3 netns " + r2,
        "ip -n " + r1 + " addr add 198.51.100.5/30 dev to-r3",
        "ip -n " + r3 + " addr add 198.51.100.6/30 dev to-r1",
        "ip -n " + r3 + " addr add 198.51.100.9/30 dev to-r2",
        "ip -n " + r2 + " addr add 198.51.100.10/30 dev to-r3",
        "ip -n " + r1 + " link set to-r3 up",
        "ip -n " + r3 + " link set to-r1 up",
        "ip -n " + r3 + " link set to-r2 up",
        "ip -n " + r2 + " link set to-r3 up",
        "ip netns exec " + r3 + " sysctl -qw net.ipv4.ip_forward=1 net.ipv4.icmp_ratelimit=0",
        "ip -n " + r3 + " route add default via 198.51.100.10",
        "ip -n " + r3 + " route add 192.0.2.0/24 via 198.51.100.5",
        "ip -n " + r1 + " route replace default via 198.51.100.6",
        "ip -n " + r2 + " route replace default via 198.51.100.9",
    };
    std::string script;
    for (const auto& command : steps)
        script += command + "\n";
    if (ipv6_) {
        const std::string v6[] = {
            "ip netns exec " + r3 + " sysctl -qw net.ipv6.conf.all.forwarding=1 net.ipv6.icmp.ratelimit=0",
            "ip -n " + r1 + " -6 addr add 2001:db8:5::1/64 dev to-r3 nodad",
            "ip -n " + r3 + " -6 addr add 2001:db8:5::2/64 dev to-r1 nodad",
            "ip -n " + r3 + " -6 addr add 2001:db8:6::1/64 dev to-r2 nodad",
            "ip -n " + r2 + " -6 addr add 2001:db8:6::2/64 dev to-r3 nodad",
            "ip -n " + r3 + " -6 route add default via 2001:db8:6::2",
            "ip -n " + r3 + " -6 route add 2001:db8:1::/64 via 2001:db8:5::1",
            "ip -n " + r1 + " -6 route replace default via 2001:db8:5::2",
            "ip -n " + r2 + " -6 route replace default via 2001:db8:6::1",
        };
        for (const auto& command : v6)
            script += command + "\n";
    }
    return step(script);
}

bool Topology::add_ipv6() {
    if (!ok() || !names_[index(Node::r3)].empty())
        return false;
    const std::string& c = names_[0];
    const std::string& r1 = names_[1];
    const std::string& r2 = names_[2];
    const std::string& s = names_[3];
    const std::string steps[] = {
        "set -e",
        "ip netns exec " + r1 + " sysctl -qw net.ipv6.conf.all.forwarding=1 net.ipv6.icmp.ratelimit=0",
        "ip netns exec " + r2 + " sysctl -qw net.ipv6.conf.all.forwarding=1 net.ipv6.icmp.ratelimit=0",
        "ip netns exec " + s + " sysctl -qw net.ipv6.icmp.ratelimit=0",
        "ip -n " + c + " -6 addr add 2001:db8:1::2/64 dev to-r1 nodad",
        "ip -n " + r1 + " -6 addr add 2001:db8:1::1/64 dev to-client nodad",
        "ip -n " + r1 + " -6 addr add 2001:db8:2::1/64 dev to-r2 nodad",
        "ip -n " + r2 + " -6 addr add 2001:db8:2::2/64 dev to-r1 nodad",
        "ip -n " + r2 + " -6 addr add 2001:db8:4::1/64 dev to-server nodad",
        "ip -n " + s + " -6 addr add 2001:db8:4::2/64 dev to-r2 nodad",
        "ip -n " + c + " -6 route add default via 2001:db8:1::1",
        "ip -n " + r1 + " -6 route add default via 2001:db8:2::2",
        "ip -n " + r2 + " -6 route add default via 2001:db8:2::1",
        "ip -n " + s + " -6 route add default via 2001:db8:4::1",
    };
    std::string script;
    for (const auto& command : steps)
        script += command + "\n";
    if (!step(script))
        return false;
    ipv6_ = true;
    // Neighbour discovery on three links settles within a few tries.
    for (int attempt = 0; attempt < 5; ++attempt)
        if (exec(Node::client, std::string("ping -6 -n -c 1 -W 2 ") + server_ip6).rc == 0)
            return true;
    error_ = "the client does not reach the server over IPv6";
    return false;
}

void Topology::teardown() {
    for (const auto& name : names_) {
        if (name.empty())
            continue;
        delete_netns(name.c_str());
        unregister_name(name);
    }
}

bool Topology::step(const std::string& command) {
    const ShellResult r = shell(command);
    if (r.rc != 0 && error_.empty())
        error_ = "set-up failed (" + std::to_string(r.rc) + "): " + r.output + "in:\n" + command;
    return r.rc == 0;
}

const std::string& Topology::ns(Node node) const {
    return names_[index(node)];
}

ShellResult Topology::exec(Node node, const std::string& command) const {
    return shell("ip netns exec " + ns(node) + " sh -c " + sh_quote(command));
}

bool Topology::run_in(Node node, const std::function<void()>& fn) const {
    const std::string path = NETNS_DIR + ns(node);
    bool entered = false;
    std::exception_ptr failure;
    std::thread worker([&] {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return;
        entered = setns(fd, CLONE_NEWNET) == 0;
        close(fd);
        if (!entered)
            return;
        try {
            fn();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    worker.join();
    if (failure)
        std::rethrow_exception(failure);
    return entered;
}

bool Topology::add_client_address(const std::string& cidr) {
    return shell("ip -n " + ns(Node::client) + " addr add " + cidr + " dev to-r1").rc == 0;
}

bool Topology::nft(Node node, const std::string& commands) {
    const ShellResult r = exec(node, "nft " + sh_quote(commands));
    return r.rc == 0;
}

bool Topology::ensure_table(Node node) {
    if (has_table_[index(node)])
        return true;
    // Counters sit in chains of their own that run before the dropping ones, so they see what
    // is dropped later and survive clear_rules().
    std::string commands = std::string("add table ") + kTable + ";";
    for (const char* chain : {"input", "forward", "output"}) {
        commands += std::string(" add chain ") + kTable + " count_" + chain + " { type filter hook " + chain +
                    " priority -10; policy accept; };";
        commands += std::string(" add chain ") + kTable + " " + chain + " { type filter hook " + chain +
                    " priority 0; policy accept; };";
    }
    has_table_[index(node)] = nft(node, commands);
    return has_table_[index(node)];
}

bool Topology::drop(Node node, Chain chain, const std::string& match) {
    return ensure_table(node) &&
           nft(node, std::string("add rule ") + kTable + " " + chain_name(chain) + " " + match + " drop");
}

bool Topology::drop_random(Node node, Chain chain, int percent, const std::string& match) {
    if (percent <= 0)
        return true;
    if (percent >= 100) // numgen values run from 0 to 99 only
        return drop(node, chain, match);
    return drop(node, chain, match + " numgen random mod 100 < " + std::to_string(percent));
}

bool Topology::drop_echo_requests(Node node) {
    return drop(node, Chain::input, "icmp type echo-request");
}

bool Topology::add_counter(Node node, Chain chain, const std::string& name, const std::string& match) {
    return ensure_table(node) &&
           nft(node, std::string("add counter ") + kTable + " " + name + "; add rule " + kTable + " count_" +
                         chain_name(chain) + " " + match + " counter name " + name);
}

std::optional<std::int64_t> Topology::counter_packets(Node node, const std::string& name) const {
    const ShellResult r = exec(node, std::string("nft list counter ") + kTable + " " + name);
    const std::size_t at = r.output.find("packets ");
    if (r.rc != 0 || at == std::string::npos)
        return std::nullopt;
    return std::strtoll(r.output.c_str() + at + 8, nullptr, 10);
}

bool Topology::clear_rules(Node node) {
    if (!has_table_[index(node)])
        return true;
    std::string commands;
    for (const char* chain : {"input", "forward", "output"})
        commands += std::string("flush chain ") + kTable + " " + chain + "; ";
    return nft(node, commands);
}

} // namespace corvane::test
