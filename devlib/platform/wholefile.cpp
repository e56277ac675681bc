#include "platform/wholefile.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#ifndef FALLOC_FL_KEEP_SIZE
#include <linux/falloc.h>
#endif
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace devlib {
namespace {

constexpr int kMaxLinks = 40;          // as the kernel's own limit on a path
constexpr std::size_t kSuffix = kTempSuffix;
// Room in a name for ".", the mark and the suffix: longer names are cut in
// the temporary name only.
constexpr std::size_t kNameKept = kTempNameKept;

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

bool digit(char c) { return c >= '0' && c <= '9'; }
bool drawn(char c) { return digit(c) || (c >= 'a' && c <= 'z'); }

// A temporary name that a writer of the name could have made:
// ".<name, cut>.tmp-" and a suffix it draws (random_suffix) or the store
// dump's fixed one. A user's ".<name>.tmp-backup" is none.
bool temp_of(const char *entry, const char *name, std::size_t name_len)
{
    std::size_t kept = name_len < kNameKept ? name_len : kNameKept;
    if (entry[0] != '.' || std::strncmp(entry + 1, name, kept) != 0)
        return false;
    const char *p = entry + 1 + kept;
    if (std::strncmp(p, kTempMark, sizeof kTempMark - 1) != 0)
        return false;
    p += sizeof kTempMark - 1;
    if (std::strcmp(p, kTempFixed) == 0)
        return true;
    if (!digit(p[0]))
        return false;
    for (std::size_t i = 1; i < kSuffix; i++)
        if (!drawn(p[i]))
            return false;
    return p[kSuffix] == '\0';
}

// The directory of a split path, "/" for a file at the top.
bool dir_of(const Split &s, char (&out)[PATH_MAX])
{
    return s.dir_len != 0 ? copy(out, s.dir, s.dir_len) : copy(out, "/", 1);
}

// Removes what writers of this file left when they were killed: the
// temporary files that no writer holds a lock on. A live writer holds its lock
// from just after creating its file (and checks, once it has it, that the
// file was not removed in between).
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
        if (n <= 0 || static_cast<std::size_t>(n) >= sizeof stale)
            continue;
        UniqueFd fd(::open(stale, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd.ok())
            continue;
        // Held: its writer is alive. A file system without locks cannot tell,
        // and the file goes as it did before writers locked theirs.
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
            continue;
        struct stat held;
        struct stat named;
        // Still the file that was locked (not one made since under the same name).
        if (::fstat(fd.get(), &held) == 0 && ::lstat(stale, &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino)
            (void)::unlink(stale);
    }
    ::closedir(d);
}

// Files that the kernel serves: a rename cannot replace them.
bool kernel_file(const char *path)
{
    constexpr unsigned long kProcMagic = 0x9fa0;
    constexpr unsigned long kSysfsMagic = 0x62656572;
    struct statfs fs;
    if (::statfs(path, &fs) != 0)
        return false;
    auto type = static_cast<unsigned long>(fs.f_type);
    return type == kProcMagic || type == kSysfsMagic;
}

bool write_all(int fd, const char *p, std::size_t n)
{
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// Names need only differ from those of other writers of the same file now.
// A digit first, then lower case letters and digits: no word a user gives a
// file, and no fixed name (upper case, wholefile.h).
void random_suffix(char (&out)[kSuffix + 1])
{
    static const char kChars[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    static unsigned state = 0; // 32-bit: no 64-bit arithmetic on MIPS32
    struct timespec ts = {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    state ^= static_cast<unsigned>(ts.tv_nsec) ^ static_cast<unsigned>(ts.tv_sec) ^
             (static_cast<unsigned>(::getpid()) << 16);
    for (std::size_t i = 0; i < kSuffix; i++) {
        state = state * 1103515245u + 12345u;
        out[i] = kChars[(state >> 8) % (i == 0 ? 10 : sizeof kChars - 1)];
    }
    out[kSuffix] = '\0';
}

void sync_dir(const Split &s)
{
    char dir[PATH_MAX];
    if (dir_of(s, dir))
        temp_files::sync_dir(dir);
}

} // namespace

WholeFile::WholeFile(const char *path, unsigned flags) : flags_(flags)
{
    if (path == nullptr || path[0] == '\0') {
        errno = ENOENT;
        return;
    }
    bool reads_old = (flags_ & kReadsOld) != 0;
    if ((flags_ & kInPlace) != 0 && !reads_old) {
        open_in_place(path);
        return;
    }
    if (!resolve(path))
        return;
    if (target_[0] == '\0') {
        // Only written as it is, which empties it before an edit could read it.
        if (reads_old) {
            errno = EINVAL;
            return;
        }
        open_in_place(path);
        return;
    }
    // A device's file edited: the old content read whole, the new one
    // copied in once complete.
    if ((flags_ & kInPlace) != 0 && exists_)
        copy_in_ = true;
    if (open_temp())
        return;
    // A directory that takes no new file, with the file itself writable:
    // written in place, as it was before.
    if (exists_ && (flags_ & kReadsOld) == 0 && (errno == EROFS || errno == EACCES || errno == EPERM)) {
        char target[PATH_MAX];
        std::memcpy(target, target_, sizeof target);
        target_[0] = '\0';
        open_in_place(target);
    }
}

bool WholeFile::open_in_place(const char *path)
{
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    f_.reset(::fdopen(fd, "w"));
    if (!f_) {
        int e = errno;
        ::close(fd);
        errno = e;
        return false;
    }
    return true;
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
            // The kernel's files take the text only where they are.
            if (kernel_file(target_)) {
                target_[0] = '\0';
                return true;
            }
            // Other names of the file must see the new content: it is copied
            // in, once complete.
            copy_in_ = st.st_nlink > 1;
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

namespace {

// The temporary name ".<name>.tmp-<suffix>" beside target.
bool temp_name(const char *target, const char *suffix, char (&out)[PATH_MAX])
{
    Split s = split(target);
    std::size_t kept = s.name_len < kNameKept ? s.name_len : kNameKept;
    int n = std::snprintf(out, sizeof out, "%.*s/.%.*s%s%s", static_cast<int>(s.dir_len), s.dir,
                          static_cast<int>(kept), s.name, kTempMark, suffix);
    if (s.name_len == 0 || n < 0 || static_cast<std::size_t>(n) >= sizeof out) {
        out[0] = '\0';
        errno = s.name_len == 0 ? EISDIR : ENAMETOOLONG;
        return false;
    }
    return true;
}


// A new temporary file for target, locked: its descriptor, or -1 with errno.
int create_temp(const char *target, char (&temp)[PATH_MAX])
{
    for (int attempt = 0; attempt < 100; attempt++) {
        char suffix[kSuffix + 1];
        random_suffix(suffix);
        if (!temp_name(target, suffix, temp))
            return -1;
        int fd = ::open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno == EEXIST)
            continue;
        if (fd < 0)
            break;
        if (!temp_files::lock(fd)) {
            ::close(fd); // a cleanup took it between the create and the lock: a new one
            continue;
        }
        return fd;
    }
    temp[0] = '\0';
    return -1;
}

} // namespace

bool WholeFile::open_temp()
{
    remove_stale(split(target_));
    int fd = create_temp(target_, temp_);
    if (fd < 0)
        return false;
    lock_.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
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
    // Where the old file's room may be freed: only when the new one runs out
    // of room beside it (write_temp).
    if (exists_ && (flags_ & kFreeOld) != 0) {
        ::close(fd); // lock_ writes it
        cookie_io_functions_t io = {nullptr, write_temp, nullptr, nullptr};
        f_.reset(::fopencookie(this, "w", io));
    } else {
        f_.reset(::fdopen(fd, "w"));
        if (!f_)
            ::close(fd);
    }
    if (!f_) {
        int e = errno;
        abandon();
        errno = e;
        return false;
    }
    return true;
}

ssize_t WholeFile::write_temp(void *self, const char *p, std::size_t n)
{
    auto *w = static_cast<WholeFile *>(self);
    std::size_t done = 0;
    while (done < n) {
        ssize_t r = ::write(w->direct_.ok() ? w->direct_.get() : w->lock_.get(), p + done, n - done);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && errno == ENOSPC && !w->freed_) {
            // No room beside the old file: its room is freed, so that what
            // fitted when it was rewritten in place still fits. A file with
            // other names is not emptied for a copy that then has no room
            // either: the new content goes into it in place, emptied first.
            w->freed_ = true;
            if (w->copy_in_ ? w->move_in_place() : ::truncate(w->target_, 0) == 0)
                continue;
            errno = ENOSPC;
        }
        if (r <= 0)
            return -1;
        done += static_cast<std::size_t>(r);
    }
    return static_cast<ssize_t>(n);
}

// The temporary file's content so far goes into the target in place: the
// target is emptied first (its room freed, as for a file with one name), so
// that a kill leaves it empty or holding a prefix of the new content, never
// new pages over old ones; then the temporary file's room is freed. The rest
// of the stream follows it there (write_temp). Only where what was written
// fits in the room the old content frees: else false (ENOSPC), the target
// untouched.
bool WholeFile::move_in_place()
{
    UniqueFd in(::open(temp_, O_RDONLY | O_CLOEXEC)); // lock_ is open for writing only
    UniqueFd out(in.ok() ? ::open(target_, O_WRONLY | O_NOCTTY | O_CLOEXEC) : -1);
    off_t size = ::lseek(lock_.get(), 0, SEEK_CUR);
    struct stat st;
    if (!out.ok() || size < 0 || ::fstat(out.get(), &st) != 0)
        return false;
    if (size > st.st_size) {
        errno = ENOSPC;
        return false;
    }
    if (::ftruncate(out.get(), 0) != 0)
        return false;
    char buf[4096];
    for (off_t at = 0; at < size;) {
        ssize_t n = ::read(in.get(), buf, sizeof buf);
        if (n <= 0 || ::write(out.get(), buf, static_cast<std::size_t>(n)) != n) {
            if (n == 0)
                errno = EIO; // the temporary file shorter than written
            return false;
        }
        at += n;
    }
    if (::ftruncate(lock_.get(), 0) != 0)
        return false;
    direct_ = static_cast<UniqueFd &&>(out);
    return true;
}

bool WholeFile::commit()
{
    if (!f_)
        return false;
    FILE *f = f_.release();
    bool ok = std::fflush(f) == 0 && std::ferror(f) == 0;
    int e = errno;
    // The stream's own descriptor; under kFreeOld it has none (write_temp).
    int fd = fileno(f) >= 0 ? fileno(f) : lock_.get();
    if (ok && temp_[0] != '\0' && (flags_ & kSync) != 0 && ::fsync(fd) != 0) {
        ok = false;
        e = errno;
    }
    if (std::fclose(f) != 0 && ok) {
        ok = false;
        e = errno;
    }
    if (direct_.ok()) {
        // Written in place over the old content: cut to its length.
        off_t end = ::lseek(direct_.get(), 0, SEEK_CUR);
        if (ok && (end < 0 || ::ftruncate(direct_.get(), end) != 0 ||
                   ((flags_ & kSync) != 0 && ::fsync(direct_.get()) != 0))) {
            ok = false;
            e = errno;
        }
        if (::close(direct_.release()) != 0 && ok) {
            ok = false;
            e = errno;
        }
        abandon();
        errno = e;
        return ok;
    }
    if (temp_[0] == '\0') {
        errno = e;
        return ok;
    }
    if (ok && (copy_in_ || std::rename(temp_, target_) != 0)) {
        e = copy_in_ ? EMLINK : errno;
        // A file with other names, or a mount point (a bind-mounted file:
        // the rename fails), takes the complete new content in place.
        ok = (copy_in_ || e == EBUSY || e == EXDEV) && copy_in_place();
        if (ok) {
            abandon();
            return true;
        }
        e = errno;
    }
    if (!ok) {
        abandon();
        errno = e;
        return false;
    }
    temp_[0] = '\0';
    lock_.reset();
    if ((flags_ & kSync) != 0)
        sync_dir(split(target_));
    return true;
}

// The file keeps what it had when its new content cannot have the room: that
// is taken first. A write that fails after that (an I/O error) leaves it cut
// (commit() reports it).
bool WholeFile::copy_in_place()
{
    UniqueFd in(::open(temp_, O_RDONLY | O_CLOEXEC));
    UniqueFd out(in.ok() ? ::open(target_, O_WRONLY | O_NOCTTY | O_CLOEXEC) : -1);
    struct stat st;
    if (!out.ok() || ::fstat(in.get(), &st) != 0)
        return false;
    if (st.st_size > 0 && ::fallocate(out.get(), FALLOC_FL_KEEP_SIZE, 0, st.st_size) != 0 && errno != EOPNOTSUPP &&
        errno != ENOSYS)
        return false;
    char buf[512];
    for (;;) {
        ssize_t n = ::read(in.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        if (!write_all(out.get(), buf, static_cast<std::size_t>(n)))
            return false;
    }
    if (::ftruncate(out.get(), st.st_size) != 0)
        return false;
    if ((flags_ & kSync) != 0 && ::fsync(out.get()) != 0)
        return false;
    return ::close(out.release()) == 0;
}

void WholeFile::abandon()
{
    f_.reset();
    if (temp_[0] != '\0') {
        int e = errno;
        (void)::unlink(temp_); // under the lock still: no other writer's file can be there
        errno = e;
        temp_[0] = '\0';
    }
    lock_.reset();
}

} // namespace devlib
