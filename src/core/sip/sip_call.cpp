#include "core/sip/sip_call.h"

#include "core/platform/datagram.h"
#include "core/platform/utf8.h"
#include "core/sip/digest.h"
#include "core/sip/sip_ids.h"
#include "core/sip/sip_transaction.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>

namespace corvane::sip {
namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string fixed1(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

const char* transport_param(Proto p) {
    switch (p) {
    case Proto::udp: return "";
    case Proto::tcp: return ";transport=tcp";
    case Proto::tls: return ";transport=tls";
    }
    return "";
}

// The URI inside a Contact value ("<sip:...>;params" or a bare URI), when it is one we can use.
std::optional<SipUri> contact_uri(const std::optional<std::string>& contact) {
    if (!contact)
        return std::nullopt;
    std::string_view v = *contact;
    if (const auto lt = v.find('<'); lt != std::string_view::npos) {
        const auto gt = v.find('>', lt);
        if (gt == std::string_view::npos)
            return std::nullopt;
        v = v.substr(lt + 1, gt - lt - 1);
    } else if (const auto semi = v.find(';'); semi != std::string_view::npos) {
        v = v.substr(0, semi);
    }
    return parse_sip_uri(v);
}

// The state of the dialog's requests.
struct Dialog {
    std::string call_id;
    std::string from;      // our From value with its tag
    std::string to;        // the To value, with the far end's tag once it answered
    std::string request_uri;
    std::vector<std::string> routes; // Route values for requests within the dialog
    long long cseq = 0;
};

} // namespace

std::string CallResult::status_text() const {
    if (code == 0)
        return word;
    std::string s = std::to_string(code);
    if (!reason.empty())
        s += " " + replace_controls(reason);
    return s;
}

std::string call_line(const CallResult& r) {
    std::string s = "call: " + r.status_text() + ", setup " + fixed1(r.setup_ms) + " ms";
    if (r.ringing_ms)
        s += ", post-dial " + fixed1(*r.ringing_ms) + " ms";
    if (!r.answered)
        return s + ", no media";
    const VoiceQuality q = r.quality.value_or(VoiceQuality{});
    s += ", loss " + fixed1(r.media.loss_ratio * 100.0) + " %, jitter " + fixed1(r.media.jitter_ms) + " ms, MOS " +
         format_mos(q.mos);
    if (r.bye_code)
        s += ", BYE " + std::to_string(*r.bye_code) + (r.bye_reason.empty() ? "" : " " + replace_controls(r.bye_reason));
    else if (r.ended_by_far_end)
        s += ", ended by the far end";
    else
        s += ", BYE timeout";
    return s;
}

Call::Call(CallConfig config) : config_(std::move(config)) {
    if (config_.user.empty())
        config_.user = "corvane";
    if (config_.domain.empty())
        config_.domain = config_.target.host;
    if (config_.codecs.empty())
        config_.codecs = {PCMU};
}

CallResult Call::run(const std::function<bool()>& stop) {
    CallResult out;
    if (!safe_sip_word(config_.user) || !safe_sip_word(config_.domain)) {
        out.word = "bad-uri";
        out.detail = "the user or domain cannot go into a request";
        return out;
    }
    TransportError e;
    std::optional<TlsPeer> peer;
    auto t = Transport::open(config_.transport, e, &peer);
    out.tls = peer;
    if (!t) {
        OpenFailure f = open_failure(e, peer);
        out.word = std::move(f.word);
        out.detail = std::move(f.detail);
        return out;
    }

    // The media socket, on the signalling's local address: the kernel stamps each arrival.
    const auto local_address = IpAddress::parse(t->local_ip());
    DatagramSocket rtp = DatagramSocket::open(t->ipv6() ? IpFamily::v6 : IpFamily::v4);
    if (!rtp.valid() || !local_address || !rtp.bind(IpEndpoint{*local_address, 0})) {
        out.detail = "cannot open a media socket";
        return out;
    }
    const auto rtp_local = rtp.local_endpoint();
    if (!rtp_local) {
        out.detail = "cannot open a media socket";
        return out;
    }
    // Marked as phones mark voice (EF, DSCP 46).
    rtp.set_tclass(0xB8);

    const std::string local = t->local_host() + ":" + std::to_string(t->local_port());
    const std::string via_proto = proto_token(t->proto());
    Dialog d;
    d.call_id = random_hex(24) + "@" + t->local_ip();
    d.from = "<sip:" + config_.user + "@" + config_.domain + ">;tag=" + random_hex(12);
    d.to = "<" + uri_text(config_.target) + ">";
    d.request_uri = uri_text(config_.target);
    const std::string contact = "<sip:" + config_.user + "@" + local + transport_param(t->proto()) + ">";
    const std::string sdp = sdp_offer(t->local_ip(), rtp_local->port, config_.codecs, random_u32());

    const auto request = [&](const std::string& method, const std::string& branch, long long cseq,
                             const std::string& to, const std::string& extra, const std::string& body) {
        std::string r = method + " " + d.request_uri + " SIP/2.0\r\n";
        r += "Via: SIP/2.0/" + via_proto + " " + local + ";branch=" + branch + ";rport\r\n";
        r += "Max-Forwards: 70\r\n";
        for (const auto& route : d.routes)
            r += "Route: " + route + "\r\n";
        r += "From: " + d.from + "\r\n";
        r += "To: " + to + "\r\n";
        r += "Call-ID: " + d.call_id + "\r\n";
        r += "CSeq: " + std::to_string(cseq) + " " + method + "\r\n";
        r += extra;
        r += "User-Agent: corvane/" CORVANE_VERSION "\r\n";
        r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        r += body;
        return r;
    };
    const std::string invite_extra = "Contact: " + contact +
                                     "\r\nAllow: INVITE, ACK, CANCEL, BYE, OPTIONS\r\nContent-Type: application/sdp\r\n";

    // INVITE, answering one challenge.
    const auto start = Clock::now();
    std::optional<std::string> auth_line;
    std::optional<SipMessage> final;
    std::string invite_branch;
    unsigned nc = 0;
    for (int attempt = 0;; ++attempt) {
        ++d.cseq;
        invite_branch = new_branch();
        const std::string invite = request("INVITE", invite_branch, d.cseq, d.to, invite_extra + auth_line.value_or(""), sdp);
        const double left = config_.answer_timeout - ms_since(start) / 1000.0;
        TransactionResult tr = run_transaction(
            *t, invite, invite_branch, d.cseq, "INVITE", std::max(0.0, left), [&](const SipMessage& m, double) {
                const double at = ms_since(start);
                if (m.code == 100 && !out.trying_ms)
                    out.trying_ms = at;
                if ((m.code == 180 || m.code == 183) && !out.ringing_ms)
                    out.ringing_ms = at;
            });
        out.setup_ms = ms_since(start);
        if (!tr.final) {
            if (tr.error != TransportError::timeout) {
                out.detail = transport_error_text(tr.error);
                return out;
            }
            // No final answer in time: CANCEL once the far end has shown signs of life.
            if (out.trying_ms || out.ringing_ms) {
                const std::string cancel = "CANCEL " + d.request_uri + " SIP/2.0\r\nVia: SIP/2.0/" + via_proto + " " +
                                           local + ";branch=" + invite_branch + ";rport\r\nMax-Forwards: 70\r\nFrom: " +
                                           d.from + "\r\nTo: " + d.to + "\r\nCall-ID: " + d.call_id + "\r\nCSeq: " +
                                           std::to_string(d.cseq) + " CANCEL\r\nContent-Length: 0\r\n\r\n";
                run_transaction(*t, cancel, invite_branch, d.cseq, "CANCEL", config_.timeout);
                // The INVITE's 487 is acknowledged when it comes.
                TransportError e2;
                const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                      std::chrono::duration<double>(config_.timeout));
                while (Clock::now() < until) {
                    auto m = t->receive(std::chrono::duration<double>(until - Clock::now()).count(), e2);
                    if (!m)
                        break;
                    if (answers(*m, invite_branch, d.cseq, "INVITE") && m->code >= 300) {
                        const std::string to = m->header("To").value_or(d.to);
                        std::string ack = request("ACK", invite_branch, d.cseq, to, "", "");
                        t->send(ack);
                        break;
                    }
                }
                out.word = "cancelled";
            }
            out.detail = "no final answer in time";
            return out;
        }
        final = std::move(tr.final);
        const SipMessage& m = *final;
        if (m.code >= 300) {
            // A failure is acknowledged in its own transaction (RFC 3261 §17.1.1.3).
            const std::string to = m.header("To").value_or(d.to);
            t->send(request("ACK", invite_branch, d.cseq, to, "", ""));
        }
        if ((m.code == 401 || m.code == 407) && attempt == 0 && !config_.password.empty()) {
            std::optional<DigestChallenge> c;
            for (const auto& v : m.headers_named(m.code == 401 ? "WWW-Authenticate" : "Proxy-Authenticate"))
                if ((c = parse_digest_challenge(v)) && digest_response(*c, {}))
                    break;
                else
                    c.reset();
            if (c) {
                DigestInput in;
                in.user = config_.user;
                in.password = config_.password;
                in.method = "INVITE";
                in.uri = d.request_uri;
                in.cnonce = random_hex(16);
                in.nc = ++nc;
                if (const auto a = authorization_value(*c, in)) {
                    auth_line = std::string(m.code == 401 ? "Authorization" : "Proxy-Authorization") + ": " + *a + "\r\n";
                    continue;
                }
            }
        }
        break;
    }
    const SipMessage& answer = *final;
    out.code = answer.code;
    out.reason = answer.reason;
    if (answer.code >= 300)
        return out;
    out.answered = true;

