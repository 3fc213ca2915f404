// ICMP echo on Linux: one socket per source address, shared by every channel from that address,
// with one receiver thread that hands each reply to the request it answers (by sequence number,
// and by identifier on a raw socket, which sees every ICMP packet of the namespace). A datagram
// socket is used where net.ipv4.ping_group_range admits the process (the kernel then fills in the
// identifier and delivers only our replies), else a raw socket.
#include "core/platform/icmp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/errqueue.h>
#include <linux/icmp.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace corvane {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kPayload = 56; // as iputils ping sends

std::uint16_t checksum(const unsigned char* data, std::size_t len) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < len; i += 2)
        sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
    if (len & 1)
        sum += static_cast<std::uint32_t>(data[len - 1] << 8);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return htons(static_cast<std::uint16_t>(~sum));
}

std::uint16_t get16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// One request waiting for its answer; lives on the sending thread's stack.
struct Waiter {
    in_addr_t dest = 0;
    bool done = false;
    std::optional<double> ms;
    Clock::time_point sent;
    std::condition_variable cv;
};

// The socket of one source address, its receiver thread and the requests in flight.
class SourceSocket {
public:
    SourceSocket(bool raw, const std::optional<std::string>& source) : raw_(raw) {
        fd_ = ::socket(AF_INET, (raw ? SOCK_RAW : SOCK_DGRAM) | SOCK_CLOEXEC, IPPROTO_ICMP);
        if (fd_ < 0)
            return;
        // Room for the replies of a second of ten thousand monitors while the receiver waits for
        // the processor; past net.core.rmem_max only with CAP_NET_ADMIN.
        const int on = 1, rcvbuf = 8 << 20;
        if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) != 0)
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        if (raw) {
            // Only replies and the error reports that can quote our requests reach the receiver.
            icmp_filter filter{};
            filter.data = ~((1U << ICMP_ECHOREPLY) | (1U << ICMP_DEST_UNREACH) | (1U << ICMP_TIME_EXCEEDED));
            ::setsockopt(fd_, SOL_RAW, ICMP_FILTER, &filter, sizeof filter);
            id_ = static_cast<std::uint16_t>((::getpid() ^ reinterpret_cast<std::uintptr_t>(this) >> 4) & 0xffff);
        } else {
            // Error reports about our requests arrive on the error queue.
            ::setsockopt(fd_, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
        }
        if (source) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            if (::inet_pton(AF_INET, source->c_str(), &local.sin_addr) != 1 ||
                ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
                ::close(fd_);
                fd_ = -1;
                return;
            }
        }
        if (::pipe2(wake_, O_CLOEXEC) != 0) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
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
    }

    std::optional<double> echo(const std::string& ip, int timeout_ms) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        if (fd_ < 0 || ::inet_pton(AF_INET, ip.c_str(), &to.sin_addr) != 1)
            return std::nullopt;

        Waiter w;
        w.dest = to.sin_addr.s_addr;
        unsigned char packet[8 + kPayload] = {};
        std::uint16_t seq = 0;
        {
            std::lock_guard<std::mutex> g(mutex_);
            // A sequence number not in flight; 65536 numbers outlast any time-out at any rate we
            // can send.
            do
                seq = next_seq_++;
            while (waiting_.count(seq));
            waiting_[seq] = &w;
        }
        packet[0] = ICMP_ECHO;
        packet[4] = static_cast<unsigned char>(id_ >> 8);
        packet[5] = static_cast<unsigned char>(id_);
        packet[6] = static_cast<unsigned char>(seq >> 8);
        packet[7] = static_cast<unsigned char>(seq);
        for (std::size_t i = 0; i < kPayload; ++i)
            packet[8 + i] = static_cast<unsigned char>(i);
        const std::uint16_t sum = checksum(packet, sizeof packet);
        std::memcpy(packet + 2, &sum, 2);

        std::unique_lock<std::mutex> lk(mutex_);
        w.sent = Clock::now();
        lk.unlock();
        const ssize_t n =
            ::sendto(fd_, packet, sizeof packet, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        lk.lock();
        if (n == static_cast<ssize_t>(sizeof packet))
            w.cv.wait_until(lk, w.sent + std::chrono::milliseconds(timeout_ms), [&] { return w.done; });
        waiting_.erase(seq);
        return w.done ? w.ms : std::nullopt;
    }

    bool usable() const { return fd_ >= 0; }

