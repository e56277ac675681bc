// The rules of the firmware header check and of the verification of an
// upgrade, written once for both their forms: Say false is the device's check
// (fwheader.cpp), Say true the one that also describes a refusal for people
// (fwexplain.cpp, the image tool's). Kept apart so that no program of the
// device carries the descriptions.
#pragma once

#include "persist/fwheader.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace devlib::fw::rules {

// Defined in fwexplain.cpp; reached only where Say is true.
void describe(Why *why, const char *format, ...) __attribute__((format(printf, 2, 3)));
// At most n bytes of text up to its NUL, anything unprintable as '?'.
void printable(const unsigned char *p, std::size_t n, char *out, std::size_t size);
// The type letters of the table, "A B F K R S".
void type_letters(char (&out)[16]);
// The sections of a type in words: "section 3 only", "sections 2, 3 and 4".
void section_list(unsigned present, char (&out)[40]);

inline const char *text(const unsigned char *p) { return reinterpret_cast<const char *>(p); }

// The first of the rules that the device sums up as "firmware error" which
// the header breaks: the section pattern of its type, the size limits, the
// total length, the sums of absent sections, the header sum. False when none.
// Say: describe it in why.
template <bool Say> inline bool header_fault(const unsigned char *h, const TypeRule &rule, Why *why)
{
    for (int i = 0; i < 4; i++) {
        bool present = (rule.present >> i & 1) != 0;
        if (present == (section_len(h, i) != 0))
            continue;
        if constexpr (Say) {
            char sections[40];
            section_list(rule.present, sections);
            if (present)
                describe(why, "type %c carries %s: section %d is missing (length 0)", rule.type, sections, i + 1);
            else
                describe(why, "type %c carries %s: section %d (%u bytes) is not part of it", rule.type, sections,
                         i + 1, section_len(h, i));
        }
        return true;
    }
    const std::uint32_t limit[2] = {kSection1Max, kSection2Max};
    for (int i = 0; i < 2; i++)
        if (section_len(h, i) > limit[i]) {
            if constexpr (Say)
                describe(why, "section %d is %u bytes, over its limit of %u (0x%x)", i + 1, section_len(h, i), limit[i],
                         limit[i]);
            return true;
        }
    std::uint64_t lengths = 0;
    for (int i = 0; i < 4; i++)
        lengths += section_len(h, i);
    if (lengths != be32(h + kOffTotal)) {
        if constexpr (Say)
            describe(why, "total length %u is not the sum of the section lengths, %llu", be32(h + kOffTotal),
                     static_cast<unsigned long long>(lengths));
        return true;
    }
    for (int i = 0; i < 4; i++)
        if (section_len(h, i) == 0 && section_sum(h, i) != 0) {
            if constexpr (Say)
                describe(why, "section %d is absent but its checksum is 0x%08x, not 0", i + 1, section_sum(h, i));
            return true;
        }
    std::uint32_t sum = header_sum(h);
    if (sum != be32(h + kOffHeaderSum)) {
        if constexpr (Say)
            describe(why, "header checksum 0x%08x does not match the header, whose sum is 0x%08x",
                     be32(h + kOffHeaderSum), sum);
        return true;
    }
    return false;
}


template <bool Say> inline int check(const unsigned char *h, const unsigned char *flash, Why *why)
{
    if (std::memcmp(h + kOffSignature, kSignature, sizeof kSignature - 1) != 0) {
        log_info("file signature error ..\n");
        if constexpr (Say)
            describe(why, "no signature \"%s\" at offset %zu: not a firmware image", kSignature, kOffSignature);
        return -1;
    }
    const TypeRule *rule = find_type(static_cast<char>(h[kOffType]));
    if (rule == nullptr) {
        log_info("file type does not support ..\n");
        if constexpr (Say) {
            char letters[16];
            type_letters(letters);
            describe(why, "type 0x%02x is no image type (types: %s)", h[kOffType], letters);
        }
        return -1;
    }
    if (h[kOffProduct] != 0 && rule->compare) {
        [[maybe_unused]] char mine[17];
        [[maybe_unused]] char theirs[17];
        // Both texts are bounded by their field: a name without its NUL is
        // compared on its 16 bytes, never past them.
        if (flash[kOffProduct] != 0 && std::strncmp(text(h + kOffProduct), text(flash + kOffProduct), 16) != 0) {
            log_info("product error ..\n");
            if constexpr (Say) {
                printable(h + kOffProduct, 16, mine, sizeof mine);
                printable(flash + kOffProduct, 16, theirs, sizeof theirs);
                describe(why, "product \"%s\" is not the flash header's \"%s\" (type %c compares them)", mine,
                         theirs, rule->type);
            }
            return -1;
        }
        if (std::strncmp(text(h + kOffVendor), text(flash + kOffVendor), 4) != 0) {
            // Each text runs to its NUL, but never past the header or the 120 bytes read.
            int image_len = static_cast<int>(strnlen(text(h + kOffVendor), kHeaderSize - kOffVendor));
            int flash_len = static_cast<int>(strnlen(text(flash + kOffVendor), kFlashHeaderSize - kOffVendor));
            log_info("wrong vendor ..: %.*s : %.*s", image_len, text(h + kOffVendor), flash_len,
                     text(flash + kOffVendor));
            if constexpr (Say) {
                printable(h + kOffVendor, 4, mine, sizeof mine);
                printable(flash + kOffVendor, 4, theirs, sizeof theirs);
                describe(why, "vendor \"%s\" is not the flash header's \"%s\" (type %c compares them)", mine,
                         theirs, rule->type);
            }
            return -1;
        }
    }
    if (header_fault<Say>(h, *rule, why)) {
        log_info("firmware error ..\n");
        return -2;
    }
    return 0;
}

