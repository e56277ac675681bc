#include "devlib.h"

#include "platform/fd.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <string>
#include <thread>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace {

using namespace std::string_literals;

class ConfigFile : public testsupport::DeviceRoot {
protected:
    void SetUp() override
    {
        DeviceRoot::SetUp();
        make_dirs("/var/tmp");
        make_dirs("/var/etc");
    }
    bool exists(const std::string &device_path) const
    {
        struct stat st;
        return lstat(at(device_path).c_str(), &st) == 0;
    }
    int entries(const std::string &device_dir) const
    {
        int n = 0;
        DIR *d = opendir(at(device_dir).c_str());
        if (d == nullptr)
            return -1;
        while (const dirent *e = readdir(d))
            n += std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0;
        closedir(d);
        return n;
    }
    std::string get(const char *name) const
    {
        char result[254];
        std::memset(result, 'X', sizeof result);
        char *r = get_file_value("/var/etc/status", name, result);
        EXPECT_EQ(r, result);
        EXPECT_NE(std::memchr(result, '\0', sizeof result), nullptr);
        return r;
    }
};

const std::string kLong300(300, 'x');

struct Case {
    const char *what;
    const char *content; // null: no file
    std::string text;    // the file's content when not null
    const char *name;
    std::string before;  // get_file_value before the edit
    const char *value;
    std::string after;   // the file after save_globe_config
};

const Case kCases[] = {
    {"missing file", nullptr, "", "N", "", "v", "N=\"v\"\n"},
    {"empty file", "", "", "N", "", "v", "N=\"v\"\n"},
    {"other names kept, line appended", "", "A=1\nB=\"2\"\n", "N", "", "v", "A=1\nB=\"2\"\nN=\"v\"\n"},
    {"unquoted becomes quoted", "", "A=1\nN=old\nB=2\n", "N", "old", "new", "A=1\nN=\"new\"\nB=2\n"},
    {"quoted value read without quotes", "", "N=\"a b\" # c\n", "N", "a b", "v", "N=\"v\"\n"},
    {"names compare case-sensitively", "", "n=1\n", "N", "", "v", "n=1\nN=\"v\"\n"},
    {"comments, blanks and junk byte for byte", "", "# c  \n\n   \t\njunk line\r\n  N = x # y\n", "N", "x # y", "v",
     "# c  \n\n   \t\njunk line\r\nN=\"v\"\n"},
    {"NUL bytes copied through", "", "# a\0b\nN=1\n"s, "N", "1", "v", "# a\0b\nN=\"v\"\n"s},
    {"first of two wins, both replaced", "", "N=1\nA=0\nN=2\n", "N", "1", "v", "N=\"v\"\nA=0\nN=\"v\"\n"},
    {"value with a quote written unchanged", "", "N=1\n", "N", "1", "a\"b", "N=\"a\"b\"\n"},
    {"last line without end keeps it", "", "A=1", "N", "", "v", "A=1\nN=\"v\"\n"},
    {"replaced last line gets its end", "", "A=0\nN=1", "N", "1", "v", "A=0\nN=\"v\"\n"},
    {"empty value", "", "N=1\n", "N", "1", "", "N=\"\"\n"},
    {"long line kept whole", "", "L=" + kLong300 + "\nN=1\n", "N", "1", "v", "L=" + kLong300 + "\nN=\"v\"\n"},
    {"long line read to what one piece holds", "", "N=" + kLong300 + "\n", "N", std::string(252, 'x'), "v",
     "N=\"v\"\n"},
    {"tail of a long line is not a line", "", "C=" + std::string(252, 'y') + "N=tail\n", "N", "", "v",
     "C=" + std::string(252, 'y') + "N=tail\nN=\"v\"\n"},
    {"line end alone past a full piece", "", "N=" + std::string(252, 'z') + "\nA=1\n", "N", std::string(252, 'z'),
     "v", "N=\"v\"\nA=1\n"},
    {"long line replaced whole", "", "N=" + kLong300 + "\nB=2\n", "N", std::string(252, 'x'), "v",
     "N=\"v\"\nB=2\n"},
};

TEST_F(ConfigFile, LookupAndEdit)
{
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.what);
        unlink(at("/var/etc/status").c_str());
        if (c.content != nullptr)
            write_file("/var/etc/status", c.text);
        EXPECT_EQ(get(c.name), c.before);
        EXPECT_EQ(save_globe_config("/var/etc/status", c.name, c.value), 1);
        EXPECT_EQ(read_file("/var/etc/status"), c.after);
        EXPECT_EQ(entries("/var/etc"), 1) << "nothing but the file is left beside it";
    }
}

