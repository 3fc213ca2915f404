// ICMP echo on Linux: one socket per source address, shared by every channel and every periodic
// echo from that address, and one thread per socket that does all of its work: it sends every
// request that is due (together, with sendmmsg), reads replies and error reports (together, with
// recvmmsg, timed by the kernel as they arrive), and ends requests that time out. When rounds are
// due, which parties share them and when a request's time is up is the echo schedule's
// (echo_schedule.h); this file only sends, receives and keeps the time.
//
// A datagram socket is used where net.ipv4.ping_group_range admits the process (the kernel then
// fills in the identifier, delivers only the replies to it and queues error reports on the error
// queue), else a raw socket, which sees every ICMP packet of the namespace.
//
// IPv6 goes the same way over ICMPv6 sockets of its own (the same range admits both; error reports
// through IPV6_RECVERR), one per source address as for IPv4. The schedule keys a request by a
// 32-bit destination: an IPv6 socket numbers its destinations for it, once each, on its own thread.
// A source of the other family than the target's does not apply to it: such echoes go from the
// address the system chooses.
//
// A reply ends its request only when it comes from the address asked and carries the request's
// nonce; an error report only when it is an unreachable, time-exceeded or parameter-problem
// report quoting that request. Everything else (redirects, source quench, replies to another
// program, late replies to an earlier request) is dropped without a word.
//
// A reply that finds the socket's receive buffer full is dropped by this machine, not by the
// network. The socket counts such drops (read with each packet, and at a request's time-out); a
// request that times out while the count grew is reported as local overload instead of loss.
#include "core/platform/echo_schedule.h"
#include "core/platform/icmp.h"
#include "core/platform/icmp_packet.h"
#include "core/platform/icmp_sequence.h"
#include "core/platform/mutex.h"
#include "core/platform/probe_marking.h"

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <linux/icmp.h>
#include <linux/sock_diag.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

namespace corvane {
namespace {

using Clock = std::chrono::steady_clock;

// How often a source address that could not be bound is tried again.
constexpr auto kBindRetry = std::chrono::seconds(1);
// Packets sent or read with one system call at most.
constexpr std::size_t kBatch = 64;

std::uint64_t nanoseconds(Clock::time_point t) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

// An IPv6 address as a key.
using Ip6 = std::array<std::uint8_t, 16>;
struct Ip6Hash {
    std::size_t operator()(const Ip6& a) const {
        std::uint64_t hi = 0, lo = 0;
        std::memcpy(&hi, a.data(), 8);
        std::memcpy(&lo, a.data() + 8, 8);
        return std::hash<std::uint64_t>{}(hi * 0x9e3779b97f4a7c15ULL ^ lo);
    }
};

Ip6 ip6_of(const in6_addr& a) {
    Ip6 out;
    std::memcpy(out.data(), &a, out.size());
    return out;
}

// The family of an address literal, and the address.
struct Literal {
    int family = AF_UNSPEC;
    in_addr v4{};
    in6_addr v6{};
};
Literal parse_literal(const std::string& text) {
    Literal l;
    if (::inet_pton(AF_INET, text.c_str(), &l.v4) == 1)
        l.family = AF_INET;
    else if (::inet_pton(AF_INET6, text.c_str(), &l.v6) == 1)
        l.family = AF_INET6;
    return l;
}

int family_of(const std::string& text) {
    return parse_literal(text).family;
}

// One request of a caller's thread (IcmpEcho::echo), which waits for it; lives on that stack.
struct Waiter {
    std::uint32_t dest = 0; // host order; IPv6: set by the socket's thread from dest6
    in6_addr dest6{};
    int timeout_ms = 0;
    // The answer, handed over under the waiter's own lock.
    Mutex mutex;
    bool done GUARDED_BY(mutex) = false;
    EchoOutcome outcome GUARDED_BY(mutex);
    CondVar cv;
};

// A socket address of either family.
union Peer {
    sockaddr any;
    sockaddr_in v4;
    sockaddr_in6 v6;
};

// A request in flight, as its packet went out.
struct Flight {
    EchoId id = 0;
    std::uint32_t dest = 0; // host order
    std::uint64_t nonce = 0;
    Clock::time_point sent;
    std::uint32_t drops_before = 0;
};

// The identifiers of the raw sockets of this process, so that no two of them share one.
class IdPool {
public:
    std::uint16_t take() {
        MutexLock g(mutex_);
        while (used_.count(next_))
            ++next_;
        used_.insert(next_);
        return next_++;
    }
    void give_back(std::uint16_t id) {
        MutexLock g(mutex_);
        used_.erase(id);
    }

private:
    Mutex mutex_;
    std::uint16_t next_ GUARDED_BY(mutex_) = static_cast<std::uint16_t>(::getpid());
    std::set<std::uint16_t> used_ GUARDED_BY(mutex_);
};

// One pool for the whole process: sockets of different engines never share an identifier either.
std::shared_ptr<IdPool> process_ids() {
    static const auto pool = std::make_shared<IdPool>();
    return pool;
}

// One line on standard error, the first time `said` is seen false.
void say_once(std::atomic<bool>& said, const std::string& text) {
    if (!said.exchange(true))
        std::fprintf(stderr, "Native ICMP: %s\n", text.c_str());
}

// The socket of one source address and the thread that runs it. Everything below "thread-owned"
// is touched only by that thread; callers reach it through the inbox.
class SourceSocket final : private EchoLink {
public:
    SourceSocket(bool raw, bool v6, const std::optional<std::string>& source, std::shared_ptr<IdPool> ids,
                 int receive_buffer)
        : raw_(raw), v6_(v6), source_(source.value_or("")), ids_(std::move(ids)),
          receive_buffer_(receive_buffer) {
        fd_ = open_fd();
        if (fd_ < 0)
            return;
        lanes_.push_back(std::make_unique<Lane>(fd_, raw ? ids_->take() : std::uint16_t{0}));
        wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake_ < 0) {
            close_socket();
            return;
        }
        std::random_device seed;
        nonces_.seed(static_cast<std::uint64_t>(seed()) << 32 ^ seed() ^ nanoseconds(Clock::now()));
        lanes_[0]->bound = source_.empty() || try_bind(fd_);
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            close_socket();
        }
    }

