// Firmware image header check and image verification, as the device runs
// them: the rules themselves are in fwrules.h.
#include "persist/fwheader.h"
#include "persist/fwrules.h"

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

// NOLINTNEXTLINE(cert-dcl50-cpp): printf-like, and the format attribute has every call checked
void log_info(const char *format, ...)
{
    char line[256];
    va_list ap;
    va_start(ap, format);
    (void)std::vsnprintf(line, sizeof line, format, ap); // a longer message is cut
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

int partition_index(const char *partition)
{
    std::size_t n = std::strlen(partition);
    return n != 0 && partition[n - 1] >= '0' && partition[n - 1] <= '7' ? partition[n - 1] - '0' : 0;
}

int overflowing_write(const Layout &layout, const PartitionSizes &sizes)
{
    for (int i = 0; i < layout.count; i++) {
        const FlashWrite &w = layout.writes[i];
        std::uint64_t size = sizes.of[partition_index(w.partition)];
        if (size != kSizeUnknown && std::uint64_t{w.offset} + w.length > size) {
            log_info("%s too small ..\n", w.partition);
            return i;
        }
    }
    return -1;
}

int check_header(const unsigned char *header, const unsigned char *flash)
{
    return rules::check<false>(header, flash, nullptr);
}

int verify_image(const unsigned char *image, std::size_t length, const unsigned char *flash, Layout *layout)
{
    return rules::verify<false>(image, length, flash, layout, nullptr);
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
