// Firmware image header check and image verification.
#include "persist/fwheader.h"

#include "devlib.h"
#include "platform/root.h"
#include "platform/fd.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

// The record is the image's own bytes: no padding, fields where the image has them.
static_assert(sizeof(FWHeader) == devlib::fw::kHeaderSize);
static_assert(alignof(FWHeader) == 1);
static_assert(offsetof(FWHeader, product) == devlib::fw::kOffProduct);
static_assert(offsetof(FWHeader, type) == devlib::fw::kOffType);
static_assert(offsetof(FWHeader, signature) == devlib::fw::kOffSignature);
static_assert(offsetof(FWHeader, header_sum) == devlib::fw::kOffHeaderSum);
static_assert(offsetof(FWHeader, total_len) == devlib::fw::kOffTotal);
static_assert(offsetof(FWHeader, section_len) == devlib::fw::kOffLen);
static_assert(offsetof(FWHeader, section_sum) == devlib::fw::kOffSum);
static_assert(offsetof(FWHeader, vendor) == devlib::fw::kOffVendor);
static_assert(offsetof(FWHeader, reserved2) == 104);

namespace devlib::fw {
namespace {

constexpr TypeRule kTypes[] = {
    {'A', 0b1010, true}, {'B', 0b0001, false}, {'F', 0b1110, true},
    {'K', 0b0100, true}, {'R', 0b1111, false}, {'S', 0b1111, true},
};

void syslog_sink(int priority, const char *text) { syslog(priority, "%s", text); }

LogSink g_sink = syslog_sink;

const char *text(const unsigned char *p) { return reinterpret_cast<const char *>(p); }

// Byte sums add one byte per 16-bit lane into each of two accumulators, the
// low and the high byte of every lane: 256 chunks keep a lane below 65536
// until it is folded into the 32-bit sum. The order of the bytes in a lane
// does not matter, so this holds on either byte order.
constexpr std::size_t kFoldChunks = 256;

#if defined(__SSE2__) || defined(__ARM_NEON) || defined(__mips_msa)
// Sixteen bytes at a time where there are vector registers.
using Chunk = std::uint16_t __attribute__((vector_size(16)));
Chunk low_bytes(Chunk v) { return v & 0xFF; }
Chunk high_bytes(Chunk v) { return v >> 8; }
std::uint32_t fold(Chunk acc)
{
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < sizeof acc / sizeof acc[0]; i++)
        sum += acc[i];
    return sum;
}
#else
// A machine word at a time, its 16-bit lanes kept apart by masks.
using Chunk = unsigned long;
constexpr Chunk kLowBytes = ~Chunk{0} / 0xFFFF * 0xFF;      // 0x00FF in every 16-bit lane
constexpr Chunk kLow16 = ~Chunk{0} / 0xFFFFFFFF * 0xFFFF;   // 0x0000FFFF in every 32-bit lane
Chunk low_bytes(Chunk v) { return v & kLowBytes; }
Chunk high_bytes(Chunk v) { return (v >> 8) & kLowBytes; }
std::uint32_t fold(Chunk acc)
{
    Chunk pairs = (acc & kLow16) + ((acc >> 16) & kLow16);
    // Two 32-bit halves on a 64-bit host, one on the router.
    return static_cast<std::uint32_t>(pairs) + static_cast<std::uint32_t>(pairs >> 16 >> 16);
}
#endif

} // namespace

std::span<const TypeRule> type_rules() { return kTypes; }

const TypeRule *find_type(char type)
{
    for (const TypeRule &t : kTypes)
        if (t.type == type)
            return &t;
    return nullptr;
}