    ~SourceSocket() {
        if (thread_.joinable()) {
            stop_ = true;
            wake();
            thread_.join();
        }
        // Parties still here (only those that keep no engine alive can be) are told they left.
        schedule_.leave_all();
        for (Join& j : joins_)
            j.party->ended();
        close_socket();
        if (wake_ >= 0)
            ::close(wake_);
    }

    bool usable() const { return fd_ >= 0; }
    // Whether the caller is this socket's own thread.
    bool runs_here() const { return thread_.get_id() == std::this_thread::get_id(); }

    // One request, answered on this thread once the socket's thread has ended it.
    EchoOutcome echo(const std::string& ip, int timeout_ms) {
        const Literal a = parse_literal(ip);
        if (a.family != family())
            return {};
        if (fd_ < 0) {
            // No socket of this family here (IPv6 switched off, say): nothing can be sent.
            EchoOutcome o;
            o.unsent = v6_;
            return o;
        }
        Waiter w;
        w.dest = ntohl(a.v4.s_addr);
        w.dest6 = a.v6;
        w.timeout_ms = std::max(0, timeout_ms);
        {
            MutexLock g(inbox_mutex_);
            waiters_.push_back(&w);
        }
        wake();
        MutexLock lk(w.mutex);
        w.cv.wait(w.mutex, [&] {
            w.mutex.assert_held();
            return w.done;
        });
        return w.outcome;
    }

    // Joins a party to the periodic echo to `ip`; false when there is none to be had.
    bool join(const std::string& ip, double interval, int timeout_ms, std::shared_ptr<EchoRounds> party) {
        const Literal a = parse_literal(ip);
        if (fd_ < 0 || !party || a.family != family())
            return false;
        const EchoTarget key{ntohl(a.v4.s_addr), 0,
                             std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(interval)),
                             std::chrono::milliseconds(std::max(0, timeout_ms))};
        {
            MutexLock g(inbox_mutex_);
            joins_.push_back({key, std::move(party), a.v6});
        }
        wake();
        return true;
    }

