// The real dialgate binary over TCP on 127.0.0.1:10080. Each test makes its
// own network namespace (so parallel tests and the machine's own port never
// meet) and its own mount namespace, where a receiver of its own stands at
// /dev/log and collects what the service logs.
#include "devlib.h"
#include "dialgate_client.h"
#include "netns.h"
#include "service.h"
#include "store/client.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <optional>
#include <sstream>
#include <sched.h>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>
#include <vector>

#ifndef CLONE_NEWTIME
#define CLONE_NEWTIME 0x00000080 // Linux 5.6; uClibc-ng's headers do not have it yet
#endif

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kErr = LOG_DAEMON | LOG_ERR;
constexpr int kInfo = LOG_DAEMON | LOG_INFO;
constexpr int kDebug = LOG_DAEMON | LOG_DEBUG;

struct LogLine {
    int priority;
    std::string text;
};

using dialclient::handle_of;
using dialclient::kGet;
using dialclient::read_to_close;
using dialclient::redirect;

// The service's address in the test's own network namespace.
sockaddr_in service_address() { return dialclient::loopback(10080); }

// Connects to the service; -1 when nothing listens.
int connect_service() { return dialclient::connect_to(service_address()); }

// One request, the whole answer ("" for none).
std::string exchange(const std::string &request) { return dialclient::exchange(service_address(), request); }

// 127.0.0.N: the whole of 127/8 is on lo, so each N is another client machine.
sockaddr_in local_address(int n)
{
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7f000000u | static_cast<std::uint32_t>(n));
    return a;
}

// A connection to the service from 127.0.0.N; with NONBLOCKING the connect
// may still be under way. -1 (errno kept) when it cannot be made.
int connect_from(int n, bool nonblocking = false)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0)
        return -1;
    sockaddr_in from = local_address(n);
    sockaddr_in to = service_address();
    if (bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0 ||
        (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// Set-up: the test's second client machines are there.
::testing::AssertionResult addresses_usable(int last)
{
    for (int n = 1; n <= last; n++) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = local_address(n);
        bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        int e = errno;
        if (fd >= 0)
            close(fd);
        if (!ok)
            return ::testing::AssertionFailure() << "cannot bind 127.0.0." << n << ": " << std::strerror(e);
    }
    return ::testing::AssertionSuccess();
}

// One request from 127.0.0.N, connect included, within LIMIT: the whole
// answer, or nullopt when the service did not close the connection in time.
std::optional<std::string> exchange_from(int n, const std::string &request, std::chrono::milliseconds limit)
{
    auto end = Clock::now() + limit;
    auto left = [&] {
        return static_cast<int>(std::max<long long>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count()));
    };
    int fd = connect_from(n, true);
    if (fd < 0) {
        ADD_FAILURE() << "cannot connect from 127.0.0." << n << ": " << std::strerror(errno);
        return std::nullopt;
    }
    pollfd p = {fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    if (poll(&p, 1, left()) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
        close(fd);
        return std::nullopt;
    }
    (void)send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string got;
    for (;;) {
        p = {fd, POLLIN, 0};
        if (poll(&p, 1, left()) != 1) {
            close(fd);
            return std::nullopt;
        }
        char b[4096];
        ssize_t r = recv(fd, b, sizeof b, 0);
        if (r <= 0)
            break;
        got.append(b, static_cast<std::size_t>(r));
    }
    close(fd);
    return got;
}

// A row of /proc/net/tcp: the service's end of the connection FD made to it.
struct ServiceEnd {
    bool found = false;
    unsigned unread = 0; // bytes come that the service has not taken off its socket
};

ServiceEnd service_end_of(int fd)
{
    sockaddr_in me = {};
    socklen_t len = sizeof me;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&me), &len) != 0)
        return {};
    std::istringstream tcp(testsupport::read_all("/proc/net/tcp"));
    for (std::string line; std::getline(tcp, line);) {
        unsigned local = 0, remote = 0, state = 0, tx = 0, rx = 0;
        if (std::sscanf(line.c_str(), " %*u: %*x:%x %*x:%x %x %x:%x", &local, &remote, &state, &tx, &rx) == 5 &&
            local == 10080 && remote == ntohs(me.sin_port) && state == 0x01)
            return {true, rx};
    }
    return {};
}

// The service's side of port 10080 in /proc/net/tcp: connections the kernel
// still holds back until their first bytes (SYN_RECV: the listening socket
// defers a silent one for a second), connections waiting in the listen queue,
// and connections open on its side (ESTABLISHED, whether accepted or queued,
// or CLOSE_WAIT, closed by the client but not yet by the service).
struct PortState {
    unsigned deferred = 0;
    unsigned queued = 0;
    unsigned open = 0;
};

PortState port_state()
{
    PortState s;
    std::istringstream tcp(testsupport::read_all("/proc/net/tcp"));
    for (std::string line; std::getline(tcp, line);) {
        unsigned local = 0, state = 0, tx = 0, rx = 0;
        if (std::sscanf(line.c_str(), " %*u: %*x:%x %*x:%*x %x %x:%x", &local, &state, &tx, &rx) != 4 ||
            local != 10080)
            continue;
        s.deferred += state == 0x03 ? 1 : 0;
        s.open += state == 0x01 || state == 0x08 ? 1 : 0;
        // The receive queue of a socket in LISTEN is its accept backlog.
        s.queued += state == 0x0A ? rx : 0;
    }
    return s;
}

// How long the kernel holds back a connection that sends nothing before it
// hands it to the service: a second where it sends SYN cookies (the service
// defers only there), else nothing. The service runs in this namespace.
std::chrono::milliseconds held_back()
{
    // Read as the service reads it: its first character.
    return testsupport::read_all("/proc/sys/net/ipv4/tcp_syncookies").rfind('1', 0) == 0 ? dialclient::kSilentHeldBack
                                                                                         : 0ms;
}

// Waits until PRED holds of port_state(), within LIMIT.
template <class Pred>
::testing::AssertionResult wait_port(Pred pred, const char *what, std::chrono::milliseconds limit = 10000ms)
{
    auto end = Clock::now() + limit;
    PortState s;
    do {
        s = port_state();
        if (pred(s))
            return ::testing::AssertionSuccess();
        std::this_thread::sleep_for(2ms);
    } while (Clock::now() < end);
    return ::testing::AssertionFailure() << what << ": " << s.deferred << " held back by the kernel, " << s.queued
                                         << " queued, " << s.open << " open";
}

// Waits until the service holds no connection and none waits for it. A case
// that fills the table starts from an empty one.
::testing::AssertionResult table_empty(std::chrono::milliseconds limit = 10000ms)
{
    return wait_port([](const PortState &s) { return s.deferred + s.open == 0; }, "the service still holds connections",
                     limit);
}

// Whether the service has taken every connection made to it: none held back
// by the kernel (a silent one is handed over after a second) and none queued.
bool all_taken(const PortState &s) { return s.deferred + s.queued == 0; }

// Waits until all_taken holds.
::testing::AssertionResult taken_up(std::chrono::milliseconds limit = 10000ms)
{
    return wait_port(all_taken, "connections not taken up by the service", limit);
}

// A counter of the TcpExt lines of /proc/net/netstat (this namespace's); -1
// when it is not there.
long tcp_ext(const std::string &name)
{
    std::istringstream in(testsupport::read_all("/proc/net/netstat"));
    std::string names, values;
    while (std::getline(in, names) && std::getline(in, values)) {
        if (names.rfind("TcpExt:", 0) != 0)
            continue;
        std::istringstream n(names), v(values);
        std::string key, value;
        while (n >> key && v >> value)
            if (key == name)
                return std::atol(value.c_str());
    }
    return -1;
}