TEST_F(ConfigFile, ValueWithQuoteReadsBackToTheQuote)
{
    save_globe_config("/var/etc/status", "N", "a\"b");
    EXPECT_EQ(get("N"), "a");
}

// A file with a second name is edited for both names, and is read whole
// before it takes the new content.
TEST_F(ConfigFile, FileWithAnotherNameIsEditedUnderBoth)
{
    write_file("/var/etc/status", "A=1\nN=2\nB=3\n");
    ASSERT_EQ(link(at("/var/etc/status").c_str(), at("/var/etc/other").c_str()), 0);
    EXPECT_EQ(save_globe_config("/var/etc/status", "N", "v"), 1);
    EXPECT_EQ(read_file("/var/etc/status"), "A=1\nN=\"v\"\nB=3\n");
    EXPECT_EQ(read_file("/var/etc/other"), "A=1\nN=\"v\"\nB=3\n");
    EXPECT_EQ(entries("/var/etc"), 2);
}

// A line break in the name or value would make a line of its own (a gateway
// from a DHCP server that sets DNS1): refused, the file as it was or absent.
TEST_F(ConfigFile, LineBreaksRefused)
{
    const std::string old = "A=1\nGATEWAY=\"10.9.9.1\"\n";
    for (const char *content : {old.c_str(), static_cast<const char *>(nullptr)}) {
        for (const auto &[name, value] : {std::pair{"GATEWAY", "203.0.113.1\"\nDNS1=\"6.6.6.6"},
                                          std::pair{"GATEWAY", "203.0.113.1\r"}, std::pair{"GATEWAY", "\r\n"},
                                          std::pair{"DNS1=\"6.6.6.6\"\nGATEWAY", "203.0.113.1"}}) {
            SCOPED_TRACE(std::string(name) + "=" + value);
            unlink(at("/var/etc/status").c_str());
            if (content != nullptr)
                write_file("/var/etc/status", content);
            errno = 0;
            EXPECT_EQ(save_globe_config("/var/etc/status", name, value), 0);
            EXPECT_EQ(errno, EINVAL);
            EXPECT_EQ(exists("/var/etc/status"), content != nullptr);
            if (content != nullptr)
                EXPECT_EQ(read_file("/var/etc/status"), content);
            EXPECT_EQ(entries("/var/etc"), content != nullptr ? 1 : 0) << "nothing left beside it";
        }
    }
}

TEST_F(ConfigFile, FileKeptWhenTheNewContentCannotBeWritten)
{
    const std::string old = "A=1\nN=2\n";
    write_file("/var/etc/status", old);

    // No shared scratch directory is needed: the edit works without /var/tmp.
    rmdir(at("/var/tmp").c_str());
    EXPECT_EQ(save_globe_config("/var/etc/status", "N", "v"), 1);
    EXPECT_EQ(read_file("/var/etc/status"), "A=1\nN=\"v\"\n");

    // The new content does not fit (a file-size limit of 4 bytes, in a child).
    write_file("/var/etc/status", old);
    EXPECT_TRUE(testsupport::with_file_limit(
        4, [] { return save_globe_config("/var/etc/status", "N", "a value longer than the limit") == 1; }));
    EXPECT_EQ(read_file("/var/etc/status"), old) << "a cut copy must not replace the file";
    EXPECT_EQ(entries("/var/etc"), 1) << "the temporary file goes";

    // The file itself cannot be opened.
    EXPECT_EQ(save_globe_config("/missing/status", "N", "v"), 1);
    EXPECT_FALSE(exists("/missing"));
}

