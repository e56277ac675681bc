// The device root: paths of any length without DEVLIB_ROOT, mapped paths up to
// PATH_MAX with it, and an over-long mapped path that reaches no file at all.
#include "devlib.h"

#include "support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A directory chain under base whose full path is at least len characters.
std::string deep_dir(const std::string &base, std::size_t len)
{
    std::string dir = base;
    while (dir.size() < len) {
        dir += "/" + std::string(200, 'd');
        mkdir(dir.c_str(), 0755);
    }
    return dir;
}

TEST(DeviceRoot, PathsOfAnyLengthWithoutARoot)
{
    testsupport::TempDir tmp;
    std::string dir = deep_dir(tmp.path(), 1500);
    std::string file = dir + "/f";
    unsetenv("DEVLIB_ROOT");
    ASSERT_EQ(buf_to_file(file.c_str(), "as it stands\n"), 1);
    char buf[32] = {};
    ASSERT_EQ(file_to_buf(file.c_str(), buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "as it stands\n");
}

class LongMapped : public testsupport::DeviceRoot {};

TEST_F(LongMapped, UpToPathMaxIsMappedAndLongerReachesNothing)
{
    make_dirs("/var");
    std::string dir = deep_dir(dir_.path() + "/var", 1500);
    std::string device_dir = dir.substr(dir_.path().size());
    std::string file = device_dir + "/f";
    ASSERT_EQ(buf_to_file(file.c_str(), "mapped\n"), 1);
    EXPECT_EQ(testsupport::read_all(dir + "/f"), "mapped\n");

    // Mapped, this is longer than PATH_MAX: nothing is written anywhere, and
    // the failure says why.
    std::string over = "/" + std::string(200, 'o');
    while (dir_.path().size() + over.size() < PATH_MAX)
        over += "/" + std::string(200, 'o');
    errno = 0;
    EXPECT_EQ(buf_to_file(over.c_str(), "x"), 0);
    EXPECT_EQ(errno, ENAMETOOLONG);
    char buf[8];
    EXPECT_EQ(file_to_buf(over.c_str(), buf, sizeof buf), 0);
    struct stat st;
    EXPECT_NE(stat(("/" + std::string(200, 'o')).c_str(), &st), 0) << "the unmapped path was used";
}

} // namespace