class Service : public testsupport::DeviceRoot {
protected:
    void SetUp() override
    {
        DeviceRoot::SetUp();
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root for a network and mount namespace of its own";
        if (unshare(CLONE_NEWNS) != 0)
            GTEST_SKIP() << "cannot make its own namespaces: " << std::strerror(errno);
        ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
        net_.emplace();
        ASSERT_TRUE(net_->ok()) << net_->error();
        ASSERT_EQ(mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755,size=64k"), 0) << std::strerror(errno);
        log_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", "/dev/log");
        ASSERT_EQ(bind(log_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << std::strerror(errno);

        write_file("/dev/nvram", "");
        if (nvram_set("LAN_IP", "192.168.1.1") != 0)
            GTEST_SKIP() << "no store image to run the service on";
    }

    void TearDown() override
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (log_ >= 0)
            close(log_);
        DeviceRoot::TearDown();
    }

    // Starts the program; waits until it serves, unless told not to. With
    // MONOTONIC_MS, in a time namespace of its own whose monotonic clock
    // reads that many milliseconds as it starts (clock_shift_ms_ is then
    // what its clock reads ahead of the test's).
    void start(bool wait_ready = true, rlim_t max_files = 0, long long monotonic_ms = -1)
    {
        // In a cross build the program runs under the emulator, as the tests do.
        std::vector<std::string> words = testsupport::program_words(testsupport::binary_dir() + "/dialgate/dialgate");
        std::vector<char *> argv;
        for (std::string &w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        // The child makes the time namespace and enters it with its exec (a
        // test under qemu-user has threads, so it cannot enter one itself).
        std::string offsets_line;
        if (monotonic_ms >= 0) {
            // Offsets are from the first time namespace's clock, whatever the
            // test's own (sim/devsim run starts its uptime at 0).
            long long off_s = 0, off_ns = 0;
            std::string offsets = testsupport::read_all("/proc/self/timens_offsets");
            ASSERT_EQ(std::sscanf(offsets.c_str(), "monotonic %lld %lld", &off_s, &off_ns), 2)
                << "no time namespaces here: " << offsets;
            timespec ts;
            ASSERT_EQ(clock_gettime(CLOCK_MONOTONIC, &ts), 0);
            long long shift_ns = monotonic_ms * 1000000LL - (ts.tv_sec * 1000000000LL + ts.tv_nsec);
            long long offset = off_s * 1000000000LL + off_ns + shift_ns;
            clock_shift_ms_ = shift_ns / 1000000;
            long long whole = offset / 1000000000LL, part = offset % 1000000000LL;
            if (part < 0) { // the kernel takes 0 to 999999999 ns
                whole--;
                part += 1000000000LL;
            }
            offsets_line = "monotonic " + std::to_string(whole) + " " + std::to_string(part) + "\n";
        }
        const std::string preload = testsupport::binary_dir() + "/tests/libclock_shift.so";
        const bool emulated = !testsupport::emulator().empty();
        pid_ = fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            testsupport::close_from(3); // only the standard streams
            if (!offsets_line.empty()) {
                if (unshare(CLONE_NEWTIME) != 0)
                    _exit(125);
                int fd = open("/proc/self/timens_offsets", O_WRONLY | O_CLOEXEC);
                if (fd < 0 || write(fd, offsets_line.data(), offsets_line.size()) !=
                                  static_cast<ssize_t>(offsets_line.size()))
                    _exit(125);
                close(fd);
            }
            if (max_files != 0) {
                rlimit r = {max_files, max_files};
                if (setrlimit(RLIMIT_NOFILE, &r) != 0)
                    _exit(126);
                setenv("ASAN_OPTIONS", "detect_leaks=0", 1); // the leak check needs descriptors of its own
            }
            if (!clock_file_.empty()) {
                // The shim for the program, not for an emulator running it.
                setenv("CLOCK_SHIFT_FILE", clock_file_.c_str(), 1);
                if (emulated)
                    setenv("QEMU_SET_ENV", ("LD_PRELOAD=" + preload).c_str(), 1);
                else
                    setenv("LD_PRELOAD", preload.c_str(), 1);
                // A sanitizer's runtime must otherwise come first.
                setenv("ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0", 1);
            }
            execvp(argv[0], argv.data());
            _exit(127);
        }
        if (wait_ready && !wait_log("begin service loop")) {
            int st = 0;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                ASSERT_FALSE(WIFEXITED(st) && WEXITSTATUS(st) == 126) << "the descriptor limit could not be set";
                ASSERT_FALSE(WIFEXITED(st) && WEXITSTATUS(st) == 125) << "the time namespace could not be made";
            }
            FAIL() << "the service did not start";
        }
        if (!offsets_line.empty()) {
            // The namespace took: the program is in one of its own, with the
            // offset written.
            std::string its = testsupport::read_all("/proc/" + std::to_string(pid_) + "/timens_offsets");
            long long s1 = 0, n1 = 0, s2 = 0, n2 = 0;
            ASSERT_EQ(std::sscanf(its.c_str(), "monotonic %lld %lld", &s1, &n1), 2) << its;
            ASSERT_EQ(std::sscanf(offsets_line.c_str(), "monotonic %lld %lld", &s2, &n2), 2);
            ASSERT_TRUE(s1 == s2 && n1 == n2) << "the program's clock offsets are " << its << ", not " << offsets_line;
            char mine[64] = {}, theirs[64] = {};
            ASSERT_GT(readlink("/proc/self/ns/time", mine, sizeof mine - 1), 0);
            ASSERT_GT(readlink(("/proc/" + std::to_string(pid_) + "/ns/time").c_str(), theirs, sizeof theirs - 1), 0);
            ASSERT_STRNE(mine, theirs) << "the program is in the test's own time namespace";
        }
    }

    // Drains the log receiver into lines_.
    void collect()
    {
        char b[2048];
        ssize_t n;
        while ((n = recv(log_, b, sizeof b, 0)) > 0) {
            std::string m(b, static_cast<std::size_t>(n));
            // uClibc-ng's syslog sends the message's terminating NUL too.
            while (!m.empty() && m.back() == '\0')
                m.pop_back();
            LogLine l = {-1, m};
            std::size_t close_at = m.find('>');
            std::size_t ident = m.find(" DIALGATE: ");
            if (m[0] == '<' && close_at != std::string::npos && ident != std::string::npos) {
                l.priority = std::atoi(m.c_str() + 1);
                l.text = m.substr(ident + 11);
            }
            lines_.push_back(l);
        }
    }

    bool wait_log(const std::string &text, std::chrono::milliseconds limit = 3000ms)
    {
        auto end = Clock::now() + limit;
        do {
            collect();
            for (const LogLine &l : lines_)
                if (l.text == text)
                    return true;
            std::this_thread::sleep_for(5ms);
        } while (Clock::now() < end);
        return false;
    }

    // Waits until COUNT lines with TEXT have come.
    bool wait_lines(const std::string &text, std::size_t count, std::chrono::milliseconds limit = 3000ms)
    {
        auto end = Clock::now() + limit;
        do {
            collect();
            std::size_t n = 0;
            for (const LogLine &l : lines_)
                n += l.text == text ? 1 : 0;
            if (n >= count)
                return true;
            std::this_thread::sleep_for(2ms);
        } while (Clock::now() < end);
        return false;
    }

    // Waits until the program sleeps in the kernel (its wait for clients).
    bool wait_asleep(std::chrono::milliseconds limit = 3000ms) { return wait_state('S', limit); }

    // Waits until the program's state (as /proc shows it) is WANT.
    bool wait_state(char want, std::chrono::milliseconds limit = 3000ms)
    {
        auto end = Clock::now() + limit;
        do {
            std::string stat = testsupport::read_all("/proc/" + std::to_string(pid_) + "/stat");
            std::size_t paren = stat.rfind(')');
            if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == want)
                return true;
            std::this_thread::sleep_for(2ms);
        } while (Clock::now() < end);
        return false;
    }

