// Files written whole: replaced only when complete, through links, in place
// for devices, nothing left behind.
#include "platform/fd.h"
#include "platform/wholefile.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <dirent.h>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <cstring>
#include <functional>
#include <grp.h>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using devlib::WholeFile;
using testsupport::read_all;
using testsupport::write_all;

class Whole : public ::testing::Test {
protected:
    std::string at(const std::string &name) const { return dir_ / name; }
    // Listed by ls: under qemu-user a 32-bit guest cannot read an ext4
    // directory itself (cmake/qemu-skips.txt).
    std::vector<std::string> names() const
    {
        std::vector<std::string> v;
        FILE *p = popen(("ls -A '" + dir_.path() + "'").c_str(), "r");
        char line[512];
        while (p != nullptr && std::fgets(line, sizeof line, p) != nullptr) {
            std::string n(line);
            if (!n.empty() && n.back() == '\n')
                n.pop_back();
            v.push_back(n);
        }
        if (p != nullptr)
            pclose(p);
        std::sort(v.begin(), v.end());
        return v;
    }
    static bool write(const std::string &path, const std::string &text, unsigned flags = 0)
    {
        WholeFile f(path.c_str(), flags);
        if (!f.ok())
            return false;
        std::fputs(text.c_str(), f.get());
        return f.commit();
    }
    static struct stat stat_of(const std::string &path)
    {
        struct stat st = {};
        EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
        return st;
    }
    testsupport::TempDir dir_;
};

TEST_F(Whole, ReplacesARegularFileKeepingItsMode)
{
    write_all(at("f"), "old and longer");
    ASSERT_EQ(chmod(at("f").c_str(), 0640), 0);
    ino_t before = stat_of(at("f")).st_ino;
    ASSERT_TRUE(write(at("f"), "new"));
    EXPECT_EQ(read_all(at("f")), "new");
    EXPECT_EQ(stat_of(at("f")).st_mode & 07777, 0640u);
    EXPECT_NE(stat_of(at("f")).st_ino, before) << "replaced, not rewritten";
    EXPECT_EQ(names(), std::vector<std::string>{"f"});

    mode_t old_mask = umask(027);
    ASSERT_TRUE(write(at("g"), "fresh"));
    umask(old_mask);
    EXPECT_EQ(stat_of(at("g")).st_mode & 07777, 0640u) << "a new file as open would make it";
    ASSERT_TRUE(write(at("g"), "", WholeFile::kSync));
    EXPECT_EQ(read_all(at("g")), "");
}

// Tests run as root on root's files: these give the file another owner, and
// write as a caller who may write the directory but not the file.
TEST_F(Whole, KeepsTheOwnerAndReplacesOnlyWhatTheCallerMayWrite)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give a file another owner";
    constexpr uid_t kUid = 4321;
    constexpr gid_t kGid = 8765;
    write_all(at("f"), "old");
    ASSERT_EQ(chown(at("f").c_str(), kUid, kGid), 0) << std::strerror(errno);
    ASSERT_EQ(chmod(at("f").c_str(), 0640), 0);
    ASSERT_TRUE(write(at("f"), "new", WholeFile::kSync));
    EXPECT_EQ(read_all(at("f")), "new");
    EXPECT_EQ(stat_of(at("f")).st_uid, kUid) << "the replaced file lost its owner";
    EXPECT_EQ(stat_of(at("f")).st_gid, kGid) << "the replaced file lost its group";
    EXPECT_EQ(stat_of(at("f")).st_mode & 07777, 0640u);

    // Root's file, read-only to others, in a directory anyone may write.
    write_all(at("g"), "root's");
    ASSERT_EQ(chmod(at("g").c_str(), 0644), 0);
    ASSERT_EQ(chmod(dir_.path().c_str(), 0777), 0);
    std::fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0) << std::strerror(errno);
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(kGid) != 0 || setuid(kUid) != 0 || geteuid() != kUid)
            _exit(3);
        _exit(write(at("g"), "another user's") ? 1 : 0);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st)) << "status " << st;
    ASSERT_NE(WEXITSTATUS(st), 3) << "the child could not become another user";
    EXPECT_EQ(WEXITSTATUS(st), 0) << "a file its caller may not write was reported written";
    EXPECT_EQ(read_all(at("g")), "root's") << "a file its caller may not write was replaced";
    EXPECT_EQ(stat_of(at("g")).st_uid, 0u);
    EXPECT_EQ(names(), (std::vector<std::string>{"f", "g"})) << "nothing left behind";
}

