// Client of the configuration store driver.
#include "devlib.h"

#include "platform/root.h"
#include "platform/store_driver.h"
#include "platform/fd.h"
#include "platform/wholefile.h"
#include "store/client.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <climits>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/mman.h>
#include <csignal>

// Older C libraries' headers lack it; its value is the kernel's on every
// processor this system is built for.
#ifndef O_TMPFILE
#define O_TMPFILE (020000000 | O_DIRECTORY)
#endif

namespace devlib::store {
namespace {

constexpr const char *kDevice = "/dev/nvram";
constexpr const char *kRecoveryFile = "/flash/config";
constexpr std::size_t kLookupLocal = 50;
constexpr std::size_t kRecordLocal = 100;
constexpr std::size_t kIndexedName = 50; // 49 characters and the NUL

// Process-wide client state. The mapping is never unmapped: callers keep
// pointers into it.
int g_fd = -1;
const char *g_map = nullptr;

// Scratch buffer: on the stack up to N bytes, else a heap block of exactly n.
template <std::size_t N> class Scratch {
public:
    explicit Scratch(std::size_t n) : p_(n <= N ? local_ : static_cast<char *>(std::malloc(n))) {}
    ~Scratch()
    {
        if (p_ != local_)
            std::free(p_);
    }
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    char *get() const { return p_; }

private:
    char local_[N];
    char *p_;
};

// How a set meets a refused record, and what the recoveries of a load found.
struct Recovery {
    bool allowed = true;    // a refused record recovers: dump, free, reload, write again
    bool reloading = false; // the reload of a recovery, under its lock: no nested one
    bool futile = false;    // the last recovery made no room (the store is full of live values)
};

// What a load does with each refused pair: counts it, names it.
struct Refusals {
    unsigned *count;
    void (*each)(const char *name, void *ctx);
    void *ctx;
};

int load_stream(FILE *f, Recovery &rc, const Refusals *refused);
int dump_for_reload(UniqueFd *src);

// Between processes, on the store descriptor: a set holds it shared, the
// recovery (dump, free, reload) and a dump exclusive, so that no set of
// another process falls between the recovery's dump and its reload and is
// lost, and a dump is published before the next one is taken. A driver
// without locks (a test's) holds nothing; the steps stay the same.
bool lock_store(int how)
{
    if (g_fd < 0)
        return false;
    int r;
    do
        r = ::flock(g_fd, how);
    while (r != 0 && errno == EINTR);
    return r == 0;
}
void unlock_store(bool held)
{
    if (held && g_fd >= 0) {
        int e = errno;
        (void)::flock(g_fd, LOCK_UN);
        errno = e;
    }
}

// One set or unset record. A refused record recovers as rc allows; a
// recovery that leaves it refused makes rc futile, and a later write that
// replaced or removed a value (what a free releases) makes it hopeful again.
int set_record(const char *name, const char *value, Recovery &rc)
{
    std::size_t n = std::strlen(name) + 1;
    if (g_fd < 0) {
        int r = nvram_init(nullptr);
        if (r != 0)
            return r;
    }
    if (value != nullptr)
        n += std::strlen(value) + 1;
    Scratch<kRecordLocal> buf(n);
    if (buf.get() == nullptr)
        return -ENOMEM;
    if (value != nullptr) {
        std::size_t nl = std::strlen(name);
        std::memcpy(buf.get(), name, nl);
        buf.get()[nl] = '=';
        std::memcpy(buf.get() + nl + 1, value, n - nl - 1);
    } else {
        std::memcpy(buf.get(), name, n);
    }
    const Driver &d = driver();
    // Only while futile: one lookup more a pair, to see what the write leaves to free.
    bool leaves_old = false;
    if (rc.futile) {
        const char *old = nvram_get(name);
        leaves_old = old != nullptr && (value == nullptr || std::strcmp(old, value) != 0);
    }
    // The reload of a recovery runs under its exclusive lock.
    bool held = !rc.reloading && lock_store(LOCK_SH);
    ssize_t r = d.write(g_fd, buf.get(), n);
    if (r >= 0 && leaves_old)
        rc.futile = false;
    if (r < 0 && rc.allowed && !rc.reloading && !rc.futile) {
        held = lock_store(LOCK_EX) || held;
        // Free and reload only a store that was saved whole: after a failed or
        // cut dump the file holds an older store or none, and reloading it
        // would revert or lose settings.
        bool room = false;
        UniqueFd saved;
        if (dump_for_reload(&saved) == 0) {
            d.ioctl(g_fd, kReqFree, nullptr);
            Recovery reload;
            reload.reloading = true;
            UniqueFile f(::fdopen(saved.get(), "r"));
            if (f) {
                (void)saved.release(); // the stream owns it
                load_stream(f.get(), reload, nullptr);
            }
            room = d.write(g_fd, buf.get(), n) >= 0;
        }
        rc.futile = !room;
    }
    unlock_store(held);
    return r == static_cast<ssize_t>(n) ? 0 : static_cast<int>(r);
}

// The pairs of a stream, each set in turn, recovering as rc allows.
int load_stream(FILE *f, Recovery &rc, const Refusals *refused)
{
    // Whole lines, whatever their length: a line cut in pieces would store a
    // cut value and read its tail as a pair of its own.
    char *line = nullptr;
    std::size_t cap = 0;
    while (getline(&line, &cap, f) > 0) {
        char *name;
        char *value;
        if (ParseNameValue(line, &name, &value) != 0)
            continue;
        // Stored, also where the recovery stored it after a refusal.
        if (set_record(name, value, rc) != 0 && refused != nullptr) {
            const char *now = nvram_get(name);
            if (now == nullptr || std::strcmp(now, value) != 0) {
                ++*refused->count;
                if (refused->each != nullptr)
                    refused->each(name, refused->ctx);
            }
        }
    }
    std::free(line);
    return 0;
}

int load_file(const char *path, Recovery &rc, const Refusals *refused)
{
    DevPath mapped(path);
    UniqueFile f(std::fopen(mapped, "re"));
    if (!f) {
        std::fprintf(stderr, "file: %s does not exist ..\n", path);
        return -1;
    }
    return load_stream(f.get(), rc, refused);
}

int compose_index(char (&out)[kIndexedName], const char *prefix, int index)
{
    int n = std::snprintf(out, sizeof out, "%s@%d", prefix, index);
    return n >= 0 && static_cast<std::size_t>(n) < sizeof out ? 0 : -1;
}

// The store open, or false with errno set to the store's own errno value.
bool opened()
{
    if (g_fd >= 0)
        return true;
    int r = nvram_init(nullptr);
    errno = r;
    return r == 0;
}

} // namespace

DumpLock::DumpLock() { held_ = opened() && lock_store(LOCK_EX); }

DumpLock::~DumpLock() { unlock_store(held_); }

namespace {

int dump_to(const char *path) { return driver().ioctl(g_fd, kReqDump, const_cast<char *>(path)) >= 0 ? 0 : -1; }

// Whether the dump the driver wrote into fd is whole, read from its start:
// it ends with its line end, or it is empty (an empty store) in a file that
// takes a byte more. The driver may cut its dump where the disk fills and
// still report success; a cut dump that cannot take a byte more was cut by
// a full disk (ENOSPC), any other by something else (EIO). The probe goes;
// the file is left as the driver wrote it. The recovery takes no empty dump
// (empty_ok false): it would free and reload nothing, and a driver that
// wrote nothing would have the store emptied. 0, or -1 with errno.
int check_whole(int fd, bool empty_ok)
{
    if (::lseek(fd, 0, SEEK_SET) != 0)
        return -1;
    char buf[256];
    ssize_t got;
    off_t size = 0;
    char last = 0;
    while ((got = ::read(fd, buf, sizeof buf)) > 0 || (got < 0 && errno == EINTR)) {
        if (got > 0) {
            size += got;
            last = buf[got - 1];
        }
    }
    if (got < 0)
        return -1;
    if (size > 0 && last == '\n')
        return 0;
    if (size == 0 && !empty_ok) {
        errno = EIO;
        return -1;
    }
    ssize_t w;
    do
        w = ::write(fd, "\n", 1);
    while (w < 0 && errno == EINTR);
    int e = w == 1 ? EIO : errno == ENOSPC || errno == EDQUOT ? ENOSPC : EIO;
    if (w == 1 && ::ftruncate(fd, size) != 0)
        return -1;
    if (size == 0 && w == 1)
        return 0;
    errno = e;
    return -1;
}

// A file of this process's own in /tmp (in the device tree's root where it
// has none) that has no name another process could open, and none left
// behind however the process ends: made unnamed where the kernel can, else
// made and unlinked at once with no signal between. The driver is handed
// its "/proc/self/fd" name. fd, or -1 with errno.
int open_private()
{
    DevPath tmp("/tmp");
    DevPath root("/");
    struct stat st;
    bool in_tmp = ::stat(tmp, &st) == 0 && S_ISDIR(st.st_mode) && ::access(tmp, W_OK | X_OK) == 0;
    const char *dir = in_tmp ? tmp.c_str() : root.c_str();
    int fd = ::open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0 || (errno != EISDIR && errno != EINVAL && errno != EOPNOTSUPP))
        return fd;
    char name[PATH_MAX];
    int n = std::snprintf(name, sizeof name, "%s/.nvram-XXXXXX", dir);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof name) {
        errno = ENAMETOOLONG;
        return -1;
    }
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    (void)::sigprocmask(SIG_BLOCK, &all, &old); // cannot fail with these arguments
    fd = ::mkostemp(name, O_CLOEXEC);
    if (fd >= 0)
        (void)::unlink(name); // in a directory it could create in
    int e = errno;
    (void)::sigprocmask(SIG_SETMASK, &old, nullptr);
    errno = e;
    return fd;
}

