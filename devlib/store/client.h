// What the store client offers inside the system beyond the C API: dumps
// that publish under one lock between processes.
#pragma once

#include <cstdio>

namespace devlib {
class UniqueFile; // platform/fd.h
}

namespace devlib::store {

// The store's dump lock, between processes: an exclusive flock on this
// process's store descriptor (opening the store first). A dump and the
// publishing of its file happen under it, so of two commits the later one is
// what stays; a set waits while it is held. Without a store it holds nothing
// and open() is false, errno set to the store's own errno value.
class DumpLock {
public:
    DumpLock();
    ~DumpLock();
    DumpLock(const DumpLock &) = delete;
    DumpLock &operator=(const DumpLock &) = delete;
    bool open() const { return open_; }

private:
    bool open_;
    bool held_ = false;
};

// A dump that counts (`nvram commit` and `nvram dump`, `nvram2file` and so
// `saveConfig`, the recovery of a refused set), under the dump lock. The
// driver writes the file it is given in place, whatever it manages to write
// (the device's) or failing with errno (the simulated one), so for a regular
// file (through a link, the file it names) the driver dumps into a temporary
// file beside it (mode 0600 while it holds the store unpublished), which
// replaces it only when whole (ending with a line end; empty only over a file
// that is empty too or none: a driver that wrote nothing looks the same as
// an empty store), synced, with the old file's owner and mode (a new file:
// 0644), the rename made durable. A regular file that a rename cannot
// replace gets the dump in place; anything else is refused (EAGAIN: it is no
// regular file any more), so that no dump waits on a reader under the lock.
// 0, or -1 with errno (EIO: the dump was cut or empty over content; ENOSPC:
// by a full disk).
int dump_whole(const char *device_path);

// The dump onto device_path as it stands: dump_whole for a regular file (or
// none yet); anything else (a FIFO, a pipe, a terminal, a device), whose
// writer may wait on a reader, gets a private dump (below) copied out after
// the lock is released. nvram2file, `nvram dump` and `nvram commit` go
// through it. 0, or -1 with errno; *no_copy tells whether it was the private
// copy that failed.
int dump_out(const char *device_path, bool *no_copy);

// A private copy of the store, made under the dump lock and read after it:
// a file in /tmp unlinked as soon as it is made, so nothing of the store
// outlives the process however it ends; whole lines, or empty in a /tmp that
// takes a byte (an empty store, not a full /tmp). 0 with *in open at its
// start, or -1 with errno (ENOSPC: /tmp cannot take it).
int private_dump(UniqueFile *in);

// The lines of in onto out: as they stand, or (pairs) as NAME=VALUE.
void copy_lines(FILE *in, FILE *out, bool pairs);

// file2nvram with its count: the pairs of the file that the store does not
// hold once the load is done with them go to *refused, each named to each
// (when given). A refused pair recovers as every set does, but once a load
// has recovered, the next refusal recovers again only when the records that
// landed writes replaced since then (what a free releases) add up to the
// refused record's size. So a full store costs no recovery per pair it
// cannot take, and takes every pair that fits.
int load(const char *device_path, unsigned *refused, void (*each)(const char *name) = nullptr);

} // namespace devlib::store