    int priority_of(const std::string &text)
    {
        collect();
        for (const LogLine &l : lines_)
            if (l.text == text)
                return l.priority;
        return -1;
    }

    // The exit status, or -1 when the program is still running after the limit.
    int wait_exit(std::chrono::milliseconds limit)
    {
        auto end = Clock::now() + limit;
        do {
            int status;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            collect(); // a full log queue would hold the program in syslog
            std::this_thread::sleep_for(2ms);
        } while (Clock::now() < end);
        return -1;
    }

    bool running() { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

    // What the program's monotonic clock reads now, in milliseconds.
    long long program_ms()
    {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000 + clock_shift_ms_;
    }

    // Waits until the program's clock reads AT (it is already running).
    void wait_program_ms(long long at)
    {
        long long d = at - program_ms();
        if (d > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(d));
    }

    pid_t pid_ = -1;
    long long clock_shift_ms_ = 0;
    std::string clock_file_; // the program's clock is moved by what the test writes here
    int log_ = -1;
    std::optional<testsupport::FreshNetwork> net_;
    std::vector<LogLine> lines_;
};

TEST_F(Service, AnswersByteForByteAndStoresTheHandle)
{
    ASSERT_EQ(nvram_set("HTTPD_PORT", "8080"), 0);
    start();
    // Two requests within one second share the handle.
    for (int attempt = 0; attempt < 3; attempt++) {
        std::time_t before = std::time(nullptr);
        std::string first = exchange(kGet);
        std::string second = exchange("GET /other HTTP/1.1\r\nHost: example.org\r\n\r\n");
        std::time_t after = std::time(nullptr);
        int id = handle_of(first);
        EXPECT_GE(id, 1);
        EXPECT_LE(id, 12345677);
        EXPECT_EQ(first, redirect("192.168.1.1", "8080", id, "example.com/some/page"));
        EXPECT_EQ(second, redirect("192.168.1.1", "8080", handle_of(second), "example.org/other"));
        const char *stored = nvram_get("_kivo_id");
        ASSERT_NE(stored, nullptr);
        EXPECT_EQ(std::string(stored), std::to_string(handle_of(second)));
        if (before == after) {
            EXPECT_EQ(handle_of(second), id) << "same second, same handle";
            break;
        }
    }
    // Settings are read at each request.
    ASSERT_EQ(nvram_set("HTTPD_PORT", "80"), 0);
    std::string r = exchange(kGet);
    EXPECT_EQ(r, redirect("192.168.1.1", "", handle_of(r), "example.com/some/page"));
}

TEST_F(Service, RefusedRequestsGetNoResponse)
{
    start();
    dialclient::check_refused_requests(service_address());
    ASSERT_EQ(nvram_unset("LAN_IP"), 0);
    EXPECT_EQ(exchange(kGet), "");
    ASSERT_EQ(nvram_set("LAN_IP", "10.1.1.1"), 0);
    EXPECT_NE(exchange(kGet), "");
}

TEST_F(Service, LogsItsLifeAndStopsOnTermAndInt)
{
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        lines_.clear();
        start();
        EXPECT_EQ(priority_of("bind service port"), kDebug);
        EXPECT_EQ(priority_of("proxy service :10080 ready"), kInfo);
        EXPECT_EQ(priority_of("begin service loop"), kDebug);
        ASSERT_EQ(lines_.size(), 3u) << "nothing else at start-up";
        ASSERT_TRUE(wait_asleep()) << "the service did not reach its wait";
        auto sent = Clock::now();
        kill(pid_, sig);
        EXPECT_EQ(wait_exit(2000ms), 0);
        EXPECT_LT(Clock::now() - sent, 1000ms) << "stops within the turn, not at the next time-out";
        EXPECT_TRUE(wait_log("shutdown", 500ms));
        EXPECT_EQ(priority_of("shutdown"), kInfo);
        EXPECT_EQ(connect_service(), -1);
    }
}

TEST_F(Service, HangUpChangesNothing)
{
    start();
    kill(pid_, SIGHUP);
    // The signal is delivered before the service can take the connection.
    EXPECT_NE(exchange(kGet), "");
    EXPECT_TRUE(running());
    collect();
    EXPECT_EQ(lines_.size(), 3u);
}

// Stopped right after it served a client, the service listens again at once:
// the connection it closed keeps the port in TIME_WAIT, which only the
// address-reuse option lets a new listener bind past.
TEST_F(Service, ListensAgainAtOnceAfterServingAndStopping)
{
    start();
    ASSERT_NE(exchange(kGet), "") << "the first run did not answer";
    kill(pid_, SIGTERM);
    ASSERT_EQ(wait_exit(2000ms), 0) << "the first run did not stop";
    lines_.clear();
    start(false);
    EXPECT_TRUE(wait_log("begin service loop")) << "the second run did not listen: it logged "
                                                << (lines_.empty() ? "nothing" : lines_.back().text);
    EXPECT_EQ(priority_of("bind: Address already in use"), -1);
    EXPECT_NE(exchange(kGet), "") << "the second run does not answer";
}

TEST_F(Service, CannotListenLogsAndExits1)
{
    int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(10080);
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(taken, 1), 0);
    start(false);
    EXPECT_EQ(wait_exit(2000ms), 1);
    EXPECT_EQ(priority_of("bind: Address already in use"), kErr);
    EXPECT_EQ(priority_of("proxy service :10080 ready"), -1);
    close(taken);
}

TEST_F(Service, FailedAcceptIsLoggedAndTheLoopGoesOn)
{
    // Room for the standard streams, the log and the listening socket only.
    start(true, 5);
    int fd = connect_service();
    ASSERT_GE(fd, 0);
    auto connected = Clock::now();
    const std::string failed = "accept for 10080, reason: Too many open files";
    EXPECT_TRUE(wait_log(failed));
    EXPECT_EQ(priority_of(failed), kErr);
    // Retried, and logged at most once a second: the third line comes two
    // seconds after the connection at the soonest (a slow machine only makes
    // it later).
    EXPECT_TRUE(wait_lines(failed, 3, 10s)) << "a failed accept is not retried";
    EXPECT_GE(Clock::now() - connected, 1990ms) << "a failed accept is logged more than once a second";
    close(fd);
    kill(pid_, SIGTERM);
    EXPECT_EQ(wait_exit(2000ms), 0);
}