// The private dump, under the caller's lock: 0 with *out at its start.
int dump_private(UniqueFd *out, bool empty_ok = true)
{
    UniqueFd fd(open_private());
    if (!fd.ok())
        return -1;
    char self[32];
    (void)std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd.get()); // fits: 14 and an int
    if (dump_to(self) != 0 || check_whole(fd.get(), empty_ok) != 0 || ::lseek(fd.get(), 0, SEEK_SET) != 0)
        return -1;
    *out = static_cast<UniqueFd &&>(fd);
    return 0;
}

constexpr int kInPlace = 1;

// The dump into temp (the name beside target, dir_len its directory's part
// with the slash), which replaces target when whole: 0, -1 with errno, or
// kInPlace where a rename cannot replace target. It gets old's mode and
// owner (a new file: 0644). temp is changed.
int dump_beside(const char *target, char *temp, int dir_len, const struct stat *old, bool empty_ok)
{
    mode_t mode = old != nullptr ? old->st_mode & 07777 : 0644;
    for (int attempt = 0; attempt < 10; attempt++) {
        // The temporary file, emptied: what a killed dump left is taken over.
        UniqueFd fd(::open(temp, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
        // A directory that takes no new file: a writable file in it is
        // written in place.
        if (!fd.ok())
            return errno == EROFS || errno == EACCES || errno == EPERM ? kInPlace : -1;
        if (!temp_files::lock(fd.get()))
            continue; // a cleanup took it before the lock did: a new one
        // Whole, and synced, as the driver's own writes may not be.
        int e;
        if (dump_to(temp) != 0 || check_whole(fd.get(), empty_ok) != 0) {
            e = errno;
        } else {
            // The owner where the process may give it, as the whole-file writer.
            if (old != nullptr)
                (void)::fchown(fd.get(), old->st_uid, old->st_gid);
            if (::fsync(fd.get()) == 0 && ::fchmod(fd.get(), mode) == 0 && ::rename(temp, target) == 0) {
                temp[dir_len] = '\0'; // the rename made durable
                temp_files::sync_dir(dir_len != 0 ? temp : ".");
                return 0;
            }
            e = errno;
        }
        (void)::unlink(temp); // under its lock still; else the next dump takes it over
        errno = e;
        return e == EBUSY || e == EXDEV ? kInPlace : -1; // a bind-mounted file
    }
    errno = EBUSY;
    return -1;
}

// Whether a dump to device_path is made there (a regular file, or none yet)
// rather than through a private copy (anything that can make its writer
// wait: a FIFO, a terminal, a device). ENAMETOOLONG for a path too long.
int regular_target(const char *device_path, bool *regular)
{
    DevPath mapped(device_path);
    if (!mapped.ok()) {
        errno = ENAMETOOLONG;
        return -1;
    }
    struct stat st;
    *regular = ::stat(mapped, &st) != 0 || S_ISREG(st.st_mode);
    return 0;
}

// The checked dump of dump_whole, under the caller's lock.
int dump_checked(const char *device_path, bool empty_ok = true)
{
    DevPath mapped(device_path);
    // The file a link names is replaced; the link stays.
    char resolved[PATH_MAX];
    const char *target = ::realpath(mapped, resolved);
    if (target == nullptr) {
        if (errno != ENOENT)
            return -1;
        target = mapped; // a new file
    }
    struct stat st;
    bool had = ::stat(target, &st) == 0;
    int r = kInPlace;
    // A file with other names gets the driver's dump in place, as before.
    if (!had || (S_ISREG(st.st_mode) && st.st_nlink == 1)) {
        // One fixed name, used under the dump lock only: the file a killed
        // dump left is taken over by the next dump. Its name follows the rule
        // of platform/wholefile.h, formed here: nvram has no room for the
        // writer's own code.
        char temp[PATH_MAX];
        int dir_len = 0;
        for (int i = 0; target[i] != '\0'; i++)
            dir_len = target[i] == '/' ? i + 1 : dir_len;
        int n = std::snprintf(temp, sizeof temp, "%.*s.%.*s%sNVRAM0", dir_len, target,
                              static_cast<int>(kTempNameKept), target + dir_len, kTempMark);
        if (n < 0 || static_cast<std::size_t>(n) >= sizeof temp) {
            errno = ENAMETOOLONG;
            return -1;
        }
        r = dump_beside(target, temp, dir_len, had ? &st : nullptr, empty_ok);
    }
    return r == kInPlace ? dump_to(target) : r;
}

// The recovery's dump, under its lock, and the file to reload from: the
// recovery file when it is a regular one (or none yet), dumped whole; else
// (a FIFO, a device) a private copy, so that no set waits on a reader.
int dump_for_reload(UniqueFd *src)
{
    bool regular = false;
    if (regular_target(kRecoveryFile, &regular) != 0)
        return -1;
    if (!regular)
        return dump_private(src, false);
    if (dump_checked(kRecoveryFile, false) != 0)
        return -1;
    DevPath mapped(kRecoveryFile);
    src->reset(::open(mapped, O_RDONLY | O_CLOEXEC));
    return src->ok() ? 0 : -1;
}

// Copies what is left of in to out, whole: 0, or -1 with errno.
int copy_fd(int in, int out)
{
    char buf[4096];
    for (;;) {
        ssize_t got = ::read(in, buf, sizeof buf);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return got == 0 ? 0 : -1;
        for (ssize_t done = 0; done < got;) {
            ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(got - done));
            if (w < 0 && errno != EINTR)
                return -1;
            done += w > 0 ? w : 0;
        }
    }
}

} // namespace