template <bool Say>
inline int verify(const unsigned char *image, std::size_t length, const unsigned char *flash, Layout *layout, Why *why)
{
    // A buffer too short to hold a header is not read as one.
    if (length < kHeaderSize) {
        if constexpr (Say)
            describe(why, "%zu bytes, shorter than the %zu-byte header: not a firmware image", length, kHeaderSize);
        return -2;
    }
    int r = check<Say>(image, flash, why);
    if (r != 0)
        return r;
    std::uint64_t expected = kHeaderSize + std::uint64_t{be32(image + kOffTotal)};
    if (length != expected) {
        unsigned long long off = length < expected ? expected - length : length - expected;
        if constexpr (Say)
            describe(why, "%zu bytes, but the header makes it %llu (%zu + total length %u): %llu %s %s", length,
                     static_cast<unsigned long long>(expected), kHeaderSize, be32(image + kOffTotal), off,
                     length < expected ? (off == 1 ? "byte" : "bytes") : (off == 1 ? "extra byte" : "extra bytes"),
                     length < expected ? "missing (truncated)" : "behind the last section");
        return -2;
    }
    std::size_t start[4];
    std::uint32_t len[4];
    std::size_t pos = kHeaderSize;
    for (int i = 0; i < 4; i++) {
        len[i] = section_len(image, i);
        start[i] = pos;
        if (len[i] == 0)
            continue;
        if (len[i] > length - pos)
            return -2; // the header check and the length above rule this out
        std::uint32_t sum = byte_sum(image + pos, len[i]);
        if (sum != section_sum(image, i)) {
            if constexpr (Say)
                describe(why, "section %d sums to 0x%08x, but its checksum in the header is 0x%08x: damaged", i + 1,
                         sum, section_sum(image, i));
            return -2;
        }
        pos += len[i];
    }

    Layout l{};
    l.header_write = -1;
    auto add = [&l](const char *partition, std::uint32_t offset, std::size_t from, std::size_t n) {
        l.writes[l.count++] = FlashWrite{partition, offset, from, n};
    };
    if (len[0] != 0) {
        // A section 1 shorter than the boot block is written as it is: never
        // the bytes behind it. Its rest goes to mtd4 even when that rest is
        // empty: the write of no bytes still opens the partition (and logs
        // when it cannot), as for every present section.
        std::uint32_t boot = len[0] < kBootBlock ? len[0] : kBootBlock;
        add("/dev/mtd0", 0, start[0], boot);
        add("/dev/mtd4", 0, start[0] + boot, len[0] - boot);
    }
    if (len[1] != 0)
        add("/dev/mtd2", 0, start[1], len[1]);
    if (len[2] != 0) {
        l.header_at = start[2] - kHeaderSize;
        l.header_write = l.count;
        add("/dev/mtd5", 0, l.header_at, kHeaderSize + len[2]);
    }
    if (len[3] != 0) {
        // Section 4 sits on the first 64 KiB boundary behind header and section 3.
        // Without a section 3 in the image that is the section 3 already in flash.
        std::uint64_t base = len[2] != 0 ? len[2] : be32(flash + kOffLen + 8);
        std::uint64_t offset = (base + 0x10080) & ~std::uint64_t{0xFFFF};
        if (offset > INT_MAX) {
            if constexpr (Say)
                describe(why, "section 4 would start at offset 0x%llx of /dev/mtd5, beyond what a write can reach",
                         static_cast<unsigned long long>(offset));
            return -2;
        }
        add("/dev/mtd5", static_cast<std::uint32_t>(offset), start[3], len[3]);
    }
    if (layout != nullptr)
        *layout = l;
    return 0;
}

} // namespace devlib::fw::rules
