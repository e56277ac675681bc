/*
 * Exercises the persistence layer against a simulated device root. mtd_write_with is driven
 * through recording_write, which logs each requested size and caps or fails each write according
 * to g_limit, so the tests can check chunking, placement at the offset and where writing stops.
 * The Commit fixture installs a copy of the store driver whose ioctl records each request before
 * forwarding it to the real one. It also installs a profile script that appends its arguments and
 * the current "/flash/config" to "/calls". The save, dump and restore tests then compare the
 * resulting files, store values, request sequences and profile lines.
 */
#include "devlib.h"

#include "persist/mtd.h"
#include "platform/fd.h"
#include "platform/store_driver.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <chrono>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// ---- mtd_write ----------------------------------------------------------

std::vector<std::size_t> g_pieces;
ssize_t g_limit; // the most one write takes; 0: no progress; -1: error

// Records the requested size before anything else, so a call that fails or makes no progress still
// shows in g_pieces; with g_limit 0 it writes zero bytes and returns 0.
ssize_t recording_write(int fd, const void *buf, std::size_t n)
{
    g_pieces.push_back(n);
    if (g_limit < 0) {
        errno = EIO;
        return -1;
    }
    return ::write(fd, buf, n < static_cast<std::size_t>(g_limit) ? n : static_cast<std::size_t>(g_limit));
}

class MtdWrite : public testsupport::DeviceRoot {
protected:
    void SetUp() override
    {
        DeviceRoot::SetUp();
        // Every test starts from a 160000-byte partition of '\xff', 10000 bytes longer than data,
        // so bytes a write must not touch stay visible after it.
        write_file("/dev/mtd5", blank);
        g_pieces.clear();
        // data gets a position-dependent pattern so that a piece written at the wrong place shows
        // as a mismatch.
        for (std::size_t i = 0; i < data.size(); i++)
            data[i] = static_cast<char>(i * 7 + i / 251);
    }
    // g_pieces is not cleared here, so a test making several writes clears it between them.
    void write(int offset, ssize_t limit, int length)
    {
        g_limit = limit;
        devlib::persist::mtd_write_with(recording_write, "/dev/mtd5", offset, data.data(), length);
    }
    const std::string blank = std::string(160000, '\xff');
    std::string data = std::string(150000, '\0');
};

TEST_F(MtdWrite, PiecesOfAtMost64KiBAtTheOffset)
{
    write(100, 1 << 20, 150000);
    // 150000 bytes split into pieces of at most 65536: two full pieces make 131072, which leaves
    // 18928 for the last.
    EXPECT_EQ(g_pieces, (std::vector<std::size_t>{65536, 65536, 18928}));
    std::string expect = blank;
    expect.replace(100, data.size(), data);
    EXPECT_EQ(read_file("/dev/mtd5"), expect) << "placed at the offset, nothing else touched";
}

TEST_F(MtdWrite, ShortWritesGoOn)
{
    // Each call is capped at 50000. The first two requests ask for 65536 and write 50000 each,
    // leaving 50000, which the third request writes in full, so a short write resumes where it
    // stopped.
    write(0, 50000, 150000);
    EXPECT_EQ(g_pieces, (std::vector<std::size_t>{65536, 65536, 50000}));
    EXPECT_EQ(read_file("/dev/mtd5").substr(0, data.size()), data);
}