private:
    using Flights = std::unordered_map<std::uint32_t, Flight>;

    int family() const { return v6_ ? AF_INET6 : AF_INET; }

    // A party waiting to be joined; IPv6: `dest6` is numbered on the socket's thread.
    struct Join {
        EchoTarget key;
        std::shared_ptr<EchoRounds> party;
        in6_addr dest6{};
    };

    // The number of an IPv6 destination, given once and kept (a source's destinations are the
    // hops it watches).
    std::uint32_t number6(const in6_addr& a) {
        const auto [it, added] = numbers6_.try_emplace(ip6_of(a), static_cast<std::uint32_t>(dests6_.size()));
        if (added)
            dests6_.push_back(a);
        return it->second;
    }
    // The number of an address that sent us something; kNone when it is none of ours.
    static constexpr std::uint32_t kNone = 0xffffffffU;
    std::uint32_t known6(const in6_addr& a) const {
        const auto it = numbers6_.find(ip6_of(a));
        return it == numbers6_.end() ? kNone : it->second;
    }

    // One identifier with its own sequence numbers: a datagram socket of its own (the kernel sets
    // the identifier), or an identifier of ours on the one raw socket. A source sends more than
    // 65536 echoes in 10 s only through several.
    struct Lane {
        Lane(int fd, std::uint16_t id) : fd(fd), id(id) {}
        const int fd;
        const std::uint16_t id; // raw sockets
        bool bound = false;
        Clock::time_point tried_bind;
        std::uint32_t drops = 0; // packets its socket dropped for want of room, as last seen
        IcmpSequences sequences;
    };
    // Lanes one source may use: 32 x 65536 echoes in 10 s.
    static constexpr std::size_t kMostLanes = 32;

    // A socket with every option set; -1 when the system refuses one.
    int open_fd() const {
        const int fd = ::socket(family(), (raw_ ? SOCK_RAW : SOCK_DGRAM) | SOCK_CLOEXEC | SOCK_NONBLOCK,
                                v6_ ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP});
        if (fd < 0)
            return fd;
        // Room for the replies of a second of ten thousand monitors while the thread is busy; past
        // net.core.rmem_max only with CAP_NET_ADMIN.
        const int on = 1, rcvbuf = receive_buffer_ > 0 ? receive_buffer_ : 8 << 20;
        if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) != 0)
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        // Each packet then carries the count of packets this socket has dropped so far, and the
        // time the kernel received it.
        ::setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
        ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
        // "Mark probes": the class the settings give, else none.
        if (const int tc = probe_traffic_class(); tc != 0)
            ::setsockopt(fd, v6_ ? IPPROTO_IPV6 : IPPROTO_IP, v6_ ? IPV6_TCLASS : IP_TOS, &tc, sizeof tc);
        if (raw_ && v6_) {
            // Likewise for ICMPv6; neighbour discovery and the rest stay out.
            icmp6_filter filter;
            ICMP6_FILTER_SETBLOCKALL(&filter);
            for (int type : {ICMP6_ECHO_REPLY, ICMP6_DST_UNREACH, ICMP6_TIME_EXCEEDED, ICMP6_PARAM_PROB})
                ICMP6_FILTER_SETPASS(type, &filter);
            ::setsockopt(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter);
        } else if (v6_) {
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof on);
        } else if (raw_) {
            // Only replies and the error reports that can end one of our requests get through.
            icmp_filter filter{};
            filter.data = ~((1U << ICMP_ECHOREPLY) | (1U << ICMP_DEST_UNREACH) | (1U << ICMP_TIME_EXCEEDED) |
                            (1U << ICMP_PARAMETERPROB));
            ::setsockopt(fd, SOL_RAW, ICMP_FILTER, &filter, sizeof filter);
        } else {
            // Error reports about our requests arrive on the error queue.
            ::setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
        }
        return fd;
    }

    // Whether lane `i` reads its own socket (the raw socket is read once, through lane 0).
    bool reads(std::size_t i) const { return i == 0 || !raw_; }

    // One more lane, when the system gives one.
    bool add_lane(Clock::time_point now) {
        if (lanes_.size() >= kMostLanes)
            return false;
        if (raw_) {
            lanes_.push_back(std::make_unique<Lane>(fd_, ids_->take()));
            return true;
        }
        const int fd = open_fd();
        if (fd < 0)
            return false;
        if (!source_.empty() && !try_bind(fd)) {
            ::close(fd);
            return false;
        }
        lanes_.push_back(std::make_unique<Lane>(fd, 0));
        lanes_.back()->bound = true;
        lanes_.back()->tried_bind = now;
        return true;
    }

    // A lane and a sequence number for a request at `now`: the lane in use while its numbers last,
    // then the next that has one free, then a new lane.
    std::optional<std::pair<std::size_t, std::uint16_t>> take_sequence(Clock::time_point now) {
        if (!ensure_bound(*lanes_[0], now))
            return std::nullopt;
        for (std::size_t k = 0; k < lanes_.size(); ++k) {
            const std::size_t i = (lane_at_ + k) % lanes_.size();
            if (!ensure_bound(*lanes_[i], now))
                continue;
            if (const auto seq = lanes_[i]->sequences.take(now)) {
                lane_at_ = i;
                return std::pair{i, *seq};
            }
        }
        if (!add_lane(now))
            return std::nullopt;
        lane_at_ = lanes_.size() - 1;
        return std::pair{lane_at_, *lanes_.back()->sequences.take(now)};
    }

    static std::uint32_t flight_key(std::size_t lane, std::uint16_t seq) {
        return static_cast<std::uint32_t>(lane) << 16 | seq;
    }

    void close_socket() {
        for (std::size_t i = 0; i < lanes_.size(); ++i) {
            if (reads(i))
                ::close(lanes_[i]->fd);
            if (raw_)
                ids_->give_back(lanes_[i]->id);
        }
        if (lanes_.empty() && fd_ >= 0)
            ::close(fd_);
        lanes_.clear();
        fd_ = -1;
    }

    void wake() {
        const std::uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
    }

    bool try_bind(int fd) {
        Peer local{};
        socklen_t size = sizeof local.v4;
        local.v4.sin_family = AF_INET;
        if (v6_) {
            local.v6.sin6_family = AF_INET6;
            size = sizeof local.v6;
        }
        if (::inet_pton(family(), source_.c_str(), v6_ ? static_cast<void*>(&local.v6.sin6_addr)
                                                       : static_cast<void*>(&local.v4.sin_addr)) != 1) {
            say_once(said_bind_, "the source address " + source_ + " is not an " + (v6_ ? "IPv6" : "IPv4") +
                                     " address");
            return false;
        }
        if (::bind(fd, &local.any, size) == 0)
            return true;
        say_once(said_bind_, "cannot send from " + source_ + " (" + std::strerror(errno) +
                                 "); its rounds are lost until the address can be used");
        return false;
    }

    // Whether the socket sends from its source address; while it cannot, bind is tried again
    // once a kBindRetry.
    bool ensure_bound(Lane& lane, Clock::time_point now) {
        if (raw_ && &lane != lanes_[0].get())
            return lanes_[0]->bound;
        if (lane.bound)
            return true;
        if (lane.tried_bind != Clock::time_point{} && now - lane.tried_bind < kBindRetry)
            return false;
        lane.tried_bind = now;
        lane.bound = try_bind(lane.fd);
        return lane.bound;
    }

    // The packets the sockets have dropped for want of room so far: per socket the count that
    // came with its latest packet, or its own when it is higher (drops after the last packet
    // queued).
    std::uint32_t drops() {
        std::uint32_t sum = 0;
        for (std::size_t i = 0; i < lanes_.size(); ++i) {
            if (!reads(i))
                continue;
            std::uint32_t info[SK_MEMINFO_VARS] = {};
            socklen_t len = sizeof info;
            if (::getsockopt(lanes_[i]->fd, SOL_SOCKET, SO_MEMINFO, info, &len) == 0 &&
                len > SK_MEMINFO_DROPS * sizeof info[0])
                note_drops(*lanes_[i], info[SK_MEMINFO_DROPS]);
            sum += lanes_[i]->drops;
        }
        return sum;
    }

    std::uint32_t seen_drops() const {
        std::uint32_t sum = 0;
        for (std::size_t i = 0; i < lanes_.size(); ++i)
            if (reads(i))
                sum += lanes_[i]->drops;
        return sum;
    }

    // Raises a socket's count to `seen`; the count only ever grows (modulo 2^32).
    static void note_drops(Lane& lane, std::uint32_t seen) {
        if (static_cast<std::int32_t>(seen - lane.drops) > 0)
            lane.drops = seen;
    }

    void run() {
        auto pause = std::chrono::milliseconds(10);
        while (!stop_) {
            take_inbox();
            send_due();
            pass_drops_.reset();
            schedule_.expire(Clock::now());
            std::vector<pollfd>& fds = pollfds_;
            fds.clear();
            fds.push_back({wake_, POLLIN, 0});
            for (std::size_t i = 0; i < lanes_.size(); ++i)
                if (reads(i))
                    fds.push_back({lanes_[i]->fd, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), wait_ms()) < 0) {
                if (errno == EINTR)
                    continue;
                // Replies wait in the socket meanwhile; give the system a moment and go on.
                say_once(said_poll_, std::string("waiting for replies failed (") + std::strerror(errno) +
                                         "); trying again");
                pollfd wake{wake_, POLLIN, 0};
                const int ms = std::min(static_cast<int>(pause.count()), std::max(0, wait_ms()));
                if (::poll(&wake, 1, ms) < 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                pause = std::min(pause * 2, std::chrono::milliseconds(1000));
                drain_wake();
                read_all();
                if (!raw_)
                    for (std::size_t i = 0; i < lanes_.size(); ++i)
                        read_errors(i);
                continue;
            }
            pause = std::chrono::milliseconds(10);
            if (fds[0].revents & POLLIN)
                drain_wake();
            for (std::size_t f = 1, i = 0; f < fds.size(); ++i) {
                if (!reads(i))
                    continue;
                if (fds[f].revents & POLLIN)
                    read_packets(i);
                if (fds[f].revents & POLLERR)
                    read_errors(i);
                ++f;
            }
        }
    }

    void drain_wake() {
        std::uint64_t n = 0;
        (void)!::read(wake_, &n, sizeof n);
    }

    // Milliseconds until the next request is due or times out (rounded up: what falls due within
    // the same millisecond goes out together); -1 when nothing waits.
    int wait_ms() {
        const std::optional<Clock::time_point> next = schedule_.next_wake();
        if (!next)
            return -1;
        const auto left = *next - Clock::now();
        if (left <= Clock::duration::zero())
            return 0;
        return static_cast<int>(std::min<std::int64_t>(
            std::chrono::ceil<std::chrono::milliseconds>(left).count(), 60 * 60 * 1000));
    }

    // New parties and new requests of waiting callers.
    void take_inbox() {
        std::vector<Join> joins;
        {
            MutexLock g(inbox_mutex_);
            joins.swap(joins_);
            pending_waiters_.insert(pending_waiters_.end(), waiters_.begin(), waiters_.end());
            waiters_.clear();
        }
        const auto now = Clock::now();
        for (Join& j : joins) {
            if (v6_)
                j.key.dest = number6(j.dest6);
            schedule_.join(j.key, std::move(j.party), now);
        }
        if (v6_)
            for (Waiter* w : pending_waiters_)
                w->dest = number6(w->dest6);
    }

    // Sends every request that is due: the rounds of periodic echoes whose time has come, and the
    // requests of waiting callers.
    void send_due() {
        const auto now = Clock::now();
        pass_now_ = now;
        schedule_.run_due(now);
        for (Waiter* w : pending_waiters_) {
            const EchoTarget to{w->dest, 0, {}, std::chrono::milliseconds(w->timeout_ms)};
            schedule_.request(
                to,
                [w](const EchoOutcome& o) {
                    MutexLock g(w->mutex);
                    w->outcome = o;
                    w->done = true;
                    w->cv.notify_one();
                },
                now);
        }
        pending_waiters_.clear();
        if (flush())
            read_all(); // replies from this machine itself are there already
    }

    // A request into the batch of this pass, or ended at once when it cannot be sent.
    void send(EchoId id, const EchoTarget& to) override {
        const Clock::time_point now = pass_now_;
        Flight f;
        f.id = id;
        f.dest = to.dest;
        f.sent = now;
        const auto seq = take_sequence(now);
        if (!seq) {
            schedule_.answer(id, {});
            return;
        }
        f.nonce = nonces_();
        // The count as the latest packets brought it (read at every wake-up); asking the socket
        // would cost a system call per batch.
        f.drops_before = seen_drops();
        Outgoing out;
        out.key = flight_key(seq->first, seq->second);
        out.fd = lanes_[seq->first]->fd;
        if (v6_) {
            out.to.v6.sin6_family = AF_INET6;
            out.to.v6.sin6_addr = dests6_[to.dest];
            out.packet = icmp6_echo_request(lanes_[seq->first]->id, seq->second, f.nonce, nanoseconds(now));
        } else {
            out.to.v4.sin_family = AF_INET;
            out.to.v4.sin_addr.s_addr = htonl(to.dest);
            out.packet = icmp_echo_request(lanes_[seq->first]->id, seq->second, f.nonce, nanoseconds(now));
        }
        const std::uint32_t key = out.key;
        batch_.push_back(out);
        const std::uint32_t slot = echo_slot(id);
        if (slot >= key_by_slot_.size())
            key_by_slot_.resize(slot + 1);
        key_by_slot_[slot] = key;
        put_flight(key, std::move(f));
    }

    // A request whose time is up: lost, or local overload when replies were dropped here meanwhile.
    EchoOutcome timed_out(EchoId id) override {
        EchoOutcome o;
        const std::uint32_t slot = echo_slot(id);
        if (slot >= key_by_slot_.size())
            return o;
        const auto it = flights_.find(key_by_slot_[slot]);
        if (it == flights_.end() || it->second.id != id)
            return o;
        const Flight f = take_flight(it);
        if (!pass_drops_)
            pass_drops_ = drops();
        o.overloaded = *pass_drops_ != f.drops_before;
        if (o.overloaded)
            say_once(said_overload_, "replies were dropped in this machine's receive buffer; rounds that "
                                     "timed out meanwhile count as local overload, not as loss");
        return o;
    }

    // A request into the table of those in flight, in a spare node when there is one.
    void put_flight(std::uint32_t key, Flight f) {
        if (spare_flights_.empty()) {
            flights_.insert_or_assign(key, std::move(f));
            return;
        }
        Flights::node_type node = std::move(spare_flights_.back());
        spare_flights_.pop_back();
        node.key() = key;
        node.mapped() = std::move(f);
        auto placed = flights_.insert(std::move(node));
        if (!placed.inserted)
            placed.position->second = std::move(placed.node.mapped());
    }

    // Takes a request out of the table; its node is kept.
    Flight take_flight(Flights::iterator it) {
        Flights::node_type node = flights_.extract(it);
        Flight f = std::move(node.mapped());
        spare_flights_.push_back(std::move(node));
        return f;
    }

    // Sends the batch; a request the system refuses ends at once (unsent when there is no route).
    bool flush() {
        const bool any = !batch_.empty();
        std::size_t at = 0;
        while (at < batch_.size()) {
            // A run of requests of the same socket.
            const int fd = batch_[at].fd;
            std::size_t n = 1;
            while (n < kBatch && at + n < batch_.size() && batch_[at + n].fd == fd)
                ++n;
            mmsghdr msgs[kBatch];
            iovec iovs[kBatch];
            for (std::size_t i = 0; i < n; ++i) {
                Outgoing& o = batch_[at + i];
                iovs[i] = {o.packet.data(), o.packet.size()};
                msgs[i] = {};
                msgs[i].msg_hdr.msg_name = &o.to;
                msgs[i].msg_hdr.msg_namelen = v6_ ? sizeof o.to.v6 : sizeof o.to.v4;
                msgs[i].msg_hdr.msg_iov = &iovs[i];
                msgs[i].msg_hdr.msg_iovlen = 1;
            }
            // A large batch takes a while to go out: each request counts its time from its own
            // system call.
            const auto at_send = Clock::now();
            const int sent = ::sendmmsg(fd, msgs, static_cast<unsigned>(n), 0);
            if (sent < 0 && errno == EINTR)
                continue;
            for (int i = 0; i < sent; ++i) {
                const Outgoing& o = batch_[at + static_cast<std::size_t>(i)];
                const auto it = flights_.find(o.key);
                if (it == flights_.end())
                    continue;
                it->second.sent = at_send;
                schedule_.sent(it->second.id, at_send);
            }
            if (sent > 0) {
                at += static_cast<std::size_t>(sent);
                // Replies from this machine itself arrive as they are sent: read them before they
                // fill the receive buffer.
                if (at < batch_.size())
                    read_all();
                continue;
            }
            // The first of them was refused.
            const int error = errno;
            const auto it = flights_.find(batch_[at].key);
            if (it != flights_.end()) {
                const Flight f = take_flight(it);
                EchoOutcome o;
                o.unsent = error == ENETUNREACH || error == EHOSTUNREACH || error == ENETDOWN;
                schedule_.answer(f.id, o);
            }
            ++at;
        }
        batch_.clear();
        return any;
    }

    // A received packet, or an entry of the error queue read as the report it stands for.
    void on_event(const IcmpEvent& e, std::uint32_t from, Clock::time_point at, std::size_t lane) {
        if (raw_) {
            // Every lane's replies come to the one raw socket: the identifier tells the lane.
            lane = 0;
            while (lane < lanes_.size() && lanes_[lane]->id != e.id)
                ++lane;
            if (lane == lanes_.size())
                return;
        }
        const auto it = flights_.find(flight_key(lane, e.seq));
        if (it == flights_.end())
            return;
        const Flight& f = it->second;
        EchoOutcome o;
        if (e.kind == IcmpEvent::Kind::reply) {
            if (from != f.dest || e.nonce != f.nonce)
                return;
            o.ms = std::max(0.0, std::chrono::duration<double, std::milli>(at - f.sent).count());
        } else if (e.kind == IcmpEvent::Kind::error) {
            // A short quote carries no nonce; the identifier, sequence and destination still tie
            // it to the request.
            if (!(v6_ ? icmp6_error_ends_request(e.type) : icmp_error_ends_request(e.type)) ||
                e.quoted_dest != f.dest ||
                (e.nonce && *e.nonce != f.nonce))
                return;
        } else {
            return;
        }
        const Flight done = take_flight(it);
        schedule_.answer(done.id, o);
    }

    void read_all() {
        for (std::size_t i = 0; i < lanes_.size(); ++i)
            if (reads(i))
                read_packets(i);
    }

    // Everything that waits in lane `lane`'s socket, a batch at a time.
    void read_packets(std::size_t lane) {
        if (slots_.empty())
            slots_.resize(kBatch);
        for (;;) {
            mmsghdr msgs[kBatch];
            for (std::size_t i = 0; i < kBatch; ++i) {
                Slot* s = &slots_[i];
                s->iov = {s->data, sizeof s->data};
                msgs[i] = {};
                msgs[i].msg_hdr.msg_name = &s->from;
                msgs[i].msg_hdr.msg_namelen = sizeof s->from;
                msgs[i].msg_hdr.msg_iov = &s->iov;
                msgs[i].msg_hdr.msg_iovlen = 1;
                msgs[i].msg_hdr.msg_control = s->control;
                msgs[i].msg_hdr.msg_controllen = sizeof s->control;
            }
            const int n = ::recvmmsg(lanes_[lane]->fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
            if (n <= 0)
                return;
            // Kernel times are of the system clock: taken back to the steady clock by their age.
            const Clock::time_point now = Clock::now();
            timespec wall{};
            ::clock_gettime(CLOCK_REALTIME, &wall);
            for (int i = 0; i < n; ++i) {
                Slot* s = &slots_[static_cast<std::size_t>(i)];
                Clock::time_point at = now;
                for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c; c = CMSG_NXTHDR(&msgs[i].msg_hdr, c)) {
                    if (c->cmsg_level != SOL_SOCKET)
                        continue;
                    if (c->cmsg_type == SO_RXQ_OVFL) {
                        std::uint32_t seen = 0;
                        std::memcpy(&seen, CMSG_DATA(c), sizeof seen);
                        note_drops(*lanes_[lane], seen);
                    } else if (c->cmsg_type == SCM_TIMESTAMPNS) {
                        timespec ts{};
                        std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
                        const auto age = std::chrono::seconds(wall.tv_sec - ts.tv_sec) +
                                         std::chrono::nanoseconds(wall.tv_nsec - ts.tv_nsec);
                        if (age >= Clock::duration::zero() && age < std::chrono::seconds(1))
                            at = now - std::chrono::duration_cast<Clock::duration>(age);
                    }
                }
                if (v6_) {
                    if (auto p = parse_icmp6_packet(s->data, msgs[i].msg_len)) {
                        if (p->event.kind == IcmpEvent::Kind::error) {
                            in6_addr quoted;
                            std::memcpy(&quoted, p->quoted_dest.data(), sizeof quoted);
                            p->event.quoted_dest = known6(quoted);
                        }
                        on_event(p->event, known6(s->from.v6.sin6_addr), at, lane);
                    }
                } else if (const auto e = parse_icmp_packet(s->data, msgs[i].msg_len, raw_)) {
                    on_event(*e, ntohl(s->from.v4.sin_addr.s_addr), at, lane);
                }
            }
            if (static_cast<std::size_t>(n) < kBatch)
                return;
        }
    }

    // The error queue of a datagram socket: each entry holds the request that an error report
    // (or a local failure) concerns, its destination, and what the report said.
    void read_errors(std::size_t lane) {
        for (;;) {
            std::uint8_t data[8 + ICMP_ECHO_PAYLOAD];
            alignas(cmsghdr) char control[512];
            Peer dest{};
            iovec iov{data, sizeof data};
            msghdr msg{};
            msg.msg_name = &dest;
            msg.msg_namelen = sizeof dest;
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            const ssize_t n = ::recvmsg(lanes_[lane]->fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT);
            if (n < 0)
                break;
            const sock_extended_err* ee = nullptr;
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
                if (v6_ ? c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_RECVERR
                        : c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR)
                    ee = reinterpret_cast<const sock_extended_err*>(CMSG_DATA(c));
            if (!ee || ee->ee_origin != (v6_ ? SO_EE_ORIGIN_ICMP6 : SO_EE_ORIGIN_ICMP))
                continue; // a local failure: the request's time-out ends it
            std::optional<IcmpEvent> e;
            if (v6_) {
                if (const auto p = parse_icmp6_packet(data, static_cast<std::size_t>(n)))
                    e = p->event;
            } else {
                e = parse_icmp_packet(data, static_cast<std::size_t>(n), false);
            }
            if (!e || e->kind != IcmpEvent::Kind::request)
                continue;
            e->kind = IcmpEvent::Kind::error;
            e->type = ee->ee_type;
            e->code = ee->ee_code;
            e->quoted_dest = v6_ ? known6(dest.v6.sin6_addr) : ntohl(dest.v4.sin_addr.s_addr);
            on_event(*e, 0, Clock::now(), lane);
        }
        // A pending socket error would keep poll reporting POLLERR for ever.
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(lanes_[lane]->fd, SOL_SOCKET, SO_ERROR, &err, &len);
    }

    struct Outgoing {
        std::uint32_t key = 0; // of its flight
        int fd = -1;
        Peer to{};
        std::array<std::uint8_t, ICMP_ECHO_BYTES> packet;
    };

    // Room for one received packet.
    struct Slot {
        std::uint8_t data[1500];
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint32_t)) + CMSG_SPACE(sizeof(timespec))];
        Peer from;
        iovec iov;
    };

    const bool raw_;
    const bool v6_;
    const std::string source_;
    const std::shared_ptr<IdPool> ids_;
    const int receive_buffer_;
    int fd_ = -1; // the first lane's socket, set in the constructor
    int wake_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<bool> said_bind_{false}, said_poll_{false}, said_overload_{false};
    std::thread thread_;

    Mutex inbox_mutex_;
    std::vector<Join> joins_ GUARDED_BY(inbox_mutex_);
    std::vector<Waiter*> waiters_ GUARDED_BY(inbox_mutex_);

    // Thread-owned.
    std::vector<std::unique_ptr<Lane>> lanes_; // the first made in the constructor
    std::size_t lane_at_ = 0;                  // the lane in use
    std::vector<pollfd> pollfds_;
    std::mt19937_64 nonces_;
    EchoSchedule schedule_{*this, Clock::now(), {}};
    Clock::time_point pass_now_;                // of the sending pass
    std::optional<std::uint32_t> pass_drops_;   // drops() as read once in a pass of time-outs
    Flights flights_;                           // by lane and sequence number
    std::vector<std::uint32_t> key_by_slot_;    // a request's flight key, by its schedule slot
    // Nodes of ended requests, kept for the next ones: thousands of requests a second would
    // otherwise cost an allocation each.
    std::vector<Flights::node_type> spare_flights_;
    std::vector<Waiter*> pending_waiters_;
    std::vector<Outgoing> batch_;
    std::vector<Slot> slots_; // allocated on the first read
    // IPv6: the destinations by number, and their numbers.
    std::vector<in6_addr> dests6_;
    std::unordered_map<Ip6, std::uint32_t, Ip6Hash> numbers6_;
};

