// The store client against a recording driver: the exact records it sends,
// what it makes of the answers, and the recovery from a refused write.
#include "devlib.h"
#include "platform/store_driver.h"
#include "store/client.h"
#include "support.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <sys/stat.h>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <string>
#include <sys/mman.h>
#include <grp.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using devlib::store::Driver;
using namespace std::string_literals;

struct Call {
    std::string op; // open, read, write, free, dump, close
    std::string bytes;
    int fd;
};

struct Recorder {
    std::vector<Call> calls;
    int open_errno = 0;
    int next_fd = 7;
    int maps = 0;
    ssize_t read_result = 4;
    std::map<std::string, std::uint32_t> offsets;
    std::function<ssize_t(const std::string &)> on_write;
    std::function<int(const char *)> on_dump;

    std::vector<std::string> writes() const
    {
        std::vector<std::string> w;
        for (const Call &c : calls)
            if (c.op == "write")
                w.push_back(c.bytes);
        return w;
    }
    std::vector<std::string> ops() const
    {
        std::vector<std::string> o;
        for (const Call &c : calls)
            o.push_back(c.op);
        return o;
    }
};

Recorder *g_rec;
alignas(4096) char g_map[devlib::store::kMapSize];

int rec_open(const char *path)
{
    g_rec->calls.push_back({"open", path, -1});
    if (g_rec->open_errno != 0) {
        errno = g_rec->open_errno;
        return -1;
    }
    return g_rec->next_fd++;
}
void *rec_map(int, std::size_t len)
{
    g_rec->maps++;
    return len == sizeof g_map ? g_map : MAP_FAILED;
}
ssize_t rec_read(int fd, void *buf, std::size_t n)
{
    std::string name(static_cast<char *>(buf), n);
    g_rec->calls.push_back({"read", name, fd});
    auto it = g_rec->offsets.find(name.substr(0, name.find('\0')));
    if (it == g_rec->offsets.end()) {
        errno = ENOENT;
        return -1;
    }
    std::memcpy(buf, &it->second, 4);
    return g_rec->read_result;
}
ssize_t rec_write(int fd, const void *buf, std::size_t n)
{
    std::string bytes(static_cast<const char *>(buf), n);
    g_rec->calls.push_back({"write", bytes, fd});
    return g_rec->on_write ? g_rec->on_write(bytes) : static_cast<ssize_t>(n);
}
int rec_ioctl(int fd, unsigned long req, void *arg)
{
    if (req == devlib::store::kReqDump) {
        // The client names the file by its descriptor: recorded as the file.
        std::string path = static_cast<const char *>(arg);
        char real[PATH_MAX];
        ssize_t n = path.rfind("/proc/self/fd/", 0) == 0 ? readlink(path.c_str(), real, sizeof real) : -1;
        if (n > 0)
            path.assign(real, static_cast<std::size_t>(n));
        g_rec->calls.push_back({"dump", path, fd});
        return g_rec->on_dump ? g_rec->on_dump(static_cast<const char *>(arg)) : 0;
    }
    g_rec->calls.push_back({req == devlib::store::kReqFree ? "free" : "ioctl?", "", fd});
    return 0;
}
int rec_close(int fd)
{
    g_rec->calls.push_back({"close", "", fd});
    return 0;
}
constexpr Driver kRecording = {rec_open, rec_map, rec_read, rec_write, rec_ioctl, rec_close};

class Client : public testsupport::DeviceRoot {
protected:
    void SetUp() override
    {
        DeviceRoot::SetUp();
        g_rec = &rec_;
        devlib::store::set_driver(&kRecording);
    }
    void TearDown() override
    {
        DeviceRoot::TearDown();
        g_rec = nullptr;
    }
    Recorder rec_;
};