// The service's clock passes 2^31 and 2^32 ms (24.8 and 49.7 days of
// uptime) while every path that keeps a time is in use: a client's deadline,
// the listening socket resting after failed accepts and the failure's log at
// most once a second. On the kernel's own clock, in a time namespace.
TEST_F(Service, ServesAcrossTheClockBoundaries)
{
    if (access("/proc/self/timens_offsets", F_OK) != 0)
        GTEST_SKIP() << "the kernel has no time namespaces (CONFIG_TIME_NS)";
    for (long long boundary : {1LL << 31, 1LL << 32}) {
        SCOPED_TRACE(boundary);
        lines_.clear();
        // Room for the standard streams, the log, the listening socket, the
        // store (open from the first answer on) and one client: a second
        // one waits in the queue, its accept failing.
        start(true, 7, boundary - 5000);
        if (HasFatalFailure())
            return;
        ASSERT_LT(program_ms(), boundary - 2500) << "the service took too long to start";
        std::string r = exchange(kGet);
        EXPECT_EQ(r, redirect("192.168.1.1", "", handle_of(r), "example.com/some/page"));
        // An idle client whose 2 s end after the boundary (they start when
        // the kernel hands it over, a second after its connect), and a
        // browser queued behind it until then.
        wait_program_ms(boundary - 1000 - held_back().count());
        // Timed from before the connect: the service's 2 s start at its
        // accept, after it (a test descheduled after its connect would count
        // them short).
        auto idle_from = Clock::now();
        int idle = connect_service();
        ASSERT_GE(idle, 0) << std::strerror(errno);
        ASSERT_TRUE(taken_up());

        int browser = connect_service();
        ASSERT_GE(browser, 0) << std::strerror(errno);
        ASSERT_EQ(send(browser, kGet.data(), kGet.size(), MSG_NOSIGNAL), static_cast<ssize_t>(kGet.size()));
        const std::string failed = "accept for 10080, reason: Too many open files";
        EXPECT_TRUE(wait_log(failed));
        EXPECT_EQ(read_to_close(idle, 7000ms), "");
        auto idle_for = Clock::now() - idle_from;
        close(idle);

        EXPECT_GE(idle_for, held_back() + 1990ms) << "the idle client was let go early";
        EXPECT_LT(idle_for, held_back() + 5000ms) << "the idle client was not let go at its deadline";
        r = read_to_close(browser, 3000ms);
        close(browser);
        EXPECT_EQ(r, redirect("192.168.1.1", "", handle_of(r), "example.com/some/page"))
            << "the queued browser was not answered once a place was free";
        EXPECT_GT(program_ms(), boundary) << "the boundary was not passed";
        collect();
        std::size_t logged = 0;
        for (const LogLine &l : lines_)
            logged += l.text == failed ? 1 : 0;
        EXPECT_GE(logged, 2u) << "the failure was not logged again after a second";
        EXPECT_LE(logged, 3u) << "the failure was logged more than once a second";
        // After the boundary: answered as before.
        for (int k = 0; k < 5; k++) {
            r = exchange(kGet);
            EXPECT_EQ(r, redirect("192.168.1.1", "", handle_of(r), "example.com/some/page")) << k;
        }
        kill(pid_, SIGTERM);
        EXPECT_EQ(wait_exit(3000ms), 0);
    }
}

// The service's clock jumps while it runs (24.8 days, 49.7 days, past 2^32
// ms), through a preloaded shim: what it kept before each jump is then that
// far in the past. After each jump every path that keeps a time works: the
// listening socket takes connections, an idle client is let go at its
// deadline, a failed accept is logged again, at most once a second. A jump
// may land while the service still takes what waits in its queue after the
// case before (the test goes on at its answer): a connection made after the
// jump still counts from a reading of the clock after it.
TEST_F(Service, ServesAfterItsClockJumps)
{
    std::string preload = testsupport::binary_dir() + "/tests/libclock_shift.so";
    ASSERT_EQ(access(preload.c_str(), R_OK), 0) << preload << " was not built";
    clock_file_ = testsupport::binary_dir() + "/tests/clock_shift." + std::to_string(getpid());
    // The shim's file: the shift twice on a line of one width, rewritten in
    // place (the shim reads again until both agree).
    auto shift = [&](long long ms) {
        char text[48];
        std::snprintf(text, sizeof text, "%20lld %20lld\n", ms, ms);
        std::string_view line(text);
        int fd = open(clock_file_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        bool ok = fd >= 0 && write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
        if (fd >= 0)
            close(fd);
        return ok;
    };
    ASSERT_TRUE(shift(0)) << std::strerror(errno);
    // Room for the standard streams, the shim's file, the log, the listening
    // socket, the store and one client: a second one waits in the queue, its
    // accept failing.
    start(true, 8);
    if (HasFatalFailure()) {
        unlink(clock_file_.c_str());
        return;
    }
    const std::string failed = "accept for 10080, reason: Too many open files";
    const long long jumps[] = {0, (1LL << 31) + 5000, (1LL << 32) - 3000, (1LL << 32) + 5000};
    for (long long ms : jumps) {
        SCOPED_TRACE("clock moved " + std::to_string(ms) + " ms");
        ASSERT_TRUE(shift(ms));
        lines_.clear();
        std::string r = exchange(kGet);
        EXPECT_EQ(r, redirect("192.168.1.1", "", handle_of(r), "example.com/some/page"))
            << "the listening socket takes no connection";
        // Timed from before the connect: the service's 2 s start at its
        // accept, after it (a test descheduled after its connect would count
        // them short).
        auto idle_from = Clock::now();
        int idle = connect_service();
        ASSERT_GE(idle, 0) << std::strerror(errno);
        ASSERT_TRUE(taken_up());
        int browser = connect_service();
        ASSERT_GE(browser, 0) << std::strerror(errno);
        ASSERT_EQ(send(browser, kGet.data(), kGet.size(), MSG_NOSIGNAL), static_cast<ssize_t>(kGet.size()));
        EXPECT_TRUE(wait_log(failed));
        EXPECT_EQ(read_to_close(idle, 7000ms), "");
        auto idle_for = Clock::now() - idle_from;
        close(idle);
        EXPECT_GE(idle_for, held_back() + 1990ms) << "the idle client was let go early";
        EXPECT_LT(idle_for, held_back() + 5000ms) << "the idle client was not let go at its deadline";
        r = read_to_close(browser, 3000ms);
        close(browser);
        EXPECT_EQ(r, redirect("192.168.1.1", "", handle_of(r), "example.com/some/page"))
            << "the queued browser was not answered once a place was free";
        collect();
        std::size_t logged = 0;
        for (const LogLine &l : lines_)
            logged += l.text == failed ? 1 : 0;
        EXPECT_GE(logged, 2u) << "the failure was not logged again after a second";
        EXPECT_LE(logged, 3u) << "the failure was logged more than once a second";
    }
    kill(pid_, SIGTERM);
    EXPECT_EQ(wait_exit(3000ms), 0);
    unlink(clock_file_.c_str());
}

// A wake takes every client that waits, each answered in turn, and an answer
// stores its handle: it waits while a commit holds the store. A client taken
// after such a wait has its 2 s from its own accept, not from the wake's
// start (it was let go at once, its request never read).
TEST_F(Service, AClientTakenAfterASlowAnswerHasItsWholeTime)
{
    start();
    int first = -1, late = -1;
    Clock::time_point released;
    {
        // As `nvram commit` holds it while it writes the flash.
        devlib::store::DumpLock commit;
        ASSERT_TRUE(commit.open()) << std::strerror(errno);
        first = connect_service();
        ASSERT_GE(first, 0) << std::strerror(errno);
        ASSERT_EQ(send(first, kGet.data(), kGet.size(), MSG_NOSIGNAL), static_cast<ssize_t>(kGet.size()));
        // The service waits for the store: a blocked lock of its in /proc/locks.
        ASSERT_TRUE(testsupport::waits_for_lock(pid_, 30s)) << "set-up: the service never waited for the store";
        late = connect_service();
        ASSERT_GE(late, 0) << std::strerror(errno);
        // The commit takes longer than a client's 2 s.
        std::this_thread::sleep_for(2500ms);
        released = Clock::now();
    }
    std::string r = read_to_close(first, 6000ms);
    close(first);
    EXPECT_EQ(r, redirect("192.168.1.1", "", handle_of(r), "example.com/some/page"));
    EXPECT_EQ(read_to_close(late, 6000ms), "");
    auto late_for = Clock::now() - released;
    close(late);
    EXPECT_GE(late_for, 1990ms) << "the client taken after the slow answer was let go early";
    EXPECT_LT(late_for, 5000ms) << "the client taken after the slow answer was not let go at its deadline";
}

TEST_F(Service, ResetBeforeTheAnswer)
{
    start();
    dialclient::check_reset_before_the_answer(
        service_address(), [this] { kill(pid_, SIGSTOP); }, [this] { kill(pid_, SIGCONT); });
    EXPECT_TRUE(running());
}

TEST_F(Service, SlowClientsAreBounded)
{
    start();
    dialclient::check_slow_clients(service_address(),
                                   {50ms, 100ms, 500ms, held_back(), [] { return all_taken(port_state()); }});
}

TEST_F(Service, OversizedInput)
{
    start();
    dialclient::check_oversized_input(service_address());
    EXPECT_TRUE(running());
}

// Whatever a request's first write holds, the rest that the same client sends
// counts. An answer on another connection marks each piece as taken up: the
// service looks at waiting clients before it takes a new one.
TEST_F(Service, RequestInPiecesGetsTheAnswerItWouldGetWhole)
{
    // Exactly the 8192 bytes of the buffer with the first two pieces.
    const std::string filler = "X: " + std::string(8192 - 26 - 3, 'x');
    struct Case {
        const char *what;
        std::vector<std::string> pieces;
        bool end_of_input; // the client shuts its side after the last piece
        std::string url;   // "" for no answer
    };
    const std::vector<Case> cases = {
        {"line by line", {"GET /some/page HTTP/1.1\r\n", "Host: example.com\r\n", "Accept: */*\r\n", "\r\n"},
         false, "example.com/some/page"},
        {"cut inside words and line ends", {"GE", "T /some/pa", "ge HTTP/1.1\r", "\nHo", "st: example.", "com\r\n\r", "\n"},
         false, "example.com/some/page"},
        {"a refused request stays refused", {"POST /form HTTP/1.1\r\n", "Host: h\r\n\r\n"}, false, ""},
        {"the buffer fills before the header ends", {"GET /a HTTP/1.1\r\n", "Host: h\r\n", filler}, false, "h/a"},
        {"the client ends its input", {"GET /a HTTP/1.0\r\n", "Host: h"}, true, "h/a"},
        {"the header never ends: answered at the client's bound", {"GET /a HTTP/1.0\r\n", "Host: h\r\n"}, false,
         "h/a"},
    };
    start();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int fd = connect_service();
        ASSERT_GE(fd, 0);
        int one = 1;
        ASSERT_EQ(setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one), 0) << std::strerror(errno);
        for (std::size_t i = 0; i < c.pieces.size(); i++) {
            const std::string &p = c.pieces[i];
            (void)send(fd, p.data(), p.size(), MSG_NOSIGNAL);
            if (i + 1 < c.pieces.size()) {
                std::string r = exchange(kGet);
                ASSERT_EQ(r, redirect("192.168.1.1", "", handle_of(r), "example.com/some/page"));
            }
        }
        if (c.end_of_input)
            ASSERT_EQ(shutdown(fd, SHUT_WR), 0) << std::strerror(errno);
        std::string r = read_to_close(fd);
        close(fd);
        EXPECT_EQ(r, c.url.empty() ? "" : redirect("192.168.1.1", "", handle_of(r), c.url));
    }
}

