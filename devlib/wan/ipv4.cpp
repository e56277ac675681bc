// Dotted IPv4 text by the device's rules (see ipv4.h).
#include "wan/ipv4.h"

#include <cstdint>

namespace devlib {
namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }
bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The four numbers; *end is left at the character after the fourth.
bool four_numbers(const char *p, std::uint32_t *addr, const char **end)
{
    std::uint32_t a = 0;
    for (int part = 0; part < 4; part++) {
        if (part > 0 && *p++ != '.')
            return false;
        if (!digit(*p))
            return false;
        unsigned value = 0;
        while (digit(*p)) {
            value = value * 10 + static_cast<unsigned>(*p++ - '0');
            // The check after every digit stops a long digit run before value can overflow;
            // leading zeros pass as decimal, so "010" reads as 10.
            if (value > 255)
                return false;
        }
        a = a << 8 | value;
    }
    *addr = a;
    *end = p;
    return true;
}

in_addr network_order(std::uint32_t a)
{
    in_addr out{};
    // htonl puts the host-order value into the network order that in_addr holds.
    out.s_addr = htonl(a);
    return out;
}

} // namespace

bool parse_ipv4(const char *text, in_addr *out)
{
    std::uint32_t a;
    const char *end;
    if (text == nullptr || !four_numbers(text, &a, &end) || (*end != '\0' && !blank(*end)))
        return false;
    *out = network_order(a);
    return true;
}

bool whole_ipv4(const char *text, in_addr *out)
{
    std::uint32_t a;
    const char *end;
    // Nothing may follow the fourth number, not even a newline.
    if (text == nullptr || !four_numbers(text, &a, &end) || *end != '\0')
        return false;
    *out = network_order(a);
    return true;
}

} // namespace devlib