TEST_F(Whole, LinksStayAndTheFilesTheyNameAreReplaced)
{
    struct Case {
        const char *what;
        std::vector<std::pair<std::string, std::string>> links; // name -> target (a leading "@" is under the dir)
        const char *file;                                        // the regular file written through them
    };
    const Case cases[] = {
        {"relative", {{"l", "sub/f"}}, "sub/f"},
        {"absolute", {{"l", "@sub/f"}}, "sub/f"},
        {"relative to the link's own directory", {{"l", "sub/m"}, {"sub/m", "f"}}, "sub/f"},
        {"dangling: the file is created", {{"l", "sub/new"}}, "sub/new"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(std::system(("rm -rf '" + at("sub") + "' '" + at("l") + "'").c_str()), 0);
        ASSERT_EQ(mkdir(at("sub").c_str(), 0755), 0);
        write_all(at("sub/f"), "old");
        for (const auto &[name, target] : c.links) {
            std::string t = target[0] == '@' ? at(target.substr(1)) : target;
            ASSERT_EQ(symlink(t.c_str(), at(name).c_str()), 0);
        }
        ASSERT_TRUE(write(at("l"), "new"));
        EXPECT_EQ(read_all(at(c.file)), "new");
        for (const auto &[name, target] : c.links)
            EXPECT_TRUE(S_ISLNK(stat_of(at(name)).st_mode)) << name << " is still a link";
        EXPECT_EQ(names(), (std::vector<std::string>{"l", "sub"})) << "nothing left beside the link";
    }

    ASSERT_EQ(symlink("loop2", at("loop1").c_str()), 0);
    ASSERT_EQ(symlink("loop1", at("loop2").c_str()), 0);
    WholeFile loop(at("loop1").c_str(), 0);
    EXPECT_FALSE(loop.ok());
    EXPECT_EQ(errno, ELOOP);
}

// On any failure the old file stays, and no temporary file.
TEST_F(Whole, FailuresLeaveTheFileAsItWas)
{
    struct Case {
        const char *what;
        std::function<bool(WholeFile &)> body; // writes; false: leaves without commit
        unsigned flags = WholeFile::kSync;
    };
    const std::string big(20000, 'x');
    const Case cases[] = {
        {"abandoned", [](WholeFile &f) { return std::fputs("new", f.get()), false; }},
        // uClibc-ng's way: the stream's error flag is set while fflush and
        // fclose report success (a read on a write-only stream sets it here).
        {"error flag with a clean flush", [](WholeFile &f) {
             std::fputs("new", f.get());
             (void)std::fgetc(f.get());
             return true;
         }},
        {"cut by the file-size limit", [&](WholeFile &f) { return std::fputs(big.c_str(), f.get()), true; }},
        // Its own stream (it frees the old room only for ENOSPC).
        {"cut, the old content of no use",
         [&](WholeFile &f) { return std::fputs(big.c_str(), f.get()), true; }, WholeFile::kFreeOld},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        write_all(at("f"), "old");
        // In a child: the file-size limit stays there.
        EXPECT_TRUE(testsupport::with_file_limit(1000, [&] {
            WholeFile f(at("f").c_str(), c.flags);
            if (!f.ok())
                return false; // the writer could not start
            bool commit = c.body(f);
            return !(commit && f.commit()); // a failed write is reported
        }));
        EXPECT_EQ(read_all(at("f")), "old");
        EXPECT_EQ(names(), std::vector<std::string>{"f"});
    }

    WholeFile nowhere(at("missing/f").c_str(), 0);
    EXPECT_FALSE(nowhere.ok());
    EXPECT_FALSE(nowhere.commit());
}

TEST_F(Whole, DevicesAreWrittenInPlace)
{
    // A FIFO, with a reader already there.
    ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
    devlib::UniqueFd reader(open(at("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader.ok());
    ASSERT_TRUE(write(at("fifo"), "to the reader"));
    char buf[32] = {};
    EXPECT_EQ(read(reader.get(), buf, sizeof buf - 1), 13);
    EXPECT_STREQ(buf, "to the reader");
    EXPECT_TRUE(S_ISFIFO(stat_of(at("fifo")).st_mode));

    // A regular file standing in for a device ("/proc" in the simulator).
    write_all(at("led"), "0");
    ino_t before = stat_of(at("led")).st_ino;
    ASSERT_TRUE(write(at("led"), "1", WholeFile::kInPlace));
    EXPECT_EQ(read_all(at("led")), "1");
    EXPECT_EQ(stat_of(at("led")).st_ino, before);

    EXPECT_EQ(names(), (std::vector<std::string>{"fifo", "led"}));
}

TEST_F(Whole, CharacterDevicesAreWrittenInPlace)
{
    SKIP_UNLESS_SANDBOX(); // a fault here would replace a device node of the machine
    ASSERT_EQ(symlink("/dev/null", at("null").c_str()), 0);
    ASSERT_TRUE(write(at("null"), "gone"));
    EXPECT_TRUE(S_ISCHR(stat_of("/dev/null").st_mode));
    ASSERT_EQ(symlink("/dev/full", at("full").c_str()), 0);
    EXPECT_FALSE(write(at("full"), "no room")) << "the write error is reported";
    EXPECT_TRUE(S_ISCHR(stat_of("/dev/full").st_mode));
}

// What a killed writer of the same file left goes; nothing else does: only
// names a writer draws (a digit, then five lower-case letters or digits) and
// the store dump's fixed one. A user's ".f.tmp-backup" is no writer's.
TEST_F(Whole, TemporaryFilesOfKilledWritersGo)
{
    const std::string longname(250, 'n');
    const std::vector<std::string> stay = {".f.tmp-AbC123", ".f.tmp-backup", ".f.tmp-Backup", ".f.tmp-BACKUP",
                                           ".f.tmp-a0c123", ".f.tmp-0bc12", ".f.tmp-0bc1234", ".f.tmp-0bC123",
                                           ".f.tmp-NVRAM1", ".g.tmp-0bc123", ".f.backup", ".ff.tmp-0bc123"};
    for (const auto &n : stay)
        write_all(at(n), "x");
    for (const char *n : {".f.tmp-0bc123", ".f.tmp-9zzzzz", ".f.tmp-NVRAM0"})
        write_all(at(n), "x");
    // Over-long names are cut in their temporary names.
    write_all(at("." + longname.substr(0, 243) + ".tmp-0zzzzz"), "x");
    ASSERT_TRUE(write(at("f"), "new"));
    ASSERT_TRUE(write(at(longname), "long"));
    EXPECT_EQ(read_all(at(longname)), "long");
    std::vector<std::string> want = stay;
    want.push_back("f");
    want.push_back(longname);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names(), want);
}

// Two writers of one file at once: the cleanup of the second spares the
// temporary file of the first, which is alive (it holds its lock); both
// succeed, and the one that renames last is what stays.
TEST_F(Whole, LiveWritersKeepTheirTemporaryFiles)
{
    write_all(at("f"), "old");
    WholeFile first(at("f").c_str(), 0);
    ASSERT_TRUE(first.ok());
    std::fputs("first", first.get());
    ASSERT_TRUE(write(at("f"), "second"));
    EXPECT_EQ(read_all(at("f")), "second");
    ASSERT_TRUE(first.commit()) << "its temporary file is still there";
    EXPECT_EQ(read_all(at("f")), "first");
    EXPECT_EQ(names(), std::vector<std::string>{"f"});
}

// Where a rename cannot do what writing in place did, the file is written in
// place: other hard links see the new content, and a link into "/proc"
// reaches the kernel's file.
TEST_F(Whole, TargetsARenameCannotReplace)
{
    write_all(at("f"), "old and longer");
    ASSERT_EQ(link(at("f").c_str(), at("g").c_str()), 0);
    ino_t before = stat_of(at("f")).st_ino;
    ASSERT_TRUE(write(at("f"), "new"));
    EXPECT_EQ(read_all(at("g")), "new");
    EXPECT_EQ(stat_of(at("f")).st_ino, before);

    std::string comm = read_all("/proc/self/comm");
    ASSERT_EQ(symlink("/proc/self/comm", at("comm").c_str()), 0);
    EXPECT_TRUE(write(at("comm"), "wholefile-t"));
    EXPECT_EQ(read_all("/proc/self/comm"), "wholefile-t\n");
    EXPECT_TRUE(write(at("comm"), comm));
    EXPECT_EQ(names(), (std::vector<std::string>{"comm", "f", "g"}));
}

// A bind-mounted file (the rename says EBUSY), and a writable file in a
// read-only directory (no temporary file can be made: EROFS).
TEST_F(Whole, MountedTargetsAreWrittenInPlace)
{
    SKIP_UNLESS_SANDBOX(); // mounts
    write_all(at("src"), "old");
    write_all(at("t"), "");
    ASSERT_EQ(mount(at("src").c_str(), at("t").c_str(), nullptr, MS_BIND, nullptr), 0) << "the bind mount did not take";
    EXPECT_TRUE(write(at("t"), "new"));
    EXPECT_EQ(read_all(at("src")), "new");
    ASSERT_EQ(umount2(at("t").c_str(), MNT_DETACH), 0);

    ASSERT_EQ(mkdir(at("ro").c_str(), 0755), 0);
    write_all(at("ro/f"), "");
    write_all(at("w"), "old");
    ASSERT_EQ(mount(at("ro").c_str(), at("ro").c_str(), nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(mount(nullptr, at("ro").c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0)
        << "the read-only mount did not take";
    ASSERT_EQ(mount(at("w").c_str(), at("ro/f").c_str(), nullptr, MS_BIND, nullptr), 0);
    EXPECT_TRUE(write(at("ro/f"), "new"));
    EXPECT_EQ(read_all(at("w")), "new");
    EXPECT_FALSE(write(at("ro/g"), "new")) << "a new file there cannot be made";
    umount2(at("ro/f").c_str(), MNT_DETACH);
    umount2(at("ro").c_str(), MNT_DETACH);
}

TEST(UniqueFile, CloseReportsAWriteThatWasLost)
{
    testsupport::TempDir dir;
    for (bool lost : {false, true}) {
        devlib::UniqueFile f(std::fopen((dir / "f").c_str(), "w"));
        ASSERT_TRUE(f);
        std::fputs("text", f.get());
        if (lost)
            (void)std::fgetc(f.get()); // the error flag alone, as uClibc-ng leaves it
        EXPECT_EQ(f.close(), lost ? EOF : 0);
        EXPECT_FALSE(f);
    }
}

// A small RAM file system of the test's own, filled so that `room` bytes
// are left (whole pages).
class SmallDisk : public Whole {
protected:
    static constexpr long kPage = 4096;
    void SetUp() override
    {
        SKIP_UNLESS_SANDBOX(); // mounts
        ASSERT_EQ(mkdir(at("m").c_str(), 0755), 0);
        ASSERT_EQ(mount("small", at("m").c_str(), "tmpfs", 0, "size=256k"), 0)
            << "the tmpfs did not mount: " << std::strerror(errno);
        mounted_ = true;
    }
    void TearDown() override
    {
        if (mounted_)
            umount2(at("m").c_str(), MNT_DETACH);
    }
    std::string in(const std::string &name) const { return at("m/" + name); }
    void leave(long room)
    {
        devlib::UniqueFd fd(open(in("filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        ASSERT_TRUE(fd.ok());
        static char block[kPage];
        long size = 0;
        for (ssize_t n; (n = ::write(fd.get(), block, sizeof block)) > 0;)
            size += n;
        struct statvfs st;
        ASSERT_EQ(fstatvfs(fd.get(), &st), 0);
        ASSERT_EQ(st.f_bavail, 0u) << "the disk is not full";
        ASSERT_EQ(ftruncate(fd.get(), size - room), 0);
        ASSERT_EQ(fstatvfs(fd.get(), &st), 0);
        ASSERT_EQ(static_cast<long>(st.f_bavail * st.f_frsize), room) << "not the room asked for";
    }
    bool mounted_ = false;
};

// An old file of no further use is emptied first only when the new one does
// not fit beside it: a reader that opened it before (held here) keeps it whole
// while there is room for both.
TEST_F(SmallDisk, RoomIsFreedOnlyWhenNeeded)
{
    struct Case {
        const char *what;
        long old_size, new_size, room;
        bool emptied;
    };
    const Case cases[] = {
        {"room for both, less than the old file and a margin", 20 * 1024, 12 * 1024, 16 * 1024, false},
        {"room for both, exactly", 20 * 1024, 16 * 1024, 16 * 1024, false},
        {"room only once the old one is gone", 20 * 1024, 24 * 1024, 8 * 1024, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string old(static_cast<std::size_t>(c.old_size), 'o');
        const std::string text(static_cast<std::size_t>(c.new_size), 'n');
        unlink(in("filler").c_str());
        write_all(in("f"), old);
        leave(c.room);
        devlib::UniqueFd reader(open(in("f").c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(reader.ok());
        EXPECT_TRUE(write(in("f"), text, WholeFile::kFreeOld)) << "what fits in place fits";
        EXPECT_EQ(read_all(in("f")), text);
        struct stat st;
        ASSERT_EQ(fstat(reader.get(), &st), 0);
        EXPECT_EQ(st.st_size, c.emptied ? 0 : c.old_size) << "the old file, as a reader holds it";
    }
}

// A file with other names gets the new content copied in; when that cannot
// be done whole (no room for it) the file keeps what it had and the failure
// is reported.
TEST_F(SmallDisk, HardLinkedTargetKeepsItsContentWhenTheCopyInFails)
{
    const std::string old(4096, 'o');
    const std::string text(3 * 4096, 'n');
    for (bool fits : {false, true}) {
        SCOPED_TRACE(fits ? "room for it" : "no room for it");
        unlink(in("filler").c_str());
        unlink(in("g").c_str());
        write_all(in("f"), old);
        ASSERT_EQ(link(in("f").c_str(), in("g").c_str()), 0);
        // The temporary file fits; the copy needs two pages more than the old file's.
        leave(fits ? 5 * kPage : 3 * kPage);
        EXPECT_EQ(write(in("f"), text), fits);
        EXPECT_EQ(read_all(in("g")), fits ? text : old);
        EXPECT_EQ(read_all(in("f")), fits ? text : old);
    }
}

// A file with other names whose old content is of no further use: with no
// room for the new one beside it, the new content is written into it in
// place, and every name holds it, as long as it fits in the file's room.
TEST_F(SmallDisk, HardLinkedOldUnusedTargetTakesWhatFitsInItsRoom)
{
    struct Case {
        const char *what;
        long old_size, new_size, room;
    } cases[] = {
        {"the old one's size", 20 * 1024, 20 * 1024, 8 * 1024},
        {"smaller", 20 * 1024, 12 * 1024, 8 * 1024},
        {"a page larger than the old one, with a page of room", 20 * 1024, 24 * 1024, 4 * 1024},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string text(static_cast<std::size_t>(c.new_size), 'n');
        unlink(in("filler").c_str());
        unlink(in("g").c_str());
        write_all(in("f"), std::string(static_cast<std::size_t>(c.old_size), 'o'));
        ASSERT_EQ(link(in("f").c_str(), in("g").c_str()), 0);
        leave(c.room);
        EXPECT_TRUE(write(in("f"), text, WholeFile::kFreeOld));
        EXPECT_EQ(read_all(in("f")), text);
        EXPECT_EQ(read_all(in("g")), text);
        std::vector<std::string> names;
        if (DIR *d = opendir(at("m").c_str())) {
            while (const dirent *e = readdir(d))
                if (e->d_name[0] != '.' || (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0))
                    names.push_back(e->d_name);
            closedir(d);
        }
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"f", "filler", "g"})) << "no temporary file left";
    }
}

// Killed while the new content goes into such a file in place (here by the
// file-size limit): every name holds nothing or a prefix of the new content,
// never new pages spliced over old ones.
TEST_F(SmallDisk, AKillDuringTheInPlaceWriteLeavesNoSplice)
{
    const std::string text(20 * 1024, 'n');
    write_all(in("f"), std::string(20 * 1024, 'o'));
    ASSERT_EQ(link(in("f").c_str(), in("g").c_str()), 0);
    leave(8 * 1024);
    std::fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0) << std::strerror(errno);
    if (pid == 0) {
        std::signal(SIGXFSZ, SIG_DFL);
        struct rlimit rl = {12 * 1024, 12 * 1024}; // past the room beside it: in place
        if (setrlimit(RLIMIT_FSIZE, &rl) != 0)
            _exit(2);
        (void)write(in("f"), text, WholeFile::kFreeOld);
        _exit(0);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGXFSZ)
        << "set-up: the write was not ended by the file-size limit (status " << st << ")";
    const std::string now = read_all(in("g"));
    EXPECT_EQ(now, text.substr(0, now.size())) << "a prefix of the new content";
    EXPECT_EQ(read_all(in("f")), now);
}

// What was written beside it is more than the old content frees: the write
// fails and the file keeps its old content under every name.
TEST_F(SmallDisk, HardLinkedOldUnusedTargetTooSmallToTakeItStaysAsItWas)
{
    const std::string old(4 * 1024, 'o');
    write_all(in("f"), old);
    ASSERT_EQ(link(in("f").c_str(), in("g").c_str()), 0);
    leave(8 * 1024);
    EXPECT_FALSE(write(in("f"), std::string(20 * 1024, 'n'), WholeFile::kFreeOld));
    EXPECT_EQ(read_all(in("f")), old);
    EXPECT_EQ(read_all(in("g")), old);
}

} // namespace