// A header that never ends, past the 8192 bytes of the buffer, sent whole and
// then no more: the answer, then the end of the connection, not a reset (a
// reset can make the client drop the answer it has not read yet).
TEST_F(Service, HeaderPastTheBufferEndsWithoutAReset)
{
    start();
    for (std::size_t size : {8192u + 1, 12000u, 60000u}) {
        SCOPED_TRACE(size);
        std::string req = "GET /a HTTP/1.1\r\nHost: h\r\nX: ";
        req += std::string(size - req.size(), 'x');
        int fd = connect_service();
        ASSERT_GE(fd, 0);
        ASSERT_EQ(send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
        std::string got;
        int end_errno = -1;
        for (;;) {
            pollfd p = {fd, POLLIN, 0};
            ASSERT_EQ(poll(&p, 1, 4000), 1) << "the service did not close the connection";
            char b[4096];
            ssize_t n = recv(fd, b, sizeof b, 0);
            if (n <= 0) {
                end_errno = n == 0 ? 0 : errno;
                break;
            }
            got.append(b, static_cast<std::size_t>(n));
        }
        close(fd);
        EXPECT_EQ(got, redirect("192.168.1.1", "", handle_of(got), "h/a"));
        EXPECT_EQ(end_errno, 0) << "the connection ended with " << std::strerror(end_errno);
    }
}

// What happened first: the browser's whole answer, or the service letting go
// of slow clients. A slow client let go in the same wake as the browser's
// answer counts as before it. Those let go are closed and set to -1.
struct Order {
    bool answered = false;
    std::vector<std::size_t> let_go_before; // their places in SLOW
    std::string answer;
};

Order watch(std::vector<int> &slow, int browser)
{
    Order o;
    auto end = Clock::now() + 10s; // only keeps a failing run short
    while (!o.answered && Clock::now() < end) {
        std::vector<pollfd> p;
        for (int fd : slow)
            p.push_back({fd, POLLIN, 0});
        p.push_back({browser, POLLIN, 0});
        if (poll(p.data(), p.size(), 100) < 0) {
            ADD_FAILURE() << "poll: " << std::strerror(errno);
            break;
        }
        for (std::size_t i = 0; i < slow.size(); i++)
            if (slow[i] >= 0 && p[i].revents != 0) {
                o.let_go_before.push_back(i);
                close(slow[i]);
                slow[i] = -1;
            }
        if (p.back().revents != 0) {
            char b[4096];
            ssize_t n = recv(browser, b, sizeof b, 0);
            if (n > 0)
                o.answer.append(b, static_cast<std::size_t>(n));
            else
                o.answered = true;
        }
    }
    return o;
}

// Slow clients, one from 127.0.0.N for each N in FROM, that each sent FIRST
// (nothing when empty), then a browser's request from 127.0.0.BROWSER: which
// came first. The slow clients still open are left in SLOW.
Order browser_beside(const std::vector<int> &from, const char *first, std::vector<int> &slow, int browser_at = 1)
{
    EXPECT_TRUE(table_empty()) << "an earlier case's connections still hold places";
    for (int n : from) {
        int fd = connect_from(n);
        if (fd < 0) {
            ADD_FAILURE() << "cannot connect: " << std::strerror(errno);
            return {};
        }
        (void)send(fd, first, std::strlen(first), MSG_NOSIGNAL);
        slow.push_back(fd);
    }
    // Silent ones hold places once the kernel hands them over.
    EXPECT_TRUE(taken_up());
    int browser = connect_from(browser_at);
    if (browser < 0) {
        ADD_FAILURE() << "cannot connect: " << std::strerror(errno);
        return {};
    }
    (void)send(browser, kGet.data(), kGet.size(), MSG_NOSIGNAL);
    Order o = watch(slow, browser);
    close(browser);
    EXPECT_TRUE(o.answered) << "the browser got no answer within 10 s";
    EXPECT_EQ(o.answer, redirect("192.168.1.1", "", handle_of(o.answer), "example.com/some/page"));
    return o;
}

// Connections that send nothing, or a header that never ends, hold no one
// up: a browser's request is answered before the service lets any of them go.
TEST_F(Service, SlowClientsHoldNoOneUp)
{
    struct Slow {
        const char *first; // what each slow client sends
        const char *url;   // the answer each gets at its bound, "" for none
    };
    const Slow kinds[] = {{"", ""}, {"G", ""}, {"GET /a HTTP/1.1\r\nHost: h\r\n", "h/a"}};
    start();
    const std::vector<int> from(30, 1); // the browser's machine too
    for (auto [first, url] : kinds) {
        SCOPED_TRACE(std::string("each slow client sent \"") + first + "\"");
        std::vector<int> slow;
        Order o = browser_beside(from, first, slow);
        EXPECT_TRUE(o.let_go_before.empty()) << "slow clients were let go before the browser's answer";
        for (int fd : slow) {
            if (fd < 0)
                continue;
            if (o.answered) { // each is let go at its own bound
                std::string r = read_to_close(fd);
                EXPECT_EQ(r, *url == '\0' ? "" : redirect("192.168.1.1", "", handle_of(r), url));
            }
            close(fd);
        }
    }
}

// With every place taken, a client from another machine is answered at once,
// and the one let go for it is the oldest client of the machine that would
// hold the most: 127.0.0.5 has the oldest place, 127.0.0.1 to .3 the most.
// Each place holds a request begun: a silent connection is handed over after
// a second, in an order of the kernel's timers, not of its connect.
TEST_F(Service, FullTableLetsGoTheBusiestMachinesOldest)
{
    static_assert(dialgate::kClients == 64, "the cases fill the table");
    ASSERT_TRUE(addresses_usable(6));
    start();
    std::vector<int> from = {5};
    for (int n = 1; n <= 4; n++)
        from.insert(from.end(), n == 4 ? 15 : 16, n);
    std::vector<int> slow;
    Order o = browser_beside(from, "G", slow, 6);
    EXPECT_EQ(o.let_go_before, std::vector<std::size_t>{1}) << "not exactly 127.0.0.1's oldest was let go";
    for (int fd : slow)
        if (fd >= 0)
            close(fd);

    // Two machines with half the places each: the new client's own machine
    // would hold more, and its oldest goes.
    slow.clear();
    from.assign(32, 2);
    from.insert(from.end(), 32, 1);
    o = browser_beside(from, "G", slow, 1);
    EXPECT_EQ(o.let_go_before, std::vector<std::size_t>{32}) << "not exactly 127.0.0.1's oldest was let go";
    for (int fd : slow)
        if (fd >= 0)
            close(fd);
}

// What one machine keeps open, reopening each connection as the service
// closes it.
enum class Attack { idle, trickle, header };

class Attacker {
public:
    Attacker(Attack kind, std::size_t n) : thread_([this, kind, n] { run(kind, n); }) {}
    ~Attacker()
    {
        stop_ = true;
        thread_.join();
    }
    Attacker(const Attacker &) = delete;
    Attacker &operator=(const Attacker &) = delete;

    std::size_t opened() const { return opened_; }

private:
    void run(Attack kind, std::size_t n)
    {
        struct Conn {
            int fd = -1;
            std::size_t sent = 0;
        };
        std::vector<Conn> conns(n);
        // 8000 bytes of a header that never ends.
        const std::string header = "GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(8000 - 28, 'x');
        auto tick = Clock::now() + 1s;
        auto end = Clock::now() + 120s; // only keeps a failing run short
        while (!stop_ && Clock::now() < end) {
            for (Conn &c : conns)
                if (c.fd < 0) {
                    c = {connect_from(1, true), 0};
                    opened_ += c.fd >= 0 ? 1 : 0;
                }
            std::vector<pollfd> p;
            for (const Conn &c : conns) {
                bool more = kind == Attack::header && c.sent < header.size();
                p.push_back({c.fd, static_cast<short>(POLLIN | (more ? POLLOUT : 0)), 0});
            }
            (void)poll(p.data(), p.size(), 10);
            bool trickle = kind == Attack::trickle && Clock::now() >= tick;
            if (trickle)
                tick += 1s;
            for (std::size_t i = 0; i < conns.size(); i++) {
                Conn &c = conns[i];
                if (c.fd < 0)
                    continue;
                if (p[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                    char b[4096];
                    ssize_t r = recv(c.fd, b, sizeof b, MSG_DONTWAIT);
                    if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                        close(c.fd);
                        c.fd = -1;
                        continue;
                    }
                }
                if (p[i].revents & POLLOUT) {
                    ssize_t r = send(c.fd, header.data() + c.sent, header.size() - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
                    c.sent += r > 0 ? static_cast<std::size_t>(r) : 0;
                }
                if (trickle)
                    (void)send(c.fd, "G", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            }
        }
        for (const Conn &c : conns)
            if (c.fd >= 0)
                close(c.fd);
    }

    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> opened_{0};
    std::thread thread_;
};

// One machine that keeps 200 connections open, reopening each as it closes,
// leaves a browser on another machine answered every time. The bound here is
// only far from a stall (the bench prints the real latencies).
TEST_F(Service, OneMachineHoldsNoBrowserFromAnother)
{
    const struct {
        const char *what;
        Attack kind;
    } rows[] = {
        {"idle connections", Attack::idle},
        {"one byte a second each", Attack::trickle},
        {"an 8000-byte header never finished each", Attack::header},
    };
    ASSERT_TRUE(addresses_usable(2));
    start();
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_TRUE(table_empty()) << "an earlier row's connections still hold places";
        Attacker attacker(row.kind, 200);
        // Under way: every connection opened, and places taken and freed.
        auto end = Clock::now() + 10s;
        while (attacker.opened() < 200 + dialgate::kClients && Clock::now() < end)
            std::this_thread::sleep_for(5ms);
        ASSERT_GE(attacker.opened(), 200u) << "the attacker's connections were not all opened";
        for (int k = 0; k < 5; k++) {
            std::optional<std::string> r = exchange_from(2, kGet, 3000ms);
            ASSERT_TRUE(r.has_value()) << "request " << k << " from 127.0.0.2 got no answer within 3 s";
            EXPECT_EQ(*r, redirect("192.168.1.1", "", handle_of(*r), "example.com/some/page"));
        }
    }
    EXPECT_TRUE(running());
}

// One machine that opens 1000 silent connections a second, with the kernel
// sending no SYN cookies and its queue of half-open connections small (128,
// as older kernels cap the listen backlog): a browser on another machine is
// answered every time. A connection the kernel holds back until its first
// bytes stays in that queue; full, it drops every connect, the browser's too.
TEST_F(Service, SilentConnectsKeepNoBrowserOutWithoutSynCookies)
{
    SKIP_UNLESS_SANDBOX();
    ASSERT_TRUE(addresses_usable(2));
    // This test's own network namespace, before the service listens.
    const struct {
        const char *file;
        const char *value;
        bool optional; // absent where the kernel was built without SYN cookies
    } settings[] = {{"/proc/sys/net/ipv4/tcp_syncookies", "0", true}, {"/proc/sys/net/core/somaxconn", "128", false}};
    for (auto [file, value, optional] : settings) {
        if (optional && access(file, F_OK) != 0)
            continue;
        int fd = open(file, O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << "set-up: " << file << ": " << std::strerror(errno);
        ssize_t n = write(fd, value, std::strlen(value));
        close(fd);
        ASSERT_EQ(n, static_cast<ssize_t>(std::strlen(value))) << "set-up: " << file << ": " << std::strerror(errno);
        ASSERT_EQ(testsupport::read_all(file), std::string(value) + "\n") << "set-up: " << file << " was not set";
    }
    // The attacker keeps some 1500 connections open at once.
    rlimit files = {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0) << std::strerror(errno);
    if (files.rlim_cur < 4096) {
        files.rlim_cur = std::min<rlim_t>(4096, files.rlim_max);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0) << "set-up: " << std::strerror(errno);
    }
    ASSERT_GE(files.rlim_cur, 2048u) << "set-up: too few descriptors for the attacker's connections";
    start();
    std::atomic<bool> stop{false};
    std::atomic<int> opened{0};
    std::atomic<int> failed{0};
    std::thread attacker([&] {
        // Each kept open past the second the kernel holds it back.
        std::deque<std::pair<Clock::time_point, int>> fds;
        auto from = Clock::now();
        auto end = from + 30s; // only keeps a failing run short
        while (!stop && Clock::now() < end) {
            auto now = Clock::now();
            while (opened < (now - from) / 1ms) {
                int fd = connect_from(1, true);
                if (fd >= 0)
                    fds.emplace_back(now, fd);
                else
                    failed++;
                opened++;
            }
            while (!fds.empty() && now - fds.front().first > 1500ms) {
                close(fds.front().second);
                fds.pop_front();
            }
            std::this_thread::sleep_for(1ms);
        }
        for (auto [t, fd] : fds)
            close(fd);
    });
    // Under way for longer than the kernel holds a connection back.
    auto until = Clock::now() + 10s;
    while (opened < 1200 && Clock::now() < until)
        std::this_thread::sleep_for(5ms);
    EXPECT_GE(opened, 1200) << "set-up: the attack did not get under way";
    for (int k = 0; k < 5; k++) {
        std::optional<std::string> r = exchange_from(2, kGet, 3000ms);
        EXPECT_TRUE(r.has_value()) << "request " << k << " from 127.0.0.2 got no answer within 3 s";
        if (r)
            EXPECT_EQ(*r, redirect("192.168.1.1", "", handle_of(*r), "example.com/some/page"));
    }
    stop = true;
    attacker.join();
    EXPECT_EQ(failed, 0) << "set-up: some of the attacker's connects failed on its own side";
    EXPECT_TRUE(running());
}

// A LAN of network namespaces beside the service's: one machine with COUNT
// addresses 198.18.x.y on one interface whose hardware address is
// ATTACKER_MAC, and a browser's machine 198.19.0.2 with 52:54:00:12:34:56.
// The service's side is 198.18.0.1 and 198.19.0.1; its neighbour table on
// the attacker's side holds NEIGHBOURS more complete entries besides, and one
// (kProbe) the test can look up itself.
class Lan {
public:
    static constexpr const char *kProbe = "198.18.255.254";
    Lan(int count, const std::string &attacker_mac, int neighbours)
    {
        std::string attacker = "link set a0 address " + attacker_mac + "\nlink set a0 up\nlink set lo up\n";
        for (int k = 0; k < count; k++)
            attacker += "addr add " + address(k) + "/16 dev a0\n";
        std::string mine = "neigh add " + std::string(kProbe) + " lladdr 02:00:00:00:00:01 dev r-a nud permanent\n";
        for (int k = 0; k < neighbours; k++)
            mine += "neigh add 198.18." + std::to_string(100 + k / 250) + "." + std::to_string(1 + k % 250) +
                    " lladdr 02:00:00:01:" + std::to_string(10 + k / 250) + ":" + std::to_string(10 + k % 80) +
                    " dev r-a nud permanent\n";
        // The names are the test's own: /run/netns of its own mount
        // namespace (the machine's may hold another test's).
        (void)mkdir("/run/netns", 0755);
        ok_ = mount("tmpfs", "/run/netns", "tmpfs", 0, "size=64k") == 0 &&
              std::system(("ip netns add " + attacker_ns_ + " && ip netns add " + browser_ns_).c_str()) == 0 &&
              batch("", "link add r-a type veth peer name a0 netns " + attacker_ns_ + "\n" +
                            "link add r-b type veth peer name b0 netns " + browser_ns_ + "\n" +
                            "addr add 198.18.0.1/16 dev r-a\n"
                            "addr add 198.19.0.1/16 dev r-b\n"
                            "link set r-a up\n"
                            "link set r-b up\n") &&
              batch("", mine) &&
              batch("-n " + browser_ns_, "link set b0 address 52:54:00:12:34:56\naddr add 198.19.0.2/16 dev "
                                         "b0\nlink set b0 up\nlink set lo up\n") &&
              batch("-n " + attacker_ns_, attacker);
        attacker_ = open(("/run/netns/" + attacker_ns_).c_str(), O_RDONLY | O_CLOEXEC);
        browser_ = open(("/run/netns/" + browser_ns_).c_str(), O_RDONLY | O_CLOEXEC);
        home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        ok_ = ok_ && attacker_ >= 0 && browser_ >= 0 && home_ >= 0;
    }
    ~Lan()
    {
        for (int fd : {attacker_, browser_, home_})
            if (fd >= 0)
                close(fd);
        // The pairs go first and at once: a namespace is taken apart later,
        // and its end of a pair would still hold the next row's name.
        (void)std::system(("ip link del r-a 2>/dev/null; ip link del r-b 2>/dev/null; ip netns del " + attacker_ns_ +
                           "; ip netns del " + browser_ns_)
                              .c_str());
    }
    Lan(const Lan &) = delete;
    Lan &operator=(const Lan &) = delete;

    bool ok() const { return ok_; }
    static std::string address(int k)
    {
        return "198.18." + std::to_string(1 + k / 250) + "." + std::to_string(1 + k % 250);
    }
    // A TCP socket of the attacker's or the browser's machine, bound to FROM.
    int socket_of(bool attacker, const std::string &from)
    {
        if (setns(attacker ? attacker_ : browser_, CLONE_NEWNET) != 0)
            return -1;
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        int e = errno;
        if (setns(home_, CLONE_NEWNET) != 0)
            std::abort(); // the test would go on in another network
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        if (fd >= 0 && (inet_pton(AF_INET, from.c_str(), &a.sin_addr) != 1 ||
                        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)) {
            e = errno;
            close(fd);
            fd = -1;
        }
        errno = e;
        return fd;
    }

private:
    // Runs ip's COMMANDS, one a line, with its OPTIONS.
    static bool batch(const std::string &options, const std::string &commands)
    {
        FILE *ip = popen(("ip " + options + " -batch -").c_str(), "w");
        if (ip == nullptr)
            return false;
        bool written = std::fwrite(commands.data(), 1, commands.size(), ip) == commands.size();
        return pclose(ip) == 0 && written;
    }

    std::string attacker_ns_ = "dg-attacker";
    std::string browser_ns_ = "dg-browser";
    bool ok_ = false;
    int attacker_ = -1, browser_ = -1, home_ = -1;
};

// Starts a connect from SOCK to the service at TO; -1 when it cannot.
int connect_lan(int fd, const char *to)
{
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(10080);
    inet_pton(AF_INET, to, &a.sin_addr);
    if (fd < 0 || (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 && errno != EINPROGRESS)) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

// Whether SIOCGARP reaches this kernel's neighbour table: qemu-user (7.2)
// passes none of the request in (no address, no interface), so a service
// under it knows no hardware address.
bool arp_lookup_works()
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    arpreq r = {};
    auto &pa = reinterpret_cast<sockaddr_in &>(r.arp_pa);
    pa.sin_family = AF_INET;
    inet_pton(AF_INET, Lan::kProbe, &pa.sin_addr);
    (void)std::snprintf(r.arp_dev, sizeof r.arp_dev, "%s", "r-a");
    bool ok = fd >= 0 && ioctl(fd, SIOCGARP, &r) == 0 && (r.arp_flags & ATF_COM) != 0 && r.arp_ha.sa_data[5] == 1;
    if (fd >= 0)
        close(fd);
    return ok;
}

// One machine of the LAN keeps one idle connection open from each of its
// addresses (or many from one), reopening each as the service closes it; a
// browser on another machine sends its request 2, 5, 20 or 1000 ms after its
// connect, and a second after the kernel hands a silent one over: every one
// is answered. Places are counted per machine (all six bytes of its hardware
// address), not per address, and finding the machine costs the same beside a
// full neighbour table. Where the kernel holds a silent connection back for
// its first second, only a browser still silent after it holds a place the
// attack can reach: 2000 ms is that one.
TEST_F(Service, OneMachineWithManyAddressesHoldsNoBrowserUp)
{
    SKIP_UNLESS_SANDBOX();
    struct Row {
        const char *what;
        int addresses;
        int connections; // from the addresses in turn
        const char *mac;
        int neighbours;
    };
    const Row rows[] = {
        {"64 addresses", 64, 64, "52:54:00:ab:cd:ef", 0},
        {"256 addresses", 256, 256, "52:54:00:ab:cd:ef", 0},
        // The switch keeps them apart; a key of the last four bytes did not.
        {"100 connections from a hardware address like the browser's but for its first two bytes", 1, 100,
         "06:66:00:12:34:56", 0},
        {"256 addresses beside 1000 neighbour entries", 256, 256, "52:54:00:ab:cd:ef", 1000},
    };
    start();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_TRUE(table_empty());
        Lan lan(row.addresses, row.mac, row.neighbours);
        ASSERT_TRUE(lan.ok()) << "the LAN could not be made";
        if (!arp_lookup_works())
            GTEST_SKIP() << "SIOCGARP does not reach the kernel here (qemu-user passes none of its request in): "
                            "the service cannot know a hardware address";
        int count = row.connections;
        std::vector<int> conns(static_cast<std::size_t>(count), -1);
        std::atomic<bool> stop{false};
        std::atomic<long> opened{0};
        std::thread attacker([&] {
            auto end = Clock::now() + 60s; // only keeps a failing run short
            while (!stop && Clock::now() < end) {
                std::vector<pollfd> p;
                for (std::size_t k = 0; k < conns.size(); k++) {
                    if (conns[k] < 0) {
                        conns[k] = connect_lan(
                            lan.socket_of(true, Lan::address(static_cast<int>(k) % row.addresses)), "198.18.0.1");
                        opened += conns[k] >= 0 ? 1 : 0;
                    }
                    p.push_back({conns[k], POLLIN, 0});
                }
                (void)poll(p.data(), p.size(), 10);
                for (std::size_t k = 0; k < conns.size(); k++)
                    if (conns[k] >= 0 && (p[k].revents & (POLLIN | POLLHUP | POLLERR))) {
                        close(conns[k]);
                        conns[k] = -1;
                    }
            }
        });
        // Under way: every address connected, and places taken and freed.
        auto end = Clock::now() + 10s;
        while (opened < count + dialgate::kClients && Clock::now() < end)
            std::this_thread::sleep_for(5ms);
        EXPECT_GE(opened, count + dialgate::kClients) << "the attack did not get under way";
        std::vector<std::chrono::milliseconds> lates = {2ms, 5ms, 20ms, 1000ms};
        if (held_back() > 0ms)
            lates.push_back(held_back() + 1000ms);
        for (auto late : lates) {
            int tries = late < 1000ms ? 10 : 3;
            int answered = 0;
            for (int k = 0; k < tries; k++) {
                int fd = connect_lan(lan.socket_of(false, "198.19.0.2"), "198.19.0.1");
                ASSERT_GE(fd, 0) << std::strerror(errno);
                pollfd p = {fd, POLLOUT, 0};
                ASSERT_EQ(poll(&p, 1, 3000), 1) << "the browser's connect did not finish";
                // The request follows the connect by LATE (the stimulus, not
                // a wait for the service).
                std::this_thread::sleep_for(late);
                (void)send(fd, kGet.data(), kGet.size(), MSG_NOSIGNAL);
                std::string r = read_to_close(fd, 3000ms, false);
                answered += r == redirect("192.168.1.1", "", handle_of(r), "example.com/some/page") ? 1 : 0;
                close(fd);
            }
            EXPECT_EQ(answered, tries) << "requests " << late.count() << " ms after the connect";
        }
        stop = true;
        attacker.join();
        for (int fd : conns)
            if (fd >= 0)
                close(fd);
    }
    EXPECT_TRUE(running());
}

// A request sent one byte per segment, paced, by several clients at once is
// answered as if it came whole: a client still sending is never taken for
// finished. The Host line comes last, after 400 bytes of another header: the
// whole request, some 450 segments from each client, must fit the service's
// 2 s for a client even on an emulated MIPS machine under load.
TEST_F(Service, RequestInTinySegmentsIsAnsweredWhole)
{
    start();
    std::vector<int> clients;
    for (int i = 0; i < 10; i++) {
        int fd = connect_service();
        ASSERT_GE(fd, 0) << std::strerror(errno);
        int one = 1;
        ASSERT_EQ(setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one), 0) << std::strerror(errno);
        clients.push_back(fd);
    }
    const std::string request =
        "GET /some/page HTTP/1.1\r\nX: " + std::string(400, 'x') + "\r\nHost: example.com\r\n\r\n";
    for (char c : request) {
        for (int fd : clients)
            (void)send(fd, &c, 1, MSG_NOSIGNAL);
        // Paced, so that each byte leaves as a segment of its own (well
        // within the service's bound for the whole request).
        std::this_thread::sleep_for(100us);
    }
    for (std::size_t i = 0; i < clients.size(); i++) {
        std::string r = read_to_close(clients[i]);
        EXPECT_EQ(r, redirect("192.168.1.1", "", handle_of(r), "example.com/some/page")) << "client " << i;
        close(clients[i]);
    }
}

