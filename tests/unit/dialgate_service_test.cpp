// The real dialgate binary over TCP on 127.0.0.1:10080. Each test makes its
// own network namespace (so parallel tests and the machine's own port never
// meet) and its own mount namespace, where a receiver of its own stands at
// /dev/log and collects what the service logs.
#include "devlib.h"
#include "dialgate_client.h"
#include "netns.h"
#include "support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <optional>
#include <sstream>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>
#include <vector>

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

    // Starts the program; waits until it serves, unless told not to.
    void start(bool wait_ready = true, rlim_t max_files = 0)
    {
        // In a cross build the program runs under the emulator, as the tests do.
        std::vector<std::string> words = testsupport::program_words(testsupport::binary_dir() + "/dialgate/dialgate");
        std::vector<char *> argv;
        for (std::string &w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        pid_ = fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            testsupport::close_from(3); // only the standard streams
            if (max_files != 0) {
                rlimit r = {max_files, max_files};
                if (setrlimit(RLIMIT_NOFILE, &r) != 0)
                    _exit(126);
                setenv("ASAN_OPTIONS", "detect_leaks=0", 1); // the leak check needs descriptors of its own
            }
            execvp(argv[0], argv.data());
            _exit(127);
        }
        if (wait_ready && !wait_log("begin service loop")) {
            int st = 0;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                ASSERT_FALSE(WIFEXITED(st) && WEXITSTATUS(st) == 126) << "the descriptor limit could not be set";
            }
            FAIL() << "the service did not start";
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
    bool wait_asleep(std::chrono::milliseconds limit = 3000ms)
    {
        auto end = Clock::now() + limit;
        do {
            std::string stat = testsupport::read_all("/proc/" + std::to_string(pid_) + "/stat");
            std::size_t paren = stat.rfind(')');
            if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'S')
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

    pid_t pid_ = -1;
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
    const std::string failed = "accept for 10080, reason: Too many open files";
    EXPECT_TRUE(wait_log(failed));
    auto first = Clock::now();
    EXPECT_EQ(priority_of(failed), kErr);
    // Retried after a pause, not spun on: the second failure comes no sooner
    // than the pause allows (a slow machine only makes it later).
    EXPECT_TRUE(wait_lines(failed, 2)) << "a failed accept is retried";
    EXPECT_GE(Clock::now() - first, 50ms) << "a failed accept is spun on";
    close(fd);
    kill(pid_, SIGTERM);
    EXPECT_EQ(wait_exit(2000ms), 0);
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
    // Taken up: no connection waits in the listening socket's queue (the
    // receive queue of a socket in LISTEN, state 0A, is its accept backlog).
    auto accepted = [] {
        std::istringstream tcp(testsupport::read_all("/proc/net/tcp"));
        for (std::string line; std::getline(tcp, line);) {
            unsigned port = 0, state = 0, tx = 0, rx = 0;
            if (std::sscanf(line.c_str(), " %*u: %*x:%x %*x:%*x %x %x:%x", &port, &state, &tx, &rx) == 4 &&
                port == 10080 && state == 0x0A)
                return rx == 0;
        }
        return false;
    };
    dialclient::check_slow_clients(service_address(), {50ms, 100ms, 500ms, accepted});
}

TEST_F(Service, OversizedInput)
{
    start();
    dialclient::check_oversized_input(service_address());
    EXPECT_TRUE(running());
}

} // namespace