TEST_F(Client, SetAndUnsetRecords)
{
    const std::string v97(97, 'v');
    struct Case {
        const char *what;
        std::function<int()> op;
        std::string record;
    } cases[] = {
        {"set", [] { return nvram_set("A", "1"); }, "A=1\0"s},
        {"empty value is a set, not a removal", [] { return nvram_set("A", ""); }, "A=\0"s},
        {"unset is the name alone", [] { return nvram_unset("A"); }, "A\0"s},
        {"null value unsets", [] { return nvram_set("A", nullptr); }, "A\0"s},
        {"indexed", [] { return nvram_set_index("WAN_NAME", 3, "x"); }, "WAN_NAME@3=x\0"s},
        {"indexed number", [] { return nvram_set_index_int("_wan_uptime", 0, -5); }, "_wan_uptime@0=-5\0"s},
        {"100 bytes, local buffer", [&] { return nvram_set("N", v97.c_str()); }, "N=" + v97 + '\0'},
        {"101 bytes, heap block", [&] { return nvram_set("NN", v97.c_str()); }, "NN=" + v97 + '\0'},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        rec_.calls.clear();
        EXPECT_EQ(c.op(), 0);
        ASSERT_EQ(rec_.writes(), std::vector<std::string>{c.record});
    }
    EXPECT_EQ(cases[6].record.size(), 100u);
    EXPECT_EQ(cases[7].record.size(), 101u);
}

TEST_F(Client, IndexedNameOfMoreThan49CharactersIsNotSent)
{
    std::string p47(47, 'p'), p48(48, 'p');
    EXPECT_EQ(nvram_set_index(p47.c_str(), 3, "x"), 0); // 49 characters
    EXPECT_EQ(nvram_set_index(p48.c_str(), 3, "x"), -ENAMETOOLONG);
    EXPECT_EQ(nvram_get_index(p48.c_str(), 3), nullptr);
    EXPECT_EQ(rec_.writes(), std::vector<std::string>{p47 + "@3=x\0"s});
    for (const Call &c : rec_.calls)
        EXPECT_NE(c.op, "read");
}

TEST_F(Client, Lookups)
{
    const std::string n49(49, 'a'), n50(50, 'b');
    std::memcpy(g_map + 0x100, "one", sizeof "one");
    std::memcpy(g_map + 0x3FFF0, "last", sizeof "last");
    rec_.offsets = {{"A", 0x100}, {n49, 0x100}, {n50, 0x3FFF0}, {"WAN_NAME@3", 0x100}, {"FAR", 0x40000}};
    struct Case {
        const char *what;
        std::string name;
        ssize_t read_result;
        const char *value; // null: absent
    } cases[] = {
        {"present", "A", 4, "one"},
        {"49 characters", n49, 4, "one"},
        {"50 characters", n50, 4, "last"},
        {"never set", "NOPE", 4, nullptr},
        {"read of 3 means absent", "A", 3, nullptr},
        {"read of 5 means absent", "A", 5, nullptr},
        {"offset past the map", "FAR", 4, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        rec_.calls.clear();
        rec_.read_result = c.read_result;
        char *v = nvram_get(c.name.c_str());
        if (c.value == nullptr) {
            EXPECT_EQ(v, nullptr);
        } else {
            ASSERT_NE(v, nullptr);
            EXPECT_STREQ(v, c.value);
            EXPECT_GE(v, g_map);
            EXPECT_LT(v, g_map + sizeof g_map);
        }
        ASSERT_EQ(rec_.calls.back().op, "read");
        EXPECT_EQ(rec_.calls.back().bytes, c.name + '\0'); // count is strlen + 1
    }
    rec_.read_result = 4;
    rec_.calls.clear();
    EXPECT_STREQ(nvram_get_index("WAN_NAME", 3), "one");
    EXPECT_EQ(nvram_get_index("WAN_NAME", 4), nullptr);
    EXPECT_EQ(rec_.calls[0].bytes, "WAN_NAME@3\0"s);
    EXPECT_EQ(rec_.calls[1].bytes, "WAN_NAME@4\0"s);
}

TEST_F(Client, OpensOnFirstUseOnly)
{
    nvram_get("A");
    nvram_set("A", "1");
    nvram_free();
    EXPECT_EQ(rec_.ops(), (std::vector<std::string>{"open", "read", "write", "free"}));
    EXPECT_EQ(rec_.calls[0].bytes, at("/dev/nvram"));
}

TEST_F(Client, AfterCloseTheDeviceIsOpenedAgain)
{
    nvram_get("A");
    EXPECT_EQ(nvram_close(), 0);
    nvram_get("A");
    EXPECT_EQ(rec_.ops(), (std::vector<std::string>{"open", "read", "close", "open", "read"}));
    EXPECT_EQ(rec_.calls[2].fd, 7);
    EXPECT_EQ(rec_.calls[4].fd, 8);
}

TEST_F(Client, ReopeningKeepsTheOneMapping)
{
    for (int i = 0; i < 1000; i++) {
        nvram_get("A");
        nvram_close();
    }
    EXPECT_EQ(nvram_init(nullptr), 0);
    EXPECT_EQ(nvram_init(nullptr), 0); // an extra init opens again, as on the device
    EXPECT_EQ(rec_.maps, 1) << "one mapping for the life of the process";
}

TEST_F(Client, OpenRefusedIsReportedAtEveryAttempt)
{
    rec_.open_errno = EACCES;
    testing::internal::CaptureStderr();
    EXPECT_EQ(nvram_get("A"), nullptr);
    EXPECT_EQ(nvram_set("A", "1"), EACCES);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "/dev/nvram: Permission denied\n"
                                                      "/dev/nvram: Permission denied\n");
    EXPECT_EQ(rec_.ops(), (std::vector<std::string>{"open", "open"}));
}

