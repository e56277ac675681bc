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

} // namespace devlib::store