    // The dialog: the far end's tag and target, the route set, then ACK.
    d.to = answer.header("To").value_or(d.to);
    if (const auto target = contact_uri(answer.header("Contact")))
        d.request_uri = uri_text(*target);
    d.routes = answer.headers_named("Record-Route");
    std::reverse(d.routes.begin(), d.routes.end());
    t->send(request("ACK", new_branch(), d.cseq, d.to, "", ""));

    // Where the media goes, in which format.
    const auto audio = parse_sdp_audio(answer.body);
    std::optional<IpEndpoint> media_to;
    if (audio && audio->port > 0)
        if (const auto e = resolve_ip(audio->address, audio->port, t->ipv6() ? IpFamily::v6 : IpFamily::v4))
            media_to = *e;
    if (audio)
        for (int pt : audio->payload_types) {
            for (const auto& c : config_.codecs)
                if (c.payload_type == pt) {
                    out.codec = c;
                    break;
                }
            if (out.codec)
                break;
        }
    if (!out.codec)
        out.codec = config_.codecs.front();

    // RTP: a packet every 20 ms on an absolute schedule; what comes back in between.
    RtpPacket h;
    h.payload_type = out.codec->payload_type;
    h.ssrc = random_u32();
    h.seq = static_cast<std::uint16_t>(random_u32());
    h.timestamp = random_u32();
    RtpReceiver rx(h.ssrc);
    const std::int64_t packets = static_cast<std::int64_t>(config_.seconds * 1000.0 / RTP_PACKET_MS + 0.5);
    // Times on the wall clock, as the kernel stamps arrivals; the schedule on the monotonic one.
    const auto media_start = Clock::now();
    const WallTime wall_start = std::chrono::system_clock::now();
    const auto at_ms = [&] { return ms_since(media_start); };
    const auto wall_ms = [&](WallTime w) { return std::chrono::duration<double, std::milli>(w - wall_start).count(); };
    const auto drain = [&](double until_ms) {
        for (;;) {
            const double left = until_ms - at_ms();
            if (left <= 0) {
                // Whatever is already waiting.
                while (auto d = rtp.receive(0))
                    if (const auto p = parse_rtp(d->bytes))
                        rx.add(*p, wall_ms(d->received));
                return;
            }
            if (auto d = rtp.receive(static_cast<int>(left + 0.999)))
                if (const auto p = parse_rtp(d->bytes))
                    rx.add(*p, wall_ms(d->received));
        }
    };
    const auto far_end_hung_up = [&] {
        TransportError te;
        auto m = t->receive(0.0, te);
        if (!m || m->is_response)
            return false;
        // A request within the dialog: BYE ends it; anything else is answered 200 (re-INVITE aside).
        std::string resp = "SIP/2.0 200 OK\r\n";
        for (const auto& v : m->headers_named("Via"))
            resp += "Via: " + v + "\r\n";
        resp += "From: " + m->header("From").value_or("") + "\r\n";
        resp += "To: " + m->header("To").value_or("") + "\r\n";
        resp += "Call-ID: " + m->header("Call-ID").value_or("") + "\r\n";
        resp += "CSeq: " + m->header("CSeq").value_or("") + "\r\n";
        resp += "Content-Length: 0\r\n\r\n";
        t->send(resp);
        return m->method == "BYE";
    };
    for (std::int64_t i = 0; i < packets && media_to; ++i) {
        const double due = static_cast<double>(i * RTP_PACKET_MS);
        drain(due);
        if (stop && stop())
            break;
        if (i % 5 == 0 && far_end_hung_up()) {
            out.ended_by_far_end = true;
            break;
        }
        h.marker = i == 0;
        rx.sent(h.seq, wall_ms(std::chrono::system_clock::now()));
        rtp.send_to(rtp_packet(h, RTP_PAYLOAD_BYTES), *media_to);
        ++out.rtp_sent;
        ++h.seq;
        h.timestamp += RTP_PAYLOAD_BYTES;
    }
    // The last packets' way back.
    if (media_to)
        drain(at_ms() + 500.0);
    out.media = rx.figures();
    out.media_back = out.media.received > 0;
    if (out.rtp_sent > 0) {
        // The round trip stands for the delay when the packets were ours; a far end's own stream
        // gives no delay, and its jitter and loss alone score.
        out.quality = e_model(out.media.rtt_ms.value_or(0.0), out.media.jitter_ms, out.media.loss_ratio * 100.0,
                              out.media.burst_ratio);
    }
    if (!media_to)
        out.detail = "the answer gave no media address";