int dump_whole(const char *device_path)
{
    if (!opened())
        return -1;
    DumpLock lock;
    return dump_checked(device_path);
}

int dump_out(const char *device_path)
{
    if (!opened())
        return -1;
    bool regular = false;
    if (regular_target(device_path, &regular) != 0)
        return -1;
    if (regular)
        return dump_whole(device_path);
    UniqueFd copy;
    {
        DumpLock lock;
        if (dump_private(&copy) != 0)
            return -1;
    }
    DevPath mapped(device_path);
    UniqueFd out(::open(mapped, O_WRONLY | O_TRUNC | O_NOCTTY | O_CLOEXEC));
    if (!out.ok() || copy_fd(copy.get(), out.get()) != 0)
        return -1;
    return ::close(out.release()) == 0 || errno == EINTR ? 0 : -1;
}

int private_dump(UniqueFd *out)
{
    if (!opened())
        return -1;
    DumpLock lock;
    return dump_private(out);
}

int load(const char *device_path, unsigned *refused, void (*each)(const char *name, void *ctx), void *ctx)
{
    *refused = 0;
    Recovery rc;
    Refusals r = {refused, each, ctx};
    return load_file(device_path, rc, &r);
}

void reset_client()
{
    // Closed, not leaked: a test program opens a fresh device in every test.
    if (g_fd >= 0)
        driver().close(g_fd);
    g_fd = -1;
    g_map = nullptr;
}

} // namespace devlib::store