// What a wake looked at is taken off the client's socket, never read again:
// a wake costs what arrived. An answer on another connection marks each piece
// as looked at (the service looks at waiting clients before a new one).
TEST_F(Service, WhatAWakeLookedAtIsTakenOffTheSocket)
{
    start();
    int fd = connect_service();
    ASSERT_GE(fd, 0) << std::strerror(errno);
    int one = 1;
    ASSERT_EQ(setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one), 0) << std::strerror(errno);
    const std::string pieces[] = {"GET /a HTTP/1.1\r\nHost: h\r\nX: " + std::string(4000, 'x'), std::string(100, 'y'),
                                  "\r\nZ: z"};
    for (const std::string &p : pieces) {
        SCOPED_TRACE(p.size());
        ASSERT_EQ(send(fd, p.data(), p.size(), MSG_NOSIGNAL), static_cast<ssize_t>(p.size()));
        std::string r = exchange(kGet);
        ASSERT_EQ(r, redirect("192.168.1.1", "", handle_of(r), "example.com/some/page"));
        // The piece may reach the service's socket after the answer (a busy
        // machine delivers loopback segments late); a service that peeks
        // leaves it there for good.
        ServiceEnd end = service_end_of(fd);
        for (auto until = Clock::now() + 5s; end.found && end.unread != 0 && Clock::now() < until;
             end = service_end_of(fd))
            std::this_thread::sleep_for(2ms);
        ASSERT_TRUE(end.found) << "the connection is not in /proc/net/tcp";
        EXPECT_EQ(end.unread, 0u) << "bytes left on the socket to be read again";
    }
    ASSERT_EQ(send(fd, "\r\n\r\n", 4, MSG_NOSIGNAL), 4);
    std::string r = read_to_close(fd);
    EXPECT_EQ(r, redirect("192.168.1.1", "", handle_of(r), "h/a"));
    close(fd);
}

