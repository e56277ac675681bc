// Shared test fixtures.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include <sys/types.h>

namespace testsupport {

// True inside the simulated device's fresh namespaces (sim/devsim run), where
// tests may change interfaces, routes, iptables and the host name, and signal
// processes by name or PID 1.
bool in_sandbox();

// Waits, up to LIMIT, until a writer's pipe is full: bytes wait at RD, its
// read end, and PROBE, a write end of the test's own (O_NONBLOCK), has no
// room. Stdio may leave the pipe full well before its capacity in bytes.
// QUEUED, when given, gets what was last seen waiting.
bool wait_pipe_full(int rd, int probe, std::chrono::seconds limit, int *queued = nullptr);

// Whether the child PID ended within LIMIT; its status in *STATUS.
bool ended_within(pid_t pid, std::chrono::milliseconds limit, int *status);

// Whether process PID came to wait for a lock (a blocked one of its in
// /proc/locks) within LIMIT.
bool waits_for_lock(pid_t pid, std::chrono::milliseconds limit);

// A fresh directory under /tmp, removed with its contents at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &rel) const { return path_ + "/" + rel; }

private:
    std::string path_;
};

// Sets DEVLIB_ROOT to a fresh directory for the test's life, with the store
// client reset before and after.
class DeviceRoot : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::string at(const std::string &device_path) const { return dir_.path() + device_path; }
    void write_file(const std::string &device_path, const std::string &text) const;
    std::string read_file(const std::string &device_path) const;
    void make_dirs(const std::string &device_path) const;
    // The names in a directory, hidden ones too (a temporary file left behind
    // is ".<name>.tmp-..."), sorted: readdir's order is the file system's.
    // None when it cannot be read.
    std::vector<std::string> names_in(const std::string &device_dir) const;
    TempDir dir_;
};

// A DeviceRoot holding a whole simulated device (sim/devsim build): the store
// loaded from sim/config.sample by this build's nvram tool, flash partitions,
// LED, ADSL and proc files, the console, and stand-ins for the device's
// programs, which log every call in var/log/calls.
class SimDevice : public DeviceRoot {
protected:
    void SetUp() override;
    // The calls of the device's programs so far, one line each, e.g.
    // "ipt [update] [wanif] [0]" (every argument in brackets, empty ones too).
    std::vector<std::string> calls() const;
    void clear_calls() const;
};

// A FIFO where a program started by a test waits (wait_command() in its
// script) until the test lets it go: a check that a call returned while its
// program still runs then holds by construction, not by timing. A call that
// waits for the program instead would never return: after LIMIT a watchdog
// lets the program go, and opened_by_watchdog() tells.
class Gate {
public:
    explicit Gate(std::string path, std::chrono::seconds limit = std::chrono::seconds(10));
    ~Gate();
    Gate(const Gate &) = delete;
    Gate &operator=(const Gate &) = delete;
    bool ok() const { return made_; }
    // "read gate < PATH": a shell command that waits at the gate.
    std::string wait_command() const { return "read gate < '" + path_ + "'"; }
    void open();
    bool opened_by_watchdog() const { return by_watchdog_; }

private:
    void open_locked();
    std::string path_;
    bool made_ = false;
    int fd_ = -1;
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    std::atomic<bool> by_watchdog_{false};
    std::thread watchdog_;
};

std::string read_all(const std::string &path);
void write_all(const std::string &path, const std::string &text);

// Runs argv[0] (searched in PATH) with argv and waits: its exit status, or
// 128 + the signal that ended it, or 127 when it could not be started.
int run_command(const std::vector<std::string> &argv);

// For a child between fork and exec: closes every descriptor from FIRST up,
// whatever the test runner left open (close_range, which not every C library
// offers, or one close each).
void close_from(int first);

// Runs body in a child process whose files may not grow past limit bytes
// (SIGXFSZ ignored: a write past it fails with EFBIG), as on a full file
// system. Success when body returned true; a failure that says so when the
// child did not start or the limit did not take.
::testing::AssertionResult with_file_limit(unsigned long limit, const std::function<bool()> &body);

// For a child that starts a target program by path: in a cross build the
// kernel hands it to binfmt's qemu, which finds the target C library through
// QEMU_LD_PREFIX; unless the environment names one, the build's
// (DEVLIB_TEST_LD_PREFIX, set by CTest) is used.
void use_target_libc();

// Where a test finds what it runs, so that the same test programs run in the
// build tree and in a copy of it elsewhere (the emulated device):
// the build tree, DEVLIB_BINARY_DIR, else the directory above the test program;
std::string binary_dir();
// the source tree (sim/ and its stand-ins), DEVLIB_SOURCE_DIR, else the one
// the build tree was configured from;
std::string source_dir();
// the words that start a program of this build: the cross build's emulator
// (DEVLIB_TEST_EMULATOR, set by CTest; none where the kernel runs it), then PATH.
std::vector<std::string> program_words(const std::string &path);
std::string emulator();

// The simulated device's tool, sim/devsim of the source tree.
std::string devsim_path();

// The device tree of the sandbox the tests run in (DEVSIM_ROOT), "" outside
// one. Its var/log/init records the signals sent to process 1.
std::string sandbox_root();

// The local time, with at least SECONDS left of its minute: when fewer are
// left, waits for the next minute first. For a test that schedules something
// at "this minute" and needs it still to be this minute when it runs (on a
// clock raced by an emulator, a few seconds pass quickly).
std::tm minute_with_room(int seconds);

} // namespace testsupport

#define SKIP_UNLESS_SANDBOX()                                                                          \
    do {                                                                                               \
        if (!testsupport::in_sandbox())                                                                \
            GTEST_SKIP() << "changes the network, host name or signals processes: runs only inside "  \
                            "the simulated device's namespaces (sim/devsim run)";                     \
    } while (0)
