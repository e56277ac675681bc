#include "reboot.h"
#include "schedule.h"

#include "devlib.h"
#include "fake_store.h"
#include "support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using arbd::time_matches;

// The expected lists show a window of one minute either side of T. It wraps across midnight for T
// = 0 and 1439, and out-of-day T values match only their in-day neighbour: 1440 gives {1439}, -1
// gives {0}. The extreme values match nothing.
TEST(ArbdSchedule, MatchRule)
{
    struct Case {
        long long t;
        std::vector<int> matching; // every other minute of the day does not match
    };
    const Case cases[] = {
        {0, {0, 1, 1439}},
        {1, {0, 1, 2}},
        {210, {209, 210, 211}},
        {720, {719, 720, 721}},
        {1438, {1437, 1438, 1439}},
        {1439, {0, 1438, 1439}},
        {1440, {1439}},
        {-1, {0}},
        {1441, {}},
        {-2, {}},
        {LLONG_MAX, {}},
        {LLONG_MIN + 1, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("T = " + std::to_string(c.t));
        std::vector<int> got;
        for (int n = 0; n < arbd::kMinutesPerDay; n++)
            if (time_matches(c.t, n))
                got.push_back(n);
        EXPECT_EQ(got, c.matching);
    }
}

// The cases expect 3600 minus the uptime, clamped to 0..3600: 100 gives 3500, 86400 gives 0, and a
// negative uptime gives the full 3600.
TEST(ArbdSchedule, StartupDelay)
{
    struct Case {
        long uptime;
        unsigned delay;
    };
    const Case cases[] = {{0, 3600}, {100, 3500}, {3599, 1}, {3600, 0}, {86400, 0}, {-5, 3600}};
    for (const Case &c : cases)
        EXPECT_EQ(arbd::startup_delay(c.uptime), c.delay) << "uptime " << c.uptime;
}

// T is hour * 60 + minute, with each part parsed like strtol in base 10: leading blanks and a sign
// are taken, trailing junk is dropped, junk alone is 0, and "0x10" is 0. Each part clamps to int,
// and the sum is then formed in long long, so both at INT_MIN give INT_MIN * 61.
TEST(ArbdSchedule, RebootMinute)
{
    struct Case {
        const char *hour;
        const char *minute;
        long long t;
    };
    const Case cases[] = {
        {"3", "30", 210},
        {"", "", 0},
        {"0", "0", 0},
        {"23", "59", 1439},
        {" 12", "x", 720},
        {"1 ", "+5", 65},
        {"\t2", "-1", 119},
        {"-0", "0", 0},
        {"24", "0", 1440},
        {"0x10", "1", 1},
        {"99999999999999", "0", static_cast<long long>(INT_MAX) * 60},
        {"-99999999999999", "-99999999999999", static_cast<long long>(INT_MIN) * 61},
    };
    for (const Case &c : cases)
        EXPECT_EQ(arbd::reboot_minute(c.hour, c.minute), c.t) << '"' << c.hour << "\" \"" << c.minute << '"';
}

// ---- the loop, with a clock and a store of the test's own ----------------

struct Fake {
    // 4000 s of uptime is past the hour, so no startup sleep. Minute 600 (10:00) is far from the
    // 03:30 the fixture sets.
    long uptime = 4000;
    int minute = 600;
    std::vector<unsigned> sleeps;
    int reboots = 0;
    // Runs at each sleep (the k-th, from 0); lets a test change the store.
    void (*on_sleep)(std::size_t k) = nullptr;
    // The loop has no end of its own while enabled, so the sleep hook switches it off after this
    // many sleeps.
    std::size_t max_sleeps = 10;
};
// The System's lambdas capture nothing, so they reach the current test's Fake through this
// pointer.
Fake *g_fake;

// The hooks, in order: uptime, current minute of the day, sleep (recorded, then the test's hook,
// then the stop check), and reboot (counted only).
const arbd::System kFakeSystem = {
    [] { return g_fake->uptime; },
    [] { return g_fake->minute; },
    [](unsigned s) {
        g_fake->sleeps.push_back(s);
        if (g_fake->on_sleep)
            g_fake->on_sleep(g_fake->sleeps.size() - 1);
        if (g_fake->sleeps.size() >= g_fake->max_sleeps)
            nvram_set("ARB_EN", "0"); // end a loop that would run for ever
    },
    [] { g_fake->reboots++; },
};

class ArbdLoop : public ::testing::Test {
protected:
    // ARB_H 3 and ARB_M 30 make T = 210.
    void SetUp() override
    {
        g_fake = &fake;
        store.put("ARB_EN", "1");
        store.put("ARB_H", "3");
        store.put("ARB_M", "30");
    }
    testsupport::FakeStore store;
    Fake fake;
};

TEST_F(ArbdLoop, NotEnabledExitsAtOnce)
{
    // Only an exact "1" enables: "1 ", " 1", "11", "yes", an empty value and a missing key must
    // all return 0 before any sleep.
    for (const char *v : {"0", "", "yes", "1 ", " 1", "11", static_cast<const char *>(nullptr)}) {
        SCOPED_TRACE(v != nullptr ? v : "(missing)");
        if (v != nullptr)
            store.put("ARB_EN", v);
        else
            store.erase("ARB_EN");
        fake.uptime = 100;
        fake.sleeps.clear();
        EXPECT_EQ(arbd::run(kFakeSystem), 0);
        EXPECT_TRUE(fake.sleeps.empty()) << "no waiting";
        EXPECT_EQ(fake.reboots, 0);
    }
}

// Uptime 100 gives a first sleep of 3500 s, then 60 s between checks. Minute 212 is two past 210,
// so it never matches, and the fourth sleep ends the loop.
TEST_F(ArbdLoop, WaitsForAnHourOfUptimeThenChecksEveryMinute)
{
    fake.uptime = 100;
    fake.minute = 212; // 03:32, just outside the window
    fake.max_sleeps = 4;
    EXPECT_EQ(arbd::run(kFakeSystem), 0);
    EXPECT_EQ(fake.sleeps, (std::vector<unsigned>{3500, 60, 60, 60}));
    EXPECT_EQ(fake.reboots, 0);
}

// At 3600 s the delay is 0 and minute 211 is inside the window, so the reboot happens at the first
// check and run returns without sleeping.
TEST_F(ArbdLoop, NoDelayOnceSettled)
{
    fake.uptime = 3600;
    fake.minute = 211;
    EXPECT_EQ(arbd::run(kFakeSystem), 0);
    EXPECT_EQ(fake.reboots, 1);
    EXPECT_TRUE(fake.sleeps.empty());
}

TEST_F(ArbdLoop, SettingsAreReadAfreshEachCheck)
{
    fake.minute = 600;
    // On the second sleep the time becomes 10:01 (601). Minute 600 is within one of it, so the
    // third check reboots, which only works if the loop rereads the keys before every check.
    fake.on_sleep = [](std::size_t k) {
        if (k == 1) {
            nvram_set("ARB_H", "10");
            nvram_set("ARB_M", "1");
        }
    };
    EXPECT_EQ(arbd::run(kFakeSystem), 0);
    EXPECT_EQ(fake.reboots, 1);
    EXPECT_EQ(fake.sleeps.size(), 2u) << "the third check sees the new time";
}

TEST_F(ArbdLoop, SwitchedOffWhileRunning)
{
    fake.on_sleep = [](std::size_t k) {
        if (k == 2)
            nvram_set("ARB_EN", "0");
    };
    EXPECT_EQ(arbd::run(kFakeSystem), 0);
    EXPECT_EQ(fake.sleeps.size(), 3u);
    EXPECT_EQ(fake.reboots, 0);
}

// A second time applies only when both ARB_H2 and ARB_M2 are non-empty. 12:00 is 720, so 719
// matches and 722 does not, while 209 still matches the first time, 210.
TEST_F(ArbdLoop, SecondTimeNeedsBothKeys)
{
    struct Case {
        const char *what;
        const char *h2;
        const char *m2;
        int minute;
        int reboots;
    };
    const Case cases[] = {
        {"minute missing: only the first time", "12", nullptr, 720, 0},
        {"minute empty: only the first time", "12", "", 720, 0},
        {"hour empty: only the first time", "", "0", 720, 0},
        {"both set: noon too", "12", "0", 719, 1},
        {"both set, past the window", "12", "0", 722, 0},
        {"first time still used", "12", "0", 209, 1},
        {"both missing: the first time alone", nullptr, nullptr, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        store.erase("ARB_H2");
        store.erase("ARB_M2");
        if (c.h2 != nullptr)
            store.put("ARB_H2", c.h2);
        if (c.m2 != nullptr)
            store.put("ARB_M2", c.m2);
        // The previous case's run ended with ARB_EN at "0", so each case enables it again.
        // max_sleeps of 1 allows exactly one check.
        nvram_set("ARB_EN", "1");
        fake.minute = c.minute;
        fake.reboots = 0;
        fake.sleeps.clear();
        fake.max_sleeps = 1;
        arbd::run(kFakeSystem);
        EXPECT_EQ(fake.reboots, c.reboots);
    }
}

TEST_F(ArbdLoop, MidnightWhenNothingIsSet)
{
    // With neither key set, T is 0 (midnight), which matches 1439, 0 and 1 but not 2.
    store.erase("ARB_H");
    store.erase("ARB_M");
    for (int minute : {1439, 0, 1, 2}) {
        nvram_set("ARB_EN", "1");
        fake.minute = minute;
        fake.reboots = 0;
        fake.sleeps.clear();
        fake.max_sleeps = 1;
        arbd::run(kFakeSystem);
        EXPECT_EQ(fake.reboots, minute == 2 ? 0 : 1) << "minute " << minute;
    }
}

TEST_F(ArbdLoop, UnknownTimeNeverMatches)
{
    store.put("ARB_H", "0");
    store.put("ARB_M", "-1"); // T = -1 matches minute 0, never "minute -1"
    // The minute hook returns -1, as for a clock that cannot be read.
    fake.minute = -1;
    fake.max_sleeps = 2;
    arbd::run(kFakeSystem);
    EXPECT_EQ(fake.reboots, 0);
}

// ---- the program in a device tree of its own ----------------------------

class ArbdProgram : public testsupport::DeviceRoot {
protected:
    void SetUp() override
    {
        // Base SetUp first, so at() points into the fresh directory. An empty /dev/nvram gives the
        // program an empty store.
        DeviceRoot::SetUp();
        write_file("/dev/nvram", "");
        make_dirs("/flash");
        // The stand-ins take a while, then log their arguments; profile keeps
        // the "/flash/config" it saw.
        write_file("/bin/profile", "#!/bin/sh\nsleep 0.2\ncp " + at("/flash/config") + " " + at("/seen") +
                                       "\necho \"profile $*\" >> " + at("/calls") + "\n");
        write_file("/bin/sysapply", "#!/bin/sh\nsleep 0.2\necho \"sysapply $*\" >> " + at("/calls") + "\n");
        chmod(at("/bin/profile").c_str(), 0755);
        chmod(at("/bin/sysapply").c_str(), 0755);
    }

    // Runs arbd, under a boot-time offset when given; its exit status, or
    // -1 when it had to be stopped after the limit.
    int run_arbd(long boottime_offset, std::chrono::seconds limit = std::chrono::seconds(10))
    {
        std::string program = testsupport::binary_dir() + "/arbd/arbd";
        std::string offset = std::to_string(boottime_offset);
        pid_t pid = fork();
        if (pid < 0)
            return -2;
        if (pid == 0) {
            testsupport::use_target_libc();
            // unshare with --fork makes arbd a process inside the new time namespace. With
            // --kill-child, the SIGKILL sent to unshare at the limit also ends arbd.
            if (boottime_offset != 0)
                execlp("unshare", "unshare", "--time", "--boottime", offset.c_str(), "--fork", "--kill-child",
                       program.c_str(), static_cast<char *>(nullptr));
            else
                execl(program.c_str(), "arbd", static_cast<char *>(nullptr));
            // 127 reports a failed exec.
            _exit(127);
        }
        auto end = std::chrono::steady_clock::now() + limit;
        int st = 0;
        // Polls every 10 ms until the limit, then kills and reaps the child. -2 means fork failed,
        // -3 means the child was ended by a signal.
        while (waitpid(pid, &st, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > end) {
                kill(pid, SIGKILL);
                waitpid(pid, &st, 0);
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return WIFEXITED(st) ? WEXITSTATUS(st) : -3;
    }

    static long uptime()
    {
        struct sysinfo si;
        // 0 when sysinfo fails.
        return sysinfo(&si) == 0 ? si.uptime : 0;
    }
    // The boottime offset that gives a new time namespace this uptime. Offsets
    // count from the machine's clock, not from the namespace the test runs in
    // (the simulated device has one of its own): ours is added back.
    static long offset_for_uptime(long wanted)
    {
        long ours = 0;
        std::FILE *f = std::fopen("/proc/self/timens_offsets", "re");
        if (f != nullptr) {
            char name[32];
            long secs = 0;
            long nsecs = 0;
            // Keeps the seconds of the "boottime" line. Example: our namespace shows 5000 s of
            // uptime with an offset of 4000, so the machine has 1000; for 100 the result is 100 -
            // 5000 + 4000 = -900.
            while (std::fscanf(f, "%31s %ld %ld", name, &secs, &nsecs) == 3)
                if (std::strcmp(name, "boottime") == 0)
                    ours = secs;
            std::fclose(f);
        }
        return wanted - uptime() + ours;
    }
    static bool time_namespaces()
    {
        // Probes for time namespaces by running true in one; exit status 0 means they work.
        return std::system("unshare --time --boottime 1 --fork true >/dev/null 2>&1") == 0;
    }
};

// SaveNReboot ends the process, so it runs in a forked child and the parent checks the exit
// status.
TEST_F(ArbdProgram, SaveNRebootCommitsRestartsAndExitsZero)
{
    struct Case {
        const char *what;
        bool sysapply_present;
        std::string calls;
    };
    const Case cases[] = {
        {"profile, then sysapply, each waited for", true, "profile put " + at("/flash") + "\nsysapply restart\n"},
        {"a missing sysapply changes nothing else", false, "profile put " + at("/flash") + "\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // /calls is removed per case, so the file shows only this case's calls. The case with
        // sysapply comes first because the second case deletes the script for good.
        unlink(at("/calls").c_str());
        if (!c.sysapply_present)
            unlink(at("/bin/sysapply").c_str());
        ASSERT_EQ(nvram_set("KIVO_SW", "1"), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
            arbd::SaveNReboot(); // ends the child
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
        EXPECT_EQ(read_file("/calls"), c.calls);
        char v[254];
        // /seen is the config file as profile found it, so KIVO_SW "0" shows the value was saved
        // before profile ran.
        EXPECT_STREQ(get_file_value("/seen", "KIVO_SW", v), "0") << "committed with the login redirect off";
    }
}

TEST_F(ArbdProgram, NotEnabledExitsAtOnce)
{
    for (const char *v : {"0", "", "yes", "1 "}) {
        SCOPED_TRACE(v);
        ASSERT_EQ(nvram_set("ARB_EN", v), 0);
        // The program exits with 0 within five seconds for each value that does not enable it, and
        // calls nothing.
        EXPECT_EQ(run_arbd(0, std::chrono::seconds(5)), 0);
    }
    EXPECT_EQ(read_file("/calls"), "");
}

TEST_F(ArbdProgram, CommitsThenRestartsAtTheConfiguredMinute)
{
    // An hour of uptime: the machine's own (a MIPS kernel has no time
    // namespaces), else a time namespace's.
    long offset = uptime() >= 3600 ? 0 : 3600;
    if (offset != 0 && !time_namespaces())
        GTEST_SKIP() << "needs an hour of uptime, or time namespaces (unshare --time) to start with one";
    // Still this minute when arbd looks.
    std::tm tm = testsupport::minute_with_room(10);
    ASSERT_EQ(nvram_set("ARB_EN", "1"), 0);
    ASSERT_EQ(nvram_set("ARB_H", std::to_string(tm.tm_hour).c_str()), 0);
    ASSERT_EQ(nvram_set("ARB_M", std::to_string(tm.tm_min).c_str()), 0);
    ASSERT_EQ(nvram_set("KIVO_SW", "1"), 0);

    // The limit leaves room for an emulated machine under load.
    EXPECT_EQ(run_arbd(offset, std::chrono::seconds(30)), 0);
    EXPECT_EQ(read_file("/calls"), "profile put " + at("/flash") + "\nsysapply restart\n")
        << "profile, then sysapply, each waited for";
    char v[254];
    EXPECT_STREQ(get_file_value("/seen", "KIVO_SW", v), "0") << "dumped before profile ran";
    EXPECT_STREQ(get_file_value("/seen", "ARB_EN", v), "1");
    // The test's own view of the store shows the cleared value too.
    EXPECT_STREQ(nvram_get("KIVO_SW"), "0");
}

TEST_F(ArbdProgram, NoCheckBeforeAnHourOfUptime)
{
    // Less than an hour of uptime: the machine's own, else a time namespace's.
    long offset = uptime() < 3500 ? 0 : offset_for_uptime(100);
    if (offset != 0 && !time_namespaces())
        GTEST_SKIP() << "needs less than an hour of uptime, or time namespaces (unshare --time) to set it";
    // The current time is set as the reboot time, so only the startup delay can hold it back.
    std::time_t now = std::time(nullptr);
    std::tm tm;
    localtime_r(&now, &tm);
    ASSERT_EQ(nvram_set("ARB_EN", "1"), 0);
    ASSERT_EQ(nvram_set("ARB_H", std::to_string(tm.tm_hour).c_str()), 0);
    ASSERT_EQ(nvram_set("ARB_M", std::to_string(tm.tm_min).c_str()), 0);

    // A one-second limit kills the still-waiting program, which makes run_arbd return -1.
    EXPECT_EQ(run_arbd(offset, std::chrono::seconds(1)), -1) << "still waiting after a second";
    EXPECT_EQ(read_file("/calls"), "");
}

} // namespace
