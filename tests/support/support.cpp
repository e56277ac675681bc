/*
 * Helpers for the tests: spotting the sandbox, temporary directories, whole-file reads and writes,
 * running programs, and finding the build tree, source tree and emulator. DeviceRoot points
 * DEVLIB_ROOT at a fresh temporary directory and maps device paths beneath it. SimDevice runs
 * DeviceRoot's set-up first and then fills that directory through sim/devsim. Gate is a FIFO that
 * a program under test reads a line from, opened by the test or by a watchdog thread once its
 * limit passes. The remaining functions poll for a condition until a deadline.
 */
#include "support.h"

#include "platform/store_driver.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

// Both must hold: the marker set to exactly "1", and PID 1 named devsim-init.
bool in_sandbox()
{
    // The sandbox sets the marker and its own init runs as PID 1.
    const char *m = std::getenv("DEVSIM_SANDBOX");
    if (m == nullptr || std::strcmp(m, "1") != 0)
        return false;
    std::ifstream comm("/proc/1/comm");
    std::string name;
    std::getline(comm, name);
    return name == "devsim-init";
}

TempDir::TempDir()
{
    // mkdtemp rewrites the XXXXXX in this array in place; on failure the test program aborts
    // rather than run without a directory.
    char tmpl[] = "/tmp/devlib-test-XXXXXX";
    const char *p = mkdtemp(tmpl);
    if (p == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    path_ = p;
}

TempDir::~TempDir()
{
    // The path comes from mkdtemp's template, so it holds no single quote that would break the
    // quoting.
    std::string cmd = "rm -rf '" + path_ + "'";
    if (std::system(cmd.c_str()) != 0)
        std::fprintf(stderr, "could not remove %s\n", path_.c_str());
}

std::string read_all(const std::string &path)
{
    // A missing file gives "": nothing is copied into the string stream.
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

void write_all(const std::string &path, const std::string &text)
{
    // The file is truncated first; an open or write failure is not reported.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

void DeviceRoot::SetUp()
{
    setenv("DEVLIB_ROOT", dir_.path().c_str(), 1);
    devlib::store::reset_client();
}

void DeviceRoot::TearDown()
{
    devlib::store::reset_client();
    // Also drops any store driver a test installed, so the next test starts with none.
    devlib::store::set_driver(nullptr);
    unsetenv("DEVLIB_ROOT");
}

// Makes each directory along a path that starts with '/'; for "/var/log" it makes root/var and
// then root/var/log. mkdir errors, such as an existing directory, are ignored.
void DeviceRoot::make_dirs(const std::string &device_path) const
{
    std::string p = dir_.path();
    std::size_t pos = 1;
    while (pos <= device_path.size()) {
        std::size_t next = device_path.find('/', pos);
        if (next == std::string::npos)
            next = device_path.size();
        p = dir_.path() + device_path.substr(0, next);
        mkdir(p.c_str(), 0755);
        pos = next + 1;
    }
}

void DeviceRoot::write_file(const std::string &device_path, const std::string &text) const
{
    std::size_t slash = device_path.rfind('/');
    // A file directly under the root, such as "/calls", has its slash at 0 and needs no
    // directories.
    if (slash != std::string::npos && slash > 0)
        make_dirs(device_path.substr(0, slash));
    write_all(at(device_path), text);
}

std::string DeviceRoot::read_file(const std::string &device_path) const { return read_all(at(device_path)); }

std::vector<std::string> DeviceRoot::names_in(const std::string &device_dir) const
{
    std::vector<std::string> names;
    // A missing directory gives an empty list; the names are sorted so that tests can compare them
    // directly.
    if (DIR *d = opendir(at(device_dir).c_str())) {
        while (const dirent *e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

int run_command(const std::vector<std::string> &argv)
{
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    // Flushed before the fork, so the child holds no copy of buffered output.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        return 127;
    if (pid == 0) {
        execvp(args[0], args.data());
        // 127, as a shell gives for a command it cannot run; a failed fork returns the same.
        _exit(127);
    }
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    // A death by signal maps to 128 plus its number, so SIGKILL gives 137.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

::testing::AssertionResult with_file_limit(unsigned long limit, const std::function<bool()> &body)
{
    // An exit code of its own, so a failed setrlimit is not taken for the body returning false,
    // which exits with 1.
    constexpr int kNoLimit = 2;
    std::fflush(nullptr); // nothing buffered is written twice
    pid_t pid = fork();
    if (pid < 0)
        return ::testing::AssertionFailure() << "set-up: fork: " << std::strerror(errno);
    if (pid == 0) {
        // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of killing the
        // child.
        std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl = {limit, limit};
        if (setrlimit(RLIMIT_FSIZE, &rl) != 0)
            _exit(kNoLimit);
        _exit(body() ? 0 : 1);
    }
    int st = 0;
    if (waitpid(pid, &st, 0) != pid)
        return ::testing::AssertionFailure() << "set-up: waitpid: " << std::strerror(errno);
    // A child killed by a signal, such as a crash inside the body, is reported with its raw wait
    // status.
    if (!WIFEXITED(st))
        return ::testing::AssertionFailure() << "the child ended with status " << st;
    if (WEXITSTATUS(st) == kNoLimit)
        return ::testing::AssertionFailure() << "set-up: the file-size limit of " << limit << " bytes did not take";
    if (WEXITSTATUS(st) != 0)
        return ::testing::AssertionFailure() << "under a file-size limit of " << limit << " bytes, it failed";
    return ::testing::AssertionSuccess();
}

void close_from(int first)
{
#ifdef SYS_close_range
    // close_range closes every descriptor from FIRST up to the highest possible one; where it
    // fails, the loop below runs to the soft limit, or 4096 when there is none, and never beyond
    // 65536.
    if (syscall(SYS_close_range, first, ~0U, 0) == 0)
        return;
#endif
    rlimit r{};
    rlim_t end = getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur != RLIM_INFINITY ? r.rlim_cur : 4096;
    for (rlim_t fd = static_cast<rlim_t>(first); fd < end && fd < 65536; ++fd)
        close(static_cast<int>(fd));
}

void use_target_libc()
{
    const char *prefix = std::getenv("DEVLIB_TEST_LD_PREFIX");
    // The last argument of setenv is 0, so a QEMU_LD_PREFIX that is already set wins.
    if (prefix != nullptr && prefix[0] != '\0')
        setenv("QEMU_LD_PREFIX", prefix, 0);
}

std::string binary_dir()
{
    const char *env = std::getenv("DEVLIB_BINARY_DIR");
    if (env != nullptr && env[0] != '\0')
        return env;
    // Test programs live in the build tree's tests/.
    char self[4096];
    // readlink adds no terminator; the length it returns bounds the string. For /b/tests/prog, the
    // parent of the directory gives /b.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return ".";
    std::string path(self, static_cast<std::size_t>(n));
    path.erase(path.rfind('/'));
    return path.substr(0, path.rfind('/'));
}

std::string source_dir()
{
    const char *env = std::getenv("DEVLIB_SOURCE_DIR");
    if (env != nullptr && env[0] != '\0')
        return env;
    // The source tree is read from the build tree's CMake cache line; "." when neither the
    // variable nor that line is found.
    std::istringstream cache(read_all(binary_dir() + "/CMakeCache.txt"));
    const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
    for (std::string line; std::getline(cache, line);)
        if (line.rfind(key, 0) == 0)
            return line.substr(key.size());
    return ".";
}

std::string emulator()
{
    const char *env = std::getenv("DEVLIB_TEST_EMULATOR");
    return env != nullptr ? env : "";
}

std::vector<std::string> program_words(const std::string &path)
{
    std::vector<std::string> words;
    // The emulator setting is split on whitespace, so "qemu-mipsel -L /x" puts three words before
    // PATH.
    std::istringstream in(emulator());
    for (std::string w; in >> w;)
        words.push_back(w);
    words.push_back(path);
    return words;
}

std::string devsim_path() { return source_dir() + "/sim/devsim"; }

std::string sandbox_root()
{
    const char *r = std::getenv("DEVSIM_ROOT");
    return r != nullptr ? r : "";
}

void SimDevice::SetUp()
{
    DeviceRoot::SetUp();
    // The store image is loaded by the nvram tool of this build, under the
    // emulator in a cross build, so the image is the one this build reads.
    std::vector<std::string> argv = {"sh", devsim_path(), "build"};
    std::string nvram = binary_dir() + "/tools/nvram";
    if (access(nvram.c_str(), X_OK) == 0) {
        argv.push_back("--nvram");
        // The emulator and the tool go to devsim as a single argument.
        argv.push_back(emulator().empty() ? nvram : emulator() + " " + nvram);
    }
    argv.push_back(dir_.path());
    ASSERT_EQ(run_command(argv), 0) << "sim/devsim build " << dir_.path();
}

std::vector<std::string> SimDevice::calls() const
{
    std::vector<std::string> lines;
    // The simulated device's call log, one line per call.
    std::istringstream in(read_file("/var/log/calls"));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

void SimDevice::clear_calls() const { write_file("/var/log/calls", ""); }

Gate::Gate(std::string path, std::chrono::seconds limit) : path_(std::move(path))
{
    ::unlink(path_.c_str());
    made_ = ::mkfifo(path_.c_str(), 0600) == 0;
    watchdog_ = std::thread([this, limit] {
        std::unique_lock<std::mutex> lock(m_);
        // wait_for with a predicate returns false only when the limit runs out with done_ still
        // false; the watchdog then opens the gate and marks that it did.
        if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
            by_watchdog_ = true;
            open_locked();
        }
    });
}

Gate::~Gate()
{
    {
        std::lock_guard<std::mutex> lock(m_);
        // With done_ set, the watchdog returns without opening; it is joined before the descriptor
        // is closed.
        done_ = true;
    }
    cv_.notify_all();
    watchdog_.join();
    if (fd_ >= 0)
        ::close(fd_);
    ::unlink(path_.c_str());
}

void Gate::open()
{
    std::lock_guard<std::mutex> lock(m_);
    open_locked();
}

// Read-write: the open does not wait for the program, and the line stays in
// the FIFO until the program reads it.
void Gate::open_locked()
{
    // done_ is set before the checks so that the watchdog stands down even when no FIFO was made;
    // fd_ being open means "go" is written at most once.
    done_ = true;
    cv_.notify_all();
    if (fd_ >= 0 || !made_)
        return;
    fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ >= 0)
        (void)!::write(fd_, "go\n", 3);
}

std::tm minute_with_room(int seconds)
{
    std::time_t now = std::time(nullptr);
    std::tm tm = {};
    localtime_r(&now, &tm);
    // When fewer than SECONDS remain in this minute, it sleeps until just past the next one; at 55
    // s, with 10 asked, it sleeps 6 s and returns about 1 s into the next minute.
    if (60 - tm.tm_sec < seconds) {
        std::this_thread::sleep_for(std::chrono::seconds(61 - tm.tm_sec));
        now = std::time(nullptr);
        localtime_r(&now, &tm);
    }
    return tm;
}

} // namespace testsupport

bool testsupport::wait_pipe_full(int rd, int probe, std::chrono::seconds limit, int *queued)
{
    int seen = 0;
    bool full = false;
    for (auto end = std::chrono::steady_clock::now() + limit; !full && std::chrono::steady_clock::now() < end;) {
        struct pollfd room = {probe, POLLOUT, 0};
        // Full means bytes are queued for the reader and the write end PROBE cannot take more
        // right now; QUEUED gets the last count seen, even on timeout.
        full = ioctl(rd, FIONREAD, &seen) == 0 && seen > 0 && poll(&room, 1, 0) == 0;
        if (!full)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (queued != nullptr)
        *queued = seen;
    return full;
}

bool testsupport::ended_within(pid_t pid, std::chrono::milliseconds limit, int *status)
{
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
        // WNOHANG reaps the child if it has ended, so the caller must not wait for it again once
        // this returns true.
        if (waitpid(pid, status, WNOHANG) == pid)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

bool testsupport::waits_for_lock(pid_t pid, std::chrono::milliseconds limit)
{
    // Spaces around the PID keep 12 from matching 123; the lines of /proc/locks that contain "->"
    // are the ones for processes waiting on a lock.
    const std::string pid_field = " " + std::to_string(pid) + " ";
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
        std::istringstream locks(read_all("/proc/locks"));
        for (std::string line; std::getline(locks, line);)
            if (line.find("->") != std::string::npos && line.find(pid_field) != std::string::npos)
                return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}
