// The store image behind a regular-file "/dev/nvram": the driver's records and
// results, values that stay put, the dump, filling up and recovering, several
// processes at once, and damaged files.
#include "devlib.h"
#include "platform/store_driver.h"
#include "platform/sim/image_format.h"
#include "store/client.h"
#include "support.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <poll.h>
#include <sys/ioctl.h>
#include <thread>
#include <map>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace img = devlib::store::image;
using namespace std::string_literals;

class Image : public testsupport::DeviceRoot {
protected:
    void SetUp() override
    {
        DeviceRoot::SetUp();
        make_dirs("/flash");
        write_file("/dev/nvram", "");
    }
    void TearDown() override
    {
        if (fd_ >= 0)
            drv().close(fd_);
        DeviceRoot::TearDown();
    }
    static const devlib::store::Driver &drv() { return devlib::store::driver(); }
    // The driver's calls themselves, on a descriptor of our own.
    int fd()
    {
        if (fd_ < 0) {
            fd_ = drv().open(at("/dev/nvram").c_str());
            map_ = static_cast<const char *>(drv().map(fd_, devlib::store::kMapSize));
        }
        return fd_;
    }
    ssize_t put(const std::string &record) { return drv().write(fd(), record.data(), record.size()); }
    // The value's offset, or -1 when the lookup does not return 4.
    long offset_of(const std::string &name)
    {
        std::string buf = name + '\0';
        buf.resize(std::max<std::size_t>(buf.size(), 4));
        if (drv().read(fd(), buf.data(), name.size() + 1) != 4)
            return -1;
        std::uint32_t off;
        std::memcpy(&off, buf.data(), 4);
        return off;
    }
    const char *value_of(const std::string &name)
    {
        long off = offset_of(name);
        return off < 0 ? nullptr : map_ + off;
    }
    std::string image() const { return read_file("/dev/nvram"); }
    int fd_ = -1;
    const char *map_ = nullptr;
};

std::uint32_t le32(const std::string &b, std::size_t at)
{
    const auto *u = reinterpret_cast<const unsigned char *>(b.data() + at);
    return u[0] | u[1] << 8 | u[2] << 16 | static_cast<std::uint32_t>(u[3]) << 24;
}
void put_le32(std::string &b, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b[at + i] = static_cast<char>(v >> (8 * i));
}

