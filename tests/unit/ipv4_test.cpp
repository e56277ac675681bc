// Dotted IPv4 text by the device's rules, the same on every C library the
// tests run on (glibc is more lenient than the device's uClibc-ng).
#include "wan/ipv4.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace {

struct Case {
    const char *text;
    const char *parsed; // parse_ipv4's address, nullptr when refused
    bool whole;         // whole_ipv4 takes it too (with the same address)
};

const Case kCases[] = {
    {"192.168.1.1", "192.168.1.1", true},
    {"0.0.0.0", "0.0.0.0", true},
    {"255.255.255.255", "255.255.255.255", true},
    {"012.0.0.1", "12.0.0.1", true},     // decimal, never octal
    {"0000000010.1.2.3", "10.1.2.3", true},
    {"1.2.3.4 junk", "1.2.3.4", false},  // a blank ends the text for inet_aton
    {"1.2.3.4\n", "1.2.3.4", false},
    {"1.2.3.4\t", "1.2.3.4", false},
    {"1.2.3.4x", nullptr, false},
    {"1.2.3.4.", nullptr, false},
    {"1.2.3.256", nullptr, false},
    {"1.2.3.1000", nullptr, false},
    {"10.1", nullptr, false},            // glibc: 10.0.0.1
    {"10.1.2", nullptr, false},
    {"4294967295", nullptr, false},      // glibc: one 32-bit number
    {"0xffff0000", nullptr, false},      // glibc: hexadecimal
    {"0x7f.0.0.1", nullptr, false},
    {"1..2.3", nullptr, false},
    {".1.2.3", nullptr, false},
    {" 1.2.3.4", nullptr, false},
    {"+1.2.3.4", nullptr, false},
    {"1.-2.3.4", nullptr, false},
    {"", nullptr, false},
};

std::string text_of(in_addr a)
{
    char buf[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &a, buf, sizeof buf);
}

TEST(Ipv4, DeviceRules)
{
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.text);
        in_addr a{};
        a.s_addr = 0x5a5a5a5a;
        if (c.parsed == nullptr) {
            EXPECT_FALSE(devlib::parse_ipv4(c.text, &a));
            EXPECT_EQ(a.s_addr, 0x5a5a5a5au) << "a refused text leaves the address alone";
        } else {
            ASSERT_TRUE(devlib::parse_ipv4(c.text, &a));
            EXPECT_EQ(text_of(a), c.parsed);
        }
        in_addr w{};
        EXPECT_EQ(devlib::whole_ipv4(c.text, &w), c.whole);
        if (c.whole)
            EXPECT_EQ(text_of(w), c.parsed);
    }
    in_addr a{};
    EXPECT_FALSE(devlib::parse_ipv4(nullptr, &a));
    EXPECT_FALSE(devlib::whole_ipv4(nullptr, &a));
}

} // namespace
