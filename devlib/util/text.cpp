#include "util/text.h"

#include <cstring>

namespace devlib::text {

bool one_line(const char *s) { return std::strpbrk(s, "\r\n") == nullptr; }

bool host_name(const char *s)
{
    constexpr std::size_t kMax = 64; // the kernel's __NEW_UTS_LEN
    std::size_t n = strnlen(s, kMax + 1);
    if (n == 0 || n > kMax || s[0] == '-')
        return false;
    for (std::size_t i = 0; i < n; i++) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c <= 0x20 || c == 0x7f || c == '#')
            return false;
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
