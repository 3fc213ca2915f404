#include "support/posix/http_receiver.h"

#include "support/common/fixtures.h"

#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace corvane::test {

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string script_path() {
    // Not __FILE__: ccache's base folder makes that path relative to the build folder.
    return CORVANE_HTTP_RECEIVER_SCRIPT;
}

std::string from_hex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

} // namespace

HttpReceiver::HttpReceiver(ReceiverOptions options) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "corvane_http_XXXXXX").string();
    if (!mkdtemp(tmpl.data()))
        return;
    dir_ = tmpl;
    log_ = dir_ + "/requests.jsonl";
    const std::string port_file = dir_ + "/port";
    tls_ = !options.cert_file.empty();

    const std::string python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    std::vector<std::string> args = {python,      script_path(), "--port-file", port_file, "--log", log_,
                                     "--status", std::to_string(options.status), "--delay",
                                     std::to_string(options.delay_s)};
    if (tls_) {
        args.insert(args.end(), {"--cert", options.cert_file, "--key", options.key_file});
    }
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        pid_ = -1;
        return;
    }
    if (wait_until([&] { return std::filesystem::exists(port_file); }, std::chrono::seconds(15)))
        port_ = std::atoi(read_file(port_file).c_str());
}

HttpReceiver::~HttpReceiver() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

std::string HttpReceiver::url(const std::string& path) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<ReceivedRequest> HttpReceiver::requests() const {
    std::vector<ReceivedRequest> out;
    std::istringstream lines(read_file(log_));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty())
            continue;
        const auto j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_object())
            continue; // a line still being written
        ReceivedRequest r;
        r.path = j.value("path", "");
        for (const auto& h : j["headers"])
            r.headers.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
        r.body = from_hex(j.value("body_hex", ""));
        out.push_back(std::move(r));
    }
    return out;
}

} // namespace corvane::test