namespace {

void describe(Why *why, const char *format, ...) __attribute__((format(printf, 2, 3)));
void describe(Why *why, const char *format, ...)
{
    if (why == nullptr)
        return;
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(why->text, sizeof why->text, format, ap);
    va_end(ap);
}

void printable(const unsigned char *p, std::size_t n, char *out, std::size_t size)
{
    std::size_t o = 0;
    for (std::size_t i = 0; i < n && p[i] != 0 && o + 1 < size; i++)
        out[o++] = p[i] >= 0x20 && p[i] < 0x7F ? static_cast<char>(p[i]) : '?';
    out[o] = '\0';
}

void type_letters(char (&out)[16])
{
    std::size_t o = 0;
    for (const TypeRule &t : kTypes) {
        if (o != 0)
            out[o++] = ' ';
        out[o++] = t.type;
    }
    out[o] = '\0';
}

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

// The first of the rules that the device sums up as "firmware error" which
// the header breaks: the section pattern of its type, the size limits, the
// total length, the sums of absent sections, the header sum. False when none.
bool header_fault(const unsigned char *h, const TypeRule &rule, Why *why)
{
    char sections[40];
    for (int i = 0; i < 4; i++) {
        bool present = (rule.present >> i & 1) != 0;
        if (present == (section_len(h, i) != 0))
            continue;
        section_list(rule.present, sections);
        if (present)
            describe(why, "type %c carries %s: section %d is missing (length 0)", rule.type, sections, i + 1);
        else
            describe(why, "type %c carries %s: section %d (%u bytes) is not part of it", rule.type, sections, i + 1,
                     section_len(h, i));
        return true;
    }
    const std::uint32_t limit[2] = {kSection1Max, kSection2Max};
    for (int i = 0; i < 2; i++)
        if (section_len(h, i) > limit[i]) {
            describe(why, "section %d is %u bytes, over its limit of %u (0x%x)", i + 1, section_len(h, i), limit[i],
                     limit[i]);
            return true;
        }
    std::uint64_t lengths = 0;
    for (int i = 0; i < 4; i++)
        lengths += section_len(h, i);
    if (lengths != be32(h + kOffTotal)) {
        describe(why, "total length %u is not the sum of the section lengths, %llu", be32(h + kOffTotal),
                 static_cast<unsigned long long>(lengths));
        return true;
    }
    for (int i = 0; i < 4; i++)
        if (section_len(h, i) == 0 && section_sum(h, i) != 0) {
            describe(why, "section %d is absent but its checksum is 0x%08x, not 0", i + 1, section_sum(h, i));
            return true;
        }
    std::uint32_t sum = header_sum(h);
    if (sum != be32(h + kOffHeaderSum)) {
        describe(why, "header checksum 0x%08x does not match the header, whose sum is 0x%08x",
                 be32(h + kOffHeaderSum), sum);
        return true;
    }
    return false;
}

} // namespace

std::uint32_t byte_sum(const unsigned char *p, std::size_t n)
{
    std::uint32_t sum = 0;
    while (n != 0 && reinterpret_cast<std::uintptr_t>(p) % sizeof(Chunk) != 0) {
        sum += *p++;
        n--;
    }
    std::size_t chunks = n / sizeof(Chunk);
    while (chunks != 0) {
        std::size_t block = chunks < kFoldChunks ? chunks : kFoldChunks;
        Chunk a{};
        Chunk b{};
        for (std::size_t i = 0; i < block; i++) {
            Chunk v;
            std::memcpy(&v, p + i * sizeof v, sizeof v);
            a += low_bytes(v);
            b += high_bytes(v);
        }
        sum += fold(a) + fold(b);
        p += block * sizeof(Chunk);
        chunks -= block;
    }
    for (std::size_t i = 0; i < n % sizeof(Chunk); i++)
        sum += p[i];
    return sum;
}

std::uint32_t header_sum(const unsigned char *header)
{
    return byte_sum(header, kOffHeaderSum) + byte_sum(header + kOffTotal, kHeaderSize - kOffTotal);
}

void set_log_sink(LogSink sink) { g_sink = sink != nullptr ? sink : syslog_sink; }

void log_info(const char *format, ...)
{
    char line[256];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    g_sink(LOG_INFO, line);
}