using namespace devlib::store;

extern "C" int nvram_init(void *)
{
    const Driver &d = driver();
    devlib::DevPath path(kDevice);
    g_fd = d.open(path);
    if (g_fd < 0) {
        int e = errno;
        std::perror(kDevice);
        return e;
    }
    // One mapping for the life of the process: callers keep pointers into it,
    // and a new one per reopen would use up the address space.
    if (g_map != nullptr)
        return 0;
    void *m = d.map(g_fd, kMapSize);
    if (m == MAP_FAILED) {
        int e = errno;
        d.close(g_fd);
        g_fd = -1;
        errno = e;
        std::perror(kDevice);
        return e;
    }
    g_map = static_cast<const char *>(m);
    return 0;
}

extern "C" int nvram_close(void)
{
    // The descriptor is forgotten, not kept: a later operation reopens the
    // device instead of using a number that may now name another file. The
    // old mapping stays, so pointers handed out remain valid.
    if (g_fd >= 0) {
        driver().close(g_fd);
        g_fd = -1;
    }
    return 0;
}

extern "C" char *nvram_get(const char *name)
{
    std::size_t n = std::strlen(name) + 1;
    if (g_fd < 0 && nvram_init(nullptr) != 0)
        return nullptr;
    // The driver writes a 4-byte offset over the name: room for it even for "".
    Scratch<kLookupLocal> buf(n < 4 ? 4 : n);
    if (buf.get() == nullptr)
        return nullptr;
    std::memcpy(buf.get(), name, n);
    if (driver().read(g_fd, buf.get(), n) != 4)
        return nullptr;
    std::uint32_t off;
    std::memcpy(&off, buf.get(), sizeof off); // native byte order, as the driver writes it
    if (off >= kMapSize)
        return nullptr;
    return const_cast<char *>(g_map + off);
}

