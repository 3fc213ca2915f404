// corvane-cli call SIP-URI: one test call, its media measured, and the call: line.
#include "cli.h"

#include "core/platform/clock.h"
#include "core/platform/utf8.h"
#include "core/sip/cert_expiry.h"
#include "core/sip/digest.h"
#include "core/sip/sip_call.h"

#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>

namespace corvane::cli {
namespace {

std::string ms_text(double ms) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f ms", ms);
    return buf;
}

int cmd_call(const std::vector<std::string>& raw) {
    Args args(raw, {"via", "proto", "user", "password-file", "seconds", "codec", "timeout", "source", "ca-file",
                    "domain", "answer-timeout"});
    if (args.positional().size() != 1)
        throw UsageError("expects one SIP-URI");
    const auto uri = sip::parse_sip_uri(strip(args.positional()[0]));
    if (!uri)
        throw BadValue("not a SIP URI this client can call (sip:user@host[:port]): " +
                       replace_controls(args.positional()[0]));

    sip::CallConfig cfg;
    cfg.target = *uri;
    std::string proto_text = args.text("proto", uri->transport.empty() ? (uri->secure ? "TLS" : "UDP") : uri->transport);
    const auto proto = sip::proto_named(proto_text);
    if (!proto)
        throw UsageError("--proto takes UDP, TCP or TLS");
    cfg.transport.proto = *proto;
    cfg.transport.server = uri->host;
    cfg.transport.port = uri->port.value_or(sip::default_port(*proto));
    if (const auto via = args.get("via")) {
        // SERVER or SERVER:PORT
        std::string host = strip(*via);
        if (const auto colon = host.rfind(':'); colon != std::string::npos) {
            int port = 0;
            const std::string digits = host.substr(colon + 1);
            auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
            if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size() || port < 1 || port > 65535)
                throw BadValue("--via takes SERVER or SERVER:PORT, not '" + replace_controls(*via) + "'");
            cfg.transport.port = port;
            host = host.substr(0, colon);
        } else {
            cfg.transport.port = sip::default_port(*proto);
        }
        cfg.transport.server = host;
    }
    // An IPv6 reference ("[::1]") is an address already.
    if (!IpAddress::parse_bracketed(cfg.transport.server))
        require_resolvable(cfg.transport.server);
    if (const auto s = args.get("source"))
        cfg.transport.local_ip = *s;
    cfg.transport.ca_file = args.text("ca-file", "");
    cfg.timeout = args.real("timeout", 5.0, 0.1, 3600.0);
    cfg.transport.timeout = cfg.timeout;
    cfg.answer_timeout = args.real("answer-timeout", 32.0, 0.5, 3600.0);
    cfg.seconds = args.real("seconds", 10.0, 0.1, 3600.0);
    const auto codecs = sip::codecs_named(args.text("codec", "g711"));
    if (!codecs)
        throw UsageError("--codec takes g711, pcmu or pcma");
    // PCMU is always offered; the codec chosen comes first.
    cfg.codecs = *codecs;
    if (std::none_of(cfg.codecs.begin(), cfg.codecs.end(), [](const sip::Codec& c) { return c.payload_type == 0; }))
        cfg.codecs.push_back(sip::PCMU);
    cfg.user = args.text("user", "");
    if (!cfg.user.empty() && !sip::safe_sip_word(cfg.user))
        throw BadValue("--user takes a user name without blanks, quotes, '<', '>' or '@'");
    cfg.domain = args.text("domain", "");
    if (!cfg.domain.empty() && !sip::safe_sip_word(cfg.domain))
        throw BadValue("--domain takes a domain without blanks, quotes, '<', '>' or '@'");
    if (const auto f = args.get("password-file"))
        cfg.password = read_password_file(*f);

    install_stop_signals();
    sip::Call call(cfg);
    const sip::CallResult r = call.run([] { return stop_requested(); });
    if (r.tls)
        std::cout << sip::cert_line(*r.tls, epoch_ms(system_wall_clock().now()) / 1000) << "\n";
    if (r.trying_ms)
        std::cout << "trying: " << ms_text(*r.trying_ms) << "\n";
    if (r.ringing_ms)
        std::cout << "ringing: " << ms_text(*r.ringing_ms) << "\n";
    if (r.answered) {
        std::cout << "media: " << (r.codec ? r.codec->name : std::string("-")) << ", sent " << r.rtp_sent
                  << ", expected back " << r.media.expected << ", back " << r.media.received;
        if (r.media.rtt_ms)
            std::cout << ", round trip " << ms_text(*r.media.rtt_ms);
        if (r.quality)
            std::cout << ", R " << format_r_factor(r.quality->r_factor);
        std::cout << "\n";
    }
    if (!r.detail.empty())
        std::cout << "note: " << replace_controls(r.detail) << "\n";
    std::cout << sip::call_line(r) << std::endl;
    return r.success() ? 0 : 1;
}

const Registration reg{
    {"call",
     "SIP-URI [--via SERVER[:PORT]] [--proto UDP|TCP|TLS] [--user U --password-file F] [--seconds S] [--codec g711] "
     "[--timeout S] [--answer-timeout S] [--source IP] [--ca-file F] [--domain D]",
     "Place one test call to SIP-URI, send RTP for S seconds, measure what comes back and hang up.", cmd_call,
     "Options:\n"
     "  --via SERVER[:PORT]  send the requests there (a proxy) instead of to the URI's host and port\n"
     "                       (default: the URI's host and port)\n"
     "  --proto UDP|TCP|TLS  the transport (default: the URI's transport parameter, TLS for sips:, else UDP)\n"
     "  --user U             the caller's user name, also for a digest challenge (default: corvane)\n"
     "  --password-file F    the password: the first line of file F, never given on the command line\n"
     "                       (default: none, so a challenge is not answered)\n"
     "  --domain D           the caller's domain (default: the URI's host)\n"
     "  --seconds S          seconds of media, 160-byte G.711 payloads every 20 ms (default: 10)\n"
     "  --codec g711|pcmu|pcma\n"
     "                       the formats offered: PCMU, and PCMA too for g711 and pcma (default: g711)\n"
     "  --timeout S          seconds for the connection and for BYE's and CANCEL's answers (default: 5)\n"
     "  --answer-timeout S   seconds the INVITE waits for its final answer before it is cancelled\n"
     "                       (default: 32)\n"
     "  --source IP          the local address to call from (default: the system's routing)\n"
     "  --ca-file F          TLS: trust the CAs of PEM file F instead of the system's store\n"
     "                       (default: the system's store)\n"
     "The last line begins with call: and gives the final answer, the setup time, and the loss, RFC 3550\n"
     "jitter and MOS of the media that came back.\n"
     "Exit status: 0 the call was answered and media came back; 1 otherwise; 2 bad arguments.\n"}};

} // namespace
} // namespace corvane::cli
