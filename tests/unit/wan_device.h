// A simulated device for the WAN event tests: the stand-ins of the device's
// programs laid out under the test's root, a store in memory, and every case
// run in a process of its own inside fresh network, PID, mount and UTS
// namespaces, so that daemons started, signalled by name or left behind by
// one case are never seen by another (tests of the suite may run at once).
#pragma once

#include "devlib.h"

#include "fake_store.h"
#include "netns.h"
#include "signal_lock.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace wantest {

using testsupport::sh;
inline std::string output(const std::string &cmd) { return testsupport::command_output(cmd); }

// Lines of text that contain what.
inline std::vector<std::string> lines_with(const std::string &text, const std::string &what)
{
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(pos, end - pos);
        if (line.find(what) != std::string::npos)
            out.push_back(line);
        pos = end + 1;
    }
    return out;
}

class Device : public testsupport::DeviceRoot {
protected:
    void SetUp() override
    {
        DeviceRoot::SetUp();
        SKIP_UNLESS_SANDBOX();
        testsupport::FakeStore::install();
        for (const char *d : {"/tmp", "/var/etc", "/var/log", "/var/tmp", "/dev", "/etc", "/proc/GPIOUSER",
                              "/proc/sys/net/ipv4/route", "/usr/lib/devsim"})
            make_dirs(d);
        install("/bin", {"brctl", "ez-ipupdate"});
        install("/usr/sbin", {"tc", "ipt", "qos", "IGMPProxy", "miniupnpd", "zebra", "smtpclient"});
        ASSERT_EQ(symlink("/bin/sh", at("/bin/sh").c_str()), 0);
    }

    // Inside in_device: a full file system of a few pages over device_dir
    // (what was there is hidden until the device ends).
    void fill_up(const std::string &device_dir) const
    {
        ASSERT_EQ(mount("full", at(device_dir).c_str(), "tmpfs", 0, "size=16k"), 0) << std::strerror(errno);
        std::FILE *f = std::fopen(at(device_dir + "/filler").c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::string block(4096, 'f');
        // Until a write fails; on uClibc-ng only the error flag says so.
        while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0 &&
               std::ferror(f) == 0) {
        }
        std::fclose(f);
    }

    // Runs body as the first process after PID 1 of fresh namespaces, with lo
    // up; PID 1 reaps the daemons' orphans as an init would.
    void in_device(const std::function<void()> &body)
    {
        testsupport::SignalLock daemons(testsupport::SignalLock::kDaemons);
        std::fflush(nullptr);
        pid_t outer = fork();
        ASSERT_GE(outer, 0);
        if (outer == 0) {
            if (unshare(CLONE_NEWPID | CLONE_NEWNS | CLONE_NEWUTS) != 0) {
                std::perror("unshare");
                _exit(1);
            }
            // Kept for the life of this process and its children, lo up.
            testsupport::FreshNetwork net;
            if (!net.ok()) {
                std::fprintf(stderr, "fresh network: %s\n", net.error().c_str());
                _exit(1);
            }
            pid_t init = fork();
            if (init == 0) {
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
                mount("proc", "/proc", "proc", 0, nullptr);
                prctl(PR_SET_NAME, "wan-init");
                pid_t worker = fork();
                if (worker == 0) {
                    // An escaping exception would let this copy run the other tests.
                    try {
                        body();
                    } catch (...) {
                        ADD_FAILURE() << "exception in the device";
                    }
                    std::fflush(nullptr);
                    _exit(::testing::Test::HasFailure() ? 1 : 0);
                }
                int st = 0;
                for (;;) {
                    pid_t p = wait(&st);
                    if (p == worker)
                        break;
                    if (p < 0 && errno != EINTR)
                        _exit(1);
                }
                // Leaving ends every process of the namespace.
                _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 1);
            }
            int st = 0;
            waitpid(init, &st, 0);
            _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 1);
        }
        int st = 0;
        ASSERT_EQ(waitpid(outer, &st, 0), outer);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the device's checks failed (above)";
    }

    void set(const char *name, const std::string &value) const { nvram_set(name, value.c_str()); }
    static std::string get(const char *name) { return testsupport::FakeStore::shared().value(name).value_or("<unset>"); }

    // The call log since the last look.
    std::string calls()
    {
        std::string all = read_file("/var/log/calls");
        std::string fresh = all.substr(seen_ < all.size() ? seen_ : all.size());
        seen_ = all.size();
        return fresh;
    }
    std::string leds() const
    {
        return read_file("/proc/GPIOUSER/ipokled") + "/" + read_file("/proc/GPIOUSER/ipngled");
    }
    // Waits, polling, until the call log since the last look holds n lines
    // with text: a program started in the background shows its call when it
    // gets to run (on a loaded machine, or under qemu-user, whose vfork is a
    // fork, well after the operation returned). At most 60 s; then the
    // checks say what is missing.
    bool await_call(const char *text, std::size_t n = 1) const
    {
        return eventually([&] {
            std::string all = read_file("/var/log/calls");
            return lines_with(all.substr(seen_ < all.size() ? seen_ : all.size()), text).size() >= n;
        });
    }
    // The call log since the last look, once it holds a line with text.
    std::string calls_after(const char *text)
    {
        EXPECT_TRUE(await_call(text)) << "no call of " << text << " within 60 s";
        return calls();
    }
    // The number of processes named name once it is n: a daemon started is
    // up once it has logged its call, one signalled is gone once reaped.
    static int await_running(const char *name, int n)
    {
        eventually([&] { return running(name) == n; });
        return running(name);
    }
    static int running(const char *name) { return KillProcessByName(name, 0); }

    // Replaces a stand-in by a script of the test's own.
    void replace(const std::string &device_path, const std::string &script) const
    {
        write_file(device_path, script);
        chmod(at(device_path).c_str(), 0755);
    }

private:
    static bool eventually(const std::function<bool()> &cond)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!cond()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            usleep(10 * 1000);
        }
        return true;
    }

    void install(const char *dir, std::initializer_list<const char *> progs) const
    {
        make_dirs(dir);
        const std::string src = testsupport::source_dir() + "/sim/stand-ins/";
        write_file(std::string(dir) + "/.stand-in.sh", testsupport::read_all(src + "stand-in.sh"));
        for (const char *p : progs) {
            replace(std::string(dir) + "/" + p, testsupport::read_all(src + p));
            // The daemons' sleeper, named after the program.
            std::string link = at("/usr/lib/devsim/") + p;
            symlink("/usr/bin/sleep", link.c_str());
        }
    }
    std::size_t seen_ = 0;
};

} // namespace wantest
