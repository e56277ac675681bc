// dialgate in the emulated device, checked from the host through qemu's
// forwarded port: the black-box checks of the service tests, with the client
// outside the guest. The guest's control port (guest/checks/control) sets store
// values, reads them back and signals the service.
//
//   DEVLIB_DIALGATE=127.0.0.1:PORT DEVLIB_GUEST_CONTROL=127.0.0.1:PORT dialgate_remote_test
#include "dialgate_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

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
    dialclient::check_refused_requests(address_of("DEVLIB_DIALGATE"));
    ASSERT_EQ(control("unset LAN_IP"), "");
    EXPECT_EQ(exchange(kGet), "");
    ASSERT_EQ(control("set LAN_IP=10.1.1.1"), "");
    EXPECT_NE(exchange(kGet), "");
}

TEST_F(Guest, ResetBeforeTheAnswer)
{
    dialclient::check_reset_before_the_answer(
        address_of("DEVLIB_DIALGATE"), [] { ASSERT_EQ(control("signal STOP dialgate"), ""); },
        [] {
            std::this_thread::sleep_for(200ms);
            ASSERT_EQ(control("signal CONT dialgate"), "");
        });
}

// Bounds with room for the emulated path.
TEST_F(Guest, SlowClientsAreBounded)
{
    // The guest's kernel sends SYN cookies (guest/kernel/config): it holds
    // a silent connection back.
    dialclient::check_slow_clients(address_of("DEVLIB_DIALGATE"), {200ms, 500ms, 2000ms, dialclient::kSilentHeldBack});
}

TEST_F(Guest, OversizedInput)
{
    dialclient::check_oversized_input(address_of("DEVLIB_DIALGATE"));
}

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
