/*
 * Tests the file helpers from devlib (reading a line or an integer, writing text or an integer,
 * copying) against a per-test device root, with each device path turned into a host path by at().
 * The Files fixture links /dev/full to the host's /dev/full, so a write can fail after the open
 * has worked. Its listing and exists helpers check what a call left in the tree. The table-driven
 * tests unlink the file before each case, so one case's file never reaches the next.
 */
#include "devlib.h"

#include "support.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class Files : public testsupport::DeviceRoot {
protected:
    void SetUp() override
    {
        DeviceRoot::SetUp();
        make_dirs("/dev");
        // On Linux, writes to /dev/full fail with ENOSPC but opening it works, which is what
        // WritersReportWhetherTheTextArrived relies on.
        ASSERT_EQ(symlink("/dev/full", at("/dev/full").c_str()), 0);
    }
    // Names in a directory, sorted, by ls (see cmake/qemu-skips.txt on readdir under qemu).
    std::string listing(const std::string &device_path) const
    {
        std::string out;
        // ls -A leaves out . and .., sort fixes the order, and tr joins the names with spaces,
        // giving for example "adir dst new src".
        FILE *p = popen(("ls -A '" + at(device_path) + "' | sort | tr '\\n' ' '").c_str(), "r");
        char buf[512];
        while (p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr)
            out += buf;
        if (p != nullptr)
            pclose(p);
        // The last name's newline became a trailing space, so it is dropped to keep comparisons
        // exact.
        if (!out.empty() && out.back() == ' ')
            out.pop_back();
        return out;
    }
    bool exists(const std::string &device_path) const
    {
        struct stat st;
        return stat(at(device_path).c_str(), &st) == 0;
    }
};

TEST_F(Files, FileToBuf)
{
    struct Case {
        const char *what;
        const char *content; // null: no file
        int len;
        int result;
        std::string buf; // then zeros up to len
    };
    const Case cases[] = {
        {"missing file", nullptr, 8, 0, ""},
        {"empty file", "", 8, 1, ""},
        {"first line with its end", "abc\ndef\n", 8, 1, "abc\n"},
        {"line cut to len - 1", "abcdefghij\n", 5, 1, "abcd"},
        {"line end does not fit", "abcd\n", 5, 1, "abcd"},
        {"room for the NUL only", "abc", 1, 1, ""},
        {"no room at all: opened, nothing stored", "abc", 0, 1, ""},
        {"no room, missing file", nullptr, 0, 0, ""},
        {"negative length", "abc", -1, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        unlink(at("/var/f").c_str());
        if (c.content != nullptr)
            write_file("/var/f", c.content);
        char buf[16];
        // Filling with 0xAA lets the checks below tell untouched bytes from written ones.
        std::memset(buf, 0xAA, sizeof buf);
        EXPECT_EQ(file_to_buf("/var/f", buf, c.len), c.result);
        // A negative len counts as 0, so for that case only buf[0] is checked, and it must stay
        // 0xAA.
        std::size_t len = c.len > 0 ? static_cast<std::size_t>(c.len) : 0;
        std::string expect = c.buf;
        // The expected bytes are the stored text padded with NULs to len. For "line cut to len -
        // 1" that is len 5: "abcd" plus one NUL.
        expect.resize(len, '\0');
        EXPECT_EQ(std::string(buf, len), expect);
        // len is at most 8 and buf holds 16 bytes, so buf[len] is always inside the buffer.
        EXPECT_EQ(static_cast<unsigned char>(buf[len]), 0xAA) << "wrote past len";
    }
}

TEST_F(Files, ReadIntFile)
{
    struct Case {
        const char *what;
        const char *content;
        int value;
    };
    const Case cases[] = {
        {"missing", nullptr, 0},
        {"number and line end", "42\n", 42},
        {"not a number", "x", 0},
        {"empty", "", 0},
        {"leading white space and lines", " \n\t-7\n", -7},
        {"plus sign", "+5", 5},
        {"sign alone", "-", 0},
        {"sign then blank", "- 3", 0},
        {"digits then text", "12abc", 12},
        {"largest int", "2147483647", INT_MAX},
        {"smallest int", "-2147483648", INT_MIN},
        {"too large saturates", "99999999999999999999", INT_MAX},
        {"too small saturates", "-99999999999999999999", INT_MIN},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        unlink(at("/var/n").c_str());
        if (c.content != nullptr)
            write_file("/var/n", c.content);
        EXPECT_EQ(read_int_file("/var/n"), c.value);
    }
}

TEST_F(Files, WritersReportWhetherTheTextArrived)
{
    write_file("/var/t", "old and longer text");
    EXPECT_EQ(buf_to_file("/var/t", "new"), 1);
    // Shows that the shorter text replaced the longer one rather than overwriting its start.
    EXPECT_EQ(read_file("/var/t"), "new") << "truncated, no line end added";
    EXPECT_EQ(write_int_file("/var/t", -5), 1);
    EXPECT_EQ(read_file("/var/t"), "-5\n");
    EXPECT_EQ(read_int_file("/var/t"), -5);

    EXPECT_EQ(buf_to_file("/missing/dir/t", "x"), 0);
    EXPECT_EQ(write_int_file("/missing/dir/t", 1), 0);
    // Opens, but the write fails.
    EXPECT_EQ(buf_to_file("/dev/full", "x"), 0);
    EXPECT_EQ(write_int_file("/dev/full", 1), 0);
}

TEST_F(Files, CopyFile)
{
    std::string big;
    for (int i = 0; i < 1000; i++)
        big.push_back(static_cast<char>(i % 251)); // NUL bytes included, several buffers' worth
    write_file("/flash/src", big);

    // The destination is longer than the source, so a copy that does not truncate would leave
    // trailing 'z' bytes.
    write_file("/flash/dst", std::string(3000, 'z'));
    EXPECT_EQ(CopyFile("/flash/src", "/flash/dst"), 0);
    EXPECT_EQ(read_file("/flash/dst"), big) << "replaced, not merged";

    EXPECT_EQ(CopyFile("/flash/src", "/flash/new"), 0);
    EXPECT_EQ(read_file("/flash/new"), big);

    write_file("/flash/dst", "kept");
    EXPECT_EQ(CopyFile("/flash/none", "/flash/dst"), 0);
    EXPECT_EQ(read_file("/flash/dst"), "kept") << "unreadable source leaves the destination";
    // A source that opens but cannot be read changes nothing either.
    make_dirs("/flash/adir");
    // A directory can be opened but not read.
    EXPECT_EQ(CopyFile("/flash/adir", "/flash/dst"), 0);
    EXPECT_EQ(read_file("/flash/dst"), "kept");
    EXPECT_EQ(listing("/flash"), "adir dst new src") << "no temporary file left";

    EXPECT_EQ(CopyFile("/flash/src", "/missing/dir/dst"), 0);
    // The failed copy must not create the missing parent directories.
    EXPECT_FALSE(exists("/missing"));

    EXPECT_EQ(CopyFile("/flash/src", "/flash/src"), 0);
    EXPECT_EQ(read_file("/flash/src"), big) << "copying onto itself must not empty it";
    // The link names the same file as the destination, so this copy reads and writes one file
    // under two names.
    ASSERT_EQ(symlink(at("/flash/src").c_str(), at("/flash/link").c_str()), 0);
    EXPECT_EQ(CopyFile("/flash/link", "/flash/src"), 0);
    EXPECT_EQ(read_file("/flash/src"), big);
}

} // namespace
