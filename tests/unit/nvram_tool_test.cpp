// The nvram program, run as people and scripts run it, on a store image.
#include "devlib.h"
#include "platform/store_driver.h"
#include "support.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <chrono>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

struct Result {
    std::string out, err;
    int status; // exit status; 127 when the program could not be started
};

struct Step {
    std::vector<std::string> args;
    std::string out, err;
    int status;
};

class Tool : public testsupport::DeviceRoot {
protected:
    void SetUp() override
    {
        DeviceRoot::SetUp();
        make_dirs("/tmp");
        make_dirs("/flash");
        write_file("/dev/nvram", "");
        // A cross build's program may not start from inside the emulator
        // (its binfmt handler wants QEMU_LD_PREFIX).
        Result help = run({"--help"});
        if (help.status != 0 || help.out.rfind("usage: nvram", 0) != 0)
            GTEST_SKIP() << "cannot start " << kProgram << " here: " << help.err;
        usage_ = help.out;
    }

    // How messages show a device path: the real one beside it.
    std::string shown(const std::string &device_path) const { return device_path + " (" + at(device_path) + ")"; }
    void tool(const std::string &device_path, const std::string &script) const
    {
        write_file(device_path, script);
        chmod(at(device_path).c_str(), 0755);
    }

    // Standard output goes to stdout_path when given (its text is then "").
    Result run(const std::vector<std::string> &args, const char *stdout_path = nullptr) const
    {
        std::string out = out_dir_ / "out", err = out_dir_ / "err";
        unlink(out.c_str());
        pid_t pid = fork();
        if (pid == 0) {
            int o = open(stdout_path != nullptr ? stdout_path : out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(o, 1);
            dup2(e, 2);
            std::vector<char *> argv{const_cast<char *>("nvram")};
            for (const std::string &a : args)
                argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            testsupport::use_target_libc();
            execv(kProgram.c_str(), argv.data());
            dprintf(2, "exec: %s", std::strerror(errno));
            _exit(127);
        }
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid)
            return {"", std::string("set-up: cannot run nvram: ") + std::strerror(errno), -1};
        return {testsupport::read_all(out), testsupport::read_all(err),
                WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)};
    }


    void steps(std::initializer_list<Step> list) const
    {
        for (const Step &s : list) {
            std::string line = "nvram";
            for (const std::string &a : s.args)
                line += " " + a;
            SCOPED_TRACE(line);
            Result r = run(s.args);
            EXPECT_EQ(r.out, s.out);
            EXPECT_EQ(r.err, s.err);
            EXPECT_EQ(r.status, s.status);
        }
    }

    const std::string kProgram = testsupport::binary_dir() + "/tools/nvram";
    testsupport::TempDir out_dir_;
    std::string usage_;
};

TEST_F(Tool, GetSetUnsetShow)
{
    steps({
        {{"get", "A"}, "", "", 1},
        {{"set", "A=1"}, "", "", 0},
        {{"get", "A"}, "1\n", "", 0},
        {{"set", "B= x=y z "}, "", "", 0},
        {{"get", "B"}, " x=y z \n", "", 0},
        {{"set", "E="}, "", "", 0},
        {{"get", "E"}, "\n", "", 0},
        {{"set", "Q=say \"hi\""}, "", "", 0},
        {{"show"}, "A=1\nB= x=y z \nE=\nQ=say \"hi\"\n", "", 0},
    });
    EXPECT_EQ(names_in("/tmp"), std::vector<std::string>{}) << "show leaves no file behind";
    steps({
        {{"unset", "A"}, "", "", 0},
        {{"get", "A"}, "", "", 1},
        {{"unset", "NEVER"}, "", "", 0},
        {{"set", "L=line\nfeed"}, "", "", 0},
        {{"get", "L"}, "line\nfeed\n", "", 0},
        {{"show"}, "B= x=y z \nE=\nQ=say \"hi\"\n", "", 0}, // no line carries L
    });
}

