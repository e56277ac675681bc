// The store client's dump steps that store/dump.cpp builds on: the publishing
// dumps live there, so that a program that only sets (and so may recover)
// carries none of their code.
#pragma once

#include <cerrno>
#include <unistd.h>

namespace devlib::store {

// The store open, or false with errno set to the store's own errno value.
bool opened();

// The driver's dump request into path (a path the system sees, already
// mapped): 0, or -1 with errno.
int dump_to(const char *path);

// The driver's dump into path, read through fd (its file, open for reading
// at its start): 1 when it ends with its line end, 0 when it is empty, -1
// with errno when the driver refused it or it was cut (EIO). Inline: each
// of its two callers is the only one in its file, and a program that only
// sets carries one copy, in place.
inline int dump_read(const char *path, int fd)
{
    if (dump_to(path) != 0)
        return -1;
    char buf[256];
    ssize_t got;
    char last = 0; // no dump holds a NUL: 0 is an empty one
    while ((got = ::read(fd, buf, sizeof buf)) > 0 || (got < 0 && errno == EINTR))
        last = got > 0 ? buf[got - 1] : last;
    if (got < 0 || last == '\n' || last == 0)
        return got < 0 ? -1 : last != 0;
    errno = EIO;
    return -1;
}

// How a published dump is made and checked in a file beside its target:
// the driver's dump into path, whose file fd holds open for reading and
// writing at its start. 0, or -1 with errno.
using DumpCheck = int (*)(const char *path, int fd);

// The dump of device_path under the caller's dump lock: into a temporary
// file beside the regular file it names (through a link, the file the link
// names), which replaces it when check (published) or the recovery's own
// check (check null: whole lines, not empty) says it is whole. A file with
// other names, or in a directory that takes no new file, gets the driver's
// dump in place; anything but a regular file too, except for the recovery
// (-1). 0, or -1 with errno.
int dump_checked(const char *device_path, DumpCheck check);

} // namespace devlib::store