class SocketEcho final : public IcmpEcho {
public:
    SocketEcho(std::shared_ptr<SourceSocket> v4, std::shared_ptr<SourceSocket> v6)
        : v4_(std::move(v4)), v6_(std::move(v6)) {}
    std::optional<double> echo(const std::string& ip, int timeout_ms) override {
        const int family = family_of(ip);
        if (family == AF_INET6)
            last_ = v6_->echo(ip, timeout_ms);
        else if (family == AF_INET)
            last_ = v4_->echo(ip, timeout_ms);
        else
            last_ = {};
        return last_.ms;
    }
    bool last_unsent() const override { return last_.unsent; }
    bool last_overloaded() const override { return last_.overloaded; }

private:
    const std::shared_ptr<SourceSocket> v4_, v6_;
    EchoOutcome last_;
};

class SocketEngine final : public IcmpEngine {
public:
    SocketEngine(bool raw, int receive_buffer) : raw_(raw), receive_buffer_(receive_buffer) {}
    ~SocketEngine() override {
        // The last holder of the engine may be a monitor that a socket's own thread has just let
        // go of; that socket cannot wait for its thread from that thread, so another one ends it.
        for (auto& [source, s] : sockets_)
            if (s && s->runs_here())
                std::thread([s = std::move(s)]() mutable { s.reset(); }).detach();
    }
    const char* path() const override { return raw_ ? "raw socket" : "datagram socket"; }

