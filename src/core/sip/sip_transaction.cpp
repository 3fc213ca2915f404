#include "core/sip/sip_transaction.h"

#include <algorithm>
#include <chrono>

namespace corvane::sip {
namespace {
using Clock = std::chrono::steady_clock;
constexpr double T1 = 0.5, T2 = 4.0;

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }
} // namespace

bool answers(const SipMessage& m, const std::string& branch, long long cseq, const std::string& method) {
    if (!m.is_response)
        return false;
    const auto c = m.cseq();
    if (!c || c->first != cseq || c->second != method)
        return false;
    const auto b = m.header_param("Via", "branch");
    return b && *b == branch;
}

TransactionResult run_transaction(Transport& t, const std::string& request, const std::string& branch,
                                  long long cseq, const std::string& method, double timeout,
                                  const std::function<void(const SipMessage&, double)>& on_provisional) {
    TransactionResult r;
    const auto start = Clock::now();
    const bool udp = t.proto() == Proto::udp;
    const bool invite = method == "INVITE";
    if (!t.send(request)) {
        r.error = TransportError::network;
        r.seconds = since(start);
        return r;
    }
    double next_resend = T1, gap = T1;
    bool provisional = false;
    for (;;) {
        const double now = since(start);
        if (now >= timeout) {
            r.error = TransportError::timeout;
            r.seconds = now;
            return r;
        }
        const bool resending = udp && !(invite && provisional);
        const double wait = resending ? std::min(timeout, next_resend) - now : timeout - now;
        TransportError e;
        auto m = t.receive(std::max(0.0, wait), e);
        if (!m) {
            if (e != TransportError::timeout) {
                r.error = e;
                r.seconds = since(start);
                return r;
            }
            if (resending && since(start) >= next_resend && since(start) < timeout) {
                if (!t.send(request)) {
                    r.error = TransportError::network;
                    r.seconds = since(start);
                    return r;
                }
                gap = provisional ? T2 : std::min(gap * 2, T2);
                next_resend = since(start) + gap;
            }
            continue;
        }
        if (!answers(*m, branch, cseq, method))
            continue;
        if (m->code < 200) {
            provisional = true;
            if (!invite)
                gap = T2;
            if (on_provisional)
                on_provisional(*m, since(start));
            continue;
        }
        r.seconds = since(start);
        r.final = std::move(m);
        return r;
    }
}

} // namespace corvane::sip