// The real driver with no device file at all.
class MissingDevice : public testsupport::DeviceRoot {};

TEST_F(MissingDevice, EveryOperationFailsAndSaysSo)
{
    testing::internal::CaptureStderr();
    EXPECT_EQ(nvram_get("A"), nullptr);
    EXPECT_EQ(nvram_get_index("WAN_NAME", 3), nullptr);
    EXPECT_EQ(nvram_set("A", "1"), ENOENT);
    EXPECT_EQ(nvram_unset("A"), ENOENT);
    EXPECT_EQ(nvram_free(), ENOENT);
    EXPECT_EQ(nvram2file("/flash/config"), ENOENT);
    std::string line = "/dev/nvram: No such file or directory\n";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), line + line + line + line + line + line);
}

class Recovery : public Client {
protected:
    void SetUp() override
    {
        Client::SetUp();
        make_dirs("/flash");
        rec_.on_write = [this](const std::string &r) -> ssize_t {
            if (refuse_.count(r) && refuse_[r]-- > 0) {
                errno = ENOSPC;
                return -1;
            }
            return static_cast<ssize_t>(r.size());
        };
        rec_.on_dump = [this](const char *path) {
            testsupport::write_all(path, saved_);
            return 0;
        };
    }
    std::map<std::string, int> refuse_; // record -> times to refuse it
    std::string saved_;
};

TEST_F(Recovery, DumpsFreesReloadsAndWritesAgain)
{
    const std::string long_value(300, 'L');
    saved_ = "# saved\nA=1\nLONG=\"" + long_value + "\"\n\nB = two words\n";
    refuse_["X=new\0"s] = 1;
    EXPECT_EQ(nvram_set("X", "new"), -1); // the first write's result, though the second took
    EXPECT_EQ(rec_.ops(), (std::vector<std::string>{"open", "write", "dump", "free", "write", "write", "write",
                                                    "write"}));
    EXPECT_EQ(rec_.calls[2].bytes, at("/flash/.config.tmp-NVRAM0")) << "dumped beside the file";
    EXPECT_EQ(read_file("/flash/config"), saved_);
    EXPECT_EQ(names_in("/flash"), std::vector<std::string>{"config"});
    // Lines longer than 255 characters come back whole, not in pieces.
    EXPECT_EQ(rec_.writes(), (std::vector<std::string>{"X=new\0"s, "A=1\0"s, "LONG=" + long_value + '\0',
                                                       "B=two words\0"s, "X=new\0"s}));
}

TEST_F(Recovery, RefusalDuringTheReloadStartsNoSecondRecovery)
{
    saved_ = "A=1\nB=2\n";
    refuse_["X=new\0"s] = 2;
    refuse_["A=1\0"s] = 1;
    EXPECT_EQ(nvram_set("X", "new"), -1);
    EXPECT_EQ(rec_.ops(), (std::vector<std::string>{"open", "write", "dump", "free", "write", "write", "write"}));
}