    // Both families' sockets are opened here, in the namespace of the caller's thread.
    std::unique_ptr<IcmpEcho> open(const std::optional<std::string>& source) override {
        return std::make_unique<SocketEcho>(socket(AF_INET, source), socket(AF_INET6, source));
    }

    bool join_rounds(const std::optional<std::string>& source, const std::string& ip, double interval,
                     int timeout_ms, std::shared_ptr<EchoRounds> rounds) override {
        const int family = family_of(ip);
        if (family == AF_UNSPEC)
            return false;
        return socket(family, source)->join(ip, interval, timeout_ms, std::move(rounds));
    }

private:
    // The socket of `family` from `source`; a source of the other family does not apply.
    std::shared_ptr<SourceSocket> socket(int family, std::optional<std::string> source) {
        if (source) {
            const int of = family_of(*source);
            // Text that is no address at all stays, so that binding it fails and says so.
            if (of != AF_UNSPEC && of != family)
                source.reset();
        }
        const std::pair<int, std::string> key{family, source.value_or("")};
        MutexLock g(mutex_);
        auto& s = sockets_[key];
        // A socket that could not be opened is tried again by the next channel.
        if (!s || !s->usable())
            s = std::make_shared<SourceSocket>(raw_, family == AF_INET6, source, ids_, receive_buffer_);
        return s;
    }

    const bool raw_;
    const int receive_buffer_;
    const std::shared_ptr<IdPool> ids_ = process_ids();
    Mutex mutex_;
    std::map<std::pair<int, std::string>, std::shared_ptr<SourceSocket>> sockets_ GUARDED_BY(mutex_);
};

// Whether a socket of this type may be opened here; the system's answer when not.
std::optional<std::string> refused(int type) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd >= 0) {
        ::close(fd);
        return std::nullopt;
    }
    return std::string(std::strerror(errno));
}

} // namespace

bool icmp_engine_by_default() { return true; }

IcmpOpenResult open_icmp_engine(int receive_buffer) {
    const auto dgram = refused(SOCK_DGRAM);
    if (!dgram)
        return {std::make_shared<SocketEngine>(false, receive_buffer), {}};
    const auto raw = refused(SOCK_RAW);
    if (!raw)
        return {std::make_shared<SocketEngine>(true, receive_buffer), {}};
    return {nullptr, "ICMP datagram socket: " + *dgram + " (net.ipv4.ping_group_range); raw socket: " + *raw +
                         " (no CAP_NET_RAW)"};
}

} // namespace corvane
