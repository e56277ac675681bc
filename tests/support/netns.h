// A network of the test's own, and the shell commands that set it up and look
// at it. Tests that change interfaces, routes or iptables still start with
// SKIP_UNLESS_SANDBOX(): the fresh namespace keeps them apart from one another.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

// Makes a fresh network namespace and enters it (the calling thread), with
// lo up when asked; leaves it for the one it came from when it goes. A
// process that never comes back (a child that _exits) just keeps it.
class FreshNetwork {
public:
    explicit FreshNetwork(bool loopback_up = true)
    {
        home_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        if (home_ < 0 || ::unshare(CLONE_NEWNET) != 0) {
            error_ = errno;
            return;
        }
        entered_ = true;
        if (loopback_up)
            error_ = up("lo");
    }
    ~FreshNetwork()
    {
        if (entered_)
            (void)::setns(home_, CLONE_NEWNET);
        if (home_ >= 0)
            ::close(home_);
    }
    FreshNetwork(const FreshNetwork &) = delete;
    FreshNetwork &operator=(const FreshNetwork &) = delete;

    bool ok() const { return entered_ && error_ == 0; }
    // Why it is not ok, for the assertion's message.
    std::string error() const { return std::strerror(error_); }

private:
    static int up(const char *name)
    {
        int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (s < 0)
            return errno;
        struct ifreq ifr = {};
        std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", name);
        int e = 0;
        if (::ioctl(s, SIOCGIFFLAGS, &ifr) != 0)
            e = errno;
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
        if (e == 0 && ::ioctl(s, SIOCSIFFLAGS, &ifr) != 0)
            e = errno;
        ::close(s);
        return e;
    }
    int home_ = -1;
    bool entered_ = false;
    int error_ = 0;
};

// What a shell command prints, standard error included.
inline std::string command_output(const std::string &cmd)
{
    std::string text;
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    if (p == nullptr)
        return text;
    char buf[512];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        text.append(buf, n);
    pclose(p);
    return text;
}

// Runs a shell command that must succeed.
inline void sh(const std::string &cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

} // namespace testsupport
