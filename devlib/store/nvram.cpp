// Client of the configuration store driver.
#include "devlib.h"

#include "platform/root.h"
#include "platform/store_driver.h"
#include "platform/fd.h"
#include "platform/wholefile.h"
#include "store/client.h"
#include "store/dump_core.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <climits>
#include <string_view>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/mman.h>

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

// How a set meets a refused record: a recovery (dump, free, reload, write
// again) can only help where a free releases at least the record's room, so
// it runs only while the room that landed writes may have left to release
// since the last recovery (the records they replaced) reaches the record's
// size. Before any recovery that is unknown: kMapSize, no record is larger.
struct Recovery {
    bool reloading = false; // the reload of a recovery, under its lock: no recovery of its own
    std::size_t released = kMapSize;
};

// A load: its recoveries, and what it does with each pair the store does not
// hold once the load is done with it (counts it, names it).
struct Load {
    Recovery rc;
    unsigned refused = 0;
    void (*each)(const char *name) = nullptr;
};

int recovery_dump();
void reload_pair(char *name, char *value, void *);
int for_each_pair(const char *path, void (*fn)(char *name, char *value, void *ctx), void *ctx);

// Between processes, on the store descriptor: a set holds it shared, the
// recovery (dump, free, reload) and a dump exclusive, so that no set of
// another process falls between the recovery's dump and its reload and is
// lost, and a dump is published before the next one is taken. A driver
// without locks (a test's) holds nothing; the steps stay the same.
bool lock_fd(int fd, int how)
{
    int r;
    do
        r = ::flock(fd, how);
    while (r != 0 && errno == EINTR);
    return r == 0;
}
bool lock_store(int how) { return g_fd >= 0 && lock_fd(g_fd, how); }
void unlock_store(bool held)
{
    if (held && g_fd >= 0) {
        int e = errno;
        (void)::flock(g_fd, LOCK_UN);
        errno = e;
    }
}

// One set or unset record; a refused one recovers as rc allows.
int set_record(const char *name, const char *value, Recovery &rc)
{
    if (g_fd < 0) {
        int r = nvram_init(nullptr);
        if (r != 0)
            return r;
    }
    // "NAME=VALUE" or "NAME", with its NUL.
    std::size_t nl = std::strlen(name);
    std::size_t n = nl + 1 + (value != nullptr ? std::strlen(value) + 1 : 0);
    Scratch<kRecordLocal> buf(n);
    if (buf.get() == nullptr)
        return -ENOMEM;
    std::memcpy(buf.get(), name, nl);
    buf.get()[nl] = '\0';
    if (value != nullptr) {
        buf.get()[nl] = '=';
        std::memcpy(buf.get() + nl + 1, value, n - nl - 1);
    }
    const Driver &d = driver();
    // The reload of a recovery runs under its exclusive lock.
    bool held = !rc.reloading && lock_store(LOCK_SH);
    ssize_t r = d.write(g_fd, buf.get(), n);
    if (r < 0 && !rc.reloading && rc.released >= n) {
        held = lock_store(LOCK_EX) || held;
        rc.released = 0;
        // Free and reload only a store that was saved whole: after a failed or
        // cut dump the file holds an older store or none, and reloading it
        // would revert or lose settings.
        if (recovery_dump() == 0) {
            d.ioctl(g_fd, kReqFree, nullptr);
            (void)for_each_pair(kRecoveryFile, reload_pair, nullptr);
            (void)d.write(g_fd, buf.get(), n);
        }
    }
    unlock_store(held);
    return r == static_cast<ssize_t>(n) ? 0 : static_cast<int>(r);
}

void reload_pair(char *name, char *value, void *)
{
    Recovery rc;
    rc.reloading = true;
    (void)set_record(name, value, rc);
}

// Each pair of a file that ParseNameValue takes, to fn: 0, or -1 when the
// file cannot be opened. The recovery's reload and a load share it; a
// program that never loads carries no more of a load than this.
int for_each_pair(const char *path, void (*fn)(char *name, char *value, void *ctx), void *ctx)
{
    DevPath mapped(path);
    UniqueFile f(std::fopen(mapped, "re"));
    if (!f) {
        std::fprintf(stderr, "file: %s does not exist ..\n", path);
        return -1;
    }
    // Whole lines, whatever their length: a line cut in pieces would store a
    // cut value and read its tail as a pair of its own.
    char *line = nullptr;
    std::size_t cap = 0;
    while (getline(&line, &cap, f.get()) > 0) {
        char *name;
        char *value;
        if (ParseNameValue(line, &name, &value) == 0)
            fn(name, value, ctx);
    }
    std::free(line);
    return 0;
}

void load_pair(char *name, char *value, void *ctx)
{
    Load &l = *static_cast<Load *>(ctx);
    // The value a landed write replaces is what a free may release (with its
    // name, not counted): its length, read before the write changes it.
    // Counted only once a recovery has run, and no further than a record can
    // need.
    const char *old = l.rc.released < kMapSize ? nvram_get(name) : nullptr;
    std::size_t was = old != nullptr ? std::strlen(old) + 1 : 0;
    // Stored, also where the recovery stored it after a refusal.
    const char *now = set_record(name, value, l.rc) == 0 ? value : nvram_get(name);
    if (now != nullptr && std::strcmp(now, value) == 0) {
        l.rc.released += was;
    } else {
        ++l.refused;
        if (l.each != nullptr)
            l.each(name);
    }
}