TEST_F(Image, DriverRecordsAndResults)
{
    ASSERT_GE(fd(), 0);
    struct stat st;
    ASSERT_EQ(stat(at("/dev/nvram").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0x40000) << "an empty file is formatted to the mapped size";

    EXPECT_EQ(put("A=1\0"s), 4);
    EXPECT_EQ(put("E=\0"s), 3);
    ASSERT_NE(value_of("A"), nullptr);
    EXPECT_STREQ(value_of("A"), "1");
    EXPECT_STREQ(value_of("E"), "");
    EXPECT_LT(offset_of("A"), 0x40000);

    std::string buf = "NOPE\0"s;
    errno = 0;
    EXPECT_EQ(drv().read(fd(), buf.data(), buf.size()), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(buf, "NOPE\0"s) << "an absent name leaves the buffer alone";

    EXPECT_EQ(put("A\0"s), 2);
    EXPECT_EQ(value_of("A"), nullptr);
    EXPECT_EQ(put("A\0"s), 2) << "removing an absent name is no error";

    EXPECT_EQ(drv().ioctl(fd(), 16, nullptr), 0);
    std::string dump = at("/flash/out");
    EXPECT_EQ(drv().ioctl(fd(), 32, dump.data()), 0);
    EXPECT_EQ(testsupport::read_all(dump), "E=\"\"\n");
    errno = 0;
    EXPECT_EQ(drv().ioctl(fd(), 99, nullptr), -1);
    EXPECT_EQ(errno, ENOTTY);

    for (const std::string &bad : {"A=1"s, "A=1\0x\0"s, ""s}) {
        errno = 0;
        EXPECT_EQ(put(bad), -1) << "record not ended by its only NUL";
        EXPECT_EQ(errno, EINVAL);
    }
}

TEST_F(Image, FieldsAreLittleEndianOnEveryProcessor)
{
    fd();
    std::string b = image();
    EXPECT_EQ(b.substr(0, 8), "NVRAMIMG");
    EXPECT_EQ(b.substr(8, 8), "\x01\0\0\0\0\0\x04\0"s) << "version 1, size 0x40000";
    EXPECT_EQ(le32(b, 16), img::kBuckets);
}

TEST_F(Image, HoldsEveryNameAndValue)
{
    // Only NUL ends a name or value, and "=" ends a name.
    const std::pair<std::string, std::string> cases[] = {
        {"LF", "a\nb"},          {"CR", "a\rb"},       {"BLANK_QUOTE", " a\"b"}, {"LEAD_QUOTE", "\"a"},
        {"", "empty name"},      {"K K", "v"},         {"K\tK", "v"},           {"K\nK", "v"},
        {"#K", "v"},             {" K", "v"},          {"Q1", "a\"b\""},        {"Q2", "  lead"},
        {"Q3", "# not a comment"}, {"Q\"4", "v"},      {"Q5", "=x="},           {"Q6", "\xC3\xA9\xFF"},
    };
    for (const auto &[name, value] : cases) {
        SCOPED_TRACE(name + "=" + value);
        std::string rec = name + "=" + value + '\0';
        EXPECT_EQ(put(rec), static_cast<ssize_t>(rec.size()));
        ASSERT_NE(value_of(name), nullptr);
        EXPECT_EQ(std::string(value_of(name)), value);
    }
    EXPECT_EQ(put("K\nK\0"s), 4) << "and removes any name";
    EXPECT_EQ(value_of("K\nK"), nullptr);
}

// The pairs of a dump, each line read as the loader reads it.
std::map<std::string, std::string> dump_pairs(const std::string &text)
{
    std::map<std::string, std::string> got;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos + 1);
        pos = end == std::string::npos ? text.size() : end + 1;
        char *name;
        char *value;
        if (ParseNameValue(line.data(), &name, &value) != 0) {
            ADD_FAILURE() << "a line the loader refuses: " << line;
            continue;
        }
        got[name] = value;
    }
    return got;
}

// A pair that no dump line carries whole is left out of the dump, so neither
// a reload after a recovery nor a load on another store misreads a line: no
// cut value, and no name set from the tail of another pair.
TEST_F(Image, DumpLeavesOutWhatNoLineCarries)
{
    const std::map<std::string, std::string> carried = {
        {"PLAIN", "1"}, {"", "empty name"}, {"Q", "a\"b"}, {"E", ""},
    };
    const std::map<std::string, std::string> left_out = {
        {"ORDER", "7\n8"},           {"INJECT", "1\nX=\"evil\""}, {"INJECT_CR", "1\r\nX=evil"},
        {"N\nX", "evil"},            {" X", "evil"},              {"#X", "evil"},
        {"A B", "v"},                {"LEAD", "\"X=evil"},        {"BLANK", " \"q"},
    };
    for (const auto *pairs : {&carried, &left_out})
        for (const auto &[n, v] : *pairs)
            ASSERT_EQ(nvram_set(n.c_str(), v.c_str()), 0) << n;
    ASSERT_EQ(nvram2file("/flash/config"), 0);

    EXPECT_EQ(dump_pairs(read_file("/flash/config")), carried);

    // The recovery's reload: free, then load the dump. Nothing changes.
    ASSERT_EQ(nvram_free(), 0);
    ASSERT_EQ(file2nvram("/flash/config"), 0);
    for (const auto *pairs : {&carried, &left_out})
        for (const auto &[n, v] : *pairs) {
            ASSERT_NE(nvram_get(n.c_str()), nullptr) << n;
            EXPECT_EQ(nvram_get(n.c_str()), v) << n;
        }
    EXPECT_EQ(nvram_get("X"), nullptr);

    // Loaded into a fresh store: exactly the pairs carried.
    write_file("/dev/nvram", "");
    devlib::store::reset_client();
    ASSERT_EQ(file2nvram("/flash/config"), 0);
    ASSERT_EQ(nvram2file("/flash/again"), 0);
    EXPECT_EQ(dump_pairs(read_file("/flash/again")), carried);
    for (const auto &[n, v] : left_out)
        EXPECT_EQ(nvram_get(n.c_str()), nullptr) << n;
    EXPECT_EQ(nvram_get("X"), nullptr);
}

