/*
 * Tests Update3GStat against a /proc/net/dev written under the device root and a fake store. Mode
 * 0 stores the interface's four counters as the baseline _3g_cstat. Mode 1 adds the differences
 * since then to _3g_tstat, moves the baseline, and writes the byte differences as the _3g_count
 * text and the connection time as _3g_totcon. Mode 2 fills a Traffic3GStat and stores nothing, and
 * the other modes tried return 2 and touch neither. SetUp names ppp0 as the WAN interface and
 * marks 3G present; without the mark no counter is read.
 */
#include "devlib.h"

#include "fake_store.h"
#include "support.h"

#include <cstdint>
#include <map>
#include <unistd.h>
#include <vector>
#include <string>
#include <sys/sysinfo.h>

namespace {

using testsupport::FakeStore;

class Traffic3G : public testsupport::DeviceRoot {
protected:
    void SetUp() override
    {
        DeviceRoot::SetUp();
        FakeStore::install();
        nvram_set("_wan_if@0", "ppp0");
        nvram_set("_3g_exist", "1");
    }
    // A /proc/net/dev with ppp0's received and transmitted counters.
    void netdev(const std::string &rx_bytes, const std::string &rx_pkts, const std::string &tx_bytes,
                const std::string &tx_pkts) const
    {
        // Only ppp0's received and transmitted byte and packet counters vary. The lo line and the
        // fixed fields show that nothing else is taken for them.
        write_file("/proc/net/dev",
                   "Inter-|   Receive                                                |  Transmit\n"
                   " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n"
                   "    lo:  123456     100    0    0    0     0          0         0   123456     100    0    0    0     0       0          0\n"
                   "  ppp0:" + rx_bytes + " " + rx_pkts + " 7 7 7 7 7 7 " + tx_bytes + " " + tx_pkts +
                       " 0 0 0 0 0 0\n");
    }
    static std::string get(const char *name) { return FakeStore::shared().value(name).value_or("<unset>"); }
};

TEST_F(Traffic3G, BaselineThenUpdate)
{
    netdev("1000", "10", "500", "5");
    EXPECT_EQ(Update3GStat(0, 0, nullptr), 0);
    // Each counter is stored as 12 zero-padded digits between bars, in the order received bytes,
    // received packets, sent bytes, sent packets: 4 × 12 digits + 5 bars = 53.
    EXPECT_EQ(get("_3g_cstat"), "|000000001000|000000000010|000000000500|000000000005|");
    EXPECT_EQ(get("_3g_cstat").size(), 53u);

    netdev("2501000", "30", "2000", "9");
    EXPECT_EQ(Update3GStat(0, 1, nullptr), 0);
    EXPECT_EQ(get("_3g_cstat"), "|000002501000|000000000030|000000002000|000000000009|");
    // Totals are the differences from the baseline: 2501000 − 1000 = 2500000 bytes received, 2000
    // − 500 = 1500 sent.
    EXPECT_EQ(get("_3g_tstat"), "|000002500000|000000000020|000000001500|000000000004|");
    // The text reads sent/received: 1500 B shows as 1.5KB, 2500000 B as 2.5MB.
    EXPECT_EQ(get("_3g_count"), "1.5KB/2.5MB");

    // The next interval adds to the totals and counts from the moved baseline.
    netdev("2501042", "31", "2100", "10");
    Update3GStat(0, 1, nullptr);
    EXPECT_EQ(get("_3g_tstat"), "|000002500042|000000000021|000000001600|000000000005|");
    // The differences are 42 received and 100 sent bytes. Below 100 the text shows bytes, and 100
    // shows as 0.1KB.
    EXPECT_EQ(get("_3g_count"), "0.1KB/42B");
}

struct CountCase {
    const char *what;
    const char *baseline; // _3g_cstat
    const char *rx_bytes; // as the kernel shows them
    const char *tx_bytes;
    const char *count;    // tx/rx
};

// Each case starts from its baseline and checks the sent/received text after one update.
// Differences wrap modulo 2^32: a received baseline of 4294967000 against a counter of 704 gives
// 704 + 296 = 1000 bytes, 1.0KB. A baseline of 1 against 0 gives 2^32 − 1, shown as 4295.0MB.
const CountCase kCounts[] = {
    {"bytes below 100", "|0|0|0|0|", "0", "42", "42B/0B"},
    {"99 and 100", "|0|0|0|0|", "100", "99", "99B/0.1KB"},
    {"single-precision quotient rounds up", "|0|0|0|0|", "100000", "99999", "100.0KB/0.1MB"},
    {"counter wrapped past 2^32", "|4294967000|0|4294966296|0|", "704", "1000", "2.0KB/1.0KB"},
    {"64-bit kernel counter is taken modulo 2^32", "|0|0|0|0|", "4294968296", "4294967338", "42B/1.0KB"},
    {"largest difference", "|1|0|1|0|", "0", "0", "4295.0MB/4295.0MB"},
    {"baseline of any width", "|00000000000000000000000000100|0|0|0|", "142", "0", "0B/42B"},
    {"baseline field that does not parse is 0 from there on", "|100|x|100|0|", "142", "142", "0.1KB/42B"},
    {"empty baseline", "", "1500", "2500000", "2.5MB/1.5KB"},
    {"only 63 characters of the baseline count", "|000000000000000000000000000000000000000000000000000000000|100|", "10",
     "10", "10B/10B"},
};

TEST_F(Traffic3G, CountTexts)
{
    for (const CountCase &c : kCounts) {
        SCOPED_TRACE(c.what);
        nvram_set("_3g_cstat", c.baseline);
        netdev(c.rx_bytes, "0", c.tx_bytes, "0");
        Update3GStat(0, 1, nullptr);
        EXPECT_EQ(get("_3g_count"), c.count);
    }
}

TEST_F(Traffic3G, KernelCountersSources)
{
    struct Case {
        const char *what;
        const char *exist;
        const char *ifname;
        const char *file; // null: no /proc/net/dev
        const char *count;
    };
    // The received byte count is the first number after the colon and the sent count the ninth.
    // With 999 received and 77 sent the text is 77B/1.0KB, and a line of only nine numbers still
    // gives both.
    const Case cases[] = {
        {"3G absent: the kernel is not asked, nothing counted", "0", "ppp0", "  ppp0: 999 1 0 0 0 0 0 0 999 1\n", "0B/0B"},
        {"3G flag not a number", "yes", "ppp0", "  ppp0: 999 1 0 0 0 0 0 0 999 1\n", "0B/0B"},
        {"no line for the interface", "1", "ppp1", "  ppp0: 999 1 0 0 0 0 0 0 999 1\n", "0B/0B"},
        {"no file", "1", "ppp0", nullptr, "0B/0B"},
        {"name must match whole", "1", "ppp", "  ppp0: 999 1 0 0 0 0 0 0 999 1\n", "0B/0B"},
        {"number right after the colon", "1", "ppp0", "ppp0:999 1 0 0 0 0 0 0 77 1\n", "77B/1.0KB"},
        {"fewer than ten words", "1", "ppp0", "  ppp0: 55 1 0 0 0 0 0 0 66\n", "66B/55B"},
        {"first matching line wins", "1", "ppp0", " ppp0: 1 0 0 0 0 0 0 0 2 0\n ppp0: 9 0 0 0 0 0 0 0 9 0\n", "2B/1B"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Resetting the baseline each case keeps one case's update from becoming the next case's
        // starting point.
        nvram_set("_3g_cstat", "|0|0|0|0|");
        nvram_set("_3g_exist", c.exist);
        nvram_set("_wan_if@0", c.ifname);
        unlink(at("/proc/net/dev").c_str());
        if (c.file != nullptr)
            write_file("/proc/net/dev", c.file);
        Update3GStat(0, 1, nullptr);
        EXPECT_EQ(get("_3g_count"), c.count);
    }

    // The tail of an over-long line is not a line of its own.
    nvram_set("_3g_cstat", "|0|0|0|0|");
    write_file("/proc/net/dev", "x" + std::string(600, ' ') + "ppp0: 5 0 0 0 0 0 0 0 5 0\n");
    Update3GStat(0, 1, nullptr);
    EXPECT_EQ(get("_3g_count"), "0B/0B");
}

TEST_F(Traffic3G, QueryFillsRecordAndStoresNothing)
{
    nvram_set("_3g_cstat", "|1000|10|500|5|");
    netdev("3000", "13", "1500", "7");
    std::map<std::string, std::string> before = FakeStore::shared().all();

    Traffic3GStat s;
    // The baseline |1000|10|500|5| against 3000/13 received and 1500/7 sent gives an interval of
    // 2000 bytes and 3 packets received, 1000 bytes and 2 packets sent. The record's first four
    // fields hold these, sent first, and its last four hold the totals, which equal them while
    // _3g_tstat is unset. The return, 3, matches the last field, total received packets.
    EXPECT_EQ(Update3GStat(0, 2, &s), 3);
    const unsigned int since[8] = {1000, 2, 2000, 3, 1000, 2, 2000, 3};
    EXPECT_EQ(std::vector<unsigned int>(&s.tx_bytes, &s.tx_bytes + 8), std::vector<unsigned int>(since, since + 8));

    nvram_set("_3g_tstat", "|4294967295|100|7|1|");
    before = FakeStore::shared().all();
    // The totals now add the stored ones: 4294967295 + 2000 wraps to 1999 received bytes, and 100
    // + 3 = 103 received packets. Sent adds 7 + 1000 bytes and 1 + 2 packets, and 103 is returned,
    // with or without a record.
    EXPECT_EQ(Update3GStat(0, 2, &s), 103);
    const unsigned int total[8] = {1000, 2, 2000, 3, 1007, 3, 1999, 103};
    EXPECT_EQ(std::vector<unsigned int>(&s.tx_bytes, &s.tx_bytes + 8), std::vector<unsigned int>(total, total + 8));
    EXPECT_EQ(FakeStore::shared().all(), before);
    EXPECT_EQ(Update3GStat(0, 2, nullptr), 103);
}

TEST_F(Traffic3G, OtherModesStoreNothing)
{
    netdev("3000", "13", "1500", "7");
    std::map<std::string, std::string> before = FakeStore::shared().all();
    Traffic3GStat s = {9, 9, 9, 9, 9, 9, 9, 9};
    // Each of these modes returns 2 and leaves the record's fields at 9.
    for (int mode : {7, -1, 3, 256}) {
        EXPECT_EQ(Update3GStat(0, mode, &s), 2);
        EXPECT_EQ(s.tx_bytes, 9u);
    }
    EXPECT_EQ(FakeStore::shared().all(), before);
}

TEST_F(Traffic3G, ConnectionTimeWrapsModulo32Bits)
{
    struct sysinfo info;
    ASSERT_EQ(sysinfo(&info), 0);
    // _3g_totcon is the uptime minus _wan_uptime@0 in 32-bit arithmetic. An empty value gives the
    // uptime itself, one 100 s back gives 100, and one 5 s ahead wraps to 2^32 − 5.
    const std::uint32_t up = static_cast<std::uint32_t>(info.uptime);
    struct Case {
        std::string since;
        std::uint32_t expect;
    };
    const Case cases[] = {
        {"", up},
        {std::to_string(up - 100), 100},
        {std::to_string(up + 5), static_cast<std::uint32_t>(0u - 5u)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.since);
        nvram_set("_wan_uptime@0", c.since.c_str());
        EXPECT_EQ(Update3GStat(0, 1, nullptr), 0);
        unsigned long got = std::stoul(get("_3g_totcon"));
        EXPECT_GE(got, c.expect);
        EXPECT_LE(got, static_cast<unsigned long>(c.expect + 2u)); // a second or two may pass
    }
}

} // namespace
