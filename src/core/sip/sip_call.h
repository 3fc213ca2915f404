// A test call (RFC 3261 §13-15, RFC 3550): INVITE with an SDP offer of G.711, digest when
// challenged, the provisional and final answers timed, ACK, RTP for some seconds (160-byte
// payloads every 20 ms, a random SSRC, sequence number and timestamp), the RTP that comes back
// measured (loss, RFC 3550 jitter, the round trip of echoed packets, MOS from the E-model), then
// BYE; CANCEL when no final answer comes in time. Not thread-safe: one thread runs a call.
// SipCallProbe as ProbeMonitor; its last result is GUARDED_BY its own lock.
#pragma once

#include "core/analysis/voice_quality.h"
#include "core/platform/mutex.h"
#include "core/probing/sip_service.h"
#include "core/sip/rtp.h"
#include "core/sip/sdp.h"
#include "core/sip/sip_transport.h"
#include "core/sip/sip_uri.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvane::sip {

struct CallConfig {
    TransportOptions transport;     // where the requests go: the URI's host and port, or a proxy
    SipUri target;                  // the Request-URI
    std::string user;               // From's user and the digest user; empty: "corvane"
    std::string password;           // the secret, for a challenge; never shown or logged
    std::string domain;             // From's domain; empty: the target's host
    double seconds = 10.0;          // of media
    std::vector<Codec> codecs{PCMU};
    double answer_timeout = 32.0;   // seconds until a final answer to the INVITE, then CANCEL
    double timeout = 5.0;           // seconds for BYE's and CANCEL's answers
};

struct CallResult {
    int code = 0;                   // the INVITE's final answer; 0 when none
    std::string reason;             // as received (replace_controls to show)
    std::string word = "timeout";   // without a final answer: "timeout", "cancelled", "tls-failed",
                                    // "cert-expired", "cert-invalid", "bad-uri"
    std::string detail;
    std::optional<double> trying_ms;  // first 100
    std::optional<double> ringing_ms; // first 180 or 183: the post-dial delay
    double setup_ms = 0.0;            // INVITE to its final answer (or to the give-up)
    bool answered = false;            // a 2xx came
    std::optional<Codec> codec;       // the format the answer chose
    std::int64_t rtp_sent = 0;
    MediaFigures media;
    bool media_back = false;          // at least one RTP packet came back
    std::optional<VoiceQuality> quality;
    std::optional<int> bye_code;      // the BYE's final answer
    std::string bye_reason;
    bool ended_by_far_end = false;    // the far end sent BYE first
    std::optional<TlsPeer> tls;

    // "200 OK", or the word without a final answer; neutralised.
    std::string status_text() const;
    // Answered, and media came back.
    bool success() const { return answered && media_back; }
};

// The final line: "call: STATUS, setup S ms[, post-dial P ms], loss X %, jitter Y ms, MOS Z[, BYE
// STATUS]"; a call without answer ends after the setup with ", no media".
std::string call_line(const CallResult& r);

class Call {
public:
    explicit Call(CallConfig config);
    // Runs the call to its end; `stop` (when set) is asked between packets and ends the media early.
    CallResult run(const std::function<bool()>& stop = {});

private:
    CallConfig config_;
};

// Test calls as rounds of a probe, one per interval: a round succeeds when the call was answered
// and media came back; its time is the setup time, its status the final answer with the media's
// loss and MOS ("200 OK, loss 0.0 %, MOS 4.40"). A stop ends the media of a running call early.
class SipCallProbe : public SipService {
public:
    static std::shared_ptr<SipCallProbe> create(CallConfig config, int window = 60, double interval = 300.0);

    std::optional<CallResult> last_result() const;
    SipServiceFigures figures() const override;

protected:
    SipCallProbe(CallConfig config, int window, double interval);
    ProbeSample round() override;

private:
    const CallConfig config_;
    mutable Mutex result_lock_;
    std::optional<CallResult> last_ GUARDED_BY(result_lock_);
};

} // namespace corvane::sip