// A burst of connects as large as the listen queue is taken whole, even while
// the service does not run: no connect waits for a second try.
TEST_F(Service, BurstOfConnectsOverflowsNoQueue)
{
    constexpr int kBurst = 128;
    start();
    ASSERT_EQ(tcp_ext("ListenOverflows"), 0) << "no counter of the namespace's own, or not fresh";
    ASSERT_EQ(kill(pid_, SIGSTOP), 0);
    ASSERT_TRUE(wait_state('T')) << "the service did not stop";
    std::vector<int> burst;
    for (int i = 0; i < kBurst; i++) {
        int fd = connect_from(1, true);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        burst.push_back(fd);
    }
    ASSERT_EQ(tcp_ext("ListenOverflows"), 0) << "connects were dropped by a full listen queue";
    for (int fd : burst) {
        pollfd p = {fd, POLLOUT, 0};
        if (poll(&p, 1, 0) == 1)
            (void)send(fd, kGet.data(), kGet.size(), MSG_NOSIGNAL);
    }
    ASSERT_EQ(kill(pid_, SIGCONT), 0);
    int answered = 0;
    for (int fd : burst) {
        std::string r = read_to_close(fd, 4000ms, false);
        answered += r == redirect("192.168.1.1", "", handle_of(r), "example.com/some/page") ? 1 : 0;
        close(fd);
    }
    EXPECT_EQ(answered, kBurst);
}

} // namespace