extern "C" int nvram_set(const char *name, const char *value)
{
    Recovery rc;
    return set_record(name, value, rc);
}

extern "C" int nvram_unset(const char *name) { return nvram_set(name, nullptr); }

extern "C" char *nvram_get_index(const char *prefix, int index)
{
    char name[kIndexedName];
    if (compose_index(name, prefix, index) != 0)
        return nullptr;
    return nvram_get(name);
}

extern "C" int nvram_set_index(const char *prefix, int index, const char *value)
{
    char name[kIndexedName];
    if (compose_index(name, prefix, index) != 0)
        return -ENAMETOOLONG;
    return nvram_set(name, value);
}

extern "C" int nvram_set_index_int(const char *prefix, int index, int number)
{
    char text[16];
    (void)std::snprintf(text, sizeof text, "%d", number); // 11 characters at most
    return nvram_set_index(prefix, index, text);
}

extern "C" int nvram_free(void)
{
    if (g_fd < 0) {
        int r = nvram_init(nullptr);
        if (r != 0)
            return r;
    }
    driver().ioctl(g_fd, kReqFree, nullptr);
    return 0;
}

extern "C" int nvram2file(const char *path)
{
    if (g_fd < 0) {
        int r = nvram_init(nullptr);
        if (r != 0)
            return r;
    }
    (void)devlib::store::dump_out(path); // the dump's result is not reported
    return 0;
}

extern "C" int file2nvram(const char *path)
{
    Recovery rc;
    return load_file(path, rc, nullptr);
}
