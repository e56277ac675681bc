// fwimage: makes, shows and checks firmware images for the router.
#include "devlib/persist/fwheader.h"
#include "devlib/persist/mtd.h"
#include "devlib/platform/root.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fw = devlib::fw;

constexpr const char kUsage[] =
    "usage: fwimage make -t TYPE [-p PRODUCT] [-v VENDOR] [-1 FILE] [-2 FILE] [-3 FILE] [-4 FILE] -o IMAGE\n"
    "       fwimage show IMAGE\n"
    "       fwimage check [-f FLASH_HEADER] [-s SIZES] IMAGE\n"
    "       fwimage --help\n";

// The manual: the usage, then what each command does, with the types and
// limits taken from the library's own table.
void help(FILE *out)
{
    std::fputs(kUsage, out);
    std::fputs("\n"
               "  make   writes IMAGE: a 128-byte header and the sections read from the FILEs\n"
               "         (-1 to -4). It refuses what the device would refuse.\n"
               "  show   prints the fields of IMAGE's header; exit 1 when it is no sound header.\n"
               "  check  verifies IMAGE as the device's upgrade does and prints where each part\n"
               "         would be written; the flash header it is compared with is FLASH_HEADER,\n"
               "         or else the device's \"/dev/mtd5\" (in the simulated device: under\n"
               "         DEVLIB_ROOT). A part that would run past the end of its partition\n"
               "         is refused: SIZES gives partition sizes, such as mtd5=4M,mtd2=64K\n"
               "         (bytes, 0x hex, K or M); without -f the device's own partitions\n"
               "         tell theirs; a size neither gives is not known.\n"
               "\n"
               "Types and the sections each carries (product and vendor compared with the\n"
               "flash header where marked *):\n",
               out);
    for (const fw::TypeRule &t : fw::type_rules()) {
        std::fprintf(out, "  %c%s ", t.type, t.compare ? "*" : " ");
        for (int i = 0; i < 4; i++)
            if ((t.present >> i & 1) != 0)
                std::fprintf(out, " %d", i + 1);
        std::fputc('\n', out);
    }
    std::fprintf(out,
                 "Section 1 at most %u bytes (0x%x), section 2 at most %u (0x%x); no section empty.\n"
                 "PRODUCT at most 15 characters, VENDOR at most 4.\n"
                 "FILE, IMAGE and FLASH_HEADER are paths as they stand.\n"
                 "\n"
                 "Exit status: 0 done, 1 image refused or a file error, 2 wrong call.\n",
                 fw::kSection1Max, fw::kSection1Max, fw::kSection2Max, fw::kSection2Max);
}

// "fwimage: " and the message on standard error.
void say(const char *format, va_list ap)
{
    std::fputs("fwimage: ", stderr);
    std::vfprintf(stderr, format, ap);
    std::fputc('\n', stderr);
}

void fail(const char *format, ...) __attribute__((format(printf, 1, 2)));
// NOLINTNEXTLINE(cert-dcl50-cpp): printf-like, and the format attribute has every call checked
void fail(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    say(format, ap);
    va_end(ap);
}

// A wrong call: what was wrong, then the usage.
int usage(const char *format, ...) __attribute__((format(printf, 1, 2)));
// NOLINTNEXTLINE(cert-dcl50-cpp): printf-like, and the format attribute has every call checked
int usage(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    say(format, ap);
    va_end(ap);
    std::fputs(kUsage, stderr);
    return 2;
}

// Where a given section points before its file is read, and for an empty file.
constexpr unsigned char kGiven[1] = {};

void quiet(int, const char *) {}

// A whole file in memory.
class Blob {
public:
    Blob() = default;
    Blob(const Blob &) = delete;
    Blob &operator=(const Blob &) = delete;
    ~Blob() { std::free(data_); }

