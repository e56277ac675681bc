// The store client's dump steps that store/dump.cpp builds on: the publishing
// dumps live there, so that a program that only sets (and so may recover)
// carries none of their code.
#pragma once

namespace devlib::store {

// The store open, or false with errno set to the store's own errno value.
bool opened();

// The driver's dump request into the file fd holds open (by its
// "/proc/self/fd" name): 0, or -1 with errno.
int dump_to(int fd);

// The driver's dump into the file fd holds open for reading at its start,
// read back: 1 when it ends with its line end, 0 when it is empty, -1 with
// errno when the driver refused it or it was cut (EIO).
int dump_read(int fd);

// The dump of device_path under the caller's dump lock: into a temporary
// file beside the regular file it names (through a link, the file the link
// names), which replaces it when whole, and when empty only a file that is
// empty too or none. A regular file with other names, or in a directory that
// takes no new file, gets the driver's dump in place; anything else is
// refused (EAGAIN). The recovery's dump (recovery) is taken only whole, not
// empty, and never in place. 0, or -1 with errno.
int dump_checked(const char *device_path, bool recovery);

} // namespace devlib::store
