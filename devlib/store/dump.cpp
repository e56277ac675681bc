// The store's dumps that are published or read by people: onto a file
// whole, onto anything else through a private copy that nothing outlives.
#include "devlib.h"
#include "platform/fd.h"
#include "platform/root.h"
#include "store/client.h"
#include "store/dump_core.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace devlib::store {

int dump_whole(const char *device_path)
{
    DumpLock lock;
    int r = lock.open() ? dump_checked(device_path, false) : -1;
    if (r != kInPlace)
        return r;
    // In place: only into a regular file, opened here (an open for reading
    // too waits for no FIFO's writer) and handed to the driver by its
    // descriptor, so that nothing put at the path meanwhile (a FIFO) makes
    // the dump wait on a reader under the lock. A cut dump cannot be undone
    // here, but it is reported.
    DevPath mapped(device_path);
    UniqueFd fd(::open(mapped, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st;
    if (!fd.ok() || ::fstat(fd.get(), &st) != 0)
        return -1;
    if (!S_ISREG(st.st_mode)) {
        errno = EAGAIN;
        return -1;
    }
    FdName self;
    return dump_read(fd.get(), self) < 0 ? -1 : 0;
}

int private_dump(UniqueFile *out)
{
    DumpLock lock;
    if (!lock.open())
        return -1;
    // A file of this process's own, unlinked as soon as it is made, so that
    // nothing of the store outlives the process however it ends (a reader
    // that stops early, a kill, a full disk).
    DevPath tmp("/tmp");
    char name[PATH_MAX];
    (void)std::snprintf(name, sizeof name, "%s/.nvram-XXXXXX", tmp.c_str()); // cut: mkostemp refuses it
    UniqueFd fd(::mkostemp(name, O_CLOEXEC));
#if DEVLIB_SIMULATOR
    // A simulated device tree need not have /tmp; the device has one.
    DevPath root("/");
    if (!fd.ok() && errno == ENOENT) {
        (void)std::snprintf(name, sizeof name, "%s.nvram-XXXXXX", root.c_str());
        fd.reset(::mkostemp(name, O_CLOEXEC));
    }
#endif
    if (!fd.ok())
        return -1;
    (void)::unlink(name);
    FdName self;
    int got = dump_read(fd.get(), self);
    // An empty dump is an empty store where the file takes a byte; else the
    // driver found no room (a full /tmp).
    if (got == 0 && (::write(fd.get(), "\n", 1) != 1 || !UniqueFd(::open(self, O_WRONLY | O_TRUNC | O_CLOEXEC)).ok()))
        got = -1;
    if (got < 0)
        return -1;
    out->reset(std::fopen(self, "re"));
    return *out ? 0 : -1;
}

void copy_lines(FILE *in, FILE *out, bool pairs)
{
    char *line = nullptr;
    std::size_t cap = 0;
    while (getline(&line, &cap, in) > 0) {
        char *name;
        char *value;
        if (!pairs)
            std::fputs(line, out);
        else if (ParseNameValue(line, &name, &value) == 0)
            std::fprintf(out, "%s=%s\n", name, value);
    }
    std::free(line);
}

int dump_out(const char *device_path, bool *no_copy)
{
    *no_copy = false;
    DevPath mapped(device_path);
    if (!mapped.ok()) {
        errno = ENAMETOOLONG;
        return -1;
    }
    // A first look only: under the lock the dump takes a regular file alone.
    struct stat st;
    if (::stat(mapped, &st) != 0 || S_ISREG(st.st_mode))
        return dump_whole(device_path);
    // The copy first: the open of a FIFO waits for its reader.
    UniqueFile in;
    *no_copy = private_dump(&in) != 0;
    if (*no_copy)
        return -1;
    UniqueFile out(std::fopen(mapped, "we"));
    if (!out)
        return -1;
    copy_lines(in.get(), out.get(), false);
    return out.close() == 0 ? 0 : -1;
}

} // namespace devlib::store
