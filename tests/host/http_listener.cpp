/*
 * Serves HTTP on a loopback socket, one request per connection. start_http_listener binds a
 * kernel-chosen port and starts an accept thread, which hands each connection to its own detached
 * thread running serve_connection. serve_connection reads one request with read_request, then
 * either passes it to the handler with an HttpResponder on the socket or answers the read's error
 * status itself, and finally shuts down and closes the socket. HttpResponder always writes a head
 * carrying Content-Length and Connection: close, followed by a whole string body or one the caller
 * writes straight to the descriptor. One handler, held in a shared_ptr captured by the accept
 * thread, is passed by reference to every connection thread.
 */
#include "tests/host/http_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "core/files.h"
#include "core/utf8.h"

namespace vaxo::test_host {

namespace {

// The head limit is checked before each read, so a head without its blank line can grow to one
// buffer (16384 bytes) past this before the 413.
constexpr size_t kMaxHead = 64 * 1024;
// Compared with the declared Content-Length before any body byte is read, so an oversized body is
// refused without being received.
constexpr size_t kMaxBody = 64 * 1024 * 1024;

// Codes not listed still get a phrase, so the status line keeps its three parts.
const char *reason(int status) {
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

// An EINTR is retried. MSG_NOSIGNAL makes a closed peer return an error instead of raising
// SIGPIPE. On an error or a zero-byte send it returns false, leaving the rest unsent.
bool write_all(int fd, const char *data, size_t length) {
    while (length > 0) {
        ssize_t wrote = ::send(fd, data, length, MSG_NOSIGNAL);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return false;
        data += wrote;
        length -= static_cast<size_t>(wrote);
    }
    return true;
}

// Leading spaces and tabs are cut; trailing ones are cut along with a stray \r. For example, "
// text/html \r" gives "text/html", and a blank value gives "".
std::string trim(const std::string &text) {
    size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return "";
    size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// Reads one request; false when the connection brought none that can be answered.
bool read_request(int fd, HttpRequest &request, int &error_status) {
    std::string data;
    char buffer[16384];
    size_t head_end;
    // The whole buffer is searched again after each read, so a separator split across two reads is
    // still found.
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
        if (data.size() > kMaxHead) {
            error_status = 413;
            return false;
        }
        ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR)
            continue;
        // When the peer closes or the read fails, error_status stays 0, so serve_connection sends
        // nothing.
        if (got <= 0)
            return false;
        data.append(buffer, static_cast<size_t>(got));
    }
    std::string head = data.substr(0, head_end);
    // Body bytes that arrived in the same reads as the head are kept here.
    std::string rest = data.substr(head_end + 4);
    size_t line_end = head.find("\r\n");
    std::string request_line = head.substr(0, line_end);
    size_t first_space = request_line.find(' ');
    size_t second_space = request_line.find(' ', first_space + 1);
    // The request line needs two spaces. "GET /a?b HTTP/1.1" gives method GET and target /a?b,
    // while "GET /a" is answered with 400.
    if (first_space == std::string::npos || second_space == std::string::npos) {
        error_status = 400;
        return false;
    }
    request.method = request_line.substr(0, first_space);
    request.target = request_line.substr(first_space + 1, second_space - first_space - 1);
    // A head that is only the request line leaves position at head.size(), so no header is read.
    size_t position = line_end == std::string::npos ? head.size() : line_end + 2;
    while (position < head.size()) {
        size_t next = head.find("\r\n", position);
        if (next == std::string::npos)
            next = head.size();
        std::string line = head.substr(position, next - position);
        size_t colon = line.find(':');
        // Lines without a colon are skipped. Names are trimmed and lower-cased, and a repeated
        // name keeps its last value.
        if (colon != std::string::npos)
            request.headers[ascii_lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
        position = next + 2;
    }
    size_t length = 0;
    if (auto found = request.headers.find("content-length"); found != request.headers.end()) {
        try {
            // stoull reads a leading number, so "12abc" gives 12. Text with no number throws and
            // is answered with 400.
            length = std::stoull(found->second);
        } catch (...) {
            error_status = 400;
            return false;
        }
    }
    if (length > kMaxBody) {
        error_status = 413;
        return false;
    }
    // If the peer closes before the declared length has arrived, the request is dropped without an
    // answer.
    while (rest.size() < length) {
        ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        rest.append(buffer, static_cast<size_t>(got));
    }
    // Bytes past the declared length are discarded, since only one request is served per
    // connection.
    request.body = rest.substr(0, length);
    return true;
}

void serve_connection(int fd, const HttpHandler &handler) {
    HttpRequest request;
    // Stays 0 when the connection brought nothing answerable, and then no response is written.
    int error_status = 0;
    HttpResponder responder(fd);
    if (read_request(fd, request, error_status))
        handler(request, responder);
    else if (error_status)
        responder.send(error_status, {{"Content-Type", "text/plain; charset=utf-8"}}, reason(error_status));
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
}

}  // namespace

// Content-Length and Connection: close are appended after the caller's headers in every response.
// Write failures are ignored here.
void HttpResponder::send_head(int status, const std::map<std::string, std::string> &headers, uint64_t length) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
    for (const auto &[name, value] : headers)
        head += name + ": " + value + "\r\n";
    head += "Content-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n";
    write_all(m_fd, head.data(), head.size());
}

void HttpResponder::send(int status, const std::map<std::string, std::string> &headers, const std::string &body) {
    send_head(status, headers, body.size());
    write_all(m_fd, body.data(), body.size());
}

// The client reads by the length sent in the head, so write_body must write exactly that many
// bytes.
void HttpResponder::send_streamed(int status, const std::map<std::string, std::string> &headers, uint64_t length,
                                  const std::function<void(int fd)> &write_body) {
    send_head(status, headers, length);
    write_body(m_fd);
}

Result<int> start_http_listener(HttpHandler handler) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0)
        return make_error("socket: " + os_message(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port; the chosen port is read back with getsockname.
    address.sin_port = 0;
    // errno is saved before close so that the message reports the bind or listen failure.
    if (::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(listener, 64) != 0) {
        int code = errno;
        ::close(listener);
        return make_error("bind 127.0.0.1: " + os_message(code));
    }
    socklen_t size = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &size);
    int port = ntohs(address.sin_port);
    auto shared = std::make_shared<HttpHandler>(std::move(handler));
    std::thread([listener, shared] {
        for (;;) {
            int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                // These errors are treated as transient and retried; any other accept error ends
                // the accept loop.
                if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE)
                    continue;
                return;
            }
            // The handler is passed by reference, so every connection thread uses the one object
            // held in shared.
            std::thread(serve_connection, fd, std::cref(*shared)).detach();
        }
    }).detach();
    // listen has already been called, so clients may connect as soon as the port is returned.
    return port;
}

}  // namespace vaxo::test_host
