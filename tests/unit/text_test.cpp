// The rules for text from outside, each over a table of hostile texts.
#include "util/text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using devlib::text::Place;

const std::string kCtl = "a\x01\x1f" "b";
const std::string kHigh = "caf\xc3\xa9";

struct Case {
    std::string text;
    bool one_line, host_name, option_value, word;
};

const Case kCases[] = {
    {"router", true, true, true, true},
    {"Gw-1.lan.example", true, true, true, true},
    {std::string(64, 'x'), true, true, true, true},
    {std::string(65, 'x'), true, false, true, true},
    {"", true, false, true, true},
    {"a;reboot", true, false, true, true},
    {"a$(reboot)", true, false, true, true},
    {"a`reboot`", true, false, true, true},
    {"a|reboot", true, false, true, true},
    {"a\rb", false, false, false, false},
    {"a\nb", false, false, false, false},
    {"a\r\nBcc: x", false, false, false, false},
    {"a\"b", true, false, true, true},
    {"-Smail.attacker.example", true, false, true, false},
    {"--help", true, false, true, false},
    {"-", true, false, true, false},
    {"router www.bank.example", true, false, true, true},
    {"router\twww", true, false, false, false},
    {"#router", true, false, true, true},
    {"&", true, false, false, false},
    {"&&", true, false, true, true},
    {"a&", true, false, true, true},
    {"a..b", true, false, true, true},
    {".a", true, false, true, true},
    {"a.", true, false, true, true},
    {"r_x", true, false, true, true},
    {kCtl, true, false, false, false},
    {"a\x7f", true, false, false, false},
    {kHigh, true, false, true, true},
};

TEST(TextRules, EachKindOfText)
{
    for (const Case &c : kCases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(devlib::text::one_line(c.text.c_str()), c.one_line);
        EXPECT_EQ(devlib::text::host_name(c.text.c_str()), c.host_name);
        EXPECT_EQ(devlib::text::argument(c.text.c_str(), Place::kOptionValue), c.option_value);
        EXPECT_EQ(devlib::text::argument(c.text.c_str(), Place::kWord), c.word);
    }
}

} // namespace
