// A client transaction (RFC 3261 §17.1): one request sent, its responses matched by the top Via's
// branch and the CSeq, retransmitted over UDP (500 ms doubling to 4 s; an INVITE only until a
// provisional answer), until a final answer or the time-out. Not thread-safe: the transport's
// owner runs it.
#pragma once

#include "core/sip/sip_transport.h"

#include <functional>
#include <optional>
#include <string>

namespace corvane::sip {

struct TransactionResult {
    std::optional<SipMessage> final; // the first final answer (200-699)
    TransportError error = TransportError::none; // why none came
    double seconds = 0.0;            // from the first send to the final answer (or the give-up)
};

// `request` must carry `branch` in its top Via and `cseq` / `method` in its CSeq. Each
// provisional answer goes to `on_provisional` with the seconds since the first send.
TransactionResult run_transaction(Transport& t, const std::string& request, const std::string& branch,
                                  long long cseq, const std::string& method, double timeout,
                                  const std::function<void(const SipMessage&, double)>& on_provisional = {});

// True when `m` answers the request of that branch, CSeq number and method.
bool answers(const SipMessage& m, const std::string& branch, long long cseq, const std::string& method);

} // namespace corvane::sip
