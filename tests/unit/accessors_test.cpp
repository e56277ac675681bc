/*
 * Table-driven checks of the store accessors against a FakeStore the test fills. Each case gets a
 * fresh store, runs one call, and compares both the result, turned into a string, and the store's
 * record of writes. Further tests cover four things: the EWAN NAT default being written and then
 * read back, which of two reads of a key counts when the store changes in between, and the
 * defaults when the store is missing altogether.
 */
#include "devlib.h"
#include "fake_store.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

using Store = std::vector<std::pair<std::string, std::string>>;

// A null result prints as "(null)", so a case expecting "" holds only for an empty string and
// never for a null pointer.
std::string str(const char *s) { return s != nullptr ? std::string(s) : std::string("(null)"); }

// One case: a label for the trace, the keys put before the call, the call with its result as text,
// and the writes it should cause, each as "KEY=value" (e.g. "EWAN_NAT=1").
struct Case {
    const char *what;
    Store store;
    std::function<std::string()> call;
    std::string result;
    std::vector<std::string> writes;
};

// The port checks are exact: "ADSL " with a blank or "adsl" in lower case falls to the other-port
// answer 1, even with WAN_NAT@0 at "0". Numbers parse from leading digits and clamp to int, so
// "4294967297" gives 2147483647.
const Case kCases[] = {
    {"alias nat of the index", {{"ALIAS_NAT@2", "3"}, {"ALIAS_NAT@0", "9"}}, [] { return std::to_string(getAliasNAT(2)); }, "3", {}},
    {"alias nat absent", {{"ALIAS_NAT@1", "3"}}, [] { return std::to_string(getAliasNAT(2)); }, "0", {}},
    {"alias nat empty", {{"ALIAS_NAT@0", ""}}, [] { return std::to_string(getAliasNAT(0)); }, "0", {}},
    {"alias nat not a number", {{"ALIAS_NAT@0", "on"}}, [] { return std::to_string(getAliasNAT(0)); }, "0", {}},
    {"alias nat leading digits", {{"ALIAS_NAT@0", " -7x"}}, [] { return std::to_string(getAliasNAT(0)); }, "-7", {}},
    // Out of range: the same on the host and on the 32-bit device.
    {"alias nat too big saturates", {{"ALIAS_NAT@0", "4294967297"}}, [] { return std::to_string(getAliasNAT(0)); }, "2147483647", {}},
    {"alias nat too small saturates", {{"ALIAS_NAT@0", "-99999999999"}}, [] { return std::to_string(getAliasNAT(0)); }, "-2147483648", {}},
    {"fixed A", {}, [] { return std::to_string(get_fixed_A()); }, "4", {}},
    {"fixed B", {}, [] { return std::to_string(get_fixed_B()); }, "1", {}},
    {"fixed C", {}, [] { return std::to_string(get_fixed_C()); }, "1", {}},
    {"lan if", {{"LAN_IF", "br0"}}, [] { return str(getIFNameLAN()); }, "br0", {}},
    {"lan if absent", {}, [] { return str(getIFNameLAN()); }, "", {}},
    {"lan ip", {{"LAN_IP", "192.168.1.1"}}, [] { return str(getIPLAN()); }, "192.168.1.1", {}},
    {"lan ip absent is empty, not null", {}, [] { return str(getIPLAN()); }, "", {}},
    {"lan mask", {{"LAN_MASK", "255.255.255.0"}}, [] { return str(getMaskLAN()); }, "255.255.255.0", {}},
    {"lan mask absent", {}, [] { return str(getMaskLAN()); }, "", {}},
    {"wan if of the index", {{"_wan_if@1", "ppp1"}, {"_wan_if@0", "nas0"}}, [] { return str(getIFNameWAN(1)); }, "ppp1", {}},
    {"wan if empty", {{"_wan_if@0", ""}}, [] { return str(getIFNameWAN(0)); }, "no_wan", {}},
    {"wan if absent", {}, [] { return str(getIFNameWAN(0)); }, "no_wan", {}},
    {"wan ip", {{"_wan_ip@0", "10.0.0.2"}}, [] { return str(getIPWAN(0)); }, "10.0.0.2", {}},
    {"wan ip empty", {{"_wan_ip@0", ""}}, [] { return str(getIPWAN(0)); }, "0.0.0.0", {}},
    {"wan ip absent", {}, [] { return str(getIPWAN(3)); }, "0.0.0.0", {}},
    {"nat adsl on", {{"WAN_PORT", "ADSL"}, {"WAN_NAT@3", "1"}}, [] { return std::to_string(getNATWAN(3)); }, "1", {}},
    {"nat adsl other index", {{"WAN_PORT", "ADSL"}, {"WAN_NAT@3", "1"}}, [] { return std::to_string(getNATWAN(0)); }, "0", {}},
    {"nat adsl empty", {{"WAN_PORT", "ADSL"}, {"WAN_NAT@0", ""}}, [] { return std::to_string(getNATWAN(0)); }, "0", {}},
    {"nat adsl too big saturates", {{"WAN_PORT", "ADSL"}, {"WAN_NAT@0", "4294967296"}}, [] { return std::to_string(getNATWAN(0)); }, "2147483647", {}},
    {"nat ewan too small saturates", {{"WAN_PORT", "EWAN"}, {"EWAN_NAT", "-4294967297"}}, [] { return std::to_string(getNATWAN(0)); }, "-2147483648", {}},
    {"nat adsl with blank is another port", {{"WAN_PORT", "ADSL "}, {"WAN_NAT@0", "0"}}, [] { return std::to_string(getNATWAN(0)); }, "1", {}},
    {"nat adsl lower case is another port", {{"WAN_PORT", "adsl"}, {"WAN_NAT@0", "0"}}, [] { return std::to_string(getNATWAN(0)); }, "1", {}},
    {"nat ewan absent stores default", {{"WAN_PORT", "EWAN"}}, [] { return std::to_string(getNATWAN(0)); }, "1", {"EWAN_NAT=1"}},
    {"nat ewan empty stores default", {{"WAN_PORT", "EWAN"}, {"EWAN_NAT", ""}}, [] { return std::to_string(getNATWAN(5)); }, "1", {"EWAN_NAT=1"}},
    {"nat ewan off", {{"WAN_PORT", "EWAN"}, {"EWAN_NAT", "0"}}, [] { return std::to_string(getNATWAN(0)); }, "0", {}},
    {"nat ewan on", {{"WAN_PORT", "EWAN"}, {"EWAN_NAT", "1"}}, [] { return std::to_string(getNATWAN(0)); }, "1", {}},
    {"nat ewan ignores wan nat", {{"WAN_PORT", "EWAN"}, {"EWAN_NAT", "0"}, {"WAN_NAT@0", "1"}}, [] { return std::to_string(getNATWAN(0)); }, "0", {}},
    {"nat other port", {{"WAN_PORT", "3G"}, {"WAN_NAT@0", "0"}, {"EWAN_NAT", "0"}}, [] { return std::to_string(getNATWAN(0)); }, "1", {}},
    {"nat port empty", {{"WAN_PORT", ""}}, [] { return std::to_string(getNATWAN(0)); }, "1", {}},
    {"nat port absent", {}, [] { return std::to_string(getNATWAN(0)); }, "1", {}},
};

