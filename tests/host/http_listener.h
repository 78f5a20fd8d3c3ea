#pragma once
// A small HTTP/1.1 listener on 127.0.0.1 for the test host: one thread per connection, one
// request per connection.
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/result.h"

namespace vaxo::test_host {

struct HttpRequest {
    std::string method;
    std::string target;                          // path and query as sent
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
};

// Writes one response on the connection.
class HttpResponder {
public:
    explicit HttpResponder(int fd) : m_fd(fd) {}
    void send(int status, const std::map<std::string, std::string> &headers, const std::string &body);
    // Head first, then the body written by `write_body` straight to the socket.
    void send_streamed(int status, const std::map<std::string, std::string> &headers, uint64_t length,
                       const std::function<void(int fd)> &write_body);

private:
    void send_head(int status, const std::map<std::string, std::string> &headers, uint64_t length);
    int m_fd;
};

using HttpHandler = std::function<void(const HttpRequest &request, HttpResponder &responder)>;

// Binds 127.0.0.1 on a free port and serves on a thread of its own; answers the port.
Result<int> start_http_listener(HttpHandler handler);

}  // namespace vaxo::test_host