private:
    // Ends the request `seq` (under mutex_): with its time when `from` answered it, else as lost.
    void finish(std::uint16_t seq, in_addr_t from, bool reply, Clock::time_point at) {
        const auto it = waiting_.find(seq);
        if (it == waiting_.end())
            return;
        Waiter& w = *it->second;
        if (reply && from == w.dest)
            w.ms = std::chrono::duration<double, std::milli>(at - w.sent).count();
        w.done = true;
        waiting_.erase(it);
        w.cv.notify_one();
    }

    // An ICMP message as received: echo replies end their request with a time, error reports
    // that quote one of our requests end it as lost.
    void on_icmp(const unsigned char* icmp, std::size_t len, in_addr_t from, Clock::time_point at) {
        if (len < 8)
            return;
        const unsigned type = icmp[0];
        if (type == ICMP_ECHOREPLY) {
            if (raw_ && get16(icmp + 4) != id_)
                return;
            std::lock_guard<std::mutex> g(mutex_);
            finish(get16(icmp + 6), from, true, at);
        } else if (raw_ && (type == ICMP_DEST_UNREACH || type == ICMP_TIME_EXCEEDED) && len >= 8 + 20 + 8) {
            const unsigned char* inner = icmp + 8;
            const std::size_t ihl = (inner[0] & 0x0f) * 4u;
            if (ihl < 20 || len < 8 + ihl + 8 || inner[9] != IPPROTO_ICMP)
                return;
            const unsigned char* quoted = inner + ihl;
            if (quoted[0] != ICMP_ECHO || get16(quoted + 4) != id_)
                return;
            std::lock_guard<std::mutex> g(mutex_);
            finish(get16(quoted + 6), 0, false, at);
        }
    }

    void read_packets() {
        unsigned char buf[1500];
        for (;;) {
            sockaddr_in from{};
            socklen_t from_len = sizeof from;
            const ssize_t n =
                ::recvfrom(fd_, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_len);
            if (n < 0)
                return;
            const Clock::time_point at = Clock::now();
            const unsigned char* icmp = buf;
            std::size_t len = static_cast<std::size_t>(n);
            if (raw_) {
                // A raw socket delivers the IP header too.
                if (len < 20)
                    continue;
                const std::size_t ihl = (buf[0] & 0x0f) * 4u;
                if (ihl < 20 || len < ihl)
                    continue;
                icmp += ihl;
                len -= ihl;
            }
            on_icmp(icmp, len, from.sin_addr.s_addr, at);
        }
    }

    // The error queue of a datagram socket: each entry holds the request that an error report
    // (or a local failure) concerns.
    void read_errors() {
        for (;;) {
            unsigned char data[8 + kPayload];
            char control[512];
            iovec iov{data, sizeof data};
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            const ssize_t n = ::recvmsg(fd_, &msg, MSG_ERRQUEUE | MSG_DONTWAIT);
            if (n < 0)
                return;
            if (n >= 8 && data[0] == ICMP_ECHO) {
                std::lock_guard<std::mutex> g(mutex_);
                finish(get16(data + 6), 0, false, Clock::now());
            }
        }
    }

    void receive_loop() {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        while (!stop_) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            if (fds[0].revents & POLLIN)
                read_packets();
            if (fds[0].revents & POLLERR)
                read_errors();
        }
    }

    const bool raw_;
    int fd_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t id_ = 0; // raw sockets; a datagram socket's identifier is set by the kernel
    std::atomic<bool> stop_{false};
    std::thread receiver_;

    std::mutex mutex_;
    std::uint16_t next_seq_ = 1;                              // guarded by mutex_
    std::unordered_map<std::uint16_t, Waiter*> waiting_;      // guarded by mutex_
};

class SocketEcho final : public IcmpEcho {
public:
    explicit SocketEcho(std::shared_ptr<SourceSocket> s) : socket_(std::move(s)) {}
    std::optional<double> echo(const std::string& ip, int timeout_ms) override {
        return socket_->echo(ip, timeout_ms);
    }

private:
    const std::shared_ptr<SourceSocket> socket_;
};

class SocketEngine final : public IcmpEngine {
public:
    explicit SocketEngine(bool raw) : raw_(raw) {}
    const char* path() const override { return raw_ ? "raw socket" : "datagram socket"; }

    std::unique_ptr<IcmpEcho> open(const std::optional<std::string>& source) override {
        const std::string key = source.value_or("");
        std::lock_guard<std::mutex> g(mutex_);
        auto& s = sockets_[key];
        // A socket whose bind failed is tried again by the next channel: the address may exist by now.
        if (!s || !s->usable())
            s = std::make_shared<SourceSocket>(raw_, source);
        return std::make_unique<SocketEcho>(s);
    }

private:
    const bool raw_;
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

IcmpOpenResult open_icmp_engine() {
    const auto dgram = refused(SOCK_DGRAM);
    if (!dgram)
        return {std::make_shared<SocketEngine>(false), {}};
    const auto raw = refused(SOCK_RAW);
    if (!raw)
        return {std::make_shared<SocketEngine>(true), {}};
    return {nullptr, "ICMP datagram socket: " + *dgram + " (net.ipv4.ping_group_range); raw socket: " + *raw +
                         " (no CAP_NET_RAW)"};
}

} // namespace corvane
