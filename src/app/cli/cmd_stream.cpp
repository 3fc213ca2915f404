// corvane-cli reflect: a STAMP Session-Reflector until stopped. corvane-cli stream HOST[:PORT]:
// a one-off voice stream to a reflector, then its figures for each direction.
#include "cli.h"

#include "core/platform/datagram.h"
#include "core/platform/resolve.h"
#include "core/probing/quoted_header.h"
#include "core/stream/stamp_reflector.h"
#include "core/stream/stream_sender.h"
#include "core/stream/stream_text.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <iostream>
#include <random>
#include <thread>

namespace corvane::cli {
namespace {

StampKey key_option(const Args& args) {
    const auto path = args.get("key-file");
    if (!path)
        return {};
    std::ifstream in(*path, std::ios::binary);
    if (!in)
        throw BadValue("--key-file: cannot read " + *path);
    std::ostringstream text;
    text << in.rdbuf();
    auto key = parse_stamp_key(text.str());
    if (!key)
        throw BadValue("--key-file: the key must be 32 to 128 hexadecimal digits");
    return *key;
}

int cmd_reflect(const std::vector<std::string>& raw) {
    Args args(raw, {"listen", "key-file", "max-sessions", "max-per-address"});
    if (!args.positional().empty())
        throw UsageError("takes no arguments");
    ReflectorOptions options;
    options.key = key_option(args);
    options.mode = options.key.empty() ? StampMode::unauthenticated : StampMode::authenticated;
    options.max_sessions = static_cast<std::size_t>(args.integer("max-sessions", 4096, 1, 1000000));
    options.max_sessions_per_address =
        static_cast<std::size_t>(args.integer("max-per-address", 64, 1, 1000000));

    // --listen PORT, HOST:PORT or [V6]:PORT; without a host both families' any-address.
    std::vector<IpEndpoint> where;
    const std::string listen = args.text("listen", std::to_string(kStampPort));
    if (listen.find_first_not_of("0123456789") == std::string::npos) {
        const auto port = args.integer("listen", kStampPort, 1, 65535);
        where.push_back({IpAddress(), static_cast<std::uint16_t>(port)});
        where.push_back({IpAddress::v6({}), static_cast<std::uint16_t>(port)});
    } else {
        const auto hp = split_host_port(listen, kStampPort);
        if (!hp)
            throw BadValue("--listen: expected [HOST:]PORT");
        const auto addresses = resolve_host(hp->first, FamilyChoice::automatic);
        if (addresses.empty())
            throw BadValue("--listen: cannot resolve " + hp->first);
        where.push_back({addresses.front(), hp->second});
    }
    std::vector<DatagramSocket> sockets;
    for (const auto& ep : where) {
        DatagramSocket s = DatagramSocket::open(ep.address.family());
        if (s.valid() && s.bind(ep)) {
            std::cout << "reflecting on " << ep.text() << "\n";
            sockets.push_back(std::move(s));
        } else if (where.size() == 1 || ep.address.is_v4()) {
            std::cerr << "cannot listen on " << ep.text() << "\n";
            return 1;
        }
    }
    std::cout.flush();
    install_stop_signals();
    std::atomic<bool> stop{false};
    std::thread watcher([&] {
        while (!stop_requested())
            sleep_unless_stopped(0.2);
        stop = true;
    });
    const ReflectorCounters c = run_reflector(sockets, options, stop, [](const IpEndpoint& from, std::uint16_t ssid) {
        std::cout << "new session from " << from.text() << " ssid " << ssid << std::endl;
    });
    watcher.join();
    std::cout << "reflected " << c.reflected << " of " << c.received << " packets, dropped " << c.dropped << "\n";
    return 0;
}

int cmd_stream(const std::vector<std::string>& raw) {
    Args args(raw, {"seconds", "codec", "dscp", "key-file", "buffer", "ssid", "family"}, {"no-cos"});
    if (args.positional().size() != 1)
        throw UsageError("expects one HOST[:PORT]");
    const auto hp = split_host_port(args.positional()[0], kStampPort);
    if (!hp)
        throw BadValue("HOST[:PORT]: expected a host and a port 1 to 65535");
    const auto addresses = resolve_host(hp->first, family_option(args.get("family")));
    if (addresses.empty())
        throw BadValue("cannot resolve " + hp->first);
    StreamOptions o;
    o.reflector = {addresses.front(), hp->second};
    const auto profile = stream_profile(args.text("codec", "g711"));
    if (!profile)
        throw BadValue("--codec: expected g711, g729 or opus");
    o.profile = *profile;
    const auto dscp = parse_dscp(args.text("dscp", "EF"));
    if (!dscp)
        throw BadValue("--dscp: expected a DSCP name (EF, AF41, CS0) or a number 0 to 63");
    o.dscp = *dscp;
    o.key = key_option(args);
    o.mode = o.key.empty() ? StampMode::unauthenticated : StampMode::authenticated;
    o.buffer_ms = args.real("buffer", 60.0, 0.0, 10000.0);
    o.class_of_service = !args.flag("no-cos");
    std::random_device rd;
    o.ssid = static_cast<std::uint16_t>(args.integer("ssid", 1 + rd() % 65535, 0, 65535));
    const double seconds = args.real("seconds", 10.0, 1.0, 3600.0);

    install_stop_signals();
    auto sender = StreamSender::create(o);
    if (!sender->start()) {
        std::cerr << "cannot open a socket for " << o.reflector.text() << "\n";
        return 1;
    }
    const auto started = std::chrono::steady_clock::now();
    while (!stop_requested() && std::chrono::steady_clock::now() - started < std::chrono::duration<double>(seconds))
        sleep_unless_stopped(0.05);
    const double ran = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    sender->running = false;
    // The last packets' answers have their time before the figures are taken.
    sleep_unless_stopped(o.answer_wait_seconds);
    sender->stop();
    const StreamFigures f = sender->figures(ran + 1.0);
    std::cout << stream_summary_line(o, f) << "\n" << stream_table_text(f, o.dscp);
    return 0;
}

const Registration reg_reflect{
    {"reflect", "[--listen [HOST:]PORT] [--key-file FILE] [--max-sessions N] [--max-per-address N]",
     "Answer STAMP test packets (RFC 8762, RFC 8972) until stopped.", cmd_reflect,
     "Options:\n"
     "  --listen [HOST:]PORT   where to listen; a port alone listens on every IPv4 and IPv6 address\n"
     "                         (default: 862)\n"
     "  --key-file FILE        authenticated mode with the key in FILE (hexadecimal, 32 to 128 digits)\n"
     "                         (default: unauthenticated mode)\n"
     "  --max-sessions N       sessions kept at once, 1 to 1000000 (default: 4096)\n"
     "  --max-per-address N    sessions kept for one address, 1 to 1000000 (default: 64)\n"
     "Exit status: 0 stopped; 1 cannot listen; 2 bad arguments.\n"}};

const Registration reg_stream{
    {"stream",
     "HOST[:PORT] [--seconds S] [--codec g711|g729|opus] [--dscp EF] [--buffer MS] [--key-file FILE] [--ssid N] "
     "[--no-cos] [--family Auto|IPv4|IPv6]",
     "Stream voice-shaped STAMP packets to a reflector and print each direction's figures.", cmd_stream,
     "Options:\n"
     "  --seconds S        how long to stream, 1 to 3600 (default: 10)\n"
     "  --codec NAME       g711 (160 bytes every 20 ms), g729 (20 bytes every 20 ms), opus (80 bytes\n"
     "                     every 20 ms) (default: g711)\n"
     "  --dscp D           the marking to send with, a name or 0 to 63 (default: EF)\n"
     "  --buffer MS        the de-jitter buffer, in milliseconds (default: 60)\n"
     "  --key-file FILE    authenticated mode with the key in FILE (default: unauthenticated mode)\n"
     "  --ssid N           the session id, 0 to 65535 (default: random)\n"
     "  --no-cos           do not ask the reflector for the marking it received (default: ask)\n"
     "  --family F         the address family for a host name (default: Auto)\n"
     "Exit status: 0 ran; 1 no socket; 2 bad arguments, or HOST does not resolve.\n"}};

} // namespace
} // namespace corvane::cli
