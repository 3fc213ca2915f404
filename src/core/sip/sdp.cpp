#include "core/sip/sdp.h"

#include "core/platform/ip_address.h"

#include <charconv>
#include <cctype>

namespace corvane::sip {
namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && s[i] == ' ')
            ++i;
        const std::size_t start = i;
        while (i < s.size() && s[i] != ' ')
            ++i;
        if (i > start)
            out.push_back(s.substr(start, i - start));
    }
    return out;
}

std::optional<int> number(std::string_view s, int max) {
    int v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || v < 0 || v > max)
        return std::nullopt;
    return v;
}

// "IN IP4 addr" or "IN IP6 addr" → addr (a TTL or count suffix "/n" dropped); none for other types.
std::optional<std::string> ip_connection(std::string_view value) {
    const auto w = words(value);
    if (w.size() < 3 || w[0] != "IN" || (w[1] != "IP4" && w[1] != "IP6"))
        return std::nullopt;
    std::string_view a = w[2];
    if (const auto slash = a.find('/'); slash != std::string_view::npos)
        a = a.substr(0, slash);
    if (a.empty())
        return std::nullopt;
    return std::string(a);
}

} // namespace

std::optional<std::vector<Codec>> codecs_named(std::string_view name) {
    const std::string n = lower(name);
    if (n == "g711")
        return std::vector<Codec>{PCMU, PCMA};
    if (n == "pcmu")
        return std::vector<Codec>{PCMU};
    if (n == "pcma")
        return std::vector<Codec>{PCMA};
    return std::nullopt;
}

std::string sdp_offer(const std::string& local_ip, int rtp_port, const std::vector<Codec>& codecs,
                      std::uint64_t session_id) {
    const std::string id = std::to_string(session_id);
    const auto address = IpAddress::parse(local_ip);
    const std::string net = address && address->is_v6() ? " IN IP6 " : " IN IP4 ";
    std::string s;
    s += "v=0\r\n";
    s += "o=corvane " + id + " " + id + net + local_ip + "\r\n";
    s += "s=corvane test call\r\n";
    s += "c=" + net.substr(1) + local_ip + "\r\n";
    s += "t=0 0\r\n";
    s += "m=audio " + std::to_string(rtp_port) + " RTP/AVP";
    for (const auto& c : codecs)
        s += " " + std::to_string(c.payload_type);
    s += "\r\n";
    for (const auto& c : codecs)
        s += "a=rtpmap:" + std::to_string(c.payload_type) + " " + c.name + "/8000\r\n";
    s += "a=ptime:20\r\n";
    s += "a=sendrecv\r\n";
    return s;
}

std::optional<SdpAudio> parse_sdp_audio(std::string_view body) {
    std::optional<std::string> session_c;
    std::optional<SdpAudio> audio;
    std::optional<std::string> audio_c;
    bool in_audio = false;
    bool audio_done = false;
    std::size_t pos = 0;
    while (pos < body.size()) {
        std::size_t nl = body.find('\n', pos);
        if (nl == std::string_view::npos)
            nl = body.size();
        std::string_view line = body.substr(pos, nl - pos);
        pos = nl + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.size() < 2 || line[1] != '=')
            continue;
        const char type = line[0];
        const std::string_view value = line.substr(2);
        if (type == 'm') {
            if (in_audio)
                audio_done = true;
            in_audio = false;
            if (audio_done || audio)
                continue;
            const auto w = words(value);
            if (w.size() < 4 || w[0] != "audio" || !w[2].starts_with("RTP/"))
                continue;
            std::string_view port_text = w[1];
            if (const auto slash = port_text.find('/'); slash != std::string_view::npos)
                port_text = port_text.substr(0, slash);
            const auto port = number(port_text, 65535);
            if (!port)
                continue;
            SdpAudio a;
            a.port = *port;
            for (std::size_t i = 3; i < w.size(); ++i)
                if (const auto pt = number(w[i], 127))
                    a.payload_types.push_back(*pt);
            audio = a;
            in_audio = true;
        } else if (type == 'c') {
            if (in_audio)
                audio_c = ip_connection(value);
            else if (!audio)
                session_c = ip_connection(value);
        }
    }
    if (!audio)
        return std::nullopt;
    const auto& c = audio_c ? audio_c : session_c;
    if (!c)
        return std::nullopt;
    audio->address = *c;
    return audio;
}

} // namespace corvane::sip