TEST_F(Recovery, FailedDumpFreesNothingAndReloadsNothing)
{
    // An older saved store is there; reloading it would revert settings.
    write_file("/flash/config", "X=old\nA=0\n");
    rec_.on_dump = [](const char *) {
        errno = EIO;
        return -1;
    };
    refuse_["X=new\0"s] = 1;
    EXPECT_EQ(nvram_set("X", "new"), -1);
    EXPECT_EQ(rec_.ops(), (std::vector<std::string>{"open", "write", "dump"}));
}

TEST_F(Recovery, ACutDumpFreesNothingAndReplacesNothing)
{
    // A full flash: the driver writes what fits and reports success.
    write_file("/flash/config", "X=old\nA=0\n");
    struct Case {
        const char *what;
        std::string saved;
    } cases[] = {
        {"cut inside a line", "A=1\nB=\"tw"},
        {"nothing written", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        rec_.calls.clear();
        saved_ = c.saved;
        refuse_["X=new\0"s] = 1;
        EXPECT_EQ(nvram_set("X", "new"), -1);
        std::vector<std::string> ops = rec_.ops();
        ops.erase(std::remove(ops.begin(), ops.end(), "open"), ops.end());
        EXPECT_EQ(ops, (std::vector<std::string>{"write", "dump"})) << "no free, no reload";
        EXPECT_EQ(read_file("/flash/config"), "X=old\nA=0\n");
        EXPECT_EQ(names_in("/flash"), std::vector<std::string>{"config"});
    }
}

// A load into a store that cannot take it: each refused pair recovers until
// a recovery makes no room; after that the load makes no further dump, and
// it tells how many pairs the store does not hold.
TEST_F(Recovery, ALoadIntoAFullStoreRecoversOnceAndCounts)
{
    saved_ = "A=1\n";
    std::string file;
    for (int i = 0; i < 50; i++)
        file += "NEW" + std::to_string(i) + "=v\n";
    file += "A=2\n";
    write_file("/etc/big.cfg", file);
    for (int i = 0; i < 50; i++)
        refuse_["NEW" + std::to_string(i) + "=v\0"s] = 1000; // full of live values: always
    unsigned refused = 0;
    EXPECT_EQ(devlib::store::load("/etc/big.cfg", &refused), 0);
    EXPECT_EQ(refused, 50u);
    std::vector<std::string> ops = rec_.ops();
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "dump"), 1) << "one recovery, not one per refused pair";
    EXPECT_EQ(rec_.writes().back(), "A=2\0"s) << "the pairs after it are still written";
    // A pair the recovery stored counts as stored; file2nvram reports nothing.
    rec_.calls.clear();
    refuse_.clear();
    refuse_["B=1\0"s] = 1;
    rec_.offsets["B"] = 0x100;
    std::memcpy(g_map + 0x100, "1", 2);
    write_file("/etc/one.cfg", "B=1\n");
    EXPECT_EQ(devlib::store::load("/etc/one.cfg", &refused), 0);
    EXPECT_EQ(refused, 0u);
    EXPECT_EQ(file2nvram("/etc/big.cfg"), 0);
}

// A load that alternates new pairs the full store refuses with small
// replacements: a recovery can only help a refused pair once the records the
// replacements left behind add up to its size, so the load recovers once in
// many pairs, not once a pair, and every replacement is stored.
TEST_F(Recovery, ALoadRecoversOnlyWhenAFreeCouldMakeRoom)
{
    saved_ = "R=1\n";
    rec_.offsets["R"] = 0x100;
    std::memcpy(g_map + 0x100, "1", 2); // each replacement leaves the value "1": 2 bytes
    const std::string value(100, 'v');  // each new pair needs 104
    std::string file;
    for (int i = 0; i < 200; i++)
        file += "N" + std::to_string(i % 10) + "=" + value + "\nR=" + std::to_string(i % 9 + 1) + "\n";
    write_file("/etc/big.cfg", file);
    for (int i = 0; i < 10; i++)
        refuse_["N" + std::to_string(i) + "=" + value + '\0'] = 100000;
    unsigned refused = 0;
    EXPECT_EQ(devlib::store::load("/etc/big.cfg", &refused), 0);
    EXPECT_EQ(refused, 200u);
    std::vector<std::string> ops = rec_.ops();
    // The first refusal, then one each 52 replacements: 4 in all.
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "dump"), 4);
    std::vector<std::string> w = rec_.writes();
    EXPECT_EQ(std::count_if(w.begin(), w.end(), [](const std::string &r) { return r.rfind("R=", 0) == 0; }),
              200 + 4) << "every replacement, and the pair each reload stored";
}

