// Flash partition writer internals.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace devlib::persist {

inline constexpr std::size_t kMtdPiece = 65536;

using WriteFn = ssize_t (*)(int fd, const void *buf, std::size_t n);

// The size of the flash partition open on fd: an MTD device's own size
// (MEMGETINFO), or a regular file's length (the simulated device lays its
// partitions out as files as long as the partitions); ~0 (fw::kSizeUnknown)
// for anything else.
std::uint64_t partition_size(int fd);
// The same for a partition by its device path; ~0 when it cannot be opened.
std::uint64_t partition_size(const char *path);

// mtd_write through the given write call (tests see every piece).
void mtd_write_with(WriteFn write_fn, const char *path, int offset, const void *data, int length);

} // namespace devlib::persist
