// A small routed network of four network namespaces for tests that need real traffic through
// real routers:
//
//   client 192.0.2.2/24 -- 192.0.2.1 r1 198.51.100.1/30 -- 198.51.100.2 r2 203.0.113.1/24 -- 203.0.113.10
//   server
//
// Only documentation addresses are used, each namespace has a default route towards the server
// side (the routers back towards the client), the routers forward, and the routers and the
// server answer every probe with an ICMP error (icmp_ratelimit=0: without it Linux rate-limits
// the errors and traceroute shows stars at random). The veth pairs are created directly inside
// the namespaces; the host's own interfaces, routes and firewall are never touched.
//
// Names: every namespace is called cvt<pid>-<seq>-<node>. The topology is removed by its
// destructor, by an exit handler and by a handler for SIGINT, SIGTERM, SIGHUP and SIGABRT; what
// a process killed outright (SIGKILL, a crash) leaves behind is removed by the next Topology
// built on this machine, which deletes every cvt namespace whose process no longer exists.
//
// Running code inside a namespace: run_in() runs a function on a fresh thread that has joined
// the namespace with setns(2). Network namespaces belong to threads, and a thread or a child
// process inherits the namespace of the thread that creates it, so monitors started, tools run
// and sockets opened from inside that function all live in the namespace, while the rest of the
// test process stays where it was. Commands for set-up run through `ip netns exec` (exec()).
//
// Not thread-safe: build, change and destroy a topology from one thread; run_in() may be called
// from any thread.
#pragma once

#include "support/posix/system.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace corvane::test {

class Topology {
public:
    enum class Node { client, r1, r2, server, r3 }; // r3 only after insert_router()
    enum class Chain { input, forward, output };

    static constexpr const char* client_ip = "192.0.2.2";
    static constexpr const char* r1_ip = "192.0.2.1";    // r1 as the client sees it
    static constexpr const char* r2_ip = "198.51.100.2"; // r2 as seen from the client's side
    static constexpr const char* server_ip = "203.0.113.10";

    // Builds the network and checks that the client reaches the server. On failure ok() is
    // false, error() says why, and whatever had been built is already removed.
    Topology();
    ~Topology();
    Topology(const Topology&) = delete;
    Topology& operator=(const Topology&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    // The namespace's name, for `ip netns exec NAME ...`.
    const std::string& ns(Node node) const;

    // Runs `command` through /bin/sh inside the node's namespace; output is stdout and stderr.
    ShellResult exec(Node node, const std::string& command) const;

    // Runs `fn` on a new thread inside the node's namespace and waits for it (see above).
    // False, without running `fn`, when the thread could not join the namespace.
    bool run_in(Node node, const std::function<void()>& fn) const;

    // A route change: a new router r3 goes between r1 and r2 on links of its own, and the traffic
    // between client and server goes through it from now on:
    //   r1 198.51.100.5/30 -- 198.51.100.6 r3 198.51.100.9/30 -- 198.51.100.10 r2
    // A trace from the client then shows r1, 198.51.100.6, 198.51.100.10 and the server; the old
    // link between r1 and r2 stays up, unused.
    bool insert_router();

    // Makes the network dual-stack: IPv6 beside the IPv4 addresses, from 2001:db8::/32 only,
    //   client 2001:db8:1::2/64 -- 2001:db8:1::1 r1 2001:db8:2::1/64 -- 2001:db8:2::2 r2 2001:db8:4::1/64 --
    //   2001:db8:4::2 server
    // with the routers forwarding, ICMPv6 errors not rate-limited, and every address added without
    // duplicate address detection (nodad), so it is usable at once. False when that failed.
    bool add_ipv6();
    // After add_ipv6(), insert_router() gives r3 IPv6 too: 2001:db8:5::/64 to r1, 2001:db8:6::/64
    // to r2.
    static constexpr const char* r3_ip6 = "2001:db8:5::2";        // r3 as the client sees it
    static constexpr const char* r2_via_r3_ip6 = "2001:db8:6::2"; // r2 as the client sees it then
    static constexpr const char* client_ip6 = "2001:db8:1::2";
    static constexpr const char* r1_ip6 = "2001:db8:1::1"; // r1 as the client sees it
    static constexpr const char* r2_ip6 = "2001:db8:2::2"; // r2 as seen from the client's side
    static constexpr const char* server_ip6 = "2001:db8:4::2";
    static constexpr const char* r3_ip = "198.51.100.6";         // r3 as the client sees it
    static constexpr const char* r2_via_r3_ip = "198.51.100.10"; // r2 as the client sees it then

    // Adds another address (CIDR form, e.g. "192.0.2.3/24") to the client's interface.
    bool add_client_address(const std::string& cidr);

    // nftables, in a table of our own in the node's namespace. Match expressions are nft syntax,
    // for example "ip daddr 203.0.113.10 icmp type echo-request".
    // Appends a rule that drops what `match` selects.
    bool drop(Node node, Chain chain, const std::string& match);
    // Appends a rule that drops `percent` % of what `match` selects, at random.
    bool drop_random(Node node, Chain chain, int percent, const std::string& match = "");
    // Drops every echo request that arrives for the node itself.
    bool drop_echo_requests(Node node);
    // A named counter of the packets `match` selects at the chain's hook; it runs before every
    // dropping rule, so it also counts what they drop.
    bool add_counter(Node node, Chain chain, const std::string& name, const std::string& match);
    std::optional<std::int64_t> counter_packets(Node node, const std::string& name) const;
    // Removes every rule of ours in the node (counters keep their values).
    bool clear_rules(Node node);

    // Deletes the namespaces of processes that no longer exist (and unregistered ones of this
    // process). Called by every constructor.
    static void remove_leftovers();

private:
    bool step(const std::string& command);
    bool nft(Node node, const std::string& commands);
    bool ensure_table(Node node);
    void teardown();

    std::array<std::string, 5> names_; // r3's stays empty until insert_router()
    std::array<bool, 5> has_table_{};
    bool ipv6_ = false;
    std::string error_;
};

} // namespace corvane::test