TEST_F(Recovery, ShortWriteIsReturnedWithoutRecovery)
{
    rec_.on_write = [](const std::string &) -> ssize_t { return 2; };
    EXPECT_EQ(nvram_set("A", "1"), 2);
    EXPECT_EQ(rec_.ops(), (std::vector<std::string>{"open", "write"}));
}

TEST_F(Client, File2nvramLoadsPairsInFileOrder)
{
    write_file("/etc/cfg", "# comment\n"
                           "\n"
                           "   \t\n"
                           "A=1\n"
                           "B=\"quoted value\" # note\n"
                           "  C =  plain value  \r\n"
                           "no pair here\n"
                           "A=2\n"
                           "E=");
    EXPECT_EQ(file2nvram("/etc/cfg"), 0);
    EXPECT_EQ(rec_.writes(), (std::vector<std::string>{"A=1\0"s, "B=quoted value\0"s, "C=plain value  \0"s,
                                                       "A=2\0"s, "E=\0"s}));
}

TEST_F(Client, File2nvramOfAMissingFile)
{
    testing::internal::CaptureStderr();
    EXPECT_EQ(file2nvram("/etc/none"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "file: /etc/none does not exist ..\n");
    EXPECT_TRUE(rec_.calls.empty());
}

// The device's dump: its driver writes whatever path it is given, in place,
// so a regular file gets the dump in a temporary file beside it, which
// replaces it only when it is a run of whole lines.
class DeviceDump : public Client {
protected:
    void SetUp() override
    {
        Client::SetUp();
        make_dirs("/flash");
        rec_.on_dump = [this](const char *path) {
            if (before_) {
                before_();
            }
            struct stat st; // what a kill during the dump leaves
            dump_mode_ = stat(path, &st) == 0 ? st.st_mode & 07777 : 0;
            if (driver_errno_ != 0) {
                errno = driver_errno_;
                return -1;
            }
            // In place, as the driver; one that only opens what is there
            // shows a temporary file that was taken from under the dump.
            int fd = open(path, O_WRONLY | O_TRUNC | O_CLOEXEC | (creates_ ? O_CREAT : 0), 0644);
            FILE *f = fd >= 0 ? fdopen(fd, "w") : nullptr;
            if (f == nullptr)
                return -1;
            std::fputs(written_.c_str(), f);
            std::fclose(f);
            return 0;
        };
    }
    std::string dumped_to() const { return rec_.calls.empty() ? "" : rec_.calls.back().bytes; }

    std::string written_ = "A=\"1\"\nB=\"2\"\n";
    int driver_errno_ = 0;
    mode_t dump_mode_ = 0;
    bool creates_ = true;
    std::function<void()> before_;
};

TEST_F(DeviceDump, ReplacesTheFileALinkNamesOnlyWithWholeLines)
{
    write_file("/flash/saved.cfg", "OLD=\"1\"\n");
    ASSERT_EQ(chmod(at("/flash/saved.cfg").c_str(), 0640), 0);
    ASSERT_EQ(symlink("saved.cfg", at("/flash/config").c_str()), 0);
    write_file("/flash/.saved.cfg.tmp-NVRAM0", "A=\"cut"); // a killed dump's: taken over

    ASSERT_EQ(devlib::store::dump_whole("/flash/config"), 0);
    EXPECT_EQ(read_file("/flash/saved.cfg"), written_);
    EXPECT_EQ(dumped_to(), at("/flash/.saved.cfg.tmp-NVRAM0")) << "the driver writes a temporary file";
    struct stat st;
    ASSERT_EQ(lstat(at("/flash/config").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays";
    ASSERT_EQ(stat(at("/flash/saved.cfg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << "the mode stays";
    EXPECT_EQ(dump_mode_, 0600u) << "until it is published, the copy of the store is private";
    EXPECT_EQ(names_in("/flash"), (std::vector<std::string>{"config", "saved.cfg"}));

    const std::string saved = written_;
    struct Case {
        const char *what;
        std::string written;
        int driver_errno;
        int want_errno;
    } cases[] = {
        {"cut inside a line", "A=\"1\"\nB=\"", 0, EIO},
        {"nothing written", "", 0, EIO},
        {"the driver refused", "A=\"1\"\n", ENOSPC, ENOSPC},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        written_ = c.written;
        driver_errno_ = c.driver_errno;
        errno = 0;
        EXPECT_EQ(devlib::store::dump_whole("/flash/config"), -1);
        EXPECT_EQ(errno, c.want_errno);
        EXPECT_EQ(read_file("/flash/saved.cfg"), saved) << "nothing replaced";
        EXPECT_EQ(names_in("/flash"), (std::vector<std::string>{"config", "saved.cfg"})) << "nothing left beside it";
    }
    // Nothing written over an empty file: an empty store, as far as anyone
    // can tell, and nothing is lost.
    write_file("/flash/saved.cfg", "");
    written_ = "";
    driver_errno_ = 0;
    EXPECT_EQ(devlib::store::dump_whole("/flash/config"), 0);
    EXPECT_EQ(read_file("/flash/saved.cfg"), "");
    EXPECT_EQ(names_in("/flash"), (std::vector<std::string>{"config", "saved.cfg"}));
}

TEST_F(DeviceDump, NewFilesAndWhereARenameCannotReplace)
{
    // A new file.
    ASSERT_EQ(devlib::store::dump_whole("/flash/config"), 0);
    EXPECT_EQ(read_file("/flash/config"), written_);
    EXPECT_EQ(names_in("/flash"), std::vector<std::string>{"config"});
    errno = 0;
    EXPECT_EQ(devlib::store::dump_whole("/nodir/config"), -1);
    EXPECT_EQ(errno, ENOENT);

    // A file with another name: both see the new dump, written in place.
    write_file("/flash/old", "OLD=1\n");
    ASSERT_EQ(link(at("/flash/old").c_str(), at("/flash/other").c_str()), 0);
    ASSERT_EQ(devlib::store::dump_whole("/flash/old"), 0);
    EXPECT_EQ(dumped_to(), at("/flash/old"));
    EXPECT_EQ(read_file("/flash/other"), written_);

    // No regular file (a link to one here): under the lock the driver never
    // writes one, which could wait on a reader (dump_out copies out to it
    // after the lock).
    ASSERT_EQ(symlink("/dev/null", at("/flash/null").c_str()), 0);
    rec_.calls.clear();
    errno = 0;
    EXPECT_EQ(devlib::store::dump_whole("/flash/null"), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(dumped_to(), "") << "no dump";
    EXPECT_EQ(names_in("/flash"), (std::vector<std::string>{"config", "null", "old", "other"}));
}

TEST_F(DeviceDump, ADirectoryThatTakesNoNewFileGetsItInPlace)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give a file another owner";
    // A writable file in a directory its caller may not add to.
    constexpr uid_t kUser = 4321;
    write_file("/flash/config", "OLD=1\n");
    ASSERT_EQ(chown(at("/flash/config").c_str(), kUser, kUser), 0) << std::strerror(errno);
    ASSERT_EQ(chmod(at("").c_str(), 0755), 0) << std::strerror(errno);
    ASSERT_EQ(chmod(at("/flash").c_str(), 0755), 0) << std::strerror(errno);
    std::fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0) << std::strerror(errno);
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(kUser) != 0 || setuid(kUser) != 0 || geteuid() != kUser)
            _exit(3);
        _exit(devlib::store::dump_whole("/flash/config") == 0 ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 3) << "set-up: the child could not become uid " << kUser;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_file("/flash/config"), written_);
    EXPECT_EQ(names_in("/flash"), std::vector<std::string>{"config"});
}

// Every dump of the device counts only when whole: the recovery of a refused
// set, nvram2file and the commit built on it, as the tool's dump.
TEST_F(DeviceDump, EveryDumpIsCheckedWholeBeforeItCounts)
{
    const std::string old = "OLD=\"1\"\n";
    struct Op {
        const char *what;
        std::function<void()> run;
        bool frees; // the recovery frees and reloads after a whole dump
    } ops[] = {
        {"nvram2file", [] { EXPECT_EQ(nvram2file("/flash/config"), 0); }, false},
        {"Config2File", [] { EXPECT_EQ(Config2File(0), 0); }, false},
        {"a refused set", [] { EXPECT_EQ(nvram_set("X", "new"), -1); }, true},
    };
    for (const Op &op : ops) {
        for (bool cut : {true, false}) {
            SCOPED_TRACE(std::string(op.what) + (cut ? ", cut" : ", whole"));
            write_file("/flash/config", old);
            written_ = cut ? "A=\"1\"\nB=\"tw" : "A=\"1\"\n";
            int refusals = 1;
            rec_.on_write = [&](const std::string &r) -> ssize_t {
                if (r == "X=new\0"s && refusals-- > 0) {
                    errno = ENOSPC;
                    return -1;
                }
                return static_cast<ssize_t>(r.size());
            };
            rec_.calls.clear();
            op.run();
            EXPECT_EQ(read_file("/flash/config"), cut ? old : written_);
            EXPECT_EQ(names_in("/flash"), std::vector<std::string>{"config"});
            std::vector<std::string> o = rec_.ops();
            EXPECT_EQ(std::count(o.begin(), o.end(), "free"), op.frees && !cut ? 1 : 0);
        }
    }
}

TEST_F(DeviceDump, TheFileKeepsItsOwnerAndMode)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give a file another owner";
    write_file("/flash/config", "OLD=1\n");
    ASSERT_EQ(chown(at("/flash/config").c_str(), 4321, 4322), 0) << std::strerror(errno);
    ASSERT_EQ(chmod(at("/flash/config").c_str(), 0604), 0) << std::strerror(errno);
    ASSERT_EQ(devlib::store::dump_whole("/flash/config"), 0);
    EXPECT_EQ(read_file("/flash/config"), written_);
    struct stat st;
    ASSERT_EQ(stat(at("/flash/config").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
}

TEST_F(DeviceDump, AWholeFileWriterOfTheTargetLeavesTheDumpAlone)
{
    // Another writer of the file while the driver dumps: its cleanup of
    // temporary files must not take the dump's, and the later one stays.
    write_file("/flash/config", "OLD=1\n");
    int other = -1;
    before_ = [&] { other = buf_to_file("/flash/config", "OTHER=1\n"); };
    creates_ = false;
    ASSERT_EQ(devlib::store::dump_whole("/flash/config"), 0);
    EXPECT_EQ(other, 1);
    EXPECT_EQ(read_file("/flash/config"), written_);
    EXPECT_EQ(names_in("/flash"), std::vector<std::string>{"config"});
}

// Two processes on one store, as on the router: the driver's store in
// memory both share (free empties it, a dump writes what it held when the
// dump began), and a second process started while the first is inside a
// dump. The store's lock must hold that process's set back until the dump,
// or the recovery around it, is done.
struct SharedStore {
    char lines[1024]; // "NAME=VALUE\n", one a name
    int refusals;     // writes still to refuse (the store is full)
};
SharedStore *g_shared;
std::function<void()> g_inside_dump; // run by the next dump

std::map<std::string, std::string> shared_pairs()
{
    std::map<std::string, std::string> pairs;
    std::string text = g_shared->lines;
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        std::string line = text.substr(at, end - at);
        pairs[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
    }
    return pairs;
}
int shared_open(const char *path) { return ::open(path, O_RDWR | O_CLOEXEC); } // a real descriptor: flock works
void *shared_map(int, std::size_t len) { return len == sizeof g_map ? g_map : MAP_FAILED; }
ssize_t shared_read(int, void *, std::size_t)
{
    errno = ENOENT;
    return -1;
}
ssize_t shared_write(int, const void *buf, std::size_t n)
{
    if (g_shared->refusals > 0) {
        g_shared->refusals--;
        errno = ENOSPC;
        return -1;
    }
    std::string record(static_cast<const char *>(buf), n - 1);
    std::map<std::string, std::string> pairs = shared_pairs();
    pairs[record.substr(0, record.find('='))] = record.substr(record.find('=') + 1);
    std::string text;
    for (const auto &p : pairs)
        text += p.first + "=" + p.second + "\n";
    std::snprintf(g_shared->lines, sizeof g_shared->lines, "%s", text.c_str());
    return static_cast<ssize_t>(n);
}
int shared_ioctl(int, unsigned long req, void *arg)
{
    if (req == devlib::store::kReqFree) {
        g_shared->lines[0] = '\0';
        return 0;
    }
    std::string snapshot = g_shared->lines;
    std::function<void()> inside = std::move(g_inside_dump); // once: a second process of its own starts none
    g_inside_dump = nullptr;
    if (inside)
        inside();
    testsupport::write_all(static_cast<const char *>(arg), snapshot);
    return 0;
}
int shared_close(int fd) { return ::close(fd); }
constexpr Driver kShared = {shared_open, shared_map, shared_read, shared_write, shared_ioctl, shared_close};

class TwoProcesses : public testsupport::DeviceRoot {
protected:
    void SetUp() override
    {
        DeviceRoot::SetUp();
        void *m = mmap(nullptr, sizeof(SharedStore), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(m, MAP_FAILED) << std::strerror(errno);
        g_shared = static_cast<SharedStore *>(m);
        make_dirs("/dev");
        make_dirs("/flash");
        write_file("/dev/nvram", "");
        devlib::store::set_driver(&kShared);
    }
    void TearDown() override
    {
        g_inside_dump = nullptr;
        DeviceRoot::TearDown(); // the client closed, the default driver back
        if (g_shared != nullptr)
            munmap(g_shared, sizeof(SharedStore));
        g_shared = nullptr;
    }
    // Runs first() with second() started in another process from inside the
    // driver's dump, held there for a while; true when second() then ran
    // and exited 0.
    bool first_with_second_inside(const std::function<void()> &first, const std::function<bool()> &second)
    {
        pid_t pid = -1;
        bool early = false;
        g_inside_dump = [&] {
            std::fflush(nullptr);
            pid = fork();
            if (pid == 0) {
                devlib::store::reset_client(); // its own descriptor, as another program has
                _exit(second() ? 0 : 1);
            }
            int status = 0;
            early = pid > 0 && testsupport::ended_within(pid, std::chrono::milliseconds(500), &status);
        };
        first();
        if (pid < 0) {
            ADD_FAILURE() << "set-up: the second process did not start: " << std::strerror(errno);
            return false;
        }
        if (early) {
            ADD_FAILURE() << "the second process was not held back by the first one's dump";
            return true;
        }
        int status = 0;
        if (!testsupport::ended_within(pid, std::chrono::seconds(20), &status)) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "the second process never finished";
            return false;
        }
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
};

TEST_F(TwoProcesses, ASetDuringTheRecoveryIsKept)
{
    ASSERT_EQ(nvram_set("A", "1"), 0);
    g_shared->refusals = 1;
    EXPECT_TRUE(first_with_second_inside([] { (void)nvram_set("X", "new"); },
                                         [] { return nvram_set("Y", "1") == 0; }));
    EXPECT_EQ(shared_pairs(), (std::map<std::string, std::string>{{"A", "1"}, {"X", "new"}, {"Y", "1"}}));
}

TEST_F(TwoProcesses, OfTwoDumpsTheLaterStays)
{
    ASSERT_EQ(nvram_set("X", "1"), 0);
    EXPECT_TRUE(first_with_second_inside([] { EXPECT_EQ(devlib::store::dump_whole("/flash/config"), 0); },
                                         [] {
                                             return nvram_set("X", "2") == 0 &&
                                                    devlib::store::dump_whole("/flash/config") == 0;
                                         }));
    EXPECT_EQ(read_file("/flash/config"), "X=2\n");
}

} // namespace

