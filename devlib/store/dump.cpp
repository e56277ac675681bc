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
namespace {

// The driver's dump into path, the file that fd (at its start) names,
// checked whole. The driver writes the path in place and may cut its dump (a
// full disk, an I/O error) and still report success, so:
// - a dump that ends with its line end is whole, any other that is not
//   empty was cut (EIO);
// - an empty dump is an empty store only when a second dump, made over a
//   sentinel that the driver's truncation removes, leaves the file empty
//   too (a driver that could not open the file leaves the sentinel; a dump
//   that now has lines came after a cut one: EIO, as a cut one), and the
//   file then takes a byte (a dump cut at its first write by a full disk
//   fails that probe: ENOSPC); the probe goes again.
// 0, or -1 with errno.
int dump_into(const char *path, int fd)
{
    int lines = dump_read(path, fd);
    if (lines != 0)
        return lines > 0 ? 0 : -1;
    struct stat st;
    // The read left fd at the start of the empty file.
    if (::write(fd, "#", 1) != 1 || dump_to(path) != 0 || ::fstat(fd, &st) != 0)
        return -1;
    if (st.st_size != 0) {
        errno = EIO;
        return -1;
    }
    // At fd's offset past the end: the file takes a byte, or the disk is full.
    if (::write(fd, "\n", 1) != 1) {
        if (errno != ENOSPC && errno != EDQUOT)
            errno = EIO;
        return -1;
    }
    UniqueFd empty(::open(path, O_WRONLY | O_TRUNC | O_CLOEXEC));
    return empty.ok() ? 0 : -1;
}

// A file of this process's own in /tmp (in the device tree's root where it
// has none), unlinked as soon as it is made, so that nothing of the store
// outlives the process however it ends (a reader that stops early, a kill,
// a full disk). The driver is handed its "/proc/self/fd" name. fd, or -1
// with errno.
int open_private()
{
    DevPath tmp("/tmp/.nvram-XXXXXX");
    DevPath root("/.nvram-XXXXXX");
    char name[PATH_MAX];
    int n = std::snprintf(name, sizeof name, "%s", tmp.c_str());
    int fd = n > 0 && static_cast<std::size_t>(n) < sizeof name ? ::mkostemp(name, O_CLOEXEC) : -1;
    if (fd < 0 && errno == ENOENT) { // a device tree without /tmp
        n = std::snprintf(name, sizeof name, "%s", root.c_str());
        fd = n > 0 && static_cast<std::size_t>(n) < sizeof name ? ::mkostemp(name, O_CLOEXEC) : -1;
    }
    if (fd >= 0)
        (void)::unlink(name); // in a directory it could create in
    return fd;
}

// The private dump, under the caller's lock: 0 with *out open for reading at
// its start.
int dump_private(UniqueFile *out)
{
    UniqueFd fd(open_private());
    if (!fd.ok())
        return -1;
    char self[32];
    (void)std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd.get()); // fits: 14 and an int
    if (dump_into(self, fd.get()) != 0)
        return -1;
    out->reset(std::fopen(self, "re"));
    return *out ? 0 : -1;
}

} // namespace

int dump_whole(const char *device_path)
{
    if (!opened())
        return -1;
    DumpLock lock;
    return dump_checked(device_path, dump_into);
}

int private_dump(UniqueFile *in)
{
    if (!opened())
        return -1;
    DumpLock lock;
    return dump_private(in);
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
    if (!opened())
        return -1;
    DevPath mapped(device_path);
    if (!mapped.ok()) {
        errno = ENAMETOOLONG;
        return -1;
    }
    struct stat st;
    if (::stat(mapped, &st) != 0 || S_ISREG(st.st_mode))
        return dump_whole(device_path);
    // The copy first: the open of a FIFO waits for its reader.
    UniqueFile in;
    if (private_dump(&in) != 0) {
        *no_copy = true;
        return -1;
    }
    UniqueFile out(std::fopen(mapped, "we"));
    if (!out)
        return -1;
    copy_lines(in.get(), out.get(), false);
    return out.close() == 0 ? 0 : -1;
}

} // namespace devlib::store
