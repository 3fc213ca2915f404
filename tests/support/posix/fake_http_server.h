// A small HTTP/1.1 server on 127.0.0.1 for tests: GET requests answered from a table of
// request targets (path and query), one request per connection, 404 for anything else.
#pragma once

#include "support/posix/loopback_server.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace corvane::test {

struct FakeHttpResponse {
    int status = 200;
    std::string body;
    std::string location;                              // a Location header when not empty
    std::string content_type = "application/rdap+json";
};

class FakeHttpServer {
public:
    FakeHttpServer();
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    // Answers GET `target` (for example "/ip/192.0.2.1") with `response`.
    void route(const std::string& target, FakeHttpResponse response);
    int port() const { return acceptor_.port(); }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port()); }
    // The request targets received, in order of arrival.
    std::vector<std::string> requests() const;

private:
    void serve(int fd);

    mutable std::mutex mutex_;
    std::map<std::string, FakeHttpResponse> routes_; // guarded by mutex_
    std::vector<std::string> requests_;              // guarded by mutex_
    LoopbackAcceptor acceptor_;                      // last: its connections use the members above
};

} // namespace corvane::test
