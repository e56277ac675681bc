// The firmware checks that say why: the image tool's side, kept out of the
// device's programs (see fwrules.h).
#include "persist/fwheader.h"
#include "persist/fwrules.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace devlib::fw {
namespace rules {

// Formats into why->text; a description longer than the buffer is cut short but keeps its
// terminating NUL.
void describe(Why *why, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(why->text, sizeof why->text, format, ap);
    va_end(ap);
}

// Copies up to n bytes, stopping at a NUL or when out has one byte left for its terminator. Bytes
// outside 0x20 to 0x7E become '?', so "AB" followed by 0x01 reads "AB?".
void printable(const unsigned char *p, std::size_t n, char *out, std::size_t size)
{
    std::size_t o = 0;
    for (std::size_t i = 0; i < n && p[i] != 0 && o + 1 < size; i++)
        out[o++] = p[i] >= 0x20 && p[i] < 0x7F ? static_cast<char>(p[i]) : '?';
    out[o] = '\0';
}

// Joins the table's letters with single spaces; the six types take 11 characters plus the NUL.
void type_letters(char (&out)[16])
{
    std::size_t o = 0;
    for (const TypeRule &t : type_rules()) {
        if (o != 0)
            out[o++] = ' ';
        out[o++] = t.type;
    }
    out[o] = '\0';
}

// Counts the set bits first so that the last separator can be " and ". For example, 0b1110 gives
// "sections 2, 3 and 4", 0b1010 gives "sections 2 and 4", and 0b0100 gives "section 3 only".
void section_list(unsigned present, char (&out)[40])
{
    int n = 0;
    int first = -1;
    for (int i = 0; i < 4; i++)
        if ((present >> i & 1) != 0) {
            first = first < 0 ? i : first;
            n++;
        }
    if (n == 1) {
        std::snprintf(out, sizeof out, "section %d only", first + 1);
        return;
    }
    std::size_t o = static_cast<std::size_t>(std::snprintf(out, sizeof out, "sections"));
    int seen = 0;
    for (int i = 0; i < 4; i++) {
        if ((present >> i & 1) == 0)
            continue;
        seen++;
        const char *sep = seen == 1 ? " " : seen == n ? " and " : ", ";
        o += static_cast<std::size_t>(std::snprintf(out + o, sizeof out - o, "%s%d", sep, i + 1));
    }
}

} // namespace rules

using namespace rules;

// why is emptied before the check, so an accepted header leaves it as "".
int check_header(const unsigned char *header, const unsigned char *flash, Why &why)
{
    why.text[0] = '\0';
    return rules::check<true>(header, flash, &why);
}

int verify_image(const unsigned char *image, std::size_t length, const unsigned char *flash, Layout *layout, Why &why)
{
    why.text[0] = '\0';
    return rules::verify<true>(image, length, flash, layout, &why);
}

// The checks run in the order below and stop at the first broken rule, so why describes only that
// one.
bool check_spec(const ImageSpec &spec, Why &why)
{
    const TypeRule *rule = find_type(spec.type);
    if (rule == nullptr) {
        char letters[16];
        type_letters(letters);
        unsigned char c = static_cast<unsigned char>(spec.type);
        // A printable type letter is quoted as itself; anything else is shown as two hex digits.
        if (c >= 0x20 && c < 0x7F)
            describe(&why, "unknown image type '%c' (types: %s)", c, letters);
        else
            describe(&why, "unknown image type 0x%02x (types: %s)", c, letters);
        return false;
    }
    if (spec.product != nullptr && std::strlen(spec.product) > 15) {
        describe(&why, "product name longer than 15 characters");
        return false;
    }
    if (spec.vendor != nullptr && std::strlen(spec.vendor) > 4) {
        describe(&why, "vendor longer than 4 characters");
        return false;
    }
    char sections[40];
    section_list(rule->present, sections);
    // Within each section, an empty given section is reported before a missing or foreign one, and
    // lower sections are reported before higher ones.
    for (int i = 0; i < 4; i++) {
        bool given = spec.section[i] != nullptr;
        bool present = (rule->present >> i & 1) != 0;
        if (given && spec.length[i] == 0) {
            describe(&why, "section %d is empty: a section carries at least one byte", i + 1);
            return false;
        }
        if (present && !given) {
            describe(&why, "type %c carries %s: section %d (-%d FILE) is missing", rule->type, sections, i + 1, i + 1);
            return false;
        }
        if (!present && given) {
            describe(&why, "type %c carries %s: section %d is not part of it", rule->type, sections, i + 1);
            return false;
        }
    }
    // Only sections 1 and 2 have size limits.
    const std::uint32_t limit[2] = {kSection1Max, kSection2Max};
    for (int i = 0; i < 2; i++)
        if (spec.length[i] > limit[i]) {
            describe(&why, "section %d is %u bytes, over its limit of %u (0x%x)", i + 1, spec.length[i], limit[i],
                     limit[i]);
            return false;
        }
    std::uint64_t total = 0;
    for (std::uint32_t n : spec.length)
        total += n;
    // This is the same 32-bit bound that make_header applies, and the text limits above match its
    // own, so make_header never refuses a spec that passes here.
    if (total > 0xFFFFFFFF) {
        describe(&why, "the sections add up to %llu bytes, more than an image can hold (4 GiB - 1)",
                 static_cast<unsigned long long>(total));
        return false;
    }
    return true;
}

} // namespace devlib::fw