TEST(Accessors, Table)
{
    // Each case builds its own FakeStore inside the loop, so the writes of one case never show up
    // in the next.
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.what);
        testsupport::FakeStore store;
        for (const auto &[k, v] : c.store)
            store.put(k, v);
        EXPECT_EQ(c.call(), c.result);
        // An empty expected list means the call only read; only the EWAN default cases expect a
        // write.
        EXPECT_EQ(store.writes, c.writes);
    }
}

// After the first call stores "1", the writes are cleared. The second call must then find that
// value and write nothing.
TEST(Accessors, EwanDefaultIsReadBack)
{
    testsupport::FakeStore store;
    store.put("WAN_PORT", "EWAN");
    EXPECT_EQ(getNATWAN(0), 1);
    EXPECT_EQ(store.value("EWAN_NAT"), "1");
    store.writes.clear();
    EXPECT_EQ(getNATWAN(0), 1);
    EXPECT_TRUE(store.writes.empty()) << "the default is written once";
}

// The second read of a key is the one that counts when another program
// changes the store in between.
TEST(Accessors, SecondReadWins)
{
    testsupport::FakeStore store;
    int reads = 0;
    store.put("_wan_if@0", "ppp0");
    // The hook runs on every read. It changes the key on the second read of _wan_if@0, so the
    // expected "nas0" shows the accessor reads the key twice and keeps the second value.
    store.on_read = [&](const std::string &name) {
        if (name == "_wan_if@0" && ++reads == 2)
            store.put("_wan_if@0", "nas0");
    };
    EXPECT_STREQ(getIFNameWAN(0), "nas0");

    reads = 0;
    store.put("_wan_if@0", "ppp0");
    store.on_read = [&](const std::string &name) {
        if (name == "_wan_if@0" && ++reads == 2)
            store.erase("_wan_if@0");
    };
    // Erased on the second read gives "" rather than "no_wan", so the default applies only to what
    // the first read saw.
    EXPECT_STREQ(getIFNameWAN(0), "");

    reads = 0;
    store.put("WAN_PORT", "3G");
    store.put("EWAN_NAT", "0");
    store.on_read = [&](const std::string &name) {
        if (name == "WAN_PORT" && ++reads == 2)
            store.put("WAN_PORT", "EWAN");
    };
    // WAN_PORT reads "3G" the first time and "EWAN" the second. The answer 0 comes from EWAN_NAT,
    // which means the port's second read chose the branch.
    EXPECT_EQ(getNATWAN(0), 0);
}

// With the store marked absent, every accessor must give the same answers as for absent keys. Its
// stderr is captured and thrown away so the messages stay out of the test output.
TEST(Accessors, StoreMissing)
{
    testsupport::FakeStore store;
    store.present = false;
    testing::internal::CaptureStderr();
    EXPECT_STREQ(getIPLAN(), "");
    EXPECT_STREQ(getIFNameWAN(0), "no_wan");
    EXPECT_STREQ(getIPWAN(0), "0.0.0.0");
    EXPECT_EQ(getNATWAN(0), 1);
    testing::internal::GetCapturedStderr();
}

} // namespace
