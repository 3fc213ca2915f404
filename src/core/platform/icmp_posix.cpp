// ICMP echo on Linux: one socket per source address, shared by every channel from that address,
// with one receiver thread that hands each reply to the request it answers. A datagram socket is
// used where net.ipv4.ping_group_range admits the process (the kernel then fills in the
// identifier, delivers only the replies to it and queues error reports on the error queue), else
// a raw socket, which sees every ICMP packet of the namespace.
//
// A reply ends its request only when it comes from the address asked and carries the request's
// nonce; an error report only when it is an unreachable, time-exceeded or parameter-problem
// report quoting that request. Everything else (redirects, source quench, replies to another
// program, late replies to an earlier request) is dropped without a word.
//
// A reply that finds the socket's receive buffer full is dropped by this machine, not by the
// network. The socket counts such drops (read with each packet, and at a request's time-out); a
// request that times out while the count grew is reported as local overload instead of loss.
#include "core/platform/icmp.h"
#include "core/platform/icmp_packet.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/errqueue.h>
#include <linux/icmp.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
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

// A sequence number is not sent again on a socket within this time: a late reply to the earlier
// request can then never be taken for the answer to the later one.
constexpr auto kSequenceRest = std::chrono::seconds(10);
// How often a source address that could not be bound is tried again.
constexpr auto kBindRetry = std::chrono::seconds(1);

std::uint64_t nanoseconds(Clock::time_point t) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

// One request waiting for its answer; lives on the sending thread's stack.
struct Waiter {
    std::uint32_t dest = 0; // host order
    std::uint64_t nonce = 0;
    bool done = false;
    std::optional<double> ms;
    Clock::time_point sent;
    std::condition_variable cv;
};

// The identifiers of the raw sockets of this process, so that no two of them share one.
class IdPool {
public:
    std::uint16_t take() {
        std::lock_guard<std::mutex> g(mutex_);
        while (used_.count(next_))
            ++next_;
        used_.insert(next_);
        return next_++;
    }
    void give_back(std::uint16_t id) {
        std::lock_guard<std::mutex> g(mutex_);
        used_.erase(id);
    }

private:
    std::mutex mutex_;
    std::uint16_t next_ = static_cast<std::uint16_t>(::getpid()); // guarded by mutex_
    std::set<std::uint16_t> used_;                                // guarded by mutex_
};

