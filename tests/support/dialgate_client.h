// A client of dialgate for black-box tests over TCP: the service tests on the
// host and the remote tests of the emulated device share it. Header only: the
// remote tests are built alone, outside the project's build.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace dialclient {

using namespace std::chrono_literals;

// Connects to A; -1 when nothing listens.
inline int connect_to(const sockaddr_in &a)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Everything the peer sends until it closes, within LIMIT; a test failure
// when it does not close in time, unless REPORT is false.
inline std::string read_to_close(int fd, std::chrono::milliseconds limit = 4000ms, bool report = true)
{
    using Clock = std::chrono::steady_clock;
    std::string got;
    auto end = Clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        pollfd p = {fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) {
            if (report)
                ADD_FAILURE() << "the peer did not close the connection in time";
            return got;
        }
        char b[4096];
        ssize_t n = recv(fd, b, sizeof b, 0);
        if (n <= 0)
            return got;
        got.append(b, static_cast<std::size_t>(n));
    }
}

// One request on a new connection to A, the whole answer ("" for none).
inline std::string exchange(const sockaddr_in &a, const std::string &request)
{
    int fd = connect_to(a);
    if (fd < 0) {
        ADD_FAILURE() << "cannot connect: " << std::strerror(errno);
        return "";
    }
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    if (request.empty())
        shutdown(fd, SHUT_WR); // a read that returns nothing
    std::string got = read_to_close(fd);
    close(fd);
    return got;
}

// dialgate's answer, byte for byte, for a LAN address, web port ("" for 80),
// handle and the URL asked for.
inline std::string redirect(const std::string &lan, const std::string &port, int handle, const std::string &url)
{
    std::string addr = port.empty() ? lan : lan + ":" + port;
    return "HTTP/1.1 302 Redirect\r\nLocation: http://" + addr + "/kivo.asp?_qr_hdl=" + std::to_string(handle) +
           "&kv_url=" + url + "&kv_ip=http://" + addr +
           "/\r\nConnection: close\r\nContent-Type: text/html\r\nPragma: no-cache\r\nCache-control: "
           "no-cache\r\n\r\n<html>\r\n<head><title>302 Redirect</title></head><body>\r\nThe document has moved "
           "<a hred=\"http://" + lan + "/kivo.asp\">here</a></body></html>\r\n";
}

// The handle an answer carries, -1 for none.
inline int handle_of(const std::string &response)
{
    std::size_t at = response.find("?_qr_hdl=");
    return at == std::string::npos ? -1 : std::atoi(response.c_str() + at + 9);
}

inline const std::string kGet = "GET /some/page HTTP/1.1\r\nHost: example.com\r\n\r\n";

} // namespace dialclient
