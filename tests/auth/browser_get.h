#pragma once
// Plays the browser in tests: one GET of a loopback address, answered status, Location and body.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "core/time.h"

namespace vaxo {

struct Fetched {
    int status = 0;
    std::string location;
    std::string body;
    std::string raw;
};

// A GET of an http://127.0.0.1:PORT/... address, as a browser sends it; a server that has not
// answered in full within 20 s leaves what came so far.
inline Fetched browser_get(const std::string &url) {
    const int64_t deadline = monotonic_ms() + 20'000;
    Fetched out;
    const std::string prefix = "http://127.0.0.1:";
    if (url.rfind(prefix, 0) != 0)
        return out;
    size_t slash = url.find('/', prefix.size());
    int port = std::stoi(url.substr(prefix.size(), slash - prefix.size()));
    std::string target = slash == std::string::npos ? "/" : url.substr(slash);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
        std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/html\r\n\r\n";
        (void)!::write(fd, request.data(), request.size());
        char buffer[4096];
        for (;;) {
            pollfd ready{fd, POLLIN, 0};
            int64_t left = deadline - monotonic_ms();
            if (left <= 0 || ::poll(&ready, 1, static_cast<int>(left)) <= 0)
                break;
            ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got <= 0)
                break;
            out.raw.append(buffer, static_cast<size_t>(got));
        }
    }
    ::close(fd);
    size_t head_end = out.raw.find("\r\n\r\n");
    if (out.raw.size() > 12)
        out.status = std::stoi(out.raw.substr(9, 3));
    if (head_end != std::string::npos) {
        out.body = out.raw.substr(head_end + 4);
        size_t at = out.raw.find("\r\nLocation: ");
        if (at != std::string::npos && at < head_end)
            out.location = out.raw.substr(at + 12, out.raw.find("\r\n", at + 12) - at - 12);
    }
    return out;
}

}  // namespace vaxo