// The socket of one source address, its receiver thread and the requests in flight.
class SourceSocket {
public:
    SourceSocket(bool raw, const std::optional<std::string>& source, std::shared_ptr<IdPool> ids,
                 int receive_buffer)
        : raw_(raw), source_(source.value_or("")), ids_(std::move(ids)),
          last_sent_(65536, Clock::time_point::min()) {
        fd_ = ::socket(AF_INET, (raw ? SOCK_RAW : SOCK_DGRAM) | SOCK_CLOEXEC, IPPROTO_ICMP);
        if (fd_ < 0)
            return;
        // Room for the replies of a second of ten thousand monitors while the receiver waits for
        // the processor; past net.core.rmem_max only with CAP_NET_ADMIN.
        const int on = 1, rcvbuf = receive_buffer > 0 ? receive_buffer : 8 << 20;
        if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) != 0)
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        // Each packet then carries the count of packets this socket has dropped so far.
        ::setsockopt(fd_, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
        if (raw) {
            // Only replies and the error reports that can end one of our requests get through.
            icmp_filter filter{};
            filter.data = ~((1U << ICMP_ECHOREPLY) | (1U << ICMP_DEST_UNREACH) | (1U << ICMP_TIME_EXCEEDED) |
                            (1U << ICMP_PARAMETERPROB));
            ::setsockopt(fd_, SOL_RAW, ICMP_FILTER, &filter, sizeof filter);
            id_ = ids_->take();
        } else {
            // Error reports about our requests arrive on the error queue.
            ::setsockopt(fd_, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
        }
        if (::pipe2(wake_, O_CLOEXEC) != 0) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
        std::random_device seed;
        nonces_.seed(static_cast<std::uint64_t>(seed()) << 32 ^ seed() ^ nanoseconds(Clock::now()));
        bound_ = source_.empty() || try_bind();
        receiver_ = std::thread([this] { receive_loop(); });
    }

    ~SourceSocket() {
        if (receiver_.joinable()) {
            stop_ = true;
            (void)!::write(wake_[1], "x", 1);
            receiver_.join();
        }
        for (int fd : {fd_, wake_[0], wake_[1]})
            if (fd >= 0)
                ::close(fd);
        if (raw_ && fd_ >= 0)
            ids_->give_back(id_);
    }

    // `unsent` receives whether the system refused to send the request (no route, link down);
    // `overloaded` whether it timed out while this socket dropped replies for want of room.
    std::optional<double> echo(const std::string& ip, int timeout_ms, bool& unsent, bool& overloaded) {
        unsent = overloaded = false;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        if (fd_ < 0 || ::inet_pton(AF_INET, ip.c_str(), &to.sin_addr) != 1 || !ensure_bound())
            return std::nullopt;

        Waiter w;
        w.dest = ntohl(to.sin_addr.s_addr);
        std::uint16_t seq = 0;
        std::unique_lock<std::mutex> lk(mutex_);
        w.sent = Clock::now();
        // The next sequence number, unless it was sent less than kSequenceRest ago: then every
        // one was, and this round cannot be sent.
        seq = next_seq_++;
        if (last_sent_[seq] != Clock::time_point::min() && w.sent - last_sent_[seq] < kSequenceRest)
            return std::nullopt;
        last_sent_[seq] = w.sent;
        w.nonce = nonces_();
        waiting_[seq] = &w;
        lk.unlock();
        const std::uint32_t drops_before = drops();
        const std::vector<std::uint8_t> packet = icmp_echo_request(id_, seq, w.nonce, nanoseconds(w.sent));
        const ssize_t n =
            ::sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        const int send_error = n < 0 ? errno : 0;
        unsent = send_error == ENETUNREACH || send_error == EHOSTUNREACH || send_error == ENETDOWN;
        lk.lock();
        if (n == static_cast<ssize_t>(packet.size()))
            w.cv.wait_until(lk, w.sent + std::chrono::milliseconds(timeout_ms), [&] { return w.done; });
        waiting_.erase(seq);
        if (w.done || n != static_cast<ssize_t>(packet.size()))
            return w.done ? w.ms : std::nullopt;
        lk.unlock();
        if (drops() != drops_before) {
            overloaded = true;
            say_once(said_overload_, "replies were dropped in this machine's receive buffer; rounds that "
                                     "timed out meanwhile count as local overload, not as loss");
        }
        return std::nullopt;
    }

    bool usable() const { return fd_ >= 0; }

private:
    bool try_bind() {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        if (::inet_pton(AF_INET, source_.c_str(), &local.sin_addr) != 1) {
            say_once(said_bind_, "the source address " + source_ + " is not an IPv4 address");
            return false;
        }
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0)
            return true;
        say_once(said_bind_, "cannot send from " + source_ + " (" + std::strerror(errno) +
                                 "); its rounds are lost until the address can be used");
        return false;
    }

    // Whether the socket sends from its source address; while it cannot, bind is tried again
    // once a kBindRetry.
    bool ensure_bound() {
        if (bound_.load(std::memory_order_acquire))
            return true;
        std::lock_guard<std::mutex> g(bind_mutex_);
        if (bound_.load(std::memory_order_relaxed))
            return true;
        const auto now = Clock::now();
        if (tried_bind_ != Clock::time_point{} && now - tried_bind_ < kBindRetry)
            return false;
        tried_bind_ = now;
        if (!try_bind())
            return false;
        bound_.store(true, std::memory_order_release);
        return true;
    }

    // The packets this socket has dropped for want of room so far: the count that came with the
    // latest packet, or the socket's own when it is higher (drops after the last packet queued).
    std::uint32_t drops() {
        std::uint32_t info[SK_MEMINFO_VARS] = {};
        socklen_t len = sizeof info;
        if (::getsockopt(fd_, SOL_SOCKET, SO_MEMINFO, info, &len) == 0 &&
            len > SK_MEMINFO_DROPS * sizeof info[0])
            note_drops(info[SK_MEMINFO_DROPS]);
        return drops_.load(std::memory_order_acquire);
    }

    // Raises the count to `seen`; the count only ever grows (modulo 2^32).
    void note_drops(std::uint32_t seen) {
        std::uint32_t had = drops_.load(std::memory_order_relaxed);
        while (static_cast<std::int32_t>(seen - had) > 0 &&
               !drops_.compare_exchange_weak(had, seen, std::memory_order_acq_rel)) {
        }
    }

    // One line on standard error, the first time `said` is seen false.
    static void say_once(std::atomic<bool>& said, const std::string& text) {
        if (!said.exchange(true))
            std::fprintf(stderr, "Native ICMP: %s\n", text.c_str());
    }

    // Ends the request `seq` (under mutex_): with its time when `reply`, else as lost.
    void finish(std::unordered_map<std::uint16_t, Waiter*>::iterator it, bool reply, Clock::time_point at) {
        Waiter& w = *it->second;
        if (reply)
            w.ms = std::chrono::duration<double, std::milli>(at - w.sent).count();
        w.done = true;
        waiting_.erase(it);
        w.cv.notify_one();
    }

    // A received packet, or an entry of the error queue read as the report it stands for.
    void on_event(const IcmpEvent& e, std::uint32_t from, Clock::time_point at) {
        if (raw_ && e.id != id_)
            return;
        std::lock_guard<std::mutex> g(mutex_);
        const auto it = waiting_.find(e.seq);
        if (it == waiting_.end())
            return;
        const Waiter& w = *it->second;
        if (e.kind == IcmpEvent::Kind::reply) {
            if (from == w.dest && e.nonce == w.nonce)
                finish(it, true, at);
        } else if (e.kind == IcmpEvent::Kind::error) {
            // A short quote carries no nonce; the identifier, sequence and destination still tie
            // it to the request.
            if (icmp_error_ends_request(e.type) && e.quoted_dest == w.dest &&
                (!e.nonce || *e.nonce == w.nonce))
                finish(it, false, at);
        }
    }

    void read_packets() {
        for (;;) {
            std::uint8_t buf[1500];
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint32_t))];
            sockaddr_in from{};
            iovec iov{buf, sizeof buf};
            msghdr msg{};
            msg.msg_name = &from;
            msg.msg_namelen = sizeof from;
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            const ssize_t n = ::recvmsg(fd_, &msg, MSG_DONTWAIT);
            if (n < 0)
                return;
            const Clock::time_point at = Clock::now();
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
                    std::uint32_t seen = 0;
                    std::memcpy(&seen, CMSG_DATA(c), sizeof seen);
                    note_drops(seen);
                }
            if (const auto e = parse_icmp_packet(buf, static_cast<std::size_t>(n), raw_))
                on_event(*e, ntohl(from.sin_addr.s_addr), at);
        }
    }

    // The error queue of a datagram socket: each entry holds the request that an error report
    // (or a local failure) concerns, its destination, and what the report said.
    void read_errors() {
        for (;;) {
            std::uint8_t data[8 + ICMP_ECHO_PAYLOAD];
            alignas(cmsghdr) char control[512];
            sockaddr_in dest{};
            iovec iov{data, sizeof data};
            msghdr msg{};
            msg.msg_name = &dest;
            msg.msg_namelen = sizeof dest;
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            const ssize_t n = ::recvmsg(fd_, &msg, MSG_ERRQUEUE | MSG_DONTWAIT);
            if (n < 0)
                break;
            const sock_extended_err* ee = nullptr;
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
                if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR)
                    ee = reinterpret_cast<const sock_extended_err*>(CMSG_DATA(c));
            if (!ee || ee->ee_origin != SO_EE_ORIGIN_ICMP)
                continue; // a local failure: the request's time-out ends it
            auto e = parse_icmp_packet(data, static_cast<std::size_t>(n), false);
            if (!e || e->kind != IcmpEvent::Kind::request)
                continue;
            e->kind = IcmpEvent::Kind::error;
            e->type = ee->ee_type;
            e->code = ee->ee_code;
            e->quoted_dest = ntohl(dest.sin_addr.s_addr);
            on_event(*e, 0, Clock::now());
        }
        // A pending socket error would keep poll reporting POLLERR for ever.
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
    }

    void receive_loop() {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        auto pause = std::chrono::milliseconds(10);
        while (!stop_) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                // Replies wait in the socket meanwhile; give the system a moment and go on.
                say_once(said_poll_, std::string("waiting for replies failed (") + std::strerror(errno) +
                                         "); trying again");
                pollfd wake{wake_[0], POLLIN, 0};
                if (::poll(&wake, 1, static_cast<int>(pause.count())) < 0)
                    std::this_thread::sleep_for(pause);
                pause = std::min(pause * 2, std::chrono::milliseconds(1000));
                continue;
            }
            pause = std::chrono::milliseconds(10);
            if (fds[0].revents & POLLIN)
                read_packets();
            if (fds[0].revents & POLLERR)
                read_errors();
        }
    }

    const bool raw_;
    const std::string source_;
    const std::shared_ptr<IdPool> ids_;
    int fd_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t id_ = 0; // raw sockets; a datagram socket's identifier is set by the kernel
    std::atomic<bool> stop_{false};
    std::atomic<bool> bound_{false};
    std::atomic<bool> said_bind_{false}, said_poll_{false}, said_overload_{false};
    std::atomic<std::uint32_t> drops_{0}; // packets dropped for want of room, as last seen
    std::thread receiver_;

    std::mutex bind_mutex_;
    Clock::time_point tried_bind_; // guarded by bind_mutex_

    std::mutex mutex_;
    std::uint16_t next_seq_ = 1;                         // guarded by mutex_
    std::vector<Clock::time_point> last_sent_;           // by sequence number; guarded by mutex_
    std::mt19937_64 nonces_;                             // guarded by mutex_
    std::unordered_map<std::uint16_t, Waiter*> waiting_; // guarded by mutex_
};

