#include "util/text.h"

#include <cstring>

namespace devlib::text {

bool one_line(const char *s) { return std::strpbrk(s, "\r\n") == nullptr; }

bool host_name(const char *s)
{
    constexpr std::size_t kMax = 64; // the kernel's __NEW_UTS_LEN
    std::size_t n = strnlen(s, kMax + 1);
    if (n == 0 || n > kMax || s[0] == '.' || s[0] == '-' || s[n - 1] == '.')
        return false;
    for (std::size_t i = 0; i < n; i++) {
        char c = s[i];
        bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alnum && c != '-' && !(c == '.' && s[i + 1] != '.'))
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

bool argument(const char *s, Place place)
{
    if (std::strcmp(s, "&") == 0 || (place == Place::kWord && s[0] == '-'))
        return false;
    for (const char *p = s; *p != '\0'; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7f)
            return false;
    }
    return true;
}

} // namespace devlib::text
