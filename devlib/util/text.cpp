#include "util/text.h"

#include <cstring>

namespace devlib::text {

bool one_line(const char *s) { return std::strpbrk(s, "\r\n") == nullptr; }

namespace {

// The length of the whole UTF-8 character at s (2 to 4 bytes), or 0: a byte
// outside one, a character cut short or written longer than it needs, one
// that is no Unicode scalar value, or a C1 control.
std::size_t utf8_char(const unsigned char *s, std::size_t left)
{
    unsigned c = s[0];
    std::size_t n = c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
    if (n == 0 || n > left)
        return 0;
    for (std::size_t i = 1; i < n; i++)
        if ((s[i] & 0xc0) != 0x80)
            return 0;
    // The shortest form only, no UTF-16 surrogate, no code point past
    // U+10FFFF, and no C1 control (U+0080 to U+009F).
    if ((c == 0xe0 && s[1] < 0xa0) || (c == 0xed && s[1] > 0x9f) || (c == 0xf0 && s[1] < 0x90) ||
        (c == 0xf4 && s[1] > 0x8f) || (c == 0xc2 && s[1] < 0xa0))
        return 0;
    return n;
}

} // namespace

bool host_name(const char *s)
{
    constexpr std::size_t kMax = 64; // the kernel's __NEW_UTS_LEN
    std::size_t n = strnlen(s, kMax + 1);
    if (n == 0 || n > kMax || s[0] == '-')
        return false;
    const auto *u = reinterpret_cast<const unsigned char *>(s);
    for (std::size_t i = 0; i < n;) {
        unsigned char c = u[i];
        bool word = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
                    c == '_' || c == '.';
        if (word) {
            i++;
            continue;
        }
        std::size_t len = c >= 0x80 ? utf8_char(u + i, n - i) : 0;
        if (len == 0)
            return false;
        i += len;
    }
    return true;
}

bool shell_word(const char *s)
{
    for (const char *p = s; *p != '\0'; p++) {
        char c = *p;
        bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alnum && std::strchr("._-+@", c) == nullptr)
            return false;
    }
    return true;
}

bool argument(const char *s, unsigned place)
{
    if ((place & kLast) != 0 && std::strcmp(s, "&") == 0)
        return false;
    if ((place & kWord) != 0 && s[0] == '-')
        return false;
    for (const char *p = s; *p != '\0'; p++) {
        auto c = static_cast<unsigned char>(*p);
        if (c == '\r' || c == '\n')
            return false;
        if ((place & kLine) != 0 && (c < 0x20 || c == 0x7f))
            return false;
    }
    return true;
}

} // namespace devlib::text
