#include "platform/wholefile.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace devlib {
namespace {

constexpr int kMaxLinks = 40;          // as the kernel's own limit on a path
constexpr char kTempMark[] = ".tmp-";  // ".<name>.tmp-XXXXXX"
constexpr std::size_t kSuffix = 6;
// Room in a name for ".", the mark and the suffix: longer names are cut in
// the temporary name only.
constexpr std::size_t kNameKept = NAME_MAX - 1 - (sizeof kTempMark - 1) - kSuffix;

bool copy(char (&dst)[PATH_MAX], const char *src, std::size_t n)
{
    if (n >= sizeof dst) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(dst, src, n);
    dst[n] = '\0';
    return true;
}

// The directory and name of a path: "/var/x" -> "/var" and "x", "x" -> "." and "x".
struct Split {
    const char *dir;
    std::size_t dir_len;
    const char *name;
    std::size_t name_len;
};
Split split(const char *path)
{
    const char *slash = std::strrchr(path, '/');
    if (slash == nullptr)
        return {".", 1, path, std::strlen(path)};
    const char *name = slash + 1;
    return {path, static_cast<std::size_t>(slash - path), name, std::strlen(name)};
}

bool alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A temporary name of this writer for the name: ".<name, cut>.tmp-XXXXXX".
bool temp_of(const char *entry, const char *name, std::size_t name_len)
{
    std::size_t kept = name_len < kNameKept ? name_len : kNameKept;
    if (entry[0] != '.' || std::strncmp(entry + 1, name, kept) != 0)
        return false;
    const char *p = entry + 1 + kept;
    if (std::strncmp(p, kTempMark, sizeof kTempMark - 1) != 0)
        return false;
    p += sizeof kTempMark - 1;
    for (std::size_t i = 0; i < kSuffix; i++)
        if (!alnum(p[i]))
            return false;
    return p[kSuffix] == '\0';
}

// The directory of a split path, "/" for a file at the top.
bool dir_of(const Split &s, char (&out)[PATH_MAX])
{
    return s.dir_len != 0 ? copy(out, s.dir, s.dir_len) : copy(out, "/", 1);
}

// Removes what writers of this file left when they were killed. A writer of
// the same file at this very moment loses its temporary file too: its rename
// then fails and the target stays whole.
void remove_stale(const Split &s)
{
    char dir[PATH_MAX];
    if (!dir_of(s, dir))
        return;
    DIR *d = ::opendir(dir);
    if (d == nullptr)
        return;
    while (const struct dirent *e = ::readdir(d)) {
        if (!temp_of(e->d_name, s.name, s.name_len))
            continue;
        char stale[PATH_MAX];
        int n = std::snprintf(stale, sizeof stale, "%.*s/%s", static_cast<int>(s.dir_len), s.dir, e->d_name);
        if (n > 0 && static_cast<std::size_t>(n) < sizeof stale)
            (void)::unlink(stale);
    }
    ::closedir(d);
}

// Names need only differ from those of other writers of the same file now.
void random_suffix(char (&out)[kSuffix + 1])
{
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static unsigned long long state = 0;
    struct timespec ts = {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    state ^= static_cast<unsigned long long>(ts.tv_nsec) ^ (static_cast<unsigned long long>(ts.tv_sec) << 30) ^
             (static_cast<unsigned long long>(::getpid()) << 40);
    for (std::size_t i = 0; i < kSuffix; i++) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        out[i] = kChars[(state >> 33) % (sizeof kChars - 1)];
    }
    out[kSuffix] = '\0';
}

void sync_dir(const Split &s)
{
    char dir[PATH_MAX];
    if (!dir_of(s, dir))
        return;
    int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    (void)::fsync(fd); // the rename is done: a failure here cannot undo it
    ::close(fd);
}

} // namespace

WholeFile::WholeFile(const char *path, unsigned flags) : flags_(flags)
{
    if (path == nullptr || path[0] == '\0') {
        errno = ENOENT;
        return;
    }
    bool in_place = (flags_ & kInPlace) != 0;
    if (!in_place) {
        if (!resolve(path))
            return;
        in_place = target_[0] == '\0';
    }
    if (!in_place) {
        open_temp();
        return;
    }
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0)
        return;
    f_.reset(::fdopen(fd, "w"));
    if (!f_) {
        int e = errno;
        ::close(fd);
        errno = e;
    }
}