    // Reads path; false with a message when it cannot. Past limit bytes the
    // file is too large, or with prefix set only its first limit bytes are read.
    bool load(const char *path, std::size_t limit, bool prefix = false)
    {
        int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            fail("%s: %s", path, std::strerror(errno));
            return false;
        }
        bool ok = read_all(fd, limit, prefix);
        int e = errno;
        ::close(fd);
        if (!ok)
            fail("%s: %s", path, e == EFBIG ? "file too large" : std::strerror(e));
        return ok;
    }
    const unsigned char *data() const { return data_; }
    unsigned char *data() { return data_; }
    std::size_t size() const { return size_; }

private:
    bool read_all(int fd, std::size_t limit, bool prefix)
    {
        std::size_t cap = 0;
        for (;;) {
            if (size_ == cap) {
                if (cap >= limit) {
                    if (prefix)
                        return true;
                    unsigned char probe;
                    ssize_t r = ::read(fd, &probe, 1);
                    if (r == 0)
                        return true;
                    errno = r < 0 ? errno : EFBIG;
                    return false;
                }
                std::size_t next = cap < 65536 ? 65536 : cap * 2;
                if (next > limit)
                    next = limit;
                void *p = std::realloc(data_, next);
                if (p == nullptr)
                    return false;
                data_ = static_cast<unsigned char *>(p);
                cap = next;
            }
            ssize_t r = ::read(fd, data_ + size_, cap - size_);
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0)
                return false;
            if (r == 0)
                return true;
            size_ += static_cast<std::size_t>(r);
        }
    }

    unsigned char *data_ = nullptr;
    std::size_t size_ = 0;
};