// Two processes edit one file at once, each its own names (a PPP and a DHCP
// event): every line of both lands. Each call holds the file from its read
// to its rename; without that, one call's rename drops what the other wrote
// meanwhile.
TEST_F(ConfigFile, TwoEditsOfOneFileBothLand)
{
    constexpr int kEach = 200;
    // Missing at first: the first two edits make it at once.
    ASSERT_FALSE(exists("/var/etc/status"));
    // The other file is edited at the same time, and never waits for these.
    write_file("/var/etc/other", "");
    pid_t kids[2];
    for (int who = 0; who < 2; who++) {
        std::fflush(nullptr);
        kids[who] = fork();
        ASSERT_GE(kids[who], 0) << std::strerror(errno);
        if (kids[who] == 0) {
            for (int i = 0; i < kEach; i++) {
                std::string name = std::string(1, static_cast<char>('A' + who)) + std::to_string(i);
                if (save_globe_config("/var/etc/status", name.c_str(), "v") != 1)
                    _exit(1);
            }
            _exit(0);
        }
    }
    for (int i = 0; i < kEach; i++)
        ASSERT_EQ(save_globe_config("/var/etc/other", "N", std::to_string(i).c_str()), 1);
    for (pid_t kid : kids) {
        int st = 0;
        ASSERT_EQ(waitpid(kid, &st, 0), kid);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
    }
    std::string text = read_file("/var/etc/status");
    int lines = 0;
    for (char c : text)
        lines += c == '\n';
    EXPECT_EQ(lines, 2 * kEach) << "edits of one file were lost";
    for (int who = 0; who < 2; who++)
        for (int i = 0; i < kEach; i += 37) {
            std::string name = std::string(1, static_cast<char>('A' + who)) + std::to_string(i);
            EXPECT_NE(("\n" + text).find("\n" + name + "=\"v\"\n"), std::string::npos) << name;
        }
    EXPECT_EQ(read_file("/var/etc/other"), "N=\"" + std::to_string(kEach - 1) + "\"\n");
    EXPECT_EQ(entries("/var/etc"), 2) << "nothing left beside them";
}

// While an edit holds a file (its lock, taken here), an edit of another file
// goes through, and an edit of the held file waits for it, then reads what
// it left.
TEST_F(ConfigFile, AnEditWaitsOnlyForEditsOfItsOwnFile)
{
    write_file("/var/etc/status", "A=1\n");
    write_file("/var/etc/other", "B=1\n");
    devlib::UniqueFd held(open(at("/var/etc/status").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(held.ok());
    ASSERT_EQ(flock(held.get(), LOCK_EX), 0) << std::strerror(errno);
    // Each edit in a child: one that waited for ever ends by its alarm. The
    // child lets go of the held descriptor (its lock is the test's).
    auto edit = [&held](const char *path, const char *name) {
        std::fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            ::close(held.get());
            alarm(20);
            _exit(save_globe_config(path, name, "2") == 1 ? 0 : 1);
        }
        return pid;
    };
    pid_t other = edit("/var/etc/other", "B");
    ASSERT_GT(other, 0) << std::strerror(errno);
    int st = 0;
    ASSERT_EQ(waitpid(other, &st, 0), other);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the edit of another file waited: status " << st;
    EXPECT_EQ(read_file("/var/etc/other"), "B=\"2\"\n");

    pid_t same = edit("/var/etc/status", "A");
    ASSERT_GT(same, 0) << std::strerror(errno);
    bool asleep = false;
    for (int i = 0; i < 1000 && !asleep; i++) {
        siginfo_t ended = {};
        if (waitid(P_PID, static_cast<id_t>(same), &ended, WEXITED | WNOHANG | WNOWAIT) != 0 || ended.si_pid == same)
            break;
        std::string stat = testsupport::read_all("/proc/" + std::to_string(same) + "/stat");
        std::size_t paren = stat.rfind(')');
        asleep = paren != std::string::npos && stat.compare(paren, 4, ") S ") == 0;
        if (!asleep)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(asleep) << "the edit of the held file did not wait for it";
    // What the holder writes meanwhile is what the waiting edit reads.
    testsupport::write_all(at("/var/etc/status"), "A=1\nC=3\n");
    held.reset();
    ASSERT_EQ(waitpid(same, &st, 0), same);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
    EXPECT_EQ(read_file("/var/etc/status"), "A=\"2\"\nC=3\n");
}

// Files under /dev and /sys are written in place, not replaced: the whole
// old file is read before any of it is written.
TEST_F(ConfigFile, FilesWrittenInPlaceKeepTheirOtherLines)
{
    for (const char *path : {"/dev/status", "/sys/status"}) {
        SCOPED_TRACE(path);
        make_dirs(std::string(path).substr(0, 4));
        write_file(path, "# c\nA=1\nN=2\nB=\"3\"\n");
        struct stat before;
        ASSERT_EQ(stat(at(path).c_str(), &before), 0);
        EXPECT_EQ(save_globe_config(path, "N", "v"), 1);
        EXPECT_EQ(read_file(path), "# c\nA=1\nN=\"v\"\nB=\"3\"\n");
        EXPECT_EQ(save_globe_config(path, "C", "4"), 1);
        EXPECT_EQ(read_file(path), "# c\nA=1\nN=\"v\"\nB=\"3\"\nC=\"4\"\n");
        struct stat after;
        ASSERT_EQ(stat(at(path).c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "written in place";
        EXPECT_EQ(entries(std::string(path).substr(0, 4)), 1) << "nothing left beside it";
    }
}

} // namespace
