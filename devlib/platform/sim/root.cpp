// The simulated device's path mapping under $DEVLIB_ROOT.
#include "platform/root.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace devlib {
namespace {

// A path no call can use: one component longer than NAME_MAX, so open, exec,
// rename and the rest fail with ENAMETOOLONG instead of reaching another file.
struct TooLong {
    char text[NAME_MAX + 3];
    constexpr TooLong() : text()
    {
        text[0] = '/';
        for (std::size_t i = 1; i < sizeof text - 1; i++)
            text[i] = 'x';
        text[sizeof text - 1] = '\0';
    }
};
constexpr TooLong kTooLong;

bool never_mapped(const char *path)
{
    // Relative paths and the kernel's process table stay as they are.
    if (path[0] != '/')
        return true;
    if (std::strncmp(path, "/proc", 5) != 0)
        return false;
    return path[5] == '\0' || (path[5] == '/' && path[6] >= '0' && path[6] <= '9');
}

} // namespace

DevPath::DevPath(const char *path) : p_(path != nullptr ? path : "")
{
    const char *root = std::getenv("DEVLIB_ROOT");
    if (root == nullptr || root[0] == '\0' || never_mapped(p_))
        return;
    std::size_t rl = std::strlen(root);
    while (rl > 1 && root[rl - 1] == '/')
        rl--;
    int n = std::snprintf(buf_, sizeof buf_, "%.*s%s", static_cast<int>(rl), root, p_);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof buf_) {
        p_ = kTooLong.text;
        errno = ENAMETOOLONG;
        return;
    }
    p_ = buf_;
}

bool DevPath::ok() const { return p_[0] != '\0' && p_ != kTooLong.text; }

} // namespace devlib
