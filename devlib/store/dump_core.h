// The store client's dump steps that store/dump.cpp builds on: the publishing
// dumps live there, so that a program that only sets (and so may recover)
// carries none of their code.
#pragma once

namespace devlib::store {

// The store open, or false with errno set to the store's own errno value.
bool opened();

// A descriptor's "/proc/self/fd" name.
using FdName = char[32]; // 14 and an int

// The driver's dump into the file fd holds open for reading at its start
// (its name put in self), read back: 1 when it ends with its line end, 0
// when it is empty, -1 with errno when the driver refused it or it was cut
// (EIO).
int dump_read(int fd, FdName &self);

// dump_checked's answer where the dump is the driver's, in place: a regular
// file with other names, or in a directory that takes no new file, or
// anything but a regular file.
constexpr int kInPlace = 1;

// The dump of device_path under the caller's dump lock: into a temporary
// file beside the regular file it names (through a link, the file the link
// names), which replaces it when whole, and when empty only a file that is
// empty too or none. The recovery's dump (recovery) is taken only whole, not
// empty, and never in place (-1). 0, kInPlace, or -1 with errno.
int dump_checked(const char *device_path, bool recovery);

} // namespace devlib::store
