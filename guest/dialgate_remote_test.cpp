// dialgate in the emulated device, checked from the host through qemu's
// forwarded port: the black-box checks of the service tests, with the client
// outside the guest. The guest's control port (guest/control) sets store
// values, reads them back and signals the service.
//
//   DEVLIB_DIALGATE=127.0.0.1:PORT DEVLIB_GUEST_CONTROL=127.0.0.1:PORT dialgate_remote_test
#include "dialgate_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

sockaddr_in address_of(const char *variable)
{
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    const char *v = std::getenv(variable);
    if (v == nullptr) {
        std::fprintf(stderr, "%s is not set (127.0.0.1:PORT)\n", variable);
        std::exit(2);
    }
    std::string text(v);
    std::size_t colon = text.rfind(':');
    a.sin_port = htons(static_cast<uint16_t>(std::atoi(text.c_str() + colon + 1)));
    inet_pton(AF_INET, text.substr(0, colon).c_str(), &a.sin_addr);
    return a;
}

using dialclient::connect_to;
using dialclient::handle_of;
using dialclient::kGet;
using dialclient::read_to_close;
using dialclient::redirect;

int connect_service() { return connect_to(address_of("DEVLIB_DIALGATE")); }

// One command to the guest's control port; its answer. The guest listens
// again a moment after each command, so a refused connection is retried.
std::string control(const std::string &command)
{
    sockaddr_in a = address_of("DEVLIB_GUEST_CONTROL");
    auto end = Clock::now() + 20s;
    while (Clock::now() < end) {
        int fd = connect_to(a);
        if (fd >= 0) {
            std::string line = command + "\n";
            send(fd, line.data(), line.size(), MSG_NOSIGNAL);
            std::string got = read_to_close(fd, 20s, false);
            close(fd);
            // qemu accepts for the guest before the guest does: an answer
            // always ends with "ok\n", an empty one means nobody listened.
            if (got.size() >= 3 && got.compare(got.size() - 3, 3, "ok\n") == 0)
                return got.substr(0, got.size() - 3);
        }
        std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "the guest's control port did not answer " << command;
    return "";
}

std::string exchange(const std::string &request)
{
    return dialclient::exchange(address_of("DEVLIB_DIALGATE"), request);
}

class Guest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(control("set LAN_IP=192.168.1.1"), "");
        ASSERT_EQ(control("set HTTPD_PORT=80"), "");
        ASSERT_EQ(control("running dialgate"), "yes\n");
    }
    void TearDown() override { EXPECT_EQ(control("running dialgate"), "yes\n") << "the service lives on"; }
};

TEST_F(Guest, AnswersByteForByteAndStoresTheHandle)
{
    ASSERT_EQ(control("set HTTPD_PORT=8080"), "");
    std::string first = exchange(kGet);
    std::string second = exchange("GET /other HTTP/1.1\r\nHost: example.org\r\n\r\n");
    int id = handle_of(first);
    EXPECT_GE(id, 1);
    EXPECT_LE(id, 12345677);
    EXPECT_EQ(first, redirect("192.168.1.1", "8080", id, "example.com/some/page"));
    EXPECT_EQ(second, redirect("192.168.1.1", "8080", handle_of(second), "example.org/other"));
    EXPECT_EQ(control("get _kivo_id"), std::to_string(handle_of(second)) + "\n");
    // Settings are read at each request.
    ASSERT_EQ(control("set HTTPD_PORT=80"), "");
    std::string r = exchange(kGet);
    EXPECT_EQ(r, redirect("192.168.1.1", "", handle_of(r), "example.com/some/page"));
}

TEST_F(Guest, RefusedRequestsGetNoResponse)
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
        EXPECT_EQ(exchange(req), "");
    }
    ASSERT_EQ(control("unset LAN_IP"), "");
    EXPECT_EQ(exchange(kGet), "");
    ASSERT_EQ(control("set LAN_IP=10.1.1.1"), "");
    EXPECT_NE(exchange(kGet), "");
}

// Clients that reset the connection before the answer: the service is held
// stopped so that every reset lands before its send.
TEST_F(Guest, ResetBeforeTheAnswer)
{
    ASSERT_EQ(control("signal STOP dialgate"), "");
    for (int i = 0; i < 5; i++) {
        int fd = connect_service();
        ASSERT_GE(fd, 0);
        send(fd, kGet.data(), kGet.size(), MSG_NOSIGNAL);
        linger l = {1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close(fd);
    }
    std::this_thread::sleep_for(200ms);
    ASSERT_EQ(control("signal CONT dialgate"), "");
    std::string r = exchange(kGet);
    EXPECT_EQ(r, redirect("192.168.1.1", "", handle_of(r), "example.com/some/page"));
}

// A client that sends nothing holds the service for the bounded wait only; one
// that trickles its request is read once and closed; one that never reads its
// answer does not hold it at all.
TEST_F(Guest, SlowClientsAreBounded)
{
    int silent = connect_service();
    ASSERT_GE(silent, 0);
    std::this_thread::sleep_for(200ms); // taken up first
    auto t0 = Clock::now();
    std::string r = exchange(kGet);
    auto waited = Clock::now() - t0;
    EXPECT_NE(r, "");
    EXPECT_LT(waited, 3000ms);
    EXPECT_EQ(read_to_close(silent, 500ms), "") << "the silent client was let go";
    close(silent);

    int trickle = connect_service();
    ASSERT_GE(trickle, 0);
    send(trickle, "GET /a", 6, MSG_NOSIGNAL);
    std::this_thread::sleep_for(200ms);
    t0 = Clock::now();
    EXPECT_NE(exchange(kGet), "");
    // Well under the service's 3 s bound, with room for the emulated path.
    EXPECT_LT(Clock::now() - t0, 2000ms);
    close(trickle);

    std::vector<int> deaf;
    for (int i = 0; i < 8; i++) {
        int fd = connect_service();
        ASSERT_GE(fd, 0);
        int small = 1;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        send(fd, kGet.data(), kGet.size(), MSG_NOSIGNAL);
        deaf.push_back(fd);
    }
    t0 = Clock::now();
    EXPECT_NE(exchange(kGet), "");
    EXPECT_LT(Clock::now() - t0, 2000ms);
    for (int fd : deaf)
        close(fd);
}

// Input beyond every buffer is cut, never written past; the service lives on.
TEST_F(Guest, OversizedInput)
{
    const std::string url = "/" + std::string(3000, 'u');
    const std::string host = std::string(3000, 'h');
    std::string r = exchange("GET " + url + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    EXPECT_EQ(r, redirect("192.168.1.1", "", handle_of(r), host.substr(0, 511) + url.substr(0, 512)));
    std::string flood(100000, 'A');
    int fd = connect_service();
    ASSERT_GE(fd, 0);
    send(fd, flood.data(), flood.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    read_to_close(fd);
    close(fd);
    EXPECT_NE(exchange(kGet), "");
}

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
