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

// How a set meets a refused record, and what the recoveries of a load found.
struct Recovery {
    bool reloading = false; // the reload of a recovery, under its lock: no recovery of its own
    bool futile = false;    // the last recovery made no room (the store is full of live values)
};

int recovery_dump();
void reload_pair(char *name, char *value, void *rc);
int for_each_pair(const char *path, void (*fn)(char *name, char *value, void *ctx), void *ctx);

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

// One set or unset record. A refused record recovers (dump, free, reload,
// write again) unless rc says it is a reload or that the last recovery made
// no room; a recovery that leaves the record refused makes rc futile.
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
    // The reload of a recovery runs under its exclusive lock.
    bool held = !rc.reloading && lock_store(LOCK_SH);
    ssize_t r = d.write(g_fd, buf.get(), n);
    if (r < 0 && !rc.reloading && !rc.futile) {
        held = lock_store(LOCK_EX) || held;
        // Free and reload only a store that was saved whole: after a failed or
        // cut dump the file holds an older store or none, and reloading it
        // would revert or lose settings.
        bool room = false;
        if (recovery_dump() == 0) {
            d.ioctl(g_fd, kReqFree, nullptr);
            Recovery reload;
            reload.reloading = true;
            (void)for_each_pair(kRecoveryFile, reload_pair, &reload);
            room = d.write(g_fd, buf.get(), n) >= 0;
        }
        rc.futile = !room;
    }
    unlock_store(held);
    return r == static_cast<ssize_t>(n) ? 0 : static_cast<int>(r);
}

void reload_pair(char *name, char *value, void *rc) { (void)set_record(name, value, *static_cast<Recovery *>(rc)); }

// Each pair of a file that ParseNameValue takes, to fn: 0, or -1 when the
// file cannot be opened.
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

// A load: its recoveries, and what it does with each pair the store does not
// hold once the load is done with it (counts it, names it).
struct Load {
    Recovery rc;
    unsigned *refused;
    void (*each)(const char *name, void *ctx);
    void *ctx;
};

void load_pair(char *name, char *value, void *ctx)
{
    Load &l = *static_cast<Load *>(ctx);
    // After a recovery that made no room, the next recovers again once a
    // write has left what a free releases: a replaced value. One lookup more
    // a pair, while that lasts.
    const char *old = l.rc.futile ? nvram_get(name) : nullptr;
    bool replaces = old != nullptr && std::strcmp(old, value) != 0;
    int r = set_record(name, value, l.rc);
    if (r == 0 && replaces)
        l.rc.futile = false;
    // Stored, also where the recovery stored it after a refusal.
    if (r != 0 && l.refused != nullptr) {
        const char *now = nvram_get(name);
        if (now == nullptr || std::strcmp(now, value) != 0) {
            ++*l.refused;
            if (l.each != nullptr)
                l.each(name, l.ctx);
        }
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

DumpLock::DumpLock() { held_ = opened() && lock_store(LOCK_EX); }

DumpLock::~DumpLock() { unlock_store(held_); }

int dump_to(const char *path) { return driver().ioctl(g_fd, kReqDump, const_cast<char *>(path)) >= 0 ? 0 : -1; }

namespace {

constexpr int kInPlace = 1;

// The dump into temp (the name beside target, dir_len its directory's part
// with the slash), which replaces target when whole: 0, -1 with errno, or
// kInPlace where a rename cannot replace target. It gets old's mode and
// owner (a new file: 0644). temp is changed.
int dump_beside(const char *target, char *temp, int dir_len, const struct stat *old, DumpCheck publish)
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
        // The recovery's dump counts only with lines: an empty one would
        // free and reload nothing.
        bool whole;
        if (publish != nullptr) {
            whole = publish(temp, fd.get()) == 0;
        } else {
            int got = dump_read(temp, fd.get());
            whole = got > 0;
            if (got == 0)
                errno = EIO;
        }
        if (!whole) {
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

} // namespace

int dump_checked(const char *device_path, DumpCheck publish)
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
    // The recovery reloads only a regular file: anything else could make the
    // dump wait on a reader under the lock, and cannot be read back.
    if (had && !S_ISREG(st.st_mode) && publish == nullptr)
        return -1;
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
        r = dump_beside(target, temp, dir_len, had ? &st : nullptr, publish);
    }
    return r == kInPlace ? dump_to(target) : r;
}

namespace {

// The recovery's dump, under its lock, into the recovery file it reloads:
// only a regular one (or none yet), dumped whole and not empty.
int recovery_dump() { return dump_checked(kRecoveryFile, nullptr); }

} // namespace

int load(const char *device_path, unsigned *refused, void (*each)(const char *name, void *ctx), void *ctx)
{
    *refused = 0;
    Load l = {{}, refused, each, ctx};
    return for_each_pair(device_path, load_pair, &l);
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
    Load l = {{}, nullptr, nullptr, nullptr};
    return for_each_pair(path, load_pair, &l);
}
