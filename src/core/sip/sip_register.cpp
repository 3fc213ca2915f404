#include "core/sip/sip_register.h"

#include "core/platform/utf8.h"
#include "core/sip/digest.h"
#include "core/sip/sip_ids.h"
#include "core/sip/sip_transaction.h"

#include <charconv>
#include <chrono>

namespace corvane::sip {
namespace {

std::optional<int> seconds_value(const std::optional<std::string>& v) {
    if (!v)
        return std::nullopt;
    int n = 0;
    auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
    if (ec != std::errc() || n < 0)
        return std::nullopt;
    return n;
}

std::string lower_token(Proto p) {
    switch (p) {
    case Proto::udp: return "udp";
    case Proto::tcp: return "tcp";
    case Proto::tls: return "tls";
    }
    return "udp";
}

} // namespace

const char* register_class_text(RegisterClass c) {
    switch (c) {
    case RegisterClass::ok: return "ok";
    case RegisterClass::wrong_credentials: return "wrong credentials";
    case RegisterClass::forbidden: return "forbidden";
    case RegisterClass::not_found: return "not found";
    case RegisterClass::timeout: return "timeout";
    case RegisterClass::maintenance: return "maintenance";
    case RegisterClass::server_error: return "server error";
    case RegisterClass::failed: return "failed";
    }
    return "failed";
}

RegisterClass register_class_of(int code) {
    if (code >= 200 && code < 300)
        return RegisterClass::ok;
    if (code == 401 || code == 407)
        return RegisterClass::wrong_credentials;
    if (code == 403)
        return RegisterClass::forbidden;
    if (code == 404)
        return RegisterClass::not_found;
    if (code == 408)
        return RegisterClass::timeout;
    if (code == 503)
        return RegisterClass::maintenance;
    if (code >= 500 && code < 600)
        return RegisterClass::server_error;
    return RegisterClass::failed;
}

std::string RegisterResult::status_text() const {
    if (code == 0)
        return word;
    std::string s = std::to_string(code);
    if (!reason.empty())
        s += " " + replace_controls(reason);
    return s;
}

Registrar::Registrar(RegisterConfig config)
    : config_(std::move(config)), call_id_(random_hex(24)), from_tag_(random_hex(12)) {
    if (config_.domain.empty()) {
        // An IPv6 server names the domain in brackets, as a SIP URI's host (RFC 5118).
        const auto literal = IpAddress::parse_bracketed(config_.transport.server);
        config_.domain = literal && literal->is_v6() ? literal->host_text() : config_.transport.server;
    }
}

std::string Registrar::request(const Transport& t, int expires, const std::string& branch,
                               const std::optional<std::string>& auth_header, const std::optional<std::string>& auth) {
    const std::string& d = config_.domain;
    const std::string local = t.local_host() + ":" + std::to_string(t.local_port());
    const std::string aor = "sip:" + config_.user + "@" + d;
    std::string contact = "<sip:" + config_.user + "@" + local;
    if (t.proto() != Proto::udp)
        contact += ";transport=" + lower_token(t.proto());
    contact += ">";
    std::string r;
    r += "REGISTER sip:" + d + " SIP/2.0\r\n";
    r += "Via: SIP/2.0/" + std::string(proto_token(t.proto())) + " " + local + ";branch=" + branch + ";rport\r\n";
    r += "Max-Forwards: 70\r\n";
    r += "From: <" + aor + ">;tag=" + from_tag_ + "\r\n";
    r += "To: <" + aor + ">\r\n";
    r += "Call-ID: " + call_id_ + "@" + t.local_ip() + "\r\n";
    r += "CSeq: " + std::to_string(cseq_) + " REGISTER\r\n";
    r += "Contact: " + contact + "\r\n";
    r += "Expires: " + std::to_string(expires) + "\r\n";
    if (auth_header && auth)
        r += *auth_header + ": " + *auth + "\r\n";
    r += "User-Agent: corvane/" CORVANE_VERSION "\r\n";
    r += "Content-Length: 0\r\n\r\n";
    return r;
}

RegisterResult Registrar::register_once(std::optional<int> expires_opt) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
    const int expires = expires_opt.value_or(config_.expires);
    RegisterResult out;
    if (!safe_sip_word(config_.user) || !safe_sip_word(config_.domain)) {
        out.word = "bad-user";
        out.detail = "the user or domain cannot go into a request";
        return out;
    }
    TransportError e;
    std::optional<TlsPeer> peer;
    auto t = Transport::open(config_.transport, e, &peer);
    out.tls = peer;
    if (!t) {
        out.seconds = elapsed();
        // A server that cannot be reached is classed as one that does not answer.
        out.cls = e == TransportError::tls || e == TransportError::tls_verify ? RegisterClass::failed
                                                                             : RegisterClass::timeout;
        OpenFailure f = open_failure(e, peer);
        out.word = std::move(f.word);
        out.detail = std::move(f.detail);
        return out;
    }
    std::optional<std::string> auth_header, auth;
    unsigned nc = 0;
    int challenges = 0;
    for (;;) {
        ++cseq_;
        const std::string branch = new_branch();
        const std::string msg = request(*t, expires, branch, auth_header, auth);
        const double left = config_.timeout - elapsed();
        TransactionResult tr = run_transaction(*t, msg, branch, cseq_, "REGISTER", std::max(0.0, left));
        if (!tr.final) {
            out.seconds = elapsed();
            out.cls = RegisterClass::timeout;
            out.detail = transport_error_text(tr.error);
            return out;
        }
        const SipMessage& m = *tr.final;
        const bool challenge = m.code == 401 || m.code == 407;
        std::optional<DigestChallenge> c;
        if (challenge) {
            for (const auto& v : m.headers_named(m.code == 401 ? "WWW-Authenticate" : "Proxy-Authenticate"))
                if ((c = parse_digest_challenge(v)) && digest_response(*c, {}))
                    break;
                else
                    c.reset();
        }
        // A first challenge is answered; a second only when it says the nonce went stale.
        if (challenge && c && !config_.password.empty() && (challenges == 0 || (challenges == 1 && c->stale))) {
            ++challenges;
            DigestInput in;
            in.user = config_.user;
            in.password = config_.password;
            in.method = "REGISTER";
            in.uri = "sip:" + config_.domain;
            in.cnonce = random_hex(16);
            in.nc = ++nc;
            auth = authorization_value(*c, in);
            auth_header = m.code == 401 ? "Authorization" : "Proxy-Authorization";
            if (auth)
                continue;
        }
        out.code = m.code;
        out.reason = m.reason;
        out.seconds = elapsed();
        out.cls = register_class_of(m.code);
        if (challenge && !c)
            out.detail = "no digest challenge this client can answer";
        else if (challenge && config_.password.empty())
            out.detail = "no password";
        if (out.cls == RegisterClass::ok) {
            out.expires = seconds_value(m.header_param("Contact", "expires"))
                              .value_or(seconds_value(m.header("Expires")).value_or(expires));
        }
        return out;
    }
}