bool read_flash_header(unsigned char (&buf)[kFlashHeaderSize])
{
    std::memset(buf, 0, sizeof buf);
    UniqueFd fd(::open(DevPath(kFlashHeaderPath), O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) {
        log_info("%s can not open ..\n", kFlashHeaderPath);
        return false;
    }
    // Whatever a short or failed read leaves out stays 0.
    std::size_t got = 0;
    while (got < sizeof buf) {
        ssize_t r = ::read(fd.get(), buf + got, sizeof buf - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

int check_header(const unsigned char *h, const unsigned char *flash, Why *why)
{
    if (std::memcmp(h + kOffSignature, kSignature, sizeof kSignature - 1) != 0) {
        log_info("file signature error ..\n");
        describe(why, "no signature \"%s\" at offset %zu: not a firmware image", kSignature, kOffSignature);
        return -1;
    }
    const TypeRule *rule = find_type(static_cast<char>(h[kOffType]));
    if (rule == nullptr) {
        log_info("file type does not support ..\n");
        char letters[16];
        type_letters(letters);
        describe(why, "type 0x%02x is no image type (types: %s)", h[kOffType], letters);
        return -1;
    }
    if (h[kOffProduct] != 0 && rule->compare) {
        char mine[17];
        char theirs[17];
        // Both texts are bounded by their field: a name without its NUL is
        // compared on its 16 bytes, never past them.
        if (flash[kOffProduct] != 0 && std::strncmp(text(h + kOffProduct), text(flash + kOffProduct), 16) != 0) {
            log_info("product error ..\n");
            printable(h + kOffProduct, 16, mine, sizeof mine);
            printable(flash + kOffProduct, 16, theirs, sizeof theirs);
            describe(why, "product \"%s\" is not the flash header's \"%s\" (type %c compares them)", mine, theirs,
                     rule->type);
            return -1;
        }
        if (std::strncmp(text(h + kOffVendor), text(flash + kOffVendor), 4) != 0) {
            // Each text runs to its NUL, but never past the header or the 120 bytes read.
            int image_len = static_cast<int>(strnlen(text(h + kOffVendor), kHeaderSize - kOffVendor));
            int flash_len = static_cast<int>(strnlen(text(flash + kOffVendor), kFlashHeaderSize - kOffVendor));
            log_info("wrong vendor ..: %.*s : %.*s", image_len, text(h + kOffVendor), flash_len,
                     text(flash + kOffVendor));
            printable(h + kOffVendor, 4, mine, sizeof mine);
            printable(flash + kOffVendor, 4, theirs, sizeof theirs);
            describe(why, "vendor \"%s\" is not the flash header's \"%s\" (type %c compares them)", mine, theirs,
                     rule->type);
            return -1;
        }
    }
    if (header_fault(h, *rule, why)) {
        log_info("firmware error ..\n");
        return -2;
    }
    return 0;
}

bool check_spec(const ImageSpec &spec, Why &why)
{
    const TypeRule *rule = find_type(spec.type);
    if (rule == nullptr) {
        char letters[16];
        type_letters(letters);
        unsigned char c = static_cast<unsigned char>(spec.type);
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
    if (total > 0xFFFFFFFF) {
        describe(&why, "the sections add up to %llu bytes, more than an image can hold (4 GiB - 1)",
                 static_cast<unsigned long long>(total));
        return false;
    }
    return true;
}

int verify_image(const unsigned char *image, std::size_t length, const unsigned char *flash, Layout *layout,
                 Why *why)
{
    // A buffer too short to hold a header is not read as one.
    if (length < kHeaderSize) {
        describe(why, "%zu bytes, shorter than the %zu-byte header: not a firmware image", length, kHeaderSize);
        return -2;
    }
    int r = check_header(image, flash, why);
    if (r != 0)
        return r;
    std::uint64_t expected = kHeaderSize + std::uint64_t{be32(image + kOffTotal)};
    if (length != expected) {
        unsigned long long off = length < expected ? expected - length : length - expected;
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
            describe(why, "section %d sums to 0x%08x, but its checksum in the header is 0x%08x: damaged", i + 1, sum,
                     section_sum(image, i));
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
        // the bytes behind it.
        add("/dev/mtd0", 0, start[0], len[0] < kBootBlock ? len[0] : kBootBlock);
        if (len[0] > kBootBlock)
            add("/dev/mtd4", 0, start[0] + kBootBlock, len[0] - kBootBlock);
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

} // namespace devlib::fw

using namespace devlib::fw;

extern "C" int checkFWHeader(const FWHeader *header)
{
    unsigned char flash[kFlashHeaderSize];
    if (!read_flash_header(flash))
        return -2;
    return check_header(reinterpret_cast<const unsigned char *>(header), flash);
}

extern "C" int GetFWSection2Sum(void)
{
    unsigned char flash[kFlashHeaderSize];
    if (!read_flash_header(flash))
        return -2;
    return static_cast<int>(section_sum(flash, 1));
}
