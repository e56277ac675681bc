// Firmware header check against the flash header, on images made by the image tool's builder.
#include "devlib.h"
#include "fw_images.h"
#include "persist/fwheader.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <utility>
#include <vector>

namespace fw = devlib::fw;
using namespace fwtest;

namespace {

// What the sink of the firmware messages received.
std::vector<std::pair<int, std::string>> g_log;
// Keeps each message the firmware code emits, with its priority, in arrival order, so a test can
// check how many came, at which priority and with what text.
void record(int priority, const char *text) { g_log.emplace_back(priority, text); }

// Each test gets a device root with an empty /dev and a fresh log, and firmware messages go to
// record until TearDown unhooks the sink.
class FwHeader : public testsupport::DeviceRoot {
protected:
    void SetUp() override
    {
        DeviceRoot::SetUp();
        make_dirs("/dev");
        // Cleared before the sink is installed, so nothing from an earlier test is counted.
        g_log.clear();
        fw::set_log_sink(record);
    }
    void TearDown() override
    {
        // The sink is removed before the base teardown, so a message emitted after this point no
        // longer lands in g_log.
        fw::set_log_sink(nullptr);
        DeviceRoot::TearDown();
    }
    // The flash header, as the last image with a section 3 left it.
    void flash(const Bytes &bytes) const { testsupport::write_all(at("/dev/mtd5"), std::string(bytes.begin(), bytes.end())); }
};

// Section 1 limit: 0x12000 is 73728 bytes, the figure the image tool's refusal quotes; rows test
// k1 and k1 + 1.
constexpr std::uint32_t k1 = 0x12000;
// Section 2 limit: 0x4000 is 16384 bytes, tested likewise at k2 and k2 + 1.
constexpr std::uint32_t k2 = 0x4000;

// A sound type F image with sections 2, 3 and 4 of 64, 300 and 20 bytes and no section 1, so the
// image is 128 + 384 = 512 bytes.
const Image kRouter = {'F', "ROUTER1", "ACME", {0, 64, 300, 20}};

// One case of the table: the image to check and how to damage it, the flash header put on
// /dev/mtd5, and the result and single message expected.
struct Row {
    const char *what;
    Image image;
    std::function<void(Bytes &)> patch; // applied after building; resums unless it says otherwise
    // Read only when patch is set: true recomputes the sums after patching so only the patched
    // field is wrong; false leaves the header sum stale on purpose.
    bool resum_after;
    // The flash header: the first bytes of the header of this image; none: /dev/mtd5 missing.
    bool flash_present;
    // Built like an image, cut to its 128-byte header, passed to flash_patch and then cut to
    // flash_bytes.
    Image flash_image;
    // How much of that header lands in the file: 128 the whole header, 120 what the device reads,
    // 40 too short to reach the vendor, 0 an empty partition file.
    std::size_t flash_bytes;
    // The rows give 0 for accepted, -1 for signature, type, product and vendor refusals, and -2
    // for a missing partition or a firmware error.
    int result;
    const char *message; // null: nothing logged
    // Changes the 128-byte flash header before it is cut, so it can write bytes that the cut later
    // drops.
    std::function<void(Bytes &)> flash_patch = nullptr;
};

// Header offsets used below: product at 24 (16 bytes), type at 40, signature from 41 to 55, header
// sum ending at 63, total length at 64, section lengths at 68, 72, 76 and 80, section sums at 84,
// 88, 92 and 96, vendor at 100; sections start at 128.
const Row kRows[] = {
    {"accepted: same product and vendor", kRouter, nullptr, false, true, kRouter, 128, 0, nullptr},
    {"no flash partition refuses B", {'B', "", "", {100, 0, 0, 0}}, nullptr, false, false, {}, 0, -2,
     "/dev/mtd5 can not open ..\n"},
    {"no flash partition refuses R", {'R', "", "", {1, 2, 3, 4}}, nullptr, false, false, {}, 0, -2,
     "/dev/mtd5 can not open ..\n"},
    {"signature wrong in its last character, before the type",
     {'a', "ROUTER1", "ACME", {0, 64, 300, 20}}, [](Bytes &b) { b[55] = '1'; }, true, true, kRouter, 128, -1,
     "file signature error ..\n"},
    {"lower-case type", {'a', "ROUTER1", "ACME", {0, 64, 300, 20}}, nullptr, false, true, kRouter, 128, -1,
     "file type does not support ..\n"},
    {"type B ignores a foreign product and vendor", {'B', "OTHER", "XYZ", {100, 0, 0, 0}}, nullptr, false, true,
     kRouter, 128, 0, nullptr},
    {"type R ignores a foreign product and vendor", {'R', "OTHER", "XYZ", {1, 2, 3, 4}}, nullptr, false, true,
     kRouter, 128, 0, nullptr},
    {"empty image product skips product and vendor", {'F', "", "XYZ", {0, 64, 300, 20}}, nullptr, false, true,
     kRouter, 128, 0, nullptr},
    {"product differs", {'F', "ROUTER2", "ACME", {0, 64, 300, 20}}, nullptr, false, true, kRouter, 128, -1,
     "product error ..\n"},
    {"product compared case-sensitively", {'K', "router1", "ACME", {0, 0, 300, 0}}, nullptr, false, true, kRouter,
     128, -1, "product error ..\n"},
    {"vendor differs", {'A', "ROUTER1", "ACMF", {0, 64, 0, 20}}, nullptr, false, true, kRouter, 128, -1,
     "wrong vendor ..: ACMF : ACME"},
    {"S on empty flash product, vendors equal", {'S', "ROUTER1", "ACME", {1, 2, 3, 4}}, nullptr, false, true,
     {'F', "", "ACME", {0, 1, 1, 1}}, 128, 0, nullptr},
    {"S on empty flash product, vendors differ", {'S', "ROUTER1", "ACME", {1, 2, 3, 4}}, nullptr, false, true,
     {'F', "", "XY", {0, 1, 1, 1}}, 128, -1, "wrong vendor ..: ACME : XY"},
    {"short flash header: product skipped, vendor read as empty", kRouter, nullptr, false, true, kRouter, 40, -1,
     "wrong vendor ..: ACME : "},
    {"empty flash partition and empty image vendor", {'S', "ROUTER1", "", {1, 2, 3, 4}}, nullptr, false, true,
     kRouter, 0, 0, nullptr},
    {"image vendor text without NUL stops at the end of the header", kRouter,
     [](Bytes &b) {
         // Turns the vendor ACME into ACMF; with bytes 104 to 127 all 'z' no NUL is left, and the
         // expected text shows the vendor read up to byte 127 and no further: "ACMF" plus 24 'z'.
         b[103] = 'F';
         std::memset(b.data() + 104, 'z', 24);
     },
     true, true, kRouter, 128, -1, "wrong vendor ..: ACMFzzzzzzzzzzzzzzzzzzzzzzzz : ACME"},
    {"flash vendor text without NUL stops at the 120 bytes read", {'F', "ROUTER1", "ACMF", {0, 64, 300, 20}},
     nullptr, false, true, kRouter, 120, -1, "wrong vendor ..: ACMF : ACMEyyyyyyyyyyyyyyyy",
     [](Bytes &f) { std::memset(f.data() + 104, 'y', 24); }},
    {"product names without NUL compared on their 16 bytes", kRouter,
     [](Bytes &b) { std::memset(b.data() + 24, 'P', 16); }, true, true, kRouter, 120, 0, nullptr,
     [](Bytes &f) {
         // Both product fields become 16 'P' with no NUL; the flash header's byte 40 then gets 'Q'
         // while the image's stays 'F', and the row is still accepted, so the product comparison
         // stops at 16 bytes.
         std::memset(f.data() + 24, 'P', 16);
         f[40] = 'Q'; // differs right behind the field
     }},
    {"section 1 at its limit", {'B', "", "", {k1, 0, 0, 0}}, nullptr, false, true, kRouter, 128, 0, nullptr},
    {"section 1 over its limit", {'B', "", "", {k1 + 1, 0, 0, 0}}, nullptr, false, true, kRouter, 128, -2,
     "firmware error ..\n"},
    {"section 2 at its limit", {'A', "", "", {0, k2, 0, 5}}, nullptr, false, true, kRouter, 128, 0, nullptr},
    {"section 2 over its limit", {'A', "", "", {0, k2 + 1, 0, 5}}, nullptr, false, true, kRouter, 128, -2,
     "firmware error ..\n"},
    {"K with a section 1", {'K', "ROUTER1", "ACME", {10, 0, 300, 0}}, nullptr, false, true, kRouter, 128, -2,
     "firmware error ..\n"},
    {"F without its section 4", {'F', "ROUTER1", "ACME", {0, 64, 300, 0}}, nullptr, false, true, kRouter, 128, -2,
     "firmware error ..\n"},
    {"absent section with checksum 1", kRouter, [](Bytes &b) { set_be32(b, 84, 1); }, true, true, kRouter, 128, -2,
     "firmware error ..\n"},
    {"total one more than the sections", kRouter, [](Bytes &b) { set_be32(b, 64, be32_at(b, 64) + 1); }, true,
     true, kRouter, 128, -2, "firmware error ..\n"},
    {"lengths that add up only modulo 2^32", kRouter,
     [](Bytes &b) {
         // Section 3 length 0xFFFFFFF0 plus section 4 length 0x20 is 0x100000010, which wraps to
         // 0x10 in 32 bits; with section 2 at 64 the total 0x10 + 64 matches only the wrapped sum,
         // and the row expects a refusal.
         set_be32(b, 76, 0xFFFFFFF0);
         set_be32(b, 80, 0x20);
         set_be32(b, 64, 0x10 + 64);
     },
     true, true, kRouter, 128, -2, "firmware error ..\n"},
    {"header byte 0 changed, sum not", kRouter, [](Bytes &b) { b[0] ^= 1; }, false, true, kRouter, 128, -2,
     "firmware error ..\n"},
    {"header byte 127 changed, sum not", kRouter, [](Bytes &b) { b[127] ^= 0x80; }, false, true, kRouter, 128, -2,
     "firmware error ..\n"},
    {"header sum itself wrong", kRouter, [](Bytes &b) { b[63] ^= 1; }, false, true, kRouter, 128, -2,
     "firmware error ..\n"},
    {"damaged section with a sound header", kRouter, [](Bytes &b) { b[200] ^= 0xFF; }, false, true, kRouter, 128,
     0, nullptr},
};

// Runs every row in one test; SCOPED_TRACE names the row in any failure message.
TEST_F(FwHeader, CheckTable)
{
    for (const Row &r : kRows) {
        SCOPED_TRACE(r.what);
        // Cleared per row because the fixture clears it only once per test.
        g_log.clear();
        Bytes image = build(r.image);
        if (r.patch) {
            r.patch(image);
            if (r.resum_after)
                resum(image);
        }
        ::unlink(at("/dev/mtd5").c_str());
        // Without a flash header file the row checks the missing-partition path; the unlink above
        // removes the file a previous row left.
        if (r.flash_present) {
            Bytes f = build(r.flash_image);
            // Padded or cut to exactly 128 bytes first, so flash_patch can write any header byte
            // whatever flash_bytes is.
            f.resize(128);
            if (r.flash_patch)
                r.flash_patch(f);
            // flash_bytes is at most 128 in the table, so this only shortens; 0 writes an empty
            // file.
            f.resize(r.flash_bytes);
            flash(f);
        }
        // The image bytes are read in place as an FWHeader, whose size RecordIsPinned checks to be
        // 128.
        EXPECT_EQ(checkFWHeader(reinterpret_cast<const FWHeader *>(image.data())), r.result);
        if (r.message == nullptr) {
            // The streamed text is built only when the expectation fails, that is when the log is
            // not empty, so front() names the unexpected message.
            EXPECT_TRUE(g_log.empty()) << g_log.front().second;
        } else {
            // ASSERT so the indexing below runs only on exactly one message.
            ASSERT_EQ(g_log.size(), 1u);
            // Each expected message in these rows comes at priority 6.
            EXPECT_EQ(g_log[0].first, 6);
            EXPECT_EQ(g_log[0].second, r.message);
        }
    }
}

// A successful check must neither write to the image buffer nor change the flash header file.
TEST_F(FwHeader, CheckLeavesFlashAndImageAlone)
{
    Bytes image = build(kRouter);
    // The flash header is the image's own first 128 bytes, so product and vendor match.
    Bytes f(image.begin(), image.begin() + 128);
    flash(f);
    Bytes before = image;
    EXPECT_EQ(checkFWHeader(reinterpret_cast<const FWHeader *>(image.data())), 0);
    EXPECT_EQ(image, before);
    EXPECT_EQ(testsupport::read_all(at("/dev/mtd5")), std::string(f.begin(), f.end()));
}

// GetFWSection2Sum reads the flash header: -2 with the open failure logged when /dev/mtd5 is
// missing, 0 for a header without section 2, otherwise the section 2 sum.
TEST_F(FwHeader, Section2Sum)
{
    // SetUp made /dev but no mtd5, so the open fails.
    EXPECT_EQ(GetFWSection2Sum(), -2);
    ASSERT_EQ(g_log.size(), 1u);
    EXPECT_EQ(g_log[0].second, "/dev/mtd5 can not open ..\n");

    Bytes k = build({'K', "ROUTER1", "ACME", {0, 0, 300, 0}});
    k.resize(128);
    // Type K carries section 3 only, so its header holds no section 2 sum.
    flash(k);
    EXPECT_EQ(GetFWSection2Sum(), 0);

    Bytes a = build({'F', "ROUTER1", "ACME", {0, 300, 300, 1}});
    // Section 2 is the 300 bytes right after the 128-byte header, at 128 to 427; the flash file
    // gets only the header, so the expected value can only come from the sum stored in it.
    std::uint32_t sum = 0;
    for (std::size_t i = 128; i < 428; i++)
        sum += a[i];
    a.resize(128);
    flash(a);
    EXPECT_EQ(GetFWSection2Sum(), static_cast<int>(sum));
    // Still the one message from the first call: the successful reads logged nothing.
    EXPECT_EQ(g_log.size(), 1u);
}

// Compares fw::byte_sum with a byte-at-a-time sum on two buffers, for each start offset 0 to 15
// and for lengths on both sides of 8, 2048, 4096 and 65536.
TEST(FwByteSum, MatchesPlainSumAtEveryAlignmentAndLength)
{
    // All 0xFF is the worst case for the lanes; random bytes for the rest.
    std::mt19937 rng(5);
    // Seed 5 keeps the random bytes the same on every run.
    Bytes rnd(70000);
    for (auto &c : rnd)
        c = static_cast<unsigned char>(rng());
    Bytes ones(70000, 0xFF);
    for (const Bytes *buf : {&rnd, &ones}) {
        for (std::size_t off = 0; off < 16; off++) {
            // The longest length, 69984, plus the largest offset, 15, is 69999, so every read
            // stays inside the 70000 bytes.
            for (std::size_t n : {0, 1, 7, 8, 9, 63, 2047, 2048, 2049, 4095, 4096, 4097, 65536, 69984}) {
                std::uint32_t plain = 0;
                for (std::size_t i = 0; i < n; i++)
                    plain += (*buf)[off + i];
                // ASSERT stops at the first mismatch and prints its offset and length.
                ASSERT_EQ(fw::byte_sum(buf->data() + off, n), plain) << "offset " << off << " length " << n;
            }
        }
    }
}

TEST(FwByteSum, WrapsModulo2To32)
{
    // 16843010 bytes of 0xFF sum to 2^32 + 254.
    Bytes big(16843010, 0xFF);
    // 16843009 × 255 is 0xFFFFFFFF, so one more 0xFF byte gives 0xFFFFFFFF + 255, which wraps to
    // 254.
    EXPECT_EQ(fw::byte_sum(big.data(), big.size()), 254u);
}

// Pins the record's size and a few field positions against bytes the builder writes.
TEST(FwHeaderLayout, RecordIsPinned)
{
    EXPECT_EQ(sizeof(FWHeader), 128u);
    Bytes image = build(kRouter);
    const auto *h = reinterpret_cast<const FWHeader *>(image.data());
    // STREQ reads up to a NUL, so this also shows the product ends within its field.
    EXPECT_STREQ(h->product, "ROUTER1");
    EXPECT_EQ(h->type, 'F');
    EXPECT_EQ(std::memcmp(h->vendor, "ACME", 4), 0);
    // 300 is 0x012C: byte 3 of section 3's length holds 0x2C and byte 2 holds 0x01.
    EXPECT_EQ(h->section_len[2][3], 300 & 0xFF); // big-endian: low byte last
    EXPECT_EQ(h->section_len[2][2], 300 >> 8);
}

// What the image tool accepts is what the device's check accepts: every type,
// every combination of sections given, empty, at and over the limits.
TEST(FwCheckSpec, AgreesWithTheHeaderCheck)
{
    // The header check logs each refusal; this sink drops those messages for the 768 combinations
    // (8 types × 16 section sets × 6 sizes).
    fw::set_log_sink([](int, const char *) {});
    // Empty, one byte, and each limit and one byte over it: 0x4000 and 0x4001 for section 2,
    // 0x12000 and 0x12001 for section 1.
    const std::uint32_t sizes[] = {0, 1, 0x4000, 0x4001, 0x12000, 0x12001};
    static const unsigned char bytes[1] = {7}; // only the sums read them, and only make_header
    int accepted = 0;
    // Q and lower-case a are not among the tool's types, so check_spec has to refuse them as the
    // header check does.
    for (char type : {'A', 'B', 'F', 'K', 'R', 'S', 'Q', 'a'}) {
        // given is a bit mask of the sections supplied, bit 0 for section 1 up to bit 3 for
        // section 4; 5 means sections 1 and 3.
        for (int given = 0; given < 16; given++) {
            for (std::uint32_t size : sizes) {
                fw::ImageSpec spec{};
                spec.type = type;
                spec.product = "ROUTER1";
                spec.vendor = "ACME";
                // At least one byte so data() points at something; every byte is 7, so the sums
                // are fixed.
                Bytes body(size == 0 ? 1 : size, 7);
                for (int i = 0; i < 4; i++)
                    if ((given >> i & 1) != 0) {
                        // A zero-length section still gets a non-null pointer, so it counts as
                        // given but empty.
                        spec.section[i] = size == 0 ? bytes : body.data();
                        spec.length[i] = size;
                    }
                fw::Why why{};
                bool ok = fw::check_spec(spec, why);
                unsigned char h[128];
                // make_header must build a header even for a spec check_spec refuses, so the
                // header check can judge the same combination.
                ASSERT_TRUE(fw::make_header(spec, h));
                // A section given with zero bytes must be refused, whatever check_header makes of
                // the header built for it.
                bool empty_given = given != 0 && size == 0;
                SCOPED_TRACE(std::string("type ") + type + " sections " + std::to_string(given) + " size " +
                             std::to_string(size) + ": " + (ok ? "accepted" : why.text));
                // The header is passed as its own flash header, so product and vendor match and
                // only type and sections decide.
                EXPECT_EQ(ok, !empty_given && fw::check_header(h, h) == 0);
                // why.text stays empty exactly when the spec is accepted.
                EXPECT_EQ(ok, why.text[0] == '\0');
                accepted += ok ? 1 : 0;
            }
        }
    }
    EXPECT_GT(accepted, 6) << "every type has a sound image";
    fw::set_log_sink(nullptr);
}

// The tool itself, as firmware builders run it.
class FwImageTool : public ::testing::Test {
protected:
    // The built tool, under the test support's binary directory.
    std::string tool() const { return testsupport::binary_dir() + "/tools/fwimage"; }
    // Exit status; standard output and standard error apart. args is a shell
    // command line, with the tool put first unless it names it itself.
    int run(const std::string &args, std::string *out = nullptr, std::string *err = nullptr, bool prefix = true) const
    {
        std::string errfile = dir_.path() + "/stderr";
        // With prefix false the caller writes the whole command, so environment assignments can
        // come before the tool's path.
        std::string cmd = (prefix ? tool() + " " : "") + args + " 2>" + errfile;
        FILE *p = popen(cmd.c_str(), "r");
        if (p == nullptr)
            return -1;
        char buf[512];
        std::string text;
        std::size_t n;
        // Reads to end of file before pclose, so the tool never blocks on a full pipe.
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
            text.append(buf, n);
        int st = pclose(p);
        if (out != nullptr)
            *out = text;
        if (err != nullptr)
            *err = testsupport::read_all(errfile);
        // A tool killed by a signal has no exit status and counts as -1, as does a failed popen.
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    // 126 and 127 are the shell's statuses for a command it cannot execute or cannot find; any
    // other status means the tool ran.
    bool runs() const
    {
        int r = run("--help");
        return r != 126 && r != 127;
    }
    // A path inside this test's temporary directory.
    std::string at(const std::string &name) const { return dir_.path() + "/" + name; }
    bool exists(const std::string &name) const
    {
        struct stat st;
        return ::stat(at(name).c_str(), &st) == 0;
    }
    testsupport::TempDir dir_;
};

// Wrapped in do/while(0) so the macro is one statement even after an if; GTEST_SKIP ends the test
// body when the tool cannot start.
#define SKIP_UNLESS_TOOL_RUNS()                                                                        \
    do {                                                                                               \
        if (!runs())                                                                                   \
            GTEST_SKIP() << "the image tool cannot be started from here (a cross build without binfmt)"; \
    } while (0)

// Builds a type F image from three section files, checks the header fields written, then runs show
// and check on it.
TEST_F(FwImageTool, MakeShowCheck)
{
    SKIP_UNLESS_TOOL_RUNS();
    std::string d = dir_.path();
    testsupport::write_all(d + "/s2", std::string(16, 'b'));
    // 0x10000 - 128 bytes, so the header and section 3 together fill 65536 bytes, the length check
    // reports for them.
    testsupport::write_all(d + "/s3", std::string(0x10000 - 128, 'c'));
    testsupport::write_all(d + "/s4", std::string(10, 'd'));
    ASSERT_EQ(run("make -t F -p ROUTER1 -v ACME -2 " + d + "/s2 -3 " + d + "/s3 -4 " + d + "/s4 -o " + d + "/img"), 0);

    Bytes image;
    {
        std::string s = testsupport::read_all(d + "/img");
        image.assign(s.begin(), s.end());
    }
    // 128 + 16 + 65408 + 10 = 65562 bytes: the header, then sections 2, 3 and 4 back to back.
    ASSERT_EQ(image.size(), 128u + 16 + 0x10000 - 128 + 10);
    // The total length at offset 64 counts the sections only: 16 + 65408 + 10 = 65434.
    EXPECT_EQ(be32_at(image, 64), 16u + 0x10000 - 128 + 10);
    EXPECT_EQ(be32_at(image, 72), 16u);
    // Section sums are plain byte sums: 16 bytes of 'b' at offset 88, 10 of 'd' at offset 96.
    EXPECT_EQ(be32_at(image, 88), 16u * 'b');
    EXPECT_EQ(be32_at(image, 96), 10u * 'd');
    // A flash header file taken from the image, so check compares equal product and vendor.
    testsupport::write_all(d + "/flash", std::string(image.begin(), image.begin() + 128));

    std::string out;
    std::string err;
    EXPECT_EQ(run("show " + d + "/img", &out, &err), 0) << err;
    EXPECT_NE(out.find("product     \"ROUTER1\""), std::string::npos) << out;
    EXPECT_NE(out.find("header sum  0x"), std::string::npos) << out;
    EXPECT_NE(out.find("(matches)"), std::string::npos) << out;

    // On acceptance check lists each write: section 2 to /dev/mtd2, header and section 3 to
    // /dev/mtd5 at 0, section 4 to /dev/mtd5 at 0x20000.
    EXPECT_EQ(run("check -f " + d + "/flash " + d + "/img", &out, &err), 0) << err;
    EXPECT_EQ(out, "accepted\n"
                   "/dev/mtd2  offset 0x00000000 length 16\n"
                   "/dev/mtd5  offset 0x00000000 length 65536 (header and section 3)\n"
                   "/dev/mtd5  offset 0x00020000 length 10\n");
    EXPECT_EQ(err, "");
}

// Every type with exactly its sections makes an image that the check accepts.
TEST_F(FwImageTool, MakesASoundImageOfEveryType)
{
    SKIP_UNLESS_TOOL_RUNS();
    // Section N is 100 × N bytes of the digit N, so each section has its own size and sum.
    for (int i = 1; i <= 4; i++)
        testsupport::write_all(at("s" + std::to_string(i)), std::string(100 * i, static_cast<char>('0' + i)));
    // Goes through each entry of fw::type_rules and gives exactly the sections its present mask
    // names, bit i for section i + 1.
    for (const fw::TypeRule &t : fw::type_rules()) {
        SCOPED_TRACE(std::string("type ") + t.type);
        std::string args = std::string("make -t ") + t.type + " -p ROUTER1 -v ACME";
        for (int i = 0; i < 4; i++)
            if ((t.present >> i & 1) != 0)
                args += " -" + std::to_string(i + 1) + " " + at("s" + std::to_string(i + 1));
        std::string out;
        std::string err;
        ASSERT_EQ(run(args + " -o " + at("img"), &out, &err), 0) << err;
        std::string img = testsupport::read_all(at("img"));
        // The image's own header serves as the flash header.
        testsupport::write_all(at("flash"), img.substr(0, 128));
        EXPECT_EQ(run("check -f " + at("flash") + " " + at("img"), &out, &err), 0) << err;
        // rfind at position 0 tests that the output begins with "accepted".
        EXPECT_EQ(out.rfind("accepted\n", 0), 0u) << out;
    }
}

// Each wrong call must exit with status 1, print exactly the expected message, and leave no image
// file behind.
TEST_F(FwImageTool, MakeRefusesWhatTheDeviceRefuses)
{
    SKIP_UNLESS_TOOL_RUNS();
    testsupport::write_all(at("s1"), std::string(100, '1'));
    testsupport::write_all(at("s2"), std::string(50, '2'));
    testsupport::write_all(at("s3"), std::string(300, '3'));
    testsupport::write_all(at("s4"), std::string(20, '4'));
    testsupport::write_all(at("empty"), "");
    // 0x12001 is 73729 bytes, one over section 1's limit; max1 is exactly at it.
    testsupport::write_all(at("big1"), std::string(0x12001, '1'));
    testsupport::write_all(at("max1"), std::string(0x12000, '1'));
    testsupport::write_all(at("big2"), std::string(0x4001, '2'));
    struct Case {
        const char *args;
        const char *message;
    };
    const Case cases[] = {
        {"-t B -1 s1 -3 s3", "fwimage: make: type B carries section 1 only: section 3 is not part of it\n"},
        {"-t Q -1 s1", "fwimage: make: unknown image type 'Q' (types: A B F K R S)\n"},
        {"-t K", "fwimage: make: type K carries section 3 only: section 3 (-3 FILE) is missing\n"},
        {"-t F -2 s2 -3 s3", "fwimage: make: type F carries sections 2, 3 and 4: section 4 (-4 FILE) is missing\n"},
        {"-t K -3 empty", "fwimage: make: section 3 is empty: a section carries at least one byte\n"},
        {"-t B -1 big1", "fwimage: make: section 1 is 73729 bytes, over its limit of 73728 (0x12000)\n"},
        {"-t A -2 big2 -4 s4", "fwimage: make: section 2 is 16385 bytes, over its limit of 16384 (0x4000)\n"},
        {"-t S -p SIXTEENCHARSLONG -1 s1 -2 s2 -3 s3 -4 s4", "fwimage: make: product name longer than 15 characters\n"},
        {"-t S -v VENDOR -1 s1 -2 s2 -3 s3 -4 s4", "fwimage: make: vendor longer than 4 characters\n"},
        {"-t B -1 nonexist", "fwimage: nonexist: No such file or directory\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        std::string out;
        std::string err;
        // Section files named relative to the test's directory.
        std::string cmd = std::string("cd ") + dir_.path() + " && " + tool() + " make " + c.args + " -o img 2>&1";
        FILE *p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        char buf[512];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
            err.append(buf, n);
        int st = pclose(p);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st;
        EXPECT_EQ(err, c.message);
        // No case in the loop creates img, so a file found here was written by the current case.
        EXPECT_FALSE(exists("img")) << "no image written";
    }
    // At the limit is within it.
    EXPECT_EQ(run("make -t B -1 " + at("max1") + " -o " + at("img")), 0);
}

// For each damaged image check must exit 1, print "refused" with the device's result, and on
// standard error give the device's own message, if any, followed by the tool's reason.
TEST_F(FwImageTool, CheckSaysWhyAnImageIsRefused)
{
    SKIP_UNLESS_TOOL_RUNS();
    Bytes sound = build(kRouter); // sections 2, 3, 4 of 64, 300 and 20 bytes
    // Copies the sound image, so each case damages its own copy.
    auto patched = [&](const std::function<void(Bytes &)> &patch) {
        Bytes b = sound;
        patch(b);
        return b;
    };
    // The flash header comes from the sound image, so only each case's damage can cause its
    // refusal.
    testsupport::write_all(at("flash"), std::string(sound.begin(), sound.begin() + 128));
    struct Case {
        const char *what;
        Bytes image;
        int result;
        const char *message; // after "fwimage: IMAGE: "; the device's own message before it, if any
        const char *logged;
    };
    // Offsets: 128 + 64 + 300 + 1 is the second byte of section 4; 24 + 6 is the seventh product
    // character, turning ROUTER1 into ROUTER2; byte 40 is the type.
    const Case cases[] = {
        {"truncated", Bytes(sound.begin(), sound.end() - 1), -2,
         "511 bytes, but the header makes it 512 (128 + total length 384): 1 byte missing (truncated)", nullptr},
        {"extra bytes", patched([](Bytes &b) { b.insert(b.end(), 3, 0); }), -2,
         "515 bytes, but the header makes it 512 (128 + total length 384): 3 extra bytes behind the last section",
         nullptr},
        {"damaged section", patched([](Bytes &b) { b[128 + 64 + 300 + 1] ^= 1; }), -2,
         "section 4 sums to 0x", nullptr},
        {"header sum", patched([](Bytes &b) { b[0] ^= 1; }), -2, "header checksum 0x", "firmware error ..\n"},
        {"section pattern", patched([](Bytes &b) {
             // Type K with the sums redone: only the section pattern is wrong.
             b[40] = 'K';
             resum(b);
         }),
         -2, "type K carries section 3 only: section 2 (64 bytes) is not part of it", "firmware error ..\n"},
        {"product", patched([](Bytes &b) {
             b[24 + 6] = '2';
             resum(b);
         }),
         -1, "product \"ROUTER2\" is not the flash header's \"ROUTER1\" (type F compares them)", "product error ..\n"},
        {"no image", Bytes(4096, 0x5A), -1, "no signature \"abcde1234567890\" at offset 41: not a firmware image",
         "file signature error ..\n"},
        {"shorter than a header", Bytes(100, 0), -2, "100 bytes, shorter than the 128-byte header", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::write_all(at("img"), std::string(c.image.begin(), c.image.end()));
        std::string out;
        std::string err;
        // Status 1 for any refusal; the device's result comes on standard output.
        EXPECT_EQ(run("check -f " + at("flash") + " " + at("img"), &out, &err), 1);
        EXPECT_EQ(out, "refused " + std::to_string(c.result) + "\n");
        // Built as a prefix, since the tool's reason may go on, for example with the sum it found.
        std::string expect = std::string(c.logged != nullptr ? std::string("fwimage: ") + c.logged : "") +
                             "fwimage: " + at("img") + ": " + c.message;
        EXPECT_EQ(err.rfind(expect, 0), 0u) << err;
        // Each reason ends its line.
        EXPECT_EQ(err.back(), '\n');
    }
}

// Without -f the tool reads /dev/mtd5 under the root named by DEVLIB_ROOT: first missing, then too
// short for header and section 3, then long enough.
TEST_F(FwImageTool, CheckReadsTheDevicesFlashHeader)
{
    SKIP_UNLESS_TOOL_RUNS();
    Bytes sound = build(kRouter);
    testsupport::write_all(at("img"), std::string(sound.begin(), sound.end()));
    std::string root = at("root");
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    std::string out;
    std::string err;
    // prefix is false so the environment assignment comes before the tool's path on the shell
    // line.
    auto check = [&] { return run("DEVLIB_ROOT=" + root + " " + tool() + " check " + at("img"), &out, &err, false); };
    // root exists but has no dev directory, so /dev/mtd5 cannot be opened.
    EXPECT_EQ(check(), 1);
    EXPECT_EQ(out, "refused -2\n");
    EXPECT_EQ(err, "fwimage: /dev/mtd5 can not open ..\nfwimage: flash header /dev/mtd5 (" + root +
                       "/dev/mtd5): No such file or directory; give one with -f FLASH_HEADER\n");
    ASSERT_EQ(mkdir((root + "/dev").c_str(), 0755), 0);
    // The device's partition is as long as its file: this one holds the
    // header alone, and so not the image's section 3.
    std::string header(sound.begin(), sound.begin() + 128);
    testsupport::write_all(root + "/dev/mtd5", header);
    EXPECT_EQ(check(), 1);
    EXPECT_EQ(out, "refused -2\n");
    // Header and section 3 are 128 + 300 = 428 bytes, 300 more than the 128-byte file holds.
    EXPECT_EQ(err.rfind("fwimage: /dev/mtd5 too small ..\nfwimage: " + at("img") +
                            ": header and section 3, 428 bytes at offset 0x00000000, run past the end of /dev/mtd5 "
                            "(128 bytes) by 300 bytes",
                        0),
              0u)
        << err;
    // The file is now 0x20000 bytes: the header followed by 0xFF fill.
    testsupport::write_all(root + "/dev/mtd5", header + std::string(0x20000 - 128, '\xff'));
    EXPECT_EQ(check(), 0) << err;
    EXPECT_EQ(out.rfind("accepted\n", 0), 0u);
}

// A file given with -f that cannot be a flash header (empty, cut, the wrong
// file) is refused as such, not read as a header with an empty vendor.
TEST_F(FwImageTool, CheckRefusesAFlashHeaderFileTooShort)
{
    SKIP_UNLESS_TOOL_RUNS();
    Bytes sound = build(kRouter);
    testsupport::write_all(at("img"), std::string(sound.begin(), sound.end()));
    // Flash header files of 0, 50 and 119 bytes are each refused before any check, as the device
    // reads 120; exactly 120 is accepted below.
    for (std::size_t size : {0, 50, 119}) {
        SCOPED_TRACE(size);
        // Cast to long for the iterator arithmetic.
        testsupport::write_all(at("flash"), std::string(sound.begin(), sound.begin() + static_cast<long>(size)));
        std::string out;
        std::string err;
        EXPECT_EQ(run("check -f " + at("flash") + " " + at("img"), &out, &err), 1);
        // Nothing on standard output: the image is not judged at all.
        EXPECT_EQ(out, "");
        EXPECT_EQ(err, "fwimage: " + at("flash") + ": " + std::to_string(size) +
                           " bytes, too short to be a flash header (the device reads 120)\n");
    }
    testsupport::write_all(at("flash"), std::string(sound.begin(), sound.begin() + 120));
    std::string out;
    std::string err;
    EXPECT_EQ(run("check -f " + at("flash") + " " + at("img"), &out, &err), 0) << err;
    EXPECT_EQ(out.rfind("accepted\n", 0), 0u) << out;
}

// Told the partitions' sizes, the check refuses a part that does not fit as
// the device's upgrade does; a size not given is not known.
TEST_F(FwImageTool, CheckKnowsThePartitionSizes)
{
    SKIP_UNLESS_TOOL_RUNS();
    // Header and section 3 are 128 + (0x30000 - 128) = 0x30000 = 196608 bytes; section 4 ends at
    // 0x40000 + 20 = 0x40014 = 262164.
    Bytes image = build({'F', "ROUTER1", "ACME", {0, 64, 0x30000 - 128, 20}}); // section 4 at 0x40000
    testsupport::write_all(at("img"), std::string(image.begin(), image.end()));
    testsupport::write_all(at("flash"), std::string(image.begin(), image.begin() + 128));
    struct Case {
        const char *sizes;
        const char *refusal; // after "fwimage: IMG: "; null: accepted
    };
    // Accepted: mtd5 exactly 0x40014 in hex or decimal, a /dev/ prefix, K and M suffixes, a
    // partition no part uses. Refused: each one byte short, or 192K = 196608, which leaves section
    // 4 262164 - 196608 = 65556 bytes over.
    const Case cases[] = {
        {"mtd5=0x40014", nullptr},
        {"/dev/mtd2=64,mtd5=262164", nullptr},
        {"mtd5=4M,mtd2=64K", nullptr},
        {"mtd0=1", nullptr},
        {"mtd5=0x40013",
         "section 4, 20 bytes at offset 0x00040000, runs past the end of /dev/mtd5 (262163 bytes) by 1 byte"},
        {"mtd5=192K", "section 4, 20 bytes at offset 0x00040000, runs past the end of /dev/mtd5 (196608 bytes) by "
                      "65556 bytes"},
        {"mtd5=0x2ffff", "header and section 3, 196608 bytes at offset 0x00000000, run past the end of /dev/mtd5 "
                         "(196607 bytes) by 1 byte"},
        {"mtd5=4M,mtd2=63", "section 2, 64 bytes at offset 0x00000000, runs past the end of /dev/mtd2 (63 bytes) by 1 byte"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sizes);
        std::string out;
        std::string err;
        int r = run("check -f " + at("flash") + " -s " + c.sizes + " " + at("img"), &out, &err);
        if (c.refusal == nullptr) {
            EXPECT_EQ(r, 0) << err;
            EXPECT_EQ(out.rfind("accepted\n", 0), 0u) << out;
            continue;
        }
        EXPECT_EQ(r, 1);
        EXPECT_EQ(out, "refused -2\n");
        // The refusal names the partition; its first 9 characters, "/dev/mtdN", give the name in
        // the device's message.
        const char *part = std::strstr(c.refusal, "/dev/mtd");
        ASSERT_NE(part, nullptr);
        EXPECT_EQ(err, "fwimage: " + std::string(part, 9) + " too small ..\nfwimage: " + at("img") + ": " + c.refusal +
                           "\n");
    }
}

TEST_F(FwImageTool, ShowSaysWhenBytesAreNoImage)
{
    SKIP_UNLESS_TOOL_RUNS();
    // The fixed seed makes the same 4096 bytes on every run.
    std::mt19937 rng(14);
    std::string noise(4096, '\0');
    for (char &c : noise)
        c = static_cast<char>(rng());
    testsupport::write_all(at("noise"), noise);
    std::string out;
    std::string err;
    EXPECT_EQ(run("show " + at("noise"), &out, &err), 1);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err,
              "fwimage: " + at("noise") + ": no signature \"abcde1234567890\" at offset 41: not a firmware image\n");

    // A header with the signature but a wrong sum is shown, and refused.
    Bytes b = build(kRouter);
    // One flipped bit in the header: the signature stays, but the header sum no longer fits.
    b[0] ^= 1;
    testsupport::write_all(at("img"), std::string(b.begin(), b.end()));
    EXPECT_EQ(run("show " + at("img"), &out, &err), 1);
    EXPECT_NE(out.find("(does not match)"), std::string::npos) << out;
    EXPECT_EQ(err.rfind("fwimage: " + at("img") + ": header checksum 0x", 0), 0u) << err;
}

// Help in three spellings exits 0 with usage on standard output; each wrong call exits 2, prints
// nothing on standard output and puts its reason, then the usage, on standard error.
TEST_F(FwImageTool, HelpAndWrongCalls)
{
    SKIP_UNLESS_TOOL_RUNS();
    std::string out;
    std::string err;
    for (const char *h : {"--help", "-h", "help"}) {
        EXPECT_EQ(run(h, &out, &err), 0) << h;
        EXPECT_EQ(out.rfind("usage: fwimage make", 0), 0u) << out;
        EXPECT_NE(out.find("  K*  3\n"), std::string::npos) << out;
        EXPECT_EQ(err, "");
    }
    struct Case {
        const char *args;
        const char *what;
    };
    // In the last case the empty item between two commas is reported as "".
    const Case cases[] = {
        {"", "no command given"},
        {"frobnicate", "unknown command \"frobnicate\""},
        {"make", "make: no type given (-t TYPE)"},
        {"make -t F", "make: no output file given (-o IMAGE)"},
        {"make -t FF -o x", "make: the type is one letter, not \"FF\""},
        {"make -t F -o x -q y", "make: unknown option \"-q\""},
        {"make -t F -o x stray", "make: unexpected argument \"stray\" (sections are given with -1 to -4)"},
        {"make -t F -t K -o x", "make: option -t given twice"},
        {"make -t F -o", "make: option -o needs a value"},
        {"show", "show: no IMAGE given"},
        {"show a b", "show: one IMAGE at a time"},
        {"check", "check: no IMAGE given"},
        {"check -f", "check: option -f needs a value"},
        {"check -s mtd5 x", "check: -s: \"mtd5\" is not PARTITION=SIZE (mtd0 to mtd7; bytes, 0x hex, K or M)"},
        {"check -s mtd9=1 x", "check: -s: \"mtd9=1\" is not PARTITION=SIZE (mtd0 to mtd7; bytes, 0x hex, K or M)"},
        {"check -s mtd5=4X x", "check: -s: \"mtd5=4X\" is not PARTITION=SIZE (mtd0 to mtd7; bytes, 0x hex, K or M)"},
        {"check -s mtd5=1,,mtd2=3 x", "check: -s: \"\" is not PARTITION=SIZE (mtd0 to mtd7; bytes, 0x hex, K or M)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        EXPECT_EQ(run(c.args, &out, &err), 2);
        EXPECT_EQ(out, "");
        EXPECT_EQ(err.rfind(std::string("fwimage: ") + c.what + "\nusage: fwimage make", 0), 0u) << err;
    }
}

} // namespace
