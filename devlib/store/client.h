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

// A dump that counts (`nvram commit` and `nvram dump`, `nvram2file` and so
// `saveConfig`, the recovery of a refused set), under the dump lock. The
// device's driver writes the path it is given in place, whatever it manages
// to write, so for a regular file (through a link, the file it names) the
// driver dumps into a temporary file beside it, which replaces it only when
// it holds whole lines (not empty, ending with a line end), synced, with the
// old file's owner and mode, the rename made durable; what a rename cannot
// replace is dumped in place. 0, or -1 with errno (EIO: the dump was cut).
int dump_whole(const char *device_path);

// file2nvram with its count: the pairs of the file that the store does not
// hold once the load is done with them go to *refused. A refused pair
// recovers as every set does until a recovery makes no room (the store is
// full of live values); the load's later pairs are then written once each,
// without another dump.
int load(const char *device_path, unsigned *refused);

} // namespace devlib::store
