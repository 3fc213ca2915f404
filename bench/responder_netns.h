// A responder on a CPU of its own for the engines bench: two network namespaces of this process, a
// client and a responder that answers echoes to every address of 203.0.113.0/24, joined by a veth
// pair:
//
//   client 198.51.100.1/30 (to-responder) -- (to-client) 198.51.100.2/30 responder, 203.0.113.0/24 local
//
// On loopback the kernel answers each echo at the end of the sender's own send call, and charges
// that to the sender. Here receive packet steering on the responder's veth hands every packet it
// receives to one CPU outside the sender's affinity; the answer, and the reply's way back (the
// client's veth receives on the CPU that sent it), then run there, as a router's work would.
//
// Names are cvb<pid>-client and cvb<pid>-responder. They are removed by the destructor, at exit and
// on SIGINT, SIGTERM, SIGHUP and SIGPIPE; what a bench killed outright left behind is removed by the
// next one.
// Needs root; build and destroy it on the main thread, before other threads start.
#pragma once

#include <optional>
#include <string>

namespace corvane::bench {

class ResponderNetns {
public:
    static constexpr int max_hosts = 250;

    // Builds both namespaces and steers the responder's receiving to `cpu`. On failure error()
    // says why and whatever had been built is removed.
    explicit ResponderNetns(int cpu);
    ~ResponderNetns();
    ResponderNetns(const ResponderNetns&) = delete;
    ResponderNetns& operator=(const ResponderNetns&) = delete;

    const std::string& error() const { return error_; }
    const std::string& responder() const { return responder_; }

    // The i-th address the responder answers (i < max_hosts).
    static std::string host(int i);

    // Moves the calling thread into the client namespace; the threads, sockets and processes it
    // makes afterwards are there too.
    bool enter_client() const;

private:
    std::string client_, responder_, error_;
};

// The CPU for the responder: the last online one outside this process's affinity. When the
// affinity holds every online CPU, the last one, which the calling thread then leaves (call it
// before other threads start). Says on standard error when it narrows the affinity; none when there
// is no CPU to spare.
std::optional<int> claim_responder_cpu();

// The NET_RX softirqs the CPU has run so far (all namespaces; -1 when unreadable).
long long net_rx_softirqs(int cpu);

} // namespace corvane::bench
