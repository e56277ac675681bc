// File copy and one-line file helpers.
#include "devlib.h"

#include "platform/root.h"
#include "platform/fd.h"
#include "util/files.h"

#include <cctype>
#include <climits>
#include <cstring>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace devlib::files {
namespace {

char g_line[kLineBuf];

bool starts(const char *path, const char *dir)
{
    std::size_t n = std::strlen(dir);
    return std::strncmp(path, dir, n) == 0 && (path[n] == '/' || path[n] == '\0');
}

unsigned mode_for(const char *device_path)
{
    if (device_path == nullptr)
        return 0;
    // Kernel files and device nodes take the text as it is written.
    if (starts(device_path, "/proc") || starts(device_path, "/sys") || starts(device_path, "/dev"))
        return WholeFile::kInPlace;
    return starts(device_path, "/flash") ? WholeFile::kSync : 0;
}

bool same_file(int fd, const char *path)
{
    struct stat a;
    struct stat b;
    return ::fstat(fd, &a) == 0 && ::stat(path, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// src is open; the copy is made whole or not at all. False when dst did not change.
bool copy_open(std::FILE *in, const char *dst)
{
    // A file copied onto itself (through a link, say) is already its copy;
    // written in place it would be emptied first.
    if (same_file(fileno(in), DevPath(dst)))
        return true;
    Whole out(dst);
    if (!out.ok())
        return false;
    char *buf = line_buffer();
    std::size_t n;
    while ((n = std::fread(buf, 1, kLineBuf - 1, in)) > 0)
        if (std::fwrite(buf, 1, n, out.get()) != n)
            return false;
    // A source that fails part-way leaves dst as it was.
    return std::ferror(in) == 0 && out.commit();
}

} // namespace

Whole::Whole(const char *device_path, unsigned extra)
    : mapped_(device_path), file_(mapped_.c_str(), mode_for(device_path) | extra)
{
}

char *line_buffer() { return g_line; }

Edited::Edited(const char *device_path) : path_(device_path)
{
    // Each new try follows an edit that was made meanwhile: bounded only
    // against a file replaced without end.
    for (int attempt = 0; attempt < 1000; attempt++) {
        // Not blocking on a FIFO: it is refused below.
        UniqueFd fd(::open(path_, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!fd.ok() && errno == ENOENT) {
            if (dir_.ok()) {
                ok_ = true; // still missing, with new files of the directory held
                return;
            }
            if (!lock_dir())
                return;
            continue;
        }
        dir_.reset();
        struct stat held;
        if (!fd.ok() || ::fstat(fd.get(), &held) != 0)
            return;
        if (!S_ISREG(held.st_mode)) {
            errno = EINVAL;
            return;
        }
        int r;
        do
            r = ::flock(fd.get(), LOCK_EX);
        while (r != 0 && errno == EINTR);
        // Replaced while this waited: the edit reads the file there now. A
        // file system without locks is read as it is.
        struct stat named;
        if (r == 0 && (::stat(path_, &named) != 0 || named.st_dev != held.st_dev || named.st_ino != held.st_ino))
            continue;
        in_.reset(::fdopen(fd.get(), "r"));
        if (in_)
            (void)fd.release(); // the stream owns it
        ok_ = static_cast<bool>(in_);
        return;
    }
    errno = EAGAIN;
}

bool Edited::lock_dir()
{
    char dir[PATH_MAX];
    const char *p = path_.c_str();
    const char *slash = std::strrchr(p, '/');
    std::size_t n = slash == nullptr ? 0 : slash == p ? 1 : static_cast<std::size_t>(slash - p);
    if (n >= sizeof dir) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(dir, n == 0 ? "." : p, n == 0 ? 1 : n);
    dir[n == 0 ? 1 : n] = '\0';
    dir_.reset(::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir_.ok())
        return false;
    int r;
    do
        r = ::flock(dir_.get(), LOCK_EX);
    while (r != 0 && errno == EINTR);
    return true; // without locks: made as before
}

std::size_t read_piece(std::FILE *f, char *buf, std::size_t max)
{
    std::size_t n = 0;
    while (n < max) {
        int c = std::getc(f);
        if (c == EOF)
            break;
        buf[n++] = static_cast<char>(c);
        if (c == '\n')
            break;
    }
    buf[n] = '\0';
    return n;
}

} // namespace devlib::files

using devlib::DevPath;
using devlib::UniqueFile;
using namespace devlib::files;

extern "C" int CopyFile(const char *src, const char *dst)
{
    std::FILE *in = std::fopen(DevPath(src), "re");
    if (in == nullptr)
        return 0;
    // What a failed copy leaves (dst as it was) is all the caller learns of
    // it: the result is that of closing src.
    (void)copy_open(in, dst);
    return std::fclose(in);
}

extern "C" int file_to_buf(const char *path, char *buf, int len)
{
    if (len < 0)
        return 0;
    if (len > 0)
        std::memset(buf, 0, static_cast<std::size_t>(len));
    UniqueFile f(std::fopen(DevPath(path), "re"));
    if (!f)
        return 0;
    if (len > 0 && std::fgets(buf, len, f.get()) == nullptr)
        std::memset(buf, 0, static_cast<std::size_t>(len)); // fgets leaves it unspecified on error
    return 1;
}

extern "C" int buf_to_file(const char *path, const char *text)
{
    Whole f(path);
    if (!f.ok())
        return 0;
    std::fputs(text, f.get());
    return f.commit() ? 1 : 0;
}

extern "C" int read_int_file(const char *path)
{
    UniqueFile f(std::fopen(DevPath(path), "re"));
    if (!f)
        return 0;
    int c;
    do
        c = std::getc(f.get());
    while (c != EOF && std::isspace(c));
    bool negative = c == '-';
    if (c == '-' || c == '+')
        c = std::getc(f.get());
    // Saturates instead of overflowing on hostile input.
    long long v = 0;
    for (; c != EOF && c >= '0' && c <= '9'; c = std::getc(f.get())) {
        if (v <= static_cast<long long>(INT_MAX) + 1)
            v = v * 10 + (c - '0');
    }
    if (negative)
        v = -v;
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return static_cast<int>(v);
}

extern "C" int write_int_file(const char *path, int number)
{
    Whole f(path);
    if (!f.ok())
        return 0;
    std::fprintf(f.get(), "%d\n", number);
    return f.commit() ? 1 : 0;
}
