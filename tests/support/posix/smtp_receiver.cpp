#include "support/posix/smtp_receiver.h"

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

} // namespace

SmtpReceiver::SmtpReceiver(SmtpOptions options) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "corvane_smtp_XXXXXX").string();
    if (!mkdtemp(tmpl.data()))
        return;
    dir_ = tmpl;
    log_ = dir_ + "/messages.jsonl";
    const std::string port_file = dir_ + "/port";

    const std::string python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    std::vector<std::string> args = {python, CORVANE_SMTP_RECEIVER_SCRIPT, "--port-file", port_file, "--log",
                                     log_};
    if (options.tls == SmtpOptions::Tls::starttls)
        args.insert(args.end(), {"--starttls", options.cert_file, options.key_file});
    else if (options.tls == SmtpOptions::Tls::implicit)
        args.insert(args.end(), {"--implicit-tls", options.cert_file, options.key_file});
    if (!options.user.empty())
        args.insert(args.end(), {"--auth", options.user, options.password});
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        pid_ = -1;
        return;
    }
    if (wait_until([&] { return std::filesystem::exists(port_file); }, std::chrono::seconds(60)))
        port_ = std::atoi(read_file(port_file).c_str());
}

SmtpReceiver::~SmtpReceiver() {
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

std::vector<ReceivedMail> SmtpReceiver::messages() const {
    std::vector<ReceivedMail> out;
    std::istringstream lines(read_file(log_));
    std::string line;
    while (std::getline(lines, line)) {
        const auto j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_object())
            continue; // a line still being written
        ReceivedMail m;
        m.mail_from = j.value("mail_from", "");
        m.rcpt_tos = j.value("rcpt_tos", std::vector<std::string>{});
        m.subject = j.value("subject", "");
        m.message_id = j.value("message_id", "");
        m.body = j.value("body", "");
        m.tls = j.value("tls", false);
        if (j.contains("login") && j["login"].is_string())
            m.login = j["login"].get<std::string>();
        out.push_back(std::move(m));
    }
    return out;
}

} // namespace corvane::test
