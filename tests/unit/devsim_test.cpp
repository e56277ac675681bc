// The simulated device itself: the sandbox, its init and system log, and the
// stand-ins for the device's programs.
#include "signal_lock.h"
#include "support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using testsupport::read_all;
using testsupport::run_command;

namespace {

// Text up to the first newline; with no newline, find gives npos and substr keeps the whole text,
// and an empty or unreadable file gives "".
std::string first_line(const std::string &path)
{
    std::string text = read_all(path);
    return text.substr(0, text.find('\n'));
}

// The process name that find_pid_by_name compares: the Name field of status.
std::string status_name(pid_t pid)
{
    // The first line of status must start with the 6 characters "Name:\t": rfind at position 0
    // tests only that prefix, so "Name:\tzebra" gives "zebra" and any other first line gives "".
    std::string status = read_all("/proc/" + std::to_string(pid) + "/status");
    std::string line = status.substr(0, status.find('\n'));
    return line.rfind("Name:\t", 0) == 0 ? line.substr(6) : "";
}

// Runs only when DEVSIM_SANDBOX is exactly "1": then process 1 must be devsim-init, /proc/net/dev
// must list lo and no eth interface, and init's log must exist under the sandbox root.
TEST(Sandbox, InSandboxUnderDevsimRun)
{
    const char *marker = std::getenv("DEVSIM_SANDBOX");
    if (marker == nullptr || std::string(marker) != "1")
        GTEST_SKIP() << "shows what tests see under sim/devsim run";
    EXPECT_TRUE(testsupport::in_sandbox());
    EXPECT_EQ(first_line("/proc/1/comm"), "devsim-init");
    // A network of its own: the loopback and nothing else.
    std::string dev = read_all("/proc/net/dev");
    EXPECT_NE(dev.find(" lo:"), std::string::npos) << dev;
    EXPECT_EQ(dev.find("eth"), std::string::npos) << dev;
    EXPECT_EQ(access((testsupport::sandbox_root() + "/var/log/init").c_str(), F_OK), 0);
}

// Runs only where process 1 is not devsim-init: the marker set by hand must not make in_sandbox
// true there.
TEST(Sandbox, MarkerAloneDoesNotMakeASandbox)
{
    if (first_line("/proc/1/comm") == "devsim-init")
        GTEST_SKIP() << "process 1 is devsim-init here";
    const char *old = std::getenv("DEVSIM_SANDBOX");
    std::string saved = old != nullptr ? old : "";
    setenv("DEVSIM_SANDBOX", "1", 1);
    EXPECT_FALSE(testsupport::in_sandbox());
    // The old value is put back, or the variable unset when it was unset, so later tests in this
    // process see the environment unchanged.
    if (old != nullptr)
        setenv("DEVSIM_SANDBOX", saved.c_str(), 1);
    else
        unsetenv("DEVSIM_SANDBOX");
}

class StandIn : public testsupport::SimDevice {};

TEST_F(StandIn, LogsEachCallAndAcceptsOnlyTheDevicesArgumentLists)
{
    const std::string root = dir_.path();
    struct Case {
        const char *what;
        std::vector<std::string> argv;
        int status;
        std::string line;
    };
    const Case cases[] = {
        {"tool list", {root + "/usr/sbin/ipt", "update", "wanif", "0"}, 0, "ipt [update] [wanif] [0]"},
        {"five-word list", {root + "/bin/sysapply", "wan", "change", "adsl", "255"}, 0,
         "sysapply [wan] [change] [adsl] [255]"},
        {"flash under the root", {root + "/bin/profile", "put", root + "/flash"}, 0,
         "profile [put] [" + root + "/flash]"},
        {"script path", {root + "/usr/sbin/iptables_script", root + "/var/state/ipt_fwd.sh"}, 0,
         "iptables_script [" + root + "/var/state/ipt_fwd.sh]"},
        {"empty argument shows", {root + "/usr/sbin/tc", "qdisc", "del", "dev", "", "root"}, 0,
         "tc [qdisc] [del] [dev] [] [root]"},
        {"one-shot client", {root + "/usr/sbin/smtpclient", "-s", "WAN IP Change notice", "-S", "mail", "a@b"}, 0,
         "smtpclient [-s] [WAN IP Change notice] [-S] [mail] [a@b]"},
        {"newline kept on one line", {root + "/bin/brctl", "a\nb"}, 0, "brctl [a\\nb]"},
        {"wrong WAN index", {root + "/usr/sbin/ipt", "update", "wanif", "1"}, 2, "ipt [update] [wanif] [1] rejected"},
        {"extra argument", {root + "/usr/sbin/qos", "restore", ""}, 2, "qos [restore] [] rejected"},
        {"no arguments", {root + "/bin/sysapply"}, 2, "sysapply rejected"},
        {"two scripts", {root + "/usr/sbin/iptables_script", "a", "b"}, 2, "iptables_script [a] [b] rejected"},
    };
    for (const Case &c : cases) {
        // Emptied before each run, so calls() holds that case's line alone.
        clear_calls();
        EXPECT_EQ(run_command(c.argv), c.status) << c.what;
        EXPECT_EQ(calls(), std::vector<std::string>{c.line}) << c.what;
    }
}

// Each service is exec'd with its base name as argv[0] and the arguments "-f" and "". The test
// then checks four things: the process keeps that name, it becomes the sleeper of the same name
// under usr/lib/devsim, it logs exactly one call, and it ends only by the SIGTERM sent to it.
TEST_F(StandIn, ServiceStaysUpUnderItsOwnNameUntilSigterm)
{
    // A test that stops daemons by name (the device day's) would stop these.
    testsupport::SignalLock daemons(testsupport::SignalLock::kDaemons);
    const std::string root = dir_.path();
    const std::vector<std::string> services = {"/usr/sbin/IGMPProxy", "/usr/sbin/miniupnpd", "/bin/ez-ipupdate",
                                               "/usr/sbin/zebra"};
    for (const std::string &path : services) {
        const std::string name = path.substr(path.rfind('/') + 1);
        clear_calls();
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::string prog = root + path;
            execl(prog.c_str(), name.c_str(), "-f", "", static_cast<char *>(nullptr));
            _exit(127);
        }
        // Up under the name it was started as: it has become the device's
        // sleeper and sleeps, so it can end only by a signal.
        std::string logged = name + " [-f] []";
        char sleeper[4096] = {};
        // realpath resolves links, as the kernel does for /proc/PID/exe, so the two paths compare
        // equal when the process runs the sleeper.
        ASSERT_NE(realpath((root + "/usr/lib/devsim/" + name).c_str(), sleeper), nullptr) << name;
        int st = 0;
        bool asleep = false;
        // Polls at most 3000 times, 10 ms apart, so about 30 s; it also stops once waitpid reports
        // the child ended, which leaves asleep false.
        for (int i = 0; i < 3000 && !asleep && waitpid(pid, &st, WNOHANG) == 0; i++) {
            std::string proc = "/proc/" + std::to_string(pid);
            char exe[4096] = {};
            (void)!readlink((proc + "/exe").c_str(), exe, sizeof exe - 1);
            std::string stat = testsupport::read_all(proc + "/stat");
            // The state letter follows the last ')' of stat, because the name inside the
            // parentheses may itself hold ')'; ") S " means sleeping.
            std::size_t paren = stat.rfind(')');
            asleep = std::string(exe) == sleeper && paren != std::string::npos && stat.compare(paren, 4, ") S ") == 0 &&
                     calls() == std::vector<std::string>{logged};
            if (!asleep)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // The child is killed and reaped before FAIL returns, so no process outlives the test.
        if (!asleep) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            FAIL() << name << " did not become the sleeping daemon, or ended by itself";
        }
        EXPECT_EQ(waitpid(pid, &st, WNOHANG), 0) << name << " ended by itself";
        EXPECT_EQ(status_name(pid), name);
        EXPECT_EQ(calls(), std::vector<std::string>{logged});
        kill(pid, SIGTERM);
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        // Only an end by SIGTERM passes: an exit of its own, or another signal, fails with the raw
        // status.
        EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM) << name << " status " << st;
    }
}