TEST_F(Tool, ShowWithoutTmp)
{
    ASSERT_EQ(rmdir(at("/tmp").c_str()), 0);
    steps({
        {{"set", "A=1"}, "", "", 0},
        {{"show"}, "A=1\n", "", 0},
    });
    std::vector<std::string> left = names_in("/");
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"dev", "flash"})) << "no file left in the tree";
}

TEST_F(Tool, DumpAndLoad)
{
    steps({
        {{"set", "B=two words"}, "", "", 0},
        {{"set", "A=1"}, "", "", 0},
        {{"dump", "/flash/saved"}, "", "", 0},
    });
    EXPECT_EQ(read_file("/flash/saved"), "A=\"1\"\nB=\"two words\"\n");
    EXPECT_EQ(names_in("/flash"), std::vector<std::string>{"saved"}) << "no temporary file left behind";

    write_file("/etc/cfg", "# saved\nC = \"three\"\nA=again\n");
    steps({
        {{"load", "/etc/cfg"}, "", "", 0},
        {{"get", "C"}, "three\n", "", 0},
        {{"get", "A"}, "again\n", "", 0},
        {{"load", "/etc/none"}, "", "nvram: cannot read " + shown("/etc/none") + ": No such file or directory\n", 1},
        {{"load", "/etc"}, "", "nvram: cannot read " + shown("/etc") + ": Is a directory\n", 1},
        {{"dump", "/nodir/saved"}, "",
         "nvram: cannot dump the store to " + shown("/nodir/saved") + ": No such file or directory\n", 1},
    });
}