std::shared_ptr<SipRegisterProbe> SipRegisterProbe::create(RegisterConfig config, int window, double interval,
                                                           bool unregister_at_end) {
    return std::shared_ptr<SipRegisterProbe>(
        new SipRegisterProbe(std::move(config), window, interval, unregister_at_end));
}

SipRegisterProbe::SipRegisterProbe(RegisterConfig config, int window, double interval, bool unregister_at_end)
    : SipService(config.transport.server, config.transport.port, proto_token(config.transport.proto), "register",
                 std::max(5, window), std::max(0.5, interval)),
      registrar_(std::move(config)), unregister_at_end_(unregister_at_end) {}

SipServiceFigures SipRegisterProbe::figures() const {
    SipServiceFigures f;
    MutexLock l(result_lock_);
    if (!last_)
        return f;
    if (last_->code)
        f.status_code = last_->code;
    f.register_seconds = last_->seconds;
    if (last_->tls)
        f.cert_not_after = last_->tls->not_after;
    return f;
}

void SipRegisterProbe::after_loop() {
    if (!unregister_at_end_)
        return;
    bool registered;
    {
        MutexLock l(result_lock_);
        registered = last_ && last_->cls == RegisterClass::ok;
    }
    if (registered)
        (void)unregister();
}

std::optional<RegisterResult> SipRegisterProbe::last_result() const {
    MutexLock l(result_lock_);
    return last_;
}

ProbeSample SipRegisterProbe::round() {
    RegisterResult r = registrar_.register_once();
    ProbeSample s;
    s.ok = r.cls == RegisterClass::ok;
    if (s.ok)
        s.rtt = static_cast<std::int64_t>(r.seconds * 1000.0);
    if (s.ok)
        s.rtt_exact = r.seconds * 1000.0;
    s.code = r.status_text();
    {
        MutexLock l(result_lock_);
        last_ = std::move(r);
    }
    return s;
}

RegisterResult SipRegisterProbe::unregister() { return registrar_.register_once(0); }

} // namespace corvane::sip
