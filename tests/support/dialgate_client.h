// A client of dialgate for black-box tests over TCP: the service tests on the
// host and the remote tests of the emulated device share it. Header only: the
// remote tests are built alone, outside the project's build.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace dialclient {

using namespace std::chrono_literals;

// 127.0.0.1:PORT.
inline sockaddr_in loopback(uint16_t port)
{
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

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

// One request on a new connection to A, the whole answer ("" for none). Call
// it qualified: with a std::string argument, std::exchange is found too.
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

// The black-box checks that hold wherever the service runs. Each takes the
// service's address, with the store set to LAN_IP 192.168.1.1, HTTPD_PORT 80.

// Requests that get no answer at all: not a GET, no Host line, bare LFs,
// nothing sent.
inline void check_refused_requests(const sockaddr_in &a)
{
    const char *refused[] = {
        "POST /form HTTP/1.1\r\nHost: h\r\n\r\n",
        "POST /form HTTP/1.1\r\nHost: h\r\nX: GET /a\r\n\r\n",
        "GET /a HTTP/1.1\r\nAccept: */*\r\n\r\n",
        "GET /a HTTP/1.1\r\nHost h\r\n\r\n",
        "GET /a HTTP/1.1\nHost: h\n\n",
        "",
    };
    for (const char *req : refused) {
        SCOPED_TRACE(req);
        EXPECT_EQ(dialclient::exchange(a, req), "");
    }
}

// Clients that reset the connection before the answer: the send must not kill
// the service. STOP and CONT hold it stopped meanwhile, so that every reset
// lands before its send.
inline void check_reset_before_the_answer(const sockaddr_in &a, const std::function<void()> &stop,
                                          const std::function<void()> &cont)
{
    stop();
    for (int i = 0; i < 5; i++) {
        int fd = connect_to(a);
        ASSERT_GE(fd, 0);
        send(fd, kGet.data(), kGet.size(), MSG_NOSIGNAL);
        linger l = {1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close(fd);
    }
    cont();
    std::string r = dialclient::exchange(a, kGet);
    EXPECT_EQ(r, redirect("192.168.1.1", "", handle_of(r), "example.com/some/page"));
}

// The service's bound for one client: to send its request and take the answer.
inline constexpr std::chrono::milliseconds kClientBound = 2000ms;
// Where the kernel sends SYN cookies (tcp_syncookies 1), a connection that
// sends nothing is handed to the service only when the kernel sends its
// SYN-ACK again, a second after the first (the listening socket defers it);
// its bound starts then. Elsewhere it is taken at once.
inline constexpr std::chrono::milliseconds kSilentHeldBack = 1000ms;

// How long the slow-client checks wait: for a client to be taken up first,
// for the silent one's close beyond its bound, and at most for an answer that
// no slow client may hold up (well under the service's 3 s bound). Where the
// test can see the service's socket, taken_up tells when the client was
// accepted, and the check waits for that instead of the settle time.
struct SlowBounds {
    std::chrono::milliseconds settle;
    std::chrono::milliseconds silent_close;
    std::chrono::milliseconds answer;
    std::chrono::milliseconds held_back; // kSilentHeldBack, or 0 where nothing is held back
    std::function<bool()> taken_up = {};
};

inline void wait_taken_up(const SlowBounds &b, std::chrono::milliseconds held_back = 0ms)
{
    if (!b.taken_up) {
        // Nothing to watch from here: only a stimulus's timing. A late
        // hand-over makes the browser's request come first, which the check
        // still passes on; its bounds count from the connect, not from here.
        std::this_thread::sleep_for(held_back + b.settle);
        return;
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!b.taken_up() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// A client that sends nothing, one that trickles its request and one that
// never reads its answer hold no one up; the silent one is let go at its
// bound, which starts when the kernel hands it over.
inline void check_slow_clients(const sockaddr_in &a, const SlowBounds &b)
{
    using Clock = std::chrono::steady_clock;
    auto connected = Clock::now();
    int silent = connect_to(a);
    ASSERT_GE(silent, 0);
    wait_taken_up(b, b.held_back);
    auto t0 = Clock::now();
    std::string r = dialclient::exchange(a, kGet);
    auto waited = Clock::now() - t0;
    EXPECT_NE(r, "");
    EXPECT_LT(waited, 3000ms);
    // Counted from the connect, with room for the kernel's timer (100 Hz on
    // the router) and an emulated CPU.
    auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(
        connected + b.held_back + kClientBound + b.settle + b.silent_close + 500ms - Clock::now());
    EXPECT_EQ(read_to_close(silent, std::max(bound, b.silent_close)), "") << "the silent client was let go";
    EXPECT_GE(Clock::now() - connected, b.held_back + kClientBound - 10ms)
        << "the silent client was let go before its bound, " << b.held_back.count()
        << " ms held back by the kernel and then its own";
    close(silent);

    int trickle = connect_to(a);
    ASSERT_GE(trickle, 0);
    send(trickle, "GET /a", 6, MSG_NOSIGNAL);
    wait_taken_up(b);
    t0 = Clock::now();
    EXPECT_NE(dialclient::exchange(a, kGet), "");
    EXPECT_LT(Clock::now() - t0, b.answer);
    close(trickle);

    std::vector<int> deaf;
    for (int i = 0; i < 8; i++) {
        int fd = connect_to(a);
        ASSERT_GE(fd, 0);
        int small = 1;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        send(fd, kGet.data(), kGet.size(), MSG_NOSIGNAL);
        deaf.push_back(fd);
    }
    t0 = Clock::now();
    EXPECT_NE(dialclient::exchange(a, kGet), "");
    EXPECT_LT(Clock::now() - t0, b.answer);
    for (int fd : deaf)
        close(fd);
}

// Input beyond every buffer is cut, never written past; the service lives on.
inline void check_oversized_input(const sockaddr_in &a)
{
    const std::string url = "/" + std::string(3000, 'u');
    const std::string host = std::string(3000, 'h');
    std::string r = dialclient::exchange(a, "GET " + url + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    EXPECT_EQ(r, redirect("192.168.1.1", "", handle_of(r), host.substr(0, 511) + url.substr(0, 512)));
    std::string flood(100000, 'A');
    int fd = connect_to(a);
    ASSERT_GE(fd, 0);
    send(fd, flood.data(), flood.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    read_to_close(fd);
    close(fd);
    EXPECT_NE(dialclient::exchange(a, kGet), "");
}

} // namespace dialclient
