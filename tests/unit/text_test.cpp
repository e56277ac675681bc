// The rules for text from outside, each over one table: hostile texts that
// are refused where they would change the meaning of their place, and the
// values real users store, which pass.
#include "util/text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using devlib::text::Place;

const std::string kCtl = "a\x01\x1f" "b";
const std::string kHigh = "caf\xc3\xa9";
const std::string kUtf8Longest = std::string(62, 'x') + "\xc3\xa9"; // 64 bytes

struct Case {
    std::string text;
    bool one_line, host_name;
    // As an argument: after an option letter; on its own; on its own and the
    // launcher's last; after an option letter, in a line of a protocol.
    bool option_value, word, last_word, line;
};

const Case kCases[] = {
    // What users store.
    {"router", true, true, true, true, true, true},
    {"Gw-1.lan.example", true, true, true, true, true, true},
    {"my_router", true, true, true, true, true, true},
    {"12345", true, true, true, true, true, true},
    {kHigh, true, true, true, true, true, true},
    {"B\xc3\xbcro-G\xc3\xa4ste", true, true, true, true, true, true},
    {kUtf8Longest, true, true, true, true, true, true},
    {std::string(64, 'x'), true, true, true, true, true, true},
    {"admin+router@example.net", true, false, true, true, true, true},
    {"correct horse battery", true, false, true, true, true, true},
    {"-secret", true, false, true, false, false, true},
    {"horse\tbattery", true, false, true, true, true, false},
    {"&", true, false, true, true, false, true},
    {"&&", true, false, true, true, true, true},
    {"a&", true, false, true, true, true, true},
    {"a..b", true, true, true, true, true, true},
    {".a", true, true, true, true, true, true},
    {"a.", true, true, true, true, true, true},
    {"a;reboot", true, false, true, true, true, true},
    {"a$(reboot)", true, false, true, true, true, true},
    {"a`reboot`", true, false, true, true, true, true},
    {"a|reboot", true, false, true, true, true, true},
    {"a\"b", true, false, true, true, true, true},
    // What changes the meaning of a place.
    // A host name is one word wherever a shell line meets it: nothing a shell
    // reads as syntax, nor a byte outside a whole UTF-8 character.
    {"$(touch${IFS}/tmp/x)", true, false, true, true, true, true},
    {"a'b", true, false, true, true, true, true},
    {"a<b", true, false, true, true, true, true},
    {"a>b", true, false, true, true, true, true},
    {"a*", true, false, true, true, true, true},
    {"a?", true, false, true, true, true, true},
    {"a[b]", true, false, true, true, true, true},
    {"a\\b", true, false, true, true, true, true},
    {"a(b", true, false, true, true, true, true},
    {"a)b", true, false, true, true, true, true},
    {"a{b}", true, false, true, true, true, true},
    {"a=b", true, false, true, true, true, true},
    {"~root", true, false, true, true, true, true},
    {"a!b", true, false, true, true, true, true},
    {"a%b", true, false, true, true, true, true},
    {"a,b", true, false, true, true, true, true},
    {"a:b", true, false, true, true, true, true},
    {"a/b", true, false, true, true, true, true},
    {"caf\xc3", true, false, true, true, true, true},     // a character cut short
    {"caf\xa9", true, false, true, true, true, true},     // a continuation byte alone
    {"caf\xff", true, false, true, true, true, true},     // no UTF-8 at all
    {"\xc0\xbb", true, false, true, true, true, true},    // ";" in two bytes
    {"\xf0\x9f\x98\x80-router", true, true, true, true, true, true},
    {"a\xed\xa0\x80" "b", true, false, true, true, true, true},  // a UTF-16 surrogate, U+D800
    {"a\xed\xbf\xbf" "b", true, false, true, true, true, true},  // U+DFFF
    {"a\xed\x9f\xbf" "b", true, true, true, true, true, true},   // U+D7FF, the last before them
    {"a\xc2\x80" "b", true, false, true, true, true, true},       // U+0080, a C1 control
    {"a\xc2\x9f" "b", true, false, true, true, true, true},       // U+009F
    {"a\xc2\xa0" "b", true, true, true, true, true, true},        // U+00A0: no shell splits on it
    {"a\xe2\x80\x8f" "b", true, true, true, true, true, true},   // U+200F, a bidi mark
    {"\xf4\x8f\xbf\xbf", true, true, true, true, true, true}, // U+10FFFF, the last
    {"\xf4\x90\x80\x80", true, false, true, true, true, true}, // past it
    {std::string(65, 'x'), true, false, true, true, true, true},
    {kUtf8Longest + "x", true, false, true, true, true, true},
    {"", true, false, true, true, true, true},
    {"a\rb", false, false, false, false, false, false},
    {"a\nb", false, false, false, false, false, false},
    {"a\r\nBcc: x", false, false, false, false, false, false},
    {"-Smail.attacker.example", true, false, true, false, false, true},
    {"--help", true, false, true, false, false, true},
    {"-", true, false, true, false, false, true},
    {"router www.bank.example", true, false, true, true, true, true},
    {" router", true, false, true, true, true, true},
    {"router\twww", true, false, true, true, true, false},
    {"#router", true, false, true, true, true, true},
    {"r#x", true, false, true, true, true, true},
    {kCtl, true, false, true, true, true, false},
    {"a\x7f", true, false, true, true, true, false},
};

TEST(TextRules, EachKindOfText)
{
    for (const Case &c : kCases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        const char *s = c.text.c_str();
        EXPECT_EQ(devlib::text::one_line(s), c.one_line);
        EXPECT_EQ(devlib::text::host_name(s), c.host_name);
        EXPECT_EQ(devlib::text::argument(s, Place::kOptionValue), c.option_value);
        EXPECT_EQ(devlib::text::argument(s, Place::kWord), c.word);
        EXPECT_EQ(devlib::text::argument(s, Place::kWord | Place::kLast), c.last_word);
        EXPECT_EQ(devlib::text::argument(s, Place::kOptionValue | Place::kLine), c.line);
    }
}

} // namespace