TEST_F(MtdWrite, StopsWithoutWriting)
{
    struct Case {
        const char *what;
        int offset;
        ssize_t limit;
        int length;
        std::size_t calls;
    };
    // Limit 0 and limit -1 each end the writing after the one call that made no progress. A
    // negative offset, or a length of 0 or below, is refused before any write is attempted.
    const Case cases[] = {
        {"no progress ends the writing", 0, 0, 1000, 1},
        {"an error ends the writing", 0, -1, 1000, 1},
        {"negative offset writes nothing", -1, 1 << 20, 1000, 0},
        {"nothing to write", 0, 1 << 20, 0, 0},
        {"negative length", 0, 1 << 20, -5, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        g_pieces.clear();
        write(c.offset, c.limit, c.length);
        EXPECT_EQ(g_pieces.size(), c.calls);
        // In every case the partition is left exactly as blank.
        EXPECT_EQ(read_file("/dev/mtd5"), blank);
    }
}

// A partition ends where its file ends (the simulated device lays each one
// out at its size): a write is cut there, as an MTD device cuts it, and the
// file never grows.
TEST_F(MtdWrite, NeverPastThePartitionsEnd)
{
    struct Case {
        const char *what;
        int offset;
        int length;
        std::size_t written;
    };
    // With a 160000-byte partition, offset 100000 leaves room for 60000 of the 150000 bytes, and
    // offset 10000 plus 150000 lands exactly on the end; at or past 160000 nothing fits.
    const Case cases[] = {
        {"cut at the end", 100000, 150000, 60000},
        {"ending exactly at the end", 10000, 150000, 150000},
        {"starting at the end", 160000, 100, 0},
        {"starting past the end", 200000, 100, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The partition is reset for each case, so bytes left by an earlier case cannot satisfy a
        // later one.
        write_file("/dev/mtd5", blank);
        write(c.offset, 1 << 20, c.length);
        std::string expect = blank;
        if (c.written != 0)
            expect.replace(static_cast<std::size_t>(c.offset), c.written, data.substr(0, c.written));
        EXPECT_EQ(read_file("/dev/mtd5"), expect);
    }
}

// A partition whose seek fails: a FIFO, with a reader already there (lseek
// gives ESPIPE). Written from wherever the descriptor stands, the data would
// land at offset 0 of the partition.
TEST_F(MtdWrite, FailedSeekWritesNothing)
{
    ASSERT_EQ(mkfifo(at("/dev/mtd4").c_str(), 0600), 0) << std::strerror(errno);
    // Opened nonblocking so the open does not wait for a writer, and so the read below returns at
    // once instead of blocking when nothing arrived.
    devlib::UniqueFd reader(open(at("/dev/mtd4").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader.ok()) << std::strerror(errno);
    g_limit = 1 << 20;
    devlib::persist::mtd_write_with(recording_write, "/dev/mtd4", 8192, data.data(), 100);
    char b[200];
    // With nothing written the read yields 0 or -1, both of which the check below accepts.
    ssize_t n = read(reader.get(), b, sizeof b);
    EXPECT_TRUE(g_pieces.empty()) << "written after the seek to 8192 failed";
    EXPECT_LE(n, 0) << "the data went to where the descriptor stood, not to offset 8192";
}

TEST_F(MtdWrite, MissingDeviceIsNotCreated)
{
    // Goes through the default writer rather than recording_write.
    mtd_write("/dev/mtd2", 0, "abc", 3);
    struct stat st;
    EXPECT_NE(stat(at("/dev/mtd2").c_str(), &st), 0);
}

TEST_F(MtdWrite, ClearConfigZeroesTenBytes)
{
    write_file("/dev/mtd7", std::string(100, 'x'));
    clearConfig();
    // Only the first ten bytes of "/dev/mtd7" are zeroed; the other 90 keep their 'x'.
    EXPECT_EQ(read_file("/dev/mtd7"), std::string(10, '\0') + std::string(90, 'x'));
}

// ---- commit, restore ---------------------------------------------------

// The store image under the device root, with the driver requests counted.
const devlib::store::Driver *g_system;
std::vector<unsigned long> g_requests;
int counting_ioctl(int fd, unsigned long req, void *arg)
{
    // The request is recorded before forwarding, so one that fails still appears.
    g_requests.push_back(req);
    return g_system->ioctl(fd, req, arg);
}

class Commit : public testsupport::DeviceRoot {
protected:
    void SetUp() override
    {
        DeviceRoot::SetUp();
        // The store image starts empty in every test.
        write_file("/dev/nvram", "");
        make_dirs("/flash");
        // The real driver is kept before the copy replaces it, because counting_ioctl forwards
        // through g_system.
        g_system = &devlib::store::driver();
        counting = *g_system;
        counting.ioctl = counting_ioctl;
        devlib::store::set_driver(&counting);
        g_requests.clear();
        // profile shows what "/flash/config" held when it ran.
        write_file("/bin/profile", "#!/bin/sh\nsleep ${PROFILE_DELAY:-0}\n"
                                   "[ -z \"$PROFILE_GATE\" ] || read gate < \"$PROFILE_GATE\"\nprintf 'profile %s %s\\n' \"$*\" \"$(cat " +
                                       at("/flash/config") + ")\" >> " + at("/calls") + "\n");
        // Without the execute bit the script could not be run as a program.
        chmod(at("/bin/profile").c_str(), 0755);
    }
    void TearDown() override
    {
        // Cleared so that a delay or gate set by one test does not reach the next test's profile
        // runs.
        unsetenv("PROFILE_DELAY");
        unsetenv("PROFILE_GATE");
        DeviceRoot::TearDown();
    }
    std::string calls(bool wait = false) const
    {
        // The program runs in the background: at most 60 s on a loaded machine,
        // until its line is whole (the stand-in writes it in pieces).
        std::string got = read_file("/calls");
        // Polls every 10 ms, at most 6000 times; when wait is false it returns the first read at
        // once.
        for (int i = 0; wait && i < 6000 && (got.empty() || got.back() != '\n'); i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            got = read_file("/calls");
        }
        return got;
    }
    std::string profile_saw(std::string config) const
    {
        while (!config.empty() && config.back() == '\n')
            config.pop_back(); // as the shell's $(...) gives it
        // profile is called with "put" and the "/flash" directory, and prints the config text
        // after them.
        return "profile put " + at("/flash") + " " + config + "\n";
    }
    devlib::store::Driver counting{};
};

TEST_F(Commit, ForegroundSaveWaitsForProfile)
{
    nvram_set("KIVO_SW", "1");
    nvram_set("A", "x y");
    setenv("PROFILE_DELAY", "0.3", 1);
    auto start = Clock::now();
    // profile sleeps 0.3 s, so an elapsed time of at least 300 ms shows that saveConfig(0) waited
    // for it.
    saveConfig(0);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));
    // KIVO_SW is set to "0" both in the store and in the saved file.
    EXPECT_STREQ(nvram_get("KIVO_SW"), "0");
    char v[254];
    EXPECT_STREQ(get_file_value("/flash/config", "KIVO_SW", v), "0");
    EXPECT_STREQ(get_file_value("/flash/config", "A", v), "x y");
    std::string config = read_file("/flash/config");
    EXPECT_EQ(calls(), profile_saw(config)) << "dumped before profile ran, waited for it";
    // A foreground save sends exactly one driver request.
    EXPECT_EQ(g_requests, (std::vector<unsigned long>{32}));
}

TEST_F(Commit, BackgroundSaveDoesNotWait)
{
    nvram_set("KIVO_SW", "1");
    // profile waits at the gate: only a call that did not wait for it returns.
    testsupport::Gate gate(at("/gate"));
    ASSERT_TRUE(gate.ok());
    setenv("PROFILE_GATE", at("/gate").c_str(), 1);
    // profile blocks reading the gate until it is opened, so this call can return only by not
    // waiting for profile.
    saveConfig(1);
    EXPECT_FALSE(gate.opened_by_watchdog()) << "saveConfig(1) waited for profile";
    // Still empty, because profile is held at the gate.
    EXPECT_EQ(calls(), "");
    gate.open();
    char v[254];
    EXPECT_STREQ(get_file_value("/flash/config", "KIVO_SW", v), "0");
    // Waits until the background profile has written its whole line.
    EXPECT_EQ(calls(true), profile_saw(read_file("/flash/config")));
}

TEST_F(Commit, Config2FileFreesOnlyWithAFlag)
{
    EXPECT_EQ(Config2File(0), 0);
    EXPECT_EQ(g_requests, (std::vector<unsigned long>{32}));
    g_requests.clear();
    EXPECT_EQ(Config2File(1), 0);
    // The flag adds one further request after the first; without the flag only the first is made.
    EXPECT_EQ(g_requests, (std::vector<unsigned long>{32, 16}));
}

TEST_F(Commit, Config2FileReportsAMissingStore)
{
    unlink(at("/dev/nvram").c_str());
    // With the store image gone, both forms report ENOENT.
    EXPECT_EQ(Config2File(0), ENOENT);
    EXPECT_EQ(Config2File(1), ENOENT);
}

TEST_F(Commit, RestoreConfigLeavesTheStore)
{
    nvram_set("A", "running");
    write_file("/tmp/upload", "A=restored\n");
    RestoreConfig("/tmp/upload");
    EXPECT_EQ(read_file("/flash/config"), "A=restored\n");
    EXPECT_EQ(calls(), profile_saw("A=restored"));
    // The running store keeps its value; only the file is replaced.
    EXPECT_STREQ(nvram_get("A"), "running");
}

TEST_F(Commit, RestoreDefaultConfig)
{
    struct Case {
        const char *what;
        const char *dat;     // "/flash/config.dat", null: absent
        const char *factory; // "/factory/config", null: absent
        const char *config;  // "/flash/config" afterwards
    };
    const Case cases[] = {
        {"config.dat first", "D=1", "F=1", "D=1"},
        {"factory without config.dat", nullptr, "F=1", "F=1"},
        {"neither: kept as it was", nullptr, nullptr, "OLD=1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Removed for each case so that calls() sees only this case's profile line.
        unlink(at("/calls").c_str());
        unlink(at("/flash/config.dat").c_str());
        unlink(at("/factory/config").c_str());
        write_file("/flash/config", "OLD=1");
        if (c.dat != nullptr)
            write_file("/flash/config.dat", c.dat);
        if (c.factory != nullptr)
            write_file("/factory/config", c.factory);
        RestoreDefaultConfig();
        EXPECT_EQ(read_file("/flash/config"), c.config);
        EXPECT_EQ(calls(), profile_saw(c.config)) << "profile runs in every case";
    }
}

} // namespace