TEST_F(Image, DumpReadsBackToTheSameValues)
{
    const std::map<std::string, std::string> pairs = {
        {"PLAIN", "value"},      {"EMPTY", ""},           {"BLANKS", "  lead and trail  "},
        {"QUOTE", "say \"hi\""}, {"HASH", "# not a comment"}, {"EQ", "=a=b"},
        {"Q\"N", "quote in name"}, {"A#B", "x"},           {"HIGH", "\xC3\xA9\xFF"},
        {"LONG", std::string(1000, 'l')},
    };
    for (const auto &[n, v] : pairs)
        ASSERT_EQ(nvram_set(n.c_str(), v.c_str()), 0) << n;
    ASSERT_EQ(nvram2file("/flash/config"), 0);
    std::string text = read_file("/flash/config");
    EXPECT_NE(text.find("QUOTE=say \"hi\"\n"), std::string::npos) << "a value with a quote goes unquoted";
    EXPECT_NE(text.find("BLANKS=\"  lead and trail  \"\n"), std::string::npos);
    EXPECT_EQ(text.substr(0, 8), "A#B=\"x\"\n") << "sorted by name";

    EXPECT_EQ(dump_pairs(text), pairs);
}

TEST_F(Image, FailedDumpLeavesTheOldFile)
{
    ASSERT_EQ(nvram_set("BIG", std::string(4000, 'b').c_str()), 0);
    write_file("/flash/config", "OLD=\"1\"\n");
    // The dump's write fails: files may not grow past 100 bytes. The driver
    // reports it; the client's dump leaves the file as it was.
    EXPECT_TRUE(testsupport::with_file_limit(100, [&] {
        std::string path = at("/flash/scratch");
        bool reported = drv().ioctl(fd(), 32, path.data()) == -1 && errno == EFBIG;
        unlink(path.c_str());
        return reported && devlib::store::dump_whole("/flash/config") == -1 && errno == EFBIG;
    }));
    EXPECT_EQ(read_file("/flash/config"), "OLD=\"1\"\n");

    std::string missing = at("/nodir/config");
    EXPECT_EQ(drv().ioctl(fd(), 32, missing.data()), -1);

    EXPECT_EQ(names_in("/flash"), std::vector<std::string>{"config"}) << "no temporary file left behind";
}

// Routers keep such files behind links: the dump replaces the file the link
// names, and the link stays.
TEST_F(Image, DumpWritesThroughALink)
{
    ASSERT_EQ(nvram_set("A", "1"), 0);
    write_file("/var/config", "OLD=\"1\"\n");
    ASSERT_EQ(symlink("../var/config", at("/flash/config").c_str()), 0);
    std::string path = at("/flash/config");
    ASSERT_EQ(drv().ioctl(fd(), 32, path.data()), 0);
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(read_file("/var/config").rfind("A=", 0), 0u) << read_file("/var/config");
}

// A dump killed half-way leaves the client's temporary file; the next dump
// takes it over, so that profile never persists one.
TEST_F(Image, NextDumpClearsWhatAKilledOneLeft)
{
    ASSERT_EQ(nvram_set("A", "1"), 0);
    write_file("/flash/.config.tmp-NVRAM0", "half a du");
    ASSERT_EQ(nvram2file("/flash/config"), 0);
    EXPECT_EQ(read_file("/flash/config"), "A=\"1\"\n");
    EXPECT_EQ(names_in("/flash"), std::vector<std::string>{"config"});
}