bool write_all(int fd, const unsigned char *p, std::size_t n)
{
    while (n != 0) {
        ssize_t r = ::write(fd, p, n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// Arguments of one command, parsed by hand: getopt's state is global and its
// messages are not ours.
struct Args {
    const char *opts[128] = {};
    const char *&opt(int c) { return opts[c & 0x7F]; }
    const char *operand = nullptr;
    int operands = 0;
};

// False, with what was wrong said, for an option the command does not take,
// an option without its value, or one given twice.
bool parse(const char *cmd, int argc, char **argv, const char *letters, Args &a)
{
    for (int i = 0; i < argc; i++) {
        const char *s = argv[i];
        if (s[0] != '-' || s[1] == '\0') {
            a.operand = s;
            a.operands++;
            continue;
        }
        unsigned char c = static_cast<unsigned char>(s[1]);
        if (s[2] != '\0' || c >= 128 || std::strchr(letters, c) == nullptr) {
            usage("%s: unknown option \"%s\"", cmd, s);
            return false;
        }
        if (i + 1 >= argc) {
            usage("%s: option -%c needs a value", cmd, c);
            return false;
        }
        if (a.opt(c) != nullptr) {
            usage("%s: option -%c given twice", cmd, c);
            return false;
        }
        a.opt(c) = argv[++i];
    }
    return true;
}

// Writes the header and the sections to a new file beside path, then renames
// it over path: a failed write leaves no half image behind.
bool write_image(const char *path, const unsigned char *header, const Blob *sections, const std::uint32_t *length)
{
    char tmp[4096];
    int n = std::snprintf(tmp, sizeof tmp, "%s.XXXXXX", path);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof tmp) {
        fail("%s: %s", path, std::strerror(ENAMETOOLONG));
        return false;
    }
    int fd = ::mkostemp(tmp, O_CLOEXEC);
    if (fd < 0) {
        fail("%s: %s", path, std::strerror(errno));
        return false;
    }
    mode_t mask = ::umask(0);
    ::umask(mask);
    bool ok = ::fchmod(fd, 0666 & ~mask) == 0 && write_all(fd, header, fw::kHeaderSize);
    for (int i = 0; ok && i < 4; i++)
        ok = length[i] == 0 || write_all(fd, sections[i].data(), length[i]);
    int e = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        e = errno;
    }
    if (ok && std::rename(tmp, path) != 0) {
        ok = false;
        e = errno;
    }
    if (!ok) {
        ::unlink(tmp);
        fail("%s: %s", path, std::strerror(e));
    }
    return ok;
}

int cmd_make(int argc, char **argv)
{
    Args a;
    if (!parse("make", argc, argv, "tpv1234o", a))
        return 2;
    if (a.operands != 0)
        return usage("make: unexpected argument \"%s\" (sections are given with -1 to -4)", a.operand);
    if (a.opt('t') == nullptr)
        return usage("make: no type given (-t TYPE)");
    if (a.opt('o') == nullptr)
        return usage("make: no output file given (-o IMAGE)");
    if (std::strlen(a.opt('t')) != 1)
        return usage("make: the type is one letter, not \"%s\"", a.opt('t'));

    Blob sections[4];
    fw::ImageSpec spec{};
    spec.type = a.opt('t')[0];
    spec.product = a.opt('p');
    spec.vendor = a.opt('v');
    // The rules that need no section contents first (type, sections given,
    // texts): no file is read in vain. Then the same rules over the contents.
    fw::Why why{};
    for (int i = 0; i < 4; i++)
        if (a.opt('1' + i) != nullptr) {
            spec.section[i] = kGiven;
            spec.length[i] = 1;
        }
    if (!fw::check_spec(spec, why)) {
        fail("make: %s", why.text);
        return 1;
    }
    for (int i = 0; i < 4; i++) {
        const char *path = a.opt('1' + i);
        if (path == nullptr)
            continue;
        if (!sections[i].load(path, 0xFFFFFFFF))
            return 1;
        spec.length[i] = static_cast<std::uint32_t>(sections[i].size());
        spec.section[i] = spec.length[i] != 0 ? sections[i].data() : kGiven;
    }
    if (!fw::check_spec(spec, why)) {
        fail("make: %s", why.text);
        return 1;
    }
    unsigned char header[fw::kHeaderSize];
    fw::Why self{};
    // What is written must pass the device's own check, compared with itself
    // as the flash header.
    fw::set_log_sink(quiet);
    if (!fw::make_header(spec, header) || fw::check_header(header, header, self) != 0) {
        fail("make: internal error: the header made is refused: %s", self.text);
        return 1;
    }
    return write_image(a.opt('o'), header, sections, spec.length) ? 0 : 1;
}

// Bytes as text, with anything unprintable escaped.
void print_text(const char *label, const unsigned char *p, std::size_t n, bool to_nul)
{
    std::printf("%-12s\"", label);
    for (std::size_t i = 0; i < n && !(to_nul && p[i] == 0); i++) {
        if (p[i] >= 0x20 && p[i] < 0x7F && p[i] != '"' && p[i] != '\\')
            std::putchar(p[i]);
        else
            std::printf("\\x%02x", p[i]);
    }
    std::puts("\"");
}

int cmd_show(int argc, char **argv)
{
    Args a;
    if (!parse("show", argc, argv, "", a))
        return 2;
    if (a.operands != 1)
        return usage("show: %s", a.operands == 0 ? "no IMAGE given" : "one IMAGE at a time");
    Blob image;
    if (!image.load(a.operand, fw::kHeaderSize, true))
        return 1;
    if (image.size() < fw::kHeaderSize) {
        fail("%s: %zu bytes, shorter than the %zu-byte header: not a firmware image", a.operand, image.size(),
             fw::kHeaderSize);
        return 1;
    }
    const unsigned char *h = image.data();
    // The header's own rules, with itself as the flash header: what the
    // device would refuse whatever its flash holds.
    fw::Why why{};
    fw::set_log_sink(quiet);
    int r = fw::check_header(h, h, why);
    if (r == -1 && std::memcmp(h + fw::kOffSignature, fw::kSignature, sizeof fw::kSignature - 1) != 0) {
        fail("%s: %s", a.operand, why.text);
        return 1;
    }
    print_text("product", h + fw::kOffProduct, 16, true);
    print_text("type", h + fw::kOffType, 1, false);
    print_text("signature", h + fw::kOffSignature, 15, false);
    print_text("vendor", h + fw::kOffVendor, 4, true);
    std::uint32_t stored = fw::be32(h + fw::kOffHeaderSum);
    std::uint32_t computed = fw::header_sum(h);
    std::printf("%-12s0x%08x (%s)\n", "header sum", stored, stored == computed ? "matches" : "does not match");
    std::printf("%-12s%u\n", "total", fw::be32(h + fw::kOffTotal));
    for (int i = 0; i < 4; i++)
        std::printf("section %d   length %u sum 0x%08x\n", i + 1, fw::section_len(h, i), fw::section_sum(h, i));
    if (r != 0) {
        (void)std::fflush(stdout); // a failure stays in the error flag that main checks
        fail("%s: %s", a.operand, why.text);
        return 1;
    }
    return 0;
}

void print_message(int, const char *text)
{
    std::size_t n = std::strlen(text);
    std::fprintf(stderr, "fwimage: %s%s", text, n != 0 && text[n - 1] == '\n' ? "" : "\n");
}

// The flash header as the device reads it: the first 120 bytes of "/dev/mtd5".
bool device_flash_header(unsigned char (&flash)[fw::kFlashHeaderSize])
{
    if (fw::read_flash_header(flash))
        return true;
    // The library said that it could not; say why, and where it looked.
    devlib::DevPath mapped(fw::kFlashHeaderPath);
    int fd = ::open(mapped, O_RDONLY | O_CLOEXEC);
    int e = fd < 0 ? errno : 0;
    if (fd >= 0)
        ::close(fd);
    if (std::strcmp(mapped, fw::kFlashHeaderPath) != 0)
        fail("flash header %s (%s): %s; give one with -f FLASH_HEADER", fw::kFlashHeaderPath, mapped.c_str(),
             std::strerror(e));
    else
        fail("flash header %s: %s; give one with -f FLASH_HEADER", fw::kFlashHeaderPath, std::strerror(e));
    return false;
}

// "mtdN=SIZE" items, comma-separated, into sizes; false for anything else.
// SIZE: bytes in decimal or 0x hex, or a number of KiB (K) or MiB (M).
bool parse_sizes(const char *text, fw::PartitionSizes &sizes, const char **bad, std::size_t *bad_len)
{
    const char *p = text;
    for (;;) {
        const char *end = std::strchr(p, ',');
        std::size_t n = end != nullptr ? static_cast<std::size_t>(end - p) : std::strlen(p);
        *bad = p;
        *bad_len = n;
        const char *q = p;
        if (n > 5 && std::strncmp(q, "/dev/", 5) == 0)
            q += 5;
        if (std::strncmp(q, "mtd", 3) != 0 || q[3] < '0' || q[3] > '7' || q[4] != '=' || q[5] < '0' || q[5] > '9')
            return false;
        errno = 0;
        char *rest = nullptr;
        unsigned long long v = std::strtoull(q + 5, &rest, 0);
        unsigned long long unit = 1;
        if (*rest == 'K' || *rest == 'M') {
            unit = *rest == 'K' ? 1024 : 1024 * 1024;
            rest++;
        }
        if (errno != 0 || rest != p + n || v > (~0ULL >> 21))
            return false;
        sizes.of[q[3] - '0'] = v * unit;
        if (end == nullptr)
            return true;
        p = end + 1;
    }
}

// Says which part of the image runs past its partition's end, and by how much.
void say_overflow(const char *image, const fw::Layout &layout, int i, const fw::PartitionSizes &sizes)
{
    const fw::FlashWrite &w = layout.writes[i];
    std::uint64_t size = sizes.of[fw::partition_index(w.partition)];
    std::uint64_t past = w.offset + std::uint64_t{w.length} - size;
    char what[64];
    if (i == layout.header_write)
        (void)std::snprintf(what, sizeof what, "header and section 3"); // fits
    else if (std::strcmp(w.partition, "/dev/mtd5") == 0)
        (void)std::snprintf(what, sizeof what, "section 4");
    else if (std::strcmp(w.partition, "/dev/mtd2") == 0)
        (void)std::snprintf(what, sizeof what, "section 2");
    else if (std::strcmp(w.partition, "/dev/mtd0") == 0)
        (void)std::snprintf(what, sizeof what, "section 1's first %u bytes", fw::kBootBlock);
    else
        (void)std::snprintf(what, sizeof what, "section 1 from byte %u", fw::kBootBlock);
    bool plural = i == layout.header_write;
    fail("%s: %s, %zu bytes at offset 0x%08x, %s past the end of %s (%llu bytes) by %llu %s", image, what, w.length,
         w.offset, plural ? "run" : "runs", w.partition, static_cast<unsigned long long>(size),
         static_cast<unsigned long long>(past), past == 1 ? "byte" : "bytes");
}

int cmd_check(int argc, char **argv)
{
    Args a;
    if (!parse("check", argc, argv, "fs", a))
        return 2;
    fw::PartitionSizes sizes;
    if (a.opt('s') != nullptr) {
        const char *bad = nullptr;
        std::size_t bad_len = 0;
        if (!parse_sizes(a.opt('s'), sizes, &bad, &bad_len))
            return usage("check: -s: \"%.*s\" is not PARTITION=SIZE (mtd0 to mtd7; bytes, 0x hex, K or M)",
                         static_cast<int>(bad_len), bad);
    }
    if (a.operands != 1)
        return usage("check: %s", a.operands == 0 ? "no IMAGE given" : "one IMAGE at a time");
    fw::set_log_sink(print_message);
    unsigned char flash[fw::kFlashHeaderSize] = {};
    if (a.opt('f') != nullptr) {
        // A cut file would be compared as a header with an empty vendor.
        Blob f;
        if (!f.load(a.opt('f'), sizeof flash, true))
            return 1;
        if (f.size() < sizeof flash) {
            fail("%s: %zu bytes, too short to be a flash header (the device reads %zu)", a.opt('f'), f.size(),
                 sizeof flash);
            return 1;
        }
        std::memcpy(flash, f.data(), sizeof flash);
    } else if (!device_flash_header(flash)) {
        std::puts("refused -2");
        return 1;
    }
    if (a.opt('f') == nullptr) {
        // The device's own partitions, as its upgrade sees them; -s wins.
        for (int i = 0; i < 8; i++) {
            char path[16];
            (void)std::snprintf(path, sizeof path, "/dev/mtd%d", i); // fits
            if (sizes.of[i] == fw::kSizeUnknown)
                sizes.of[i] = devlib::persist::partition_size(path);
        }
    }
    Blob image;
    if (!image.load(a.operand, ~std::size_t{0}))
        return 1;
    fw::Layout layout;
    fw::Why why{};
    int r = fw::verify_image(image.data(), image.size(), flash, &layout, why);
    if (r != 0) {
        fail("%s: %s", a.operand, why.text);
        std::printf("refused %d\n", r);
        return 1;
    }
    int over = fw::overflowing_write(layout, sizes);
    if (over >= 0) {
        say_overflow(a.operand, layout, over, sizes);
        std::puts("refused -2");
        return 1;
    }
    std::puts("accepted");
    for (int i = 0; i < layout.count; i++) {
        const fw::FlashWrite &w = layout.writes[i];
        std::printf("%-10s offset 0x%08x length %zu%s\n", w.partition, w.offset, w.length,
                    i == layout.header_write ? " (header and section 3)" : "");
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return usage("no command given");
    const char *cmd = argv[1];
    int r;
    if (std::strcmp(cmd, "-h") == 0 || std::strcmp(cmd, "--help") == 0 || std::strcmp(cmd, "help") == 0) {
        help(stdout);
        r = 0;
    } else if (std::strcmp(cmd, "make") == 0) {
        r = cmd_make(argc - 2, argv + 2);
    } else if (std::strcmp(cmd, "show") == 0) {
        r = cmd_show(argc - 2, argv + 2);
    } else if (std::strcmp(cmd, "check") == 0) {
        r = cmd_check(argc - 2, argv + 2);
    } else {
        return usage("unknown command \"%s\"", cmd);
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        fail("standard output: %s", std::strerror(errno));
        return 1;
    }
    return r;
}