    if (!out.ended_by_far_end) {
        ++d.cseq;
        const std::string branch = new_branch();
        TransactionResult tr = run_transaction(*t, request("BYE", branch, d.cseq, d.to, "", ""), branch, d.cseq, "BYE",
                                               config_.timeout);
        if (tr.final) {
            out.bye_code = tr.final->code;
            out.bye_reason = tr.final->reason;
        }
    }
    return out;
}

std::shared_ptr<SipCallProbe> SipCallProbe::create(CallConfig config, int window, double interval) {
    return std::shared_ptr<SipCallProbe>(new SipCallProbe(std::move(config), window, interval));
}

SipCallProbe::SipCallProbe(CallConfig config, int window, double interval)
    : SipService(config.transport.server, config.transport.port, proto_token(config.transport.proto), "call",
                 std::max(5, window), std::max(1.0, interval)),
      config_(std::move(config)) {}

std::optional<CallResult> SipCallProbe::last_result() const {
    MutexLock l(result_lock_);
    return last_;
}

SipServiceFigures SipCallProbe::figures() const {
    SipServiceFigures f;
    MutexLock l(result_lock_);
    if (!last_)
        return f;
    if (last_->code)
        f.status_code = last_->code;
    f.call_setup_seconds = last_->setup_ms / 1000.0;
    if (last_->answered) {
        f.media_loss_ratio = last_->media.loss_ratio;
        if (last_->quality)
            f.mos = last_->quality->mos;
    }
    if (last_->tls)
        f.cert_not_after = last_->tls->not_after;
    return f;
}

ProbeSample SipCallProbe::round() {
    CallResult r = Call(config_).run([this] { return !running.load(); });
    ProbeSample s;
    s.ok = r.success();
    if (r.code) {
        s.rtt = static_cast<std::int64_t>(r.setup_ms);
        s.rtt_exact = r.setup_ms;
    }
    s.code = r.status_text();
    if (r.answered)
        s.code += ", loss " + fixed1(r.media.loss_ratio * 100.0) + " %, MOS " +
                  format_mos(r.quality.value_or(VoiceQuality{}).mos);
    {
        MutexLock l(result_lock_);
        last_ = std::move(r);
    }
    return s;
}

} // namespace corvane::sip