class Devsim : public testsupport::SimDevice {};

// The script records process 1's name and lo's link line in files under the root, logs through
// logger, and sends SIGTERM to process 1. It then polls up to 1000 times, 10 ms apart, until
// init's log shows SIGTERM, and exits 7. The 7 coming back shows that run returns the command's
// own status.
TEST_F(Devsim, RunGivesAnInitThatRecordsSigtermAndASystemLog)
{
    // Signals process 1 of a sandbox of its own, so it runs only in one.
    SKIP_UNLESS_SANDBOX();
    const std::string root = dir_.path();
    const std::string script = "cat /proc/1/comm > " + root + "/tmp/comm; "
                               "ip -o link show lo > " + root + "/tmp/lo; "
                               "logger -p daemon.info -t DIALGATE 'proxy service :10080 ready'; "
                               "kill -TERM 1; n=0; while ! grep -q SIGTERM \"$DEVLIB_ROOT/var/log/init\" 2>/dev/null && "
                               "[ $n -lt 1000 ]; do sleep 0.01; n=$((n+1)); done; exit 7";
    EXPECT_EQ(run_command({"sh", testsupport::devsim_path(), "run", root, "--", "sh", "-c", script}), 7);
    EXPECT_EQ(read_file("/tmp/comm"), "devsim-init\n");
    EXPECT_NE(read_file("/tmp/lo").find(",UP"), std::string::npos) << read_file("/tmp/lo");
    EXPECT_EQ(read_file("/var/log/init"), "SIGTERM\n");
    std::string messages = read_file("/var/log/messages");
    // The system log line must hold the facility.level and tag as logger gave them.
    EXPECT_NE(messages.find(" daemon.info DIALGATE: proxy service :10080 ready\n"), std::string::npos) << messages;
}

// Each echo with > truncates the console file, so only a log that takes every write keeps all
// three lines in order. The tree's ttyS0 file must stay empty.
TEST_F(Devsim, RunBootsTheDeviceAndKeepsEveryConsoleLine)
{
    SKIP_UNLESS_SANDBOX();
    const std::string root = dir_.path();
    // Three messages, each opened, written and closed as the library does
    // (O_TRUNC each time), then the device's uptime.
    const std::string script = "for i in 1 2 3; do echo \"line $i\" > $DEVLIB_ROOT/dev/ttyS0; done; "
                               "cut -d' ' -f1 /proc/uptime > " + root + "/tmp/uptime";
    EXPECT_EQ(run_command({"sh", testsupport::devsim_path(), "run", root, "--", "sh", "-c", script}), 0);
    EXPECT_EQ(read_file("/var/log/console"), "line 1\nline 2\nline 3\n");
    EXPECT_EQ(read_file("/dev/ttyS0"), "") << "the tree's own console file is left alone";
    // The uptime bound is checked only where time namespaces exist.
    if (access("/proc/self/timens_offsets", R_OK) != 0)
        GTEST_SKIP() << "no time namespaces here: the device's uptime is the machine's";
    double uptime = std::stod(read_file("/tmp/uptime"));
    EXPECT_LT(uptime, 30.0) << "the device boots when the simulator starts";
}

} // namespace