int compose_index(char (&out)[kIndexedName], const char *prefix, int index)
{
    int n = std::snprintf(out, sizeof out, "%s@%d", prefix, index);
    return n >= 0 && static_cast<std::size_t>(n) < sizeof out ? 0 : -1;
}

} // namespace

// The store open, or false with errno set to the store's own errno value.
bool opened()
{
    if (g_fd >= 0)
        return true;
    int r = nvram_init(nullptr);
    errno = r;
    return r == 0;
}

DumpLock::DumpLock() : open_(opened()) { held_ = open_ && lock_store(LOCK_EX); }

DumpLock::~DumpLock() { unlock_store(held_); }

int dump_read(int fd, FdName &self)
{
    // The driver opens the file by this name: the one fd holds, whatever
    // its path names by now.
    (void)std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd); // fits: 14 and an int
    if (driver().ioctl(g_fd, kReqDump, self) < 0)
        return -1;
    char buf[256];
    ssize_t got;
    char last = 0; // no dump holds a NUL: 0 is an empty one
    while ((got = ::read(fd, buf, sizeof buf)) > 0 || (got < 0 && errno == EINTR))
        last = got > 0 ? buf[got - 1] : last;
    if (got < 0)
        return -1;
    if (last != '\n' && last != 0) {
        errno = EIO;
        return -1;
    }
    return last != 0;
}

namespace {

// The dump into temp (the name beside target, dir_len its directory's part
// with the slash), which replaces target when whole: 0, -1 with errno, or
// kInPlace where a rename cannot replace target. It gets old's mode and
// owner (a new file: 0644). temp is changed.
int dump_beside(const char *target, char *temp, int dir_len, const struct stat *old, bool recovery)
{
    for (int attempt = 0; attempt < 10; attempt++) {
        // The temporary file, new: what a killed dump left goes first, and
        // nothing another user put at the name is written. It holds the
        // whole store, so it is private until it is published.
        (void)::unlink(temp);
        UniqueFd fd(::open(temp, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        // A directory that takes no new file: a writable file in it is
        // written in place.
        if (!fd.ok())
            return errno == EROFS || errno == EACCES || errno == EPERM ? kInPlace : -1;
        // The writers' lock of platform/wholefile.h (temp_files::lock), with
        // the store's own loop: a cleanup that took the file between its
        // making and the lock leaves it without a name; then a new one. A
        // file system without locks leaves it unguarded.
        struct stat t;
        if (lock_fd(fd.get(), LOCK_EX) && ::fstat(fd.get(), &t) == 0 && t.st_nlink == 0)
            continue;
        // Whole lines, synced, as the driver's own writes may not be. An
        // empty dump is an empty store or a driver that wrote nothing (a full
        // flash): it replaces no file with content, and the recovery, which
        // would free and reload nothing, takes none.
        FdName self;
        int got = dump_read(fd.get(), self);
        if (got == 0 && (recovery || (old != nullptr && old->st_size != 0))) {
            errno = EIO;
            got = -1;
        }
        if (got >= 0) {
            // The owner where the process may give it, as the whole-file writer.
            if (old != nullptr)
                (void)::fchown(fd.get(), old->st_uid, old->st_gid);
            if (::fsync(fd.get()) == 0 && ::fchmod(fd.get(), old != nullptr ? old->st_mode & 07777 : 0644) == 0 &&
                ::rename(temp, target) == 0) {
                temp[dir_len] = '\0'; // the rename made durable
                temp_files::sync_dir(dir_len != 0 ? temp : ".");
                return 0;
            }
        }
        int e = errno;
        (void)::unlink(temp); // under its lock still; else the next dump takes it over
        errno = e;
        return e == EBUSY || e == EXDEV ? kInPlace : -1; // a bind-mounted file
    }
    errno = EBUSY;
    return -1;
}

} // namespace

int dump_checked(const char *device_path, bool recovery)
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
        static_assert(std::string_view(kTempMark) == ".tmp-" && std::string_view(kTempFixed) == "NVRAM0");
        int n = std::snprintf(temp, sizeof temp, "%.*s.%.*s.tmp-NVRAM0", dir_len, target,
                              static_cast<int>(kTempNameKept), target + dir_len);
        if (static_cast<std::size_t>(n) >= sizeof temp) { // an error (negative) too
            errno = ENAMETOOLONG;
            return -1;
        }
        r = dump_beside(target, temp, dir_len, had ? &st : nullptr, recovery);
    }
    return r == kInPlace && recovery ? -1 : r;
}

namespace {

// The recovery's dump, under its lock, into the recovery file it reloads:
// only a regular file with one name (or none yet), dumped whole and not
// empty, through a file beside it.
int recovery_dump() { return dump_checked(kRecoveryFile, true); }

} // namespace

int load(const char *device_path, unsigned *refused, void (*each)(const char *name))
{
    Load l;
    l.each = each;
    int r = for_each_pair(device_path, load_pair, &l);
    *refused = l.refused;
    return r;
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
    bool no_copy;
    (void)devlib::store::dump_out(path, &no_copy); // the dump's result is not reported
    return 0;
}

extern "C" int file2nvram(const char *path)
{
    Load l;
    return for_each_pair(path, load_pair, &l);
}
