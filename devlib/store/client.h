// What the store client offers inside the system beyond the C API: dumps
// that publish under one lock between processes.
#pragma once

namespace devlib::store {

// The store's dump lock, between processes: an exclusive flock on this
// process's store descriptor (opening the store first). A dump and the
// publishing of its file happen under it, so of two commits the later one is
// what stays; a set waits while it is held. Without a store it holds nothing.
class DumpLock {
public:
    DumpLock();
    ~DumpLock();
    DumpLock(const DumpLock &) = delete;
    DumpLock &operator=(const DumpLock &) = delete;

private:
    bool held_ = false;
};

// The driver's dump request into device_path, under the dump lock: 0, or -1
// with errno when the driver refused it (the store's own errno values when
// it could not be opened).
int dump(const char *device_path);

// The dump for `nvram commit` and `nvram dump` on the device, whose driver
// writes the path it is given in place, whatever it manages to write: for a
// regular file (through a link, the file it names) the driver dumps into a
// temporary file beside it, which replaces it only when it holds whole
// lines, synced, the rename made durable; what a rename cannot replace is
// dumped in place. 0, or -1 with errno (EIO: the dump was cut). The
// simulated driver writes whole itself.
int dump_whole(const char *device_path);

} // namespace devlib::store