// A dump whose reader waits holds no lock: the dump is made into a private
// file and copied out after the lock is released, so another process's set
// finishes at once. The dump is larger than a pipe holds, so its writer
// waits in the middle of it until the test reads.
TEST_F(Tool, ADumpThatWaitsForItsReaderHoldsNoLock)
{
    std::string big(400, 'v');
    std::string file;
    for (int i = 0; i < 400; i++)
        file += "K" + std::to_string(1000 + i) + "=\"" + big + "\"\n";
    write_file("/etc/big.cfg", file);
    ASSERT_EQ(run({"load", "/etc/big.cfg"}).status, 0);
    ASSERT_EQ(run({"dump", "/flash/all"}).status, 0);
    const std::string dumped = read_file("/flash/all");
    ASSERT_GT(dumped.size(), 150000u);
    struct Case {
        const char *what;
        std::vector<std::string> args;
        bool to_stdout; // the FIFO is its standard output
        std::string want;
    } cases[] = {
        {"dump FIFO", {"dump", "/tmp/fifo"}, false, dumped},
        {"show | reader", {"show"}, true, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        unlink(at("/tmp/fifo").c_str());
        ASSERT_EQ(mkfifo(at("/tmp/fifo").c_str(), 0600), 0) << std::strerror(errno);
        // The reader's end, opened first so that the writer's open does not wait.
        int rd = open(at("/tmp/fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(rd, 0) << std::strerror(errno);
        int capacity = fcntl(rd, F_GETPIPE_SZ);
        ASSERT_GT(capacity, 0) << std::strerror(errno);
        std::fflush(nullptr);
        pid_t pid = fork();
        ASSERT_GE(pid, 0) << std::strerror(errno);
        if (pid == 0) {
            Result r = run(c.args, c.to_stdout ? at("/tmp/fifo").c_str() : nullptr);
            _exit(r.status == 0 && r.err.empty() ? 0 : 1);
        }
        // The writer is in the middle of its output: the pipe is full, no
        // room for another write. Counted in buffers, not bytes: a writer
        // whose writes are not whole pages (uClibc-ng's stdio writes 4092
        // bytes, then a long line by itself) fills every buffer of the pipe
        // well before its capacity in bytes is queued.
        int probe = open(at("/tmp/fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(probe, 0) << std::strerror(errno);
        int queued = 0;
        bool full = testsupport::wait_pipe_full(rd, probe, std::chrono::seconds(60), &queued);
        close(probe);
        EXPECT_TRUE(full) << "the output never filled the pipe (" << queued << " of " << capacity << " bytes queued)";

        // Another process's set, with a generous bound: it waits for no reader.
        std::fflush(nullptr);
        pid_t setter = fork();
        ASSERT_GE(setter, 0) << std::strerror(errno);
        if (setter == 0)
            _exit(run({"set", "OTHER=1"}).status);
        int status = 0;
        bool done = testsupport::ended_within(setter, std::chrono::seconds(30), &status);
        EXPECT_TRUE(done) << "the set waited for the reader of the dump";

        // Now read: the writer finishes with all of it.
        std::string got;
        int fl = fcntl(rd, F_GETFL);
        ASSERT_EQ(fcntl(rd, F_SETFL, fl & ~O_NONBLOCK), 0);
        char buf[65536];
        for (ssize_t n; (n = read(rd, buf, sizeof buf)) > 0;)
            got.append(buf, static_cast<std::size_t>(n));
        close(rd);
        if (!done) {
            waitpid(setter, &status, 0);
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        int ws = 0;
        ASSERT_EQ(waitpid(pid, &ws, 0), pid);
        EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << "the dump failed";
        if (!c.want.empty())
            EXPECT_EQ(got, c.want);
        else
            EXPECT_EQ(got.size(), dumped.size() - 2 * 400) << "every pair, unquoted";
        ASSERT_EQ(run({"unset", "OTHER"}).status, 0);
    }
    EXPECT_EQ(names_in("/tmp"), std::vector<std::string>{"fifo"}) << "nothing left behind";
}

// Nothing of the store outlives the tool, however it ends: its private copy
// has no name in /tmp, also while it is copied out. The reader stops after
// one byte (nvram ends by SIGPIPE), or nvram is killed in the middle of its
// output.
TEST_F(Tool, NothingOfTheStoreOutlivesTheTool)
{
    std::string file;
    for (int i = 0; i < 400; i++)
        file += "K" + std::to_string(1000 + i) + "=\"" + std::string(400, 'v') + "\"\n";
    write_file("/etc/big.cfg", file);
    ASSERT_EQ(run({"load", "/etc/big.cfg"}).status, 0);
    ASSERT_EQ(run({"set", "MAIL_PASSWD=hunter2"}).status, 0);
    struct Case {
        const char *what;
        std::vector<std::string> args;
        bool kill; // else the reader stops after one byte
    } cases[] = {
        {"show, one byte read", {"show"}, false},
        {"show, killed", {"show"}, true},
        {"dump FIFO, one byte read", {"dump", "/out.fifo"}, false},
        {"dump FIFO, killed", {"dump", "/out.fifo"}, true},
    };
    const std::string fifo = at("/out.fifo");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        unlink(fifo.c_str());
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
        int rd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(rd, 0) << std::strerror(errno);
        int probe = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(probe, 0) << std::strerror(errno);
        std::fflush(nullptr);
        pid_t pid = fork();
        ASSERT_GE(pid, 0) << std::strerror(errno);
        if (pid == 0) {
            int o = open(fifo.c_str(), O_WRONLY); // show's output is the FIFO too
            int dn = open("/dev/null", O_WRONLY);
            if (o < 0 || dn < 0 || dup2(o, 1) != 1 || dup2(dn, 2) != 2)
                _exit(126);
            std::vector<char *> argv{const_cast<char *>("nvram")};
            for (const std::string &a : c.args)
                argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            signal(SIGPIPE, SIG_DFL);
            testsupport::use_target_libc();
            execv(kProgram.c_str(), argv.data());
            _exit(127);
        }
        // The tool is in the middle of its output: the pipe is full.
        bool full = testsupport::wait_pipe_full(rd, probe, std::chrono::seconds(60));
        EXPECT_TRUE(full) << "set-up: the output never filled the pipe";
        close(probe);
        if (c.kill) {
            ASSERT_EQ(kill(pid, SIGKILL), 0) << std::strerror(errno);
        } else {
            char one;
            ASSERT_EQ(read(rd, &one, 1), 1);
        }
        close(rd);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) >= 126) << "set-up: nvram did not start";
        EXPECT_TRUE(WIFSIGNALED(status) || WEXITSTATUS(status) != 0) << "nvram finished with its reader gone";
        EXPECT_EQ(names_in("/tmp"), std::vector<std::string>{}) << "a copy of the store was left";
        std::vector<std::string> root = names_in("/");
        std::sort(root.begin(), root.end());
        EXPECT_EQ(root, (std::vector<std::string>{"dev", "etc", "flash", "out.fifo", "tmp"}));
    }
}

// Where /tmp cannot take the private copy, nvram says so, and leaves nothing.
TEST_F(Tool, ATmpThatCannotTakeTheCopyIsSaidPlainly)
{
    SKIP_UNLESS_SANDBOX(); // mounts
    ASSERT_EQ(run({"set", "A=" + std::string(8000, 'a')}).status, 0);
    ASSERT_EQ(mount("small", at("/tmp").c_str(), "tmpfs", 0, "size=64k"), 0)
        << "set-up: the tmpfs did not mount: " << std::strerror(errno);
    struct Unmount {
        std::string dir;
        ~Unmount() { umount2(dir.c_str(), MNT_DETACH); }
    } unmount{at("/tmp")};
    {
        int fd = open(at("/tmp/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        static char block[4096];
        while (write(fd, block, sizeof block) > 0) {
        }
        close(fd);
    }
    ASSERT_EQ(mkfifo(at("/out.fifo").c_str(), 0600), 0) << std::strerror(errno);
    const std::string said = "nvram: cannot make a private copy of the store in " + shown("/tmp") +
                             ": No space left on device\n";
    steps({
        {{"show"}, "", said, 1},
        {{"dump", "/out.fifo"}, "", said, 1},
    });
    EXPECT_EQ(names_in("/tmp"), std::vector<std::string>{"filler"});
}

// An empty store dumps to an empty file, as the driver writes it.
// An empty dump cannot be told from a driver that wrote nothing (a full
// flash), so it replaces no file with content.
TEST_F(Tool, AnEmptyStoreDumpsToAnEmptyFile)
{
    write_file("/flash/config", "OLD=\"1\"\n");
    write_file("/flash/empty", "");
    steps({
        {{"dump", "/flash/new"}, "", "", 0},
        {{"dump", "/flash/empty"}, "", "", 0},
        {{"show"}, "", "", 0},
        {{"dump", "/flash/config"}, "", "nvram: cannot dump the store to " + shown("/flash/config") +
                                            ": Input/output error\n", 1},
    });
    EXPECT_EQ(read_file("/flash/new"), "");
    EXPECT_EQ(read_file("/flash/empty"), "");
    EXPECT_EQ(read_file("/flash/config"), "OLD=\"1\"\n");
    EXPECT_EQ(names_in("/flash"), (std::vector<std::string>{"config", "empty", "new"}));
}

// A full store takes every pair of a load that fits: after the new pairs it
// cannot take, the replacements of stored values, each of which leaves the
// old one for a free to release. The pairs not taken are named.
TEST_F(Tool, AFullStoreTakesEveryReplacement)
{
    std::string file;
    for (int i = 0; i < 150; i++)
        file += "BIG" + std::to_string(1000 + i) + "=\"" + std::string(2000, 'x') + "\"\n";
    write_file("/etc/big.cfg", file);
    ASSERT_EQ(run({"load", "/etc/big.cfg"}).status, 1) << "set-up: the store took them all";
    std::string held = run({"show"}).out;
    std::vector<std::string> names;
    for (std::size_t at = 0; (at = held.find("BIG", at)) != std::string::npos; at = held.find('\n', at))
        names.push_back(held.substr(at, 7));
    ASSERT_GT(names.size(), 10u);
    ASSERT_EQ(run({"unset", names[0]}).status, 0);
    ASSERT_EQ(run({"unset", names[1]}).status, 0);
    std::string again = "NEW1=\"" + std::string(10000, 'z') + "\"\nNEW2=\"" + std::string(10000, 'z') + "\"\n";
    for (std::size_t i = 2; i < names.size(); i++)
        again += names[i] + "=\"" + std::string(2000, 'y') + "\"\n";
    write_file("/etc/again.cfg", again);
    Result r = run({"load", "/etc/again.cfg"});
    EXPECT_EQ(r.err, "nvram: the store did not take NEW1\nnvram: the store did not take NEW2\n"
                     "nvram: the store did not take 2 of the pairs in " +
                         shown("/etc/again.cfg") + "\n");
    EXPECT_EQ(r.status, 1);
    std::string now = run({"show"}).out;
    EXPECT_EQ(static_cast<std::size_t>(std::count(now.begin(), now.end(), 'y')), (names.size() - 2) * 2000)
        << "every replacement stored";
}

// show uses no name another user could guess: a link planted at the one it
// used before is not followed, and nothing is left in /tmp.
TEST_F(Tool, ShowFollowsNoPlantedLink)
{
    write_file("/secret", "SECRET\n");
    ASSERT_EQ(run({"set", "PASSWORD=hunter2"}).status, 0);
    int gate[2];
    ASSERT_EQ(pipe2(gate, O_CLOEXEC), 0);
    std::string out = out_dir_ / "show";
    std::fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0) << std::strerror(errno);
    if (pid == 0) {
        char c;
        if (read(gate[0], &c, 1) != 1)
            _exit(3);
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(o, 1);
        testsupport::use_target_libc();
        execl(kProgram.c_str(), "nvram", "show", static_cast<char *>(nullptr));
        _exit(127);
    }
    // Links at the names this process could have used, before it runs.
    std::string pid_text = std::to_string(pid);
    for (const std::string &name : {"/tmp/nvram-show." + pid_text, "/nvram-show." + pid_text})
        ASSERT_EQ(symlink(at("/secret").c_str(), at(name).c_str()), 0) << std::strerror(errno);
    ASSERT_EQ(write(gate[1], "x", 1), 1);
    close(gate[0]);
    close(gate[1]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(testsupport::read_all(out), "PASSWORD=hunter2\n");
    EXPECT_EQ(read_file("/secret"), "SECRET\n") << "the planted link was followed";
    EXPECT_EQ(names_in("/tmp"), std::vector<std::string>{"nvram-show." + pid_text});
}

TEST_F(Tool, DumpKeepsTheOwnerAndModeOfTheFile)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give a file another owner";
    write_file("/flash/saved", "OLD=1\n");
    ASSERT_EQ(chown(at("/flash/saved").c_str(), 4321, 4322), 0) << std::strerror(errno);
    ASSERT_EQ(chmod(at("/flash/saved").c_str(), 0604), 0) << std::strerror(errno);
    steps({{{"set", "A=1"}, "", "", 0}, {{"dump", "/flash/saved"}, "", "", 0}});
    EXPECT_EQ(read_file("/flash/saved"), "A=\"1\"\n");
    struct stat st;
    ASSERT_EQ(stat(at("/flash/saved").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
}

TEST_F(Tool, HelpAndWrongCalls)
{
    EXPECT_NE(usage_.find("\n  commit "), std::string::npos) << usage_;
    EXPECT_NE(usage_.find("FILE is a device path"), std::string::npos) << usage_;
    for (const char *help : {"--help", "help", "-h"}) {
        SCOPED_TRACE(help);
        Result r = run({help});
        EXPECT_EQ(r.out, usage_);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
    }
    // What was wrong, then the usage, on standard error; exit 2; the store untouched.
    const std::pair<std::vector<std::string>, std::string> wrong[] = {
        {{}, "no command given"},
        {{"bogus"}, "unknown command: bogus"},
        {{"get"}, "get takes one NAME"},
        {{"get", "A", "B"}, "get takes one NAME"},
        {{"set", "NOEQUALS"}, "set takes NAME=VALUE; there is no \"=\" in NOEQUALS"},
        {{"show", "x"}, "show takes no argument"},
        {{"commit", "now"}, "commit takes no argument"},
        {{"dump"}, "dump takes one FILE"},
        {{"help", "me"}, "help takes no argument"},
    };
    unlink(at("/dev/nvram").c_str());
    for (const auto &[args, what] : wrong) {
        SCOPED_TRACE(what);
        Result r = run(args);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "nvram: " + what + "\n" + usage_);
        EXPECT_EQ(r.status, 2);
    }
}

// Output that was lost is a failure: on uClibc-ng fflush returns 0 after the
// write failed, so only the stream's error flag tells.
TEST_F(Tool, LostOutputFails)
{
    ASSERT_EQ(run({"set", "A=1"}).status, 0);
    for (const std::vector<std::string> &args : {std::vector<std::string>{"get", "A"}, {"show"}, {"--help"}}) {
        SCOPED_TRACE(args[0]);
        Result r = run(args, "/dev/full");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.rfind("nvram: standard output: ", 0), 0u) << r.err;
    }
}

TEST_F(Tool, MissingDevice)
{
    unlink(at("/dev/nvram").c_str());
    // The library's own line, then the tool's.
    const std::string e = "/dev/nvram: No such file or directory\nnvram: cannot open the store " + shown("/dev/nvram") +
                          ": No such file or directory\n";
    write_file("/etc/cfg", "A=1\nB=2\n");
    steps({
        {{"get", "A"}, "", e, 1},
        {{"set", "A=1"}, "", e, 1},
        {{"unset", "A"}, "", e, 1},
        {{"show"}, "", e, 1},
        {{"commit"}, "", e, 1},
        {{"dump", "/flash/x"}, "", e, 1},
        {{"load", "/etc/cfg"}, "", e, 1},
    });
}

// nvram commit: KIVO_SW off, the dump in /flash/config, then /bin/profile put
// /flash, waited for; exit 0 only when both worked.
TEST_F(Tool, Commit)
{
    const std::string flash_arg = at("/flash");
    // A profile that records its arguments and what /flash/config held when it ran, after a moment.
    const std::string profile = "#!/bin/sh\nsleep 0.2\n{ echo \"$*\"; cat " + at("/flash/config") + "; } > " +
                                at("/profile.log") + "\nexit ${PROFILE_EXIT:-0}\n";
    struct Case {
        const char *what;
        std::string script; // "" for no /bin/profile
        bool flash_dir;
        std::string err;
        int status;
        bool profile_ran;
    };
    const Case cases[] = {
        {"both work", profile, true, "", 0, true},
        {"profile fails", "#!/bin/sh\nexit 3\n", true, "nvram: " + shown("/bin/profile") + " exited with status 3\n",
         1, false},
        {"profile killed", "#!/bin/sh\nkill -9 $$\n", true,
         "nvram: " + shown("/bin/profile") + " was ended by signal 9\n", 1, false},
        {"no profile", "", true, "nvram: cannot run " + shown("/bin/profile") + ": No such file or directory\n", 1,
         false},
        {"no /flash: no dump, no profile run", profile, false,
         "nvram: cannot dump the store to " + shown("/flash/config") + ": No such file or directory\n", 1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        write_file("/dev/nvram", "");
        ASSERT_EQ(run({"set", "KIVO_SW=1"}).status, 0);
        ASSERT_EQ(run({"set", "A=1"}).status, 0);
        unlink(at("/bin/profile").c_str());
        unlink(at("/profile.log").c_str());
        if (!c.script.empty())
            tool("/bin/profile", c.script);
        std::string rm = "rm -rf '" + at("/flash") + "'";
        ASSERT_EQ(std::system(rm.c_str()), 0);
        if (c.flash_dir)
            write_file("/flash/config", "OLD=\"1\"\n");

        Result r = run({"commit"});
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(run({"get", "KIVO_SW"}).out, "0\n") << "switched off as the library's commit does";
        if (c.flash_dir) {
            EXPECT_EQ(read_file("/flash/config"), "A=\"1\"\nKIVO_SW=\"0\"\n");
            EXPECT_EQ(names_in("/flash"), std::vector<std::string>{"config"}) << "no temporary file left";
        }
        if (c.profile_ran)
            EXPECT_EQ(read_file("/profile.log"), "put " + flash_arg + "\nA=\"1\"\nKIVO_SW=\"0\"\n")
                << "run after the dump, and waited for";
        else
            EXPECT_EQ(read_file("/profile.log"), "");
    }
}

// A link at /flash/config is written through, as the library's commit does,
// and stays a link; nothing else is left in /flash.
TEST_F(Tool, CommitWritesThroughALink)
{
    tool("/bin/profile", "#!/bin/sh\nexit 0\n");
    ASSERT_EQ(run({"set", "A=1"}).status, 0);
    write_file("/flash/saved.cfg", "OLD=\"1\"\n");
    ASSERT_EQ(symlink("saved.cfg", at("/flash/config").c_str()), 0);
    EXPECT_EQ(run({"commit"}).status, 0);
    struct stat st;
    ASSERT_EQ(lstat(at("/flash/config").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(read_file("/flash/saved.cfg"), "A=\"1\"\nKIVO_SW=\"0\"\n");
    EXPECT_EQ(names_in("/flash"), (std::vector<std::string>{"config", "saved.cfg"}));
}

// A load the store cannot take ends and says how many pairs it did not store.
TEST_F(Tool, LoadIntoAFullStoreCountsWhatWasNotStored)
{
    std::string file;
    for (int i = 0; i < 200; i++)
        file += "BIG" + std::to_string(1000 + i) + "=\"" + std::string(2000, 'x') + "\"\n";
    write_file("/etc/big.cfg", file);
    Result r = run({"load", "/etc/big.cfg"});
    EXPECT_EQ(r.status, 1);
    std::string shown_dump = run({"show"}).out;
    unsigned held = static_cast<unsigned>(std::count(shown_dump.begin(), shown_dump.end(), '\n'));
    ASSERT_GT(held, 0u);
    ASSERT_LT(held, 200u) << "set-up: the store took them all";
    std::string named;
    for (int i = 0; i < 200; i++) {
        std::string name = "BIG" + std::to_string(1000 + i);
        if (shown_dump.find(name + "=") == std::string::npos)
            named += "nvram: the store did not take " + name + "\n";
    }
    EXPECT_EQ(r.err, named + "nvram: the store did not take " + std::to_string(200 - held) + " of the pairs in " +
                         shown("/etc/big.cfg") + "\n");
}

TEST_F(Tool, SetThatTheRecoveryStoresSucceeds)
{
    // Fill the image with replaced values, past the client's recovery.
    const devlib::store::Driver &d = devlib::store::driver();
    int fd = d.open(at("/dev/nvram").c_str());
    ASSERT_GE(fd, 0);
    for (int i = 0;; i++) {
        std::string rec = "FILL=" + std::string(5000, static_cast<char>('a' + i % 26)) + std::to_string(i);
        if (d.write(fd, rec.c_str(), rec.size() + 1) < 0)
            break;
    }
    d.close(fd);
    const std::string big(5000, 'b');
    Result r = run({"set", "BIG=" + big});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(read_file("/flash/config").find("FILL="), std::string::npos) << "the recovery ran";
    EXPECT_EQ(run({"get", "BIG"}).out, big + "\n");
}

} // namespace