class SocketEcho final : public IcmpEcho {
public:
    explicit SocketEcho(std::shared_ptr<SourceSocket> s) : socket_(std::move(s)) {}
    std::optional<double> echo(const std::string& ip, int timeout_ms) override {
        return socket_->echo(ip, timeout_ms, unsent_, overloaded_);
    }
    bool last_unsent() const override { return unsent_; }
    bool last_overloaded() const override { return overloaded_; }

private:
    const std::shared_ptr<SourceSocket> socket_;
    bool unsent_ = false;
    bool overloaded_ = false;
};

class SocketEngine final : public IcmpEngine {
public:
    SocketEngine(bool raw, int receive_buffer) : raw_(raw), receive_buffer_(receive_buffer) {}
    const char* path() const override { return raw_ ? "raw socket" : "datagram socket"; }

    std::unique_ptr<IcmpEcho> open(const std::optional<std::string>& source) override {
        const std::string key = source.value_or("");
        std::lock_guard<std::mutex> g(mutex_);
        auto& s = sockets_[key];
        // A socket that could not be opened is tried again by the next channel.
        if (!s || !s->usable())
            s = std::make_shared<SourceSocket>(raw_, source, ids_, receive_buffer_);
        return std::make_unique<SocketEcho>(s);
    }

private:
    const bool raw_;
    const int receive_buffer_;
    const std::shared_ptr<IdPool> ids_ = std::make_shared<IdPool>();
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<SourceSocket>> sockets_; // guarded by mutex_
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