// The driver writes an empty store as an empty file, and so does every dump.
// The driver writes an empty store as an empty file, and so does every dump
// where there is no file or an empty one. Over content it is refused: a
// driver that wrote nothing (a full flash) looks the same.
TEST_F(Image, AnEmptyStoreDumpsToAnEmptyFile)
{
    write_file("/flash/config", "OLD=\"1\"\n");
    write_file("/flash/empty", "");
    ASSERT_EQ(nvram2file("/flash/new"), 0);
    ASSERT_EQ(nvram2file("/flash/empty"), 0);
    errno = 0;
    EXPECT_EQ(devlib::store::dump_whole("/flash/config"), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(read_file("/flash/config"), "OLD=\"1\"\n");
    EXPECT_EQ(read_file("/flash/new"), "");
    EXPECT_EQ(read_file("/flash/empty"), "");
    EXPECT_EQ(names_in("/flash"), (std::vector<std::string>{"config", "empty", "new"}));
}

// The library's dumps onto what can make their writer wait (a FIFO whose
// reader does not read) wait outside the store's lock: another process's set
// finishes at once. The dump is larger than a pipe holds, so its writer waits
// in the middle of it.
TEST_F(Image, ALibraryDumpOntoAFifoHoldsNoLock)
{
    const std::string big(400, 'v');
    for (int i = 0; i < 400; i++)
        ASSERT_EQ(nvram_set_index("K", 1000 + i, big.c_str()), 0);
    ASSERT_EQ(nvram2file("/flash/all"), 0);
    const std::string whole = read_file("/flash/all");
    ASSERT_GT(whole.size(), 150000u);
    struct Case {
        const char *what;
        const char *fifo;
        std::function<void()> dump;
    } cases[] = {
        {"nvram2file", "/flash/fifo", [] { nvram2file("/flash/fifo"); }},
        {"Config2File", "/flash/config", [] { Config2File(0); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string fifo = at(c.fifo);
        unlink(fifo.c_str());
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
        int rd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(rd, 0) << std::strerror(errno);
        std::fflush(nullptr);
        pid_t pid = fork();
        ASSERT_GE(pid, 0) << std::strerror(errno);
        if (pid == 0) {
            devlib::store::reset_client();
            c.dump();
            _exit(0);
        }
        // The writer is in the middle of its output: the pipe is full.
        int probe = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(probe, 0) << std::strerror(errno);
        bool full = testsupport::wait_pipe_full(rd, probe, std::chrono::seconds(60));
        close(probe);
        ASSERT_TRUE(full) << "set-up: the dump never filled the pipe";
        std::fflush(nullptr);
        pid_t setter = fork();
        ASSERT_GE(setter, 0) << std::strerror(errno);
        if (setter == 0) {
            devlib::store::reset_client();
            _exit(nvram_set("OTHER", "1") == 0 ? 0 : 1);
        }
        int status = 0;
        bool done = testsupport::ended_within(setter, std::chrono::seconds(30), &status);
        EXPECT_TRUE(done) << "the set waited for the reader of the dump";
        std::string got;
        ASSERT_EQ(fcntl(rd, F_SETFL, fcntl(rd, F_GETFL) & ~O_NONBLOCK), 0);
        char buf[65536];
        for (ssize_t n; (n = read(rd, buf, sizeof buf)) > 0;)
            got.append(buf, static_cast<std::size_t>(n));
        close(rd);
        if (!done)
            waitpid(setter, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        int ws = 0;
        ASSERT_EQ(waitpid(pid, &ws, 0), pid);
        EXPECT_NE(got.find(big), std::string::npos);
        EXPECT_EQ(got.find("OTHER="), std::string::npos) << "the dump was taken before the set";
        ASSERT_EQ(nvram_unset("OTHER"), 0);
        unlink(fifo.c_str());
    }
}

// A regular file when the dump looks, a FIFO by the time it holds the lock:
// the dump under the lock writes no FIFO (it is refused), so no set waits on
// a reader. Held deterministically: this process holds the dump lock until
// the dumping child waits for it.
TEST_F(Image, ATargetThatBecomesAFifoIsNotDumpedUnderTheLock)
{
    ASSERT_EQ(nvram_set("A", "1"), 0);
    write_file("/flash/f", "OLD=1\n");
    const std::string f = at("/flash/f");
    pid_t pid = -1;
    {
        devlib::store::DumpLock lock;
        ASSERT_TRUE(lock.open());
        std::fflush(nullptr);
        pid = fork();
        ASSERT_GE(pid, 0) << std::strerror(errno);
        if (pid == 0) {
            devlib::store::reset_client();
            bool no_copy = false;
            int r = devlib::store::dump_out("/flash/f", &no_copy);
            // No FIFO is opened for writing: with no reader it cannot be
            // (ENXIO), and a FIFO that opens is no regular file (EAGAIN).
            _exit(r == -1 && (errno == EAGAIN || errno == ENXIO) ? 0 : 1);
        }
        // The child waits for the lock: a blocked flock of its in /proc/locks.
        bool waiting = testsupport::waits_for_lock(pid, std::chrono::seconds(60));
        if (!waiting)
            kill(pid, SIGKILL);
        ASSERT_TRUE(waiting) << "set-up: the child never waited for the dump lock";
        ASSERT_EQ(unlink(f.c_str()), 0);
        ASSERT_EQ(mkfifo(f.c_str(), 0600), 0) << std::strerror(errno);
    }
    int status = 0;
    bool done = testsupport::ended_within(pid, std::chrono::seconds(30), &status);
    if (!done) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    EXPECT_TRUE(done) << "the dump waited on the FIFO's reader";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "refused";
    EXPECT_EQ(nvram_set("B", "2"), 0);
}

TEST_F(Image, PointersStayValidAndUnchanged)
{
    ASSERT_EQ(nvram_set("A", "old"), 0);
    const char *p_old = nvram_get("A");
    ASSERT_EQ(nvram_set("A", "new"), 0);
    const char *p_new = nvram_get("A");
    EXPECT_STREQ(p_old, "old") << "a value is never overwritten in place";
    EXPECT_STREQ(p_new, "new");
    EXPECT_NE(p_old, p_new);
    EXPECT_EQ(nvram_set("A", "new"), 0);
    EXPECT_EQ(nvram_get("A"), p_new) << "setting the same text keeps the record";
    for (int i = 0; i < 100; i++)
        ASSERT_EQ(nvram_set_index_int("OTHER", i, i), 0);
    EXPECT_EQ(nvram_free(), 0);
    EXPECT_EQ(nvram_get("A"), p_new) << "live values do not move in a free";
    EXPECT_STREQ(p_new, "new");
}

TEST_F(Image, FillingUpRecoversAndKeepsEveryValue)
{
    // Values of many lengths, some longer than a 255-character line, rewritten
    // until the image is full several times over: each refusal runs the
    // client's recovery, whose free reclaims the replaced values.
    std::map<std::string, std::string> want;
    for (int i = 0; i < 5; i++) { // never changed: they stay at the start of the data
        want["STILL" + std::to_string(i)] = std::string(300, 's');
        ASSERT_EQ(nvram_set(("STILL" + std::to_string(i)).c_str(), want["STILL" + std::to_string(i)].c_str()), 0);
    }
    unsigned seed = 1;
    int refused = 0;
    for (int i = 0; i < 3000; i++) {
        seed = seed * 1103515245u + 12345u;
        std::string name = "K" + std::to_string(seed % 40);
        std::string value(1 + (seed >> 8) % 700, static_cast<char>('a' + i % 26));
        value += std::to_string(i);
        if (nvram_set(name.c_str(), value.c_str()) < 0)
            refused++;
        want[name] = value;
        for (const auto &[n, v] : want)
            ASSERT_STREQ(nvram_get(n.c_str()), v.c_str()) << n << " after set " << i;
    }
    EXPECT_GE(refused, 2);
}

TEST_F(Image, FullOfLiveValuesRefusesAndLosesNothing)
{
    const std::string big(10000, 'x');
    int stored = 0;
    testing::internal::CaptureStderr();
    while (nvram_set_index("BIG", stored, big.c_str()) == 0)
        stored++;
    testing::internal::GetCapturedStderr();
    EXPECT_GT(stored, 20);
    EXPECT_EQ(nvram_get_index("BIG", stored), nullptr) << "the refused record is not there";
    for (int i = 0; i < stored; i++)
        ASSERT_STREQ(nvram_get_index("BIG", i), big.c_str()) << i;
    // Room made by a removal is found by the recovery's free.
    ASSERT_EQ(nvram_unset("BIG@0"), 0);
    const std::string back(10000, 'y');
    EXPECT_LT(nvram_set("BIG@0", back.c_str()), 0) << "refused at first";
    EXPECT_STREQ(nvram_get("BIG@0"), back.c_str());
}

// A load into a full store: a recovery that found no room (for the new
// pairs in front) does not end the recoveries of the load, since each
// replacement stored after it leaves its old value for the next free. Every
// replacement is stored.
TEST_F(Image, ALoadIntoAFullStoreTakesEveryReplacement)
{
    const std::string old(2000, 'x'), fresh(2000, 'y');
    int stored = 0;
    testing::internal::CaptureStderr();
    while (nvram_set_index("BIG", stored, old.c_str()) == 0)
        stored++;
    testing::internal::GetCapturedStderr();
    ASSERT_GT(stored, 20) << "set-up";
    ASSERT_EQ(nvram_unset("BIG@0"), 0);
    ASSERT_EQ(nvram_unset("BIG@1"), 0);
    std::string file;
    for (int i = 0; i < 5; i++)
        file += "NEW@" + std::to_string(i) + "=\"" + std::string(10000, 'z') + "\"\n";
    for (int i = 2; i < stored; i++)
        file += "BIG@" + std::to_string(i) + "=\"" + fresh + "\"\n";
    write_file("/etc/again.cfg", file);
    unsigned refused = 0;
    EXPECT_EQ(devlib::store::load("/etc/again.cfg", &refused), 0);
    EXPECT_EQ(refused, 5u) << "the new pairs only";
    for (int i = 2; i < stored; i++)
        ASSERT_STREQ(nvram_get_index("BIG", i), fresh.c_str()) << i;
    EXPECT_EQ(file2nvram("/etc/again.cfg"), 0);
}

TEST_F(Image, ProcessesAtOnceLoseNoUpdate)
{
    constexpr int kProcs = 4, kNames = 500;
    ASSERT_EQ(nvram_set("OPEN", "1"), 0); // children inherit an open client...
    int start[2];
    ASSERT_EQ(pipe(start), 0); // all children begin when it closes
    std::vector<pid_t> kids;
    for (int p = 0; p < kProcs; p++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            char c;
            close(start[1]);
            (void)!::read(start[0], &c, 1);
            if (p % 2 == 1)
                devlib::store::reset_client(); // ...or open their own
            bool ok = true;
            for (int i = 0; i < kNames && ok; i++) {
                for (const char *round : {"first", "second"}) {
                    std::string v = std::string(round) + "-" + std::to_string(p) + "-" + std::to_string(i);
                    ok = ok && nvram_set_index(("P" + std::to_string(p)).c_str(), i, v.c_str()) == 0;
                    const char *got = nvram_get_index(("P" + std::to_string(p)).c_str(), i);
                    ok = ok && got != nullptr && got == v;
                }
                if (p == 0 && i % 25 == 0)
                    nvram_free(); // reclaims while the others look names up
            }
            _exit(ok ? 0 : 1);
        }
        kids.push_back(pid);
    }
    close(start[0]);
    close(start[1]);
    for (pid_t pid : kids) {
        int status;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_EQ(status, 0);
    }
    devlib::store::reset_client(); // a fresh attach checks every chain
    for (int p = 0; p < kProcs; p++)
        for (int i = 0; i < kNames; i++) {
            std::string v = "second-" + std::to_string(p) + "-" + std::to_string(i);
            ASSERT_STREQ(nvram_get_index(("P" + std::to_string(p)).c_str(), i), v.c_str());
        }
}

// Extra nvram_init calls leave descriptors behind, as on the device; the store
// stays usable however many there are, and reopening maps nothing new.
TEST_F(Image, AnyNumberOfInitsAndReopensKeepsTheStore)
{
    for (int i = 0; i < 12; i++)
        ASSERT_EQ(nvram_init(nullptr), 0) << "init " << i;
    ASSERT_EQ(nvram_set("A", "1"), 0);
    ASSERT_NE(nvram_get("A"), nullptr);
    EXPECT_STREQ(nvram_get("A"), "1");
    auto mappings = [this] {
        std::string maps = testsupport::read_all("/proc/self/maps");
        std::string dev = at("/dev/nvram");
        int n = 0;
        for (std::size_t p = maps.find(dev); p != std::string::npos; p = maps.find(dev, p + 1))
            n++;
        return n;
    };
    int before = mappings();
    for (int i = 0; i < 200; i++) {
        nvram_close();
        ASSERT_STREQ(nvram_get("A"), "1");
    }
    EXPECT_EQ(mappings(), before);
}

TEST_F(Image, DamagedImagesAreRefused)
{
    // A small valid image, and where its record for A lies.
    ASSERT_EQ(put("A=1\0"s), 4);
    ASSERT_EQ(put("B=two\0"s), 6);
    const std::uint32_t rec = static_cast<std::uint32_t>(offset_of("A")) - sizeof(img::RecordHead) - 2;
    drv().close(fd_);
    fd_ = -1;
    const std::string good = image();
    std::size_t head = 0; // the bucket slot that points at A
    for (std::size_t b = img::kBucketOffset; b < img::kBitmapOffset; b += 4)
        if (le32(good, b) == rec)
            head = b;
    ASSERT_NE(head, 0u);

    struct Case {
        const char *what;
        std::function<void(std::string &)> damage;
    } cases[] = {
        {"bad magic", [](std::string &b) { b[0] = 'X'; }},
        {"bad version", [](std::string &b) { put_le32(b, 8, 2); }},
        {"other image size", [](std::string &b) { put_le32(b, 12, 0x80000); }},
        {"other bucket count", [](std::string &b) { put_le32(b, 16, 4096); }},
        {"other data offset", [](std::string &b) { put_le32(b, 28, 64); }},
        {"truncated header", [](std::string &b) { b.resize(40); }},
        {"truncated short of the map", [](std::string &b) { b.resize(0x40000 - 1); }},
        {"formatted but all zero", [](std::string &b) { b.assign(0x40000, '\0'); }},
        {"head past the end", [&](std::string &b) { put_le32(b, head, 0x40000); }},
        {"head far past the end", [&](std::string &b) { put_le32(b, head, 0xFFFFFFF8); }},
        {"head into the header", [&](std::string &b) { put_le32(b, head, 8); }},
        {"head into the bitmap", [&](std::string &b) { put_le32(b, head, img::kBitmapOffset); }},
        {"head not aligned", [&](std::string &b) { put_le32(b, head, rec + 4); }},
        {"head at the last bytes", [&](std::string &b) { put_le32(b, head, img::kDataEnd - 8); }},
        {"next past the end", [&](std::string &b) { put_le32(b, rec, 0x7FFFFFF8); }},
        {"chain loops", [&](std::string &b) { put_le32(b, rec, rec); }},
        {"name length past the end", [&](std::string &b) { put_le32(b, rec + 4, 0xFFFFFFF0); }},
        {"value length past the end", [&](std::string &b) { put_le32(b, rec + 8, img::kDataEnd); }},
        {"lengths that wrap", [&](std::string &b) { put_le32(b, rec + 4, 0x80000000), put_le32(b, rec + 8, 0x7FFFFFFF); }},
        {"value not terminated", [&](std::string &b) { b[rec + 12 + 3] = 'x'; }},
        {"record in another name's chain", [&](std::string &b) { b[rec + 12] = 'Z'; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string bad = good;
        c.damage(bad);
        testsupport::write_all(at("/dev/nvram"), bad);
        devlib::store::reset_client();
        testing::internal::CaptureStderr();
        EXPECT_EQ(nvram_get("A"), nullptr);
        EXPECT_EQ(nvram_set("A", "2"), EUCLEAN);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "/dev/nvram: Structure needs cleaning\n"
                                                          "/dev/nvram: Structure needs cleaning\n");
        EXPECT_EQ(image(), bad) << "a refused image is left as it was";
    }
    testsupport::write_all(at("/dev/nvram"), good);
    devlib::store::reset_client();
    EXPECT_STREQ(nvram_get("A"), "1");
    EXPECT_STREQ(nvram_get("B"), "two");
}

} // namespace