WholeFile::~WholeFile() { abandon(); }

// Follows links to the file to replace: target_ is left empty when that is no
// regular file (written in place).
bool WholeFile::resolve(const char *path)
{
    if (!copy(target_, path, std::strlen(path)))
        return false;
    for (int hops = 0; hops <= kMaxLinks; hops++) {
        struct stat st;
        if (::lstat(target_, &st) != 0) {
            if (errno != ENOENT)
                return false;
            exists_ = false; // a new file, where the path (or its link) points
            return true;
        }
        if (S_ISREG(st.st_mode)) {
            // Written in place a file the process may not write would fail;
            // replacing it must not succeed instead.
            if (::access(target_, W_OK) != 0)
                return false;
            exists_ = true;
            mode_ = st.st_mode & 07777;
            uid_ = st.st_uid;
            gid_ = st.st_gid;
            return true;
        }
        if (!S_ISLNK(st.st_mode)) {
            target_[0] = '\0';
            return true;
        }
        char link[PATH_MAX];
        ssize_t n = ::readlink(target_, link, sizeof link);
        if (n < 0)
            return false;
        if (static_cast<std::size_t>(n) >= sizeof link) {
            errno = ENAMETOOLONG;
            return false;
        }
        link[n] = '\0';
        if (link[0] == '/') {
            if (!copy(target_, link, static_cast<std::size_t>(n)))
                return false;
        } else {
            // Relative to the link's own directory.
            Split s = split(target_);
            std::size_t keep = static_cast<std::size_t>(s.name - target_);
            if (keep + static_cast<std::size_t>(n) >= sizeof target_) {
                errno = ENAMETOOLONG;
                return false;
            }
            std::memcpy(target_ + keep, link, static_cast<std::size_t>(n) + 1);
        }
    }
    errno = ELOOP;
    return false;
}

bool WholeFile::open_temp()
{
    Split s = split(target_);
    if (s.name_len == 0) {
        errno = EISDIR;
        return false;
    }
    remove_stale(s);
    std::size_t kept = s.name_len < kNameKept ? s.name_len : kNameKept;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
        char suffix[kSuffix + 1];
        random_suffix(suffix);
        int n = std::snprintf(temp_, sizeof temp_, "%.*s/.%.*s%s%s", static_cast<int>(s.dir_len), s.dir,
                              static_cast<int>(kept), s.name, kTempMark, suffix);
        if (n < 0 || static_cast<std::size_t>(n) >= sizeof temp_) {
            temp_[0] = '\0';
            errno = ENAMETOOLONG;
            return false;
        }
        fd = ::open(temp_, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) {
            temp_[0] = '\0';
            return false;
        }
    }
    if (fd < 0) {
        temp_[0] = '\0';
        return false;
    }
    if (exists_) {
        // The owner first: changing it may clear set-id bits that the mode then restores.
        if (uid_ != ::geteuid() || gid_ != ::getegid())
            (void)::fchown(fd, uid_, gid_);
        if (::fchmod(fd, mode_) != 0) {
            int e = errno;
            ::close(fd);
            abandon();
            errno = e;
            return false;
        }
    }
    f_.reset(::fdopen(fd, "w"));
    if (!f_) {
        int e = errno;
        ::close(fd);
        abandon();
        errno = e;
        return false;
    }
    return true;
}

bool WholeFile::commit()
{
    if (!f_)
        return false;
    FILE *f = f_.release();
    bool ok = std::fflush(f) == 0 && std::ferror(f) == 0;
    int e = errno;
    if (ok && temp_[0] != '\0' && (flags_ & kSync) != 0 && ::fsync(fileno(f)) != 0) {
        ok = false;
        e = errno;
    }
    if (std::fclose(f) != 0 && ok) {
        ok = false;
        e = errno;
    }
    if (temp_[0] == '\0') {
        errno = e;
        return ok;
    }
    if (ok && std::rename(temp_, target_) != 0) {
        ok = false;
        e = errno;
    }
    if (!ok) {
        abandon();
        errno = e;
        return false;
    }
    temp_[0] = '\0';
    if ((flags_ & kSync) != 0)
        sync_dir(split(target_));
    return true;
}

void WholeFile::abandon()
{
    f_.reset();
    if (temp_[0] != '\0') {
        int e = errno;
        (void)::unlink(temp_);
        errno = e;
        temp_[0] = '\0';
    }
}

} // namespace devlib
