// A real HTTP(S) server on 127.0.0.1 for tests (tests/support/posix/http_receiver.py, run with
// python3): it records each POST and answers with a chosen status, optionally after a delay.
// One test thread uses it; the server process ends with the object.
#pragma once

#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace corvane::test {

struct ReceivedRequest {
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers; // as sent, in order
    std::string body;                                         // exact bytes
};

struct ReceiverOptions {
    int status = 200;
    double delay_s = 0.0;
    std::string cert_file; // PEM; with key_file the server speaks https
    std::string key_file;
};

class HttpReceiver {
public:
    explicit HttpReceiver(ReceiverOptions options = {});
    ~HttpReceiver();
    HttpReceiver(const HttpReceiver&) = delete;
    HttpReceiver& operator=(const HttpReceiver&) = delete;

    bool ok() const { return port_ > 0; }
    int port() const { return port_; }
    // "http://127.0.0.1:{port}{path}" (https with a certificate).
    std::string url(const std::string& path = "/hook") const;
    // Every request recorded so far.
    std::vector<ReceivedRequest> requests() const;

private:
    std::string dir_;
    std::string log_;
    bool tls_ = false;
    pid_t pid_ = -1;
    int port_ = 0;
};

} // namespace corvane::test
