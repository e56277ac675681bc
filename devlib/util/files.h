// File helpers shared by the one-line files, CopyFile and the config-file edits.
#pragma once

#include <cstddef>
#include <cstdio>

#include "platform/fd.h"
#include "platform/root.h"
#include "platform/wholefile.h"

namespace devlib::files {

inline constexpr std::size_t kLineBuf = 256;

// The process-wide line buffer (kLineBuf bytes) of CopyFile and the
// config-file operations; single-threaded use only.
char *line_buffer();

// Reads up to max characters, stopping after a LF, into buf (which holds
// max + 1) and NUL-terminates them. Returns the count, which also covers NUL
// bytes of the file; 0 at the end of the file.
std::size_t read_piece(std::FILE *f, char *buf, std::size_t max);

// The old file of an edit that reads a file and then writes it whole (Whole
// with kReadsOld), by its device path. It reads the file and holds an flock
// on it until it goes, so edits of one file by many processes follow one
// another and each reads what the last one wrote (it must outlive the Whole);
// edits of other files never wait on it. A file replaced while this waited is
// opened again. A missing file is made by one edit at a time: under an flock
// of its directory, which only edits that make a new file there take.
class Edited {
public:
    explicit Edited(const char *device_path);
    Edited(const Edited &) = delete;
    Edited &operator=(const Edited &) = delete;
    // False with errno when the file cannot be read (EINVAL: no regular file).
    bool ok() const { return ok_; }
    // The old file; null for a new one.
    FILE *get() const { return in_.get(); }

private:
    bool lock_dir();

    DevPath path_;
    UniqueFd dir_; // held while the file is new
    UniqueFile in_;
    bool ok_ = false;
};

// A file the system writes whole, by its device path (platform/wholefile.h):
// a reader or a program started on it sees the old file or the complete new
// one. Files under "/proc", "/sys" and "/dev" are devices and are written in
// place; files under "/flash" are synced before they replace the old ones.
class Whole {
public:
    // kOldUnused: the old content is of no use once the operation starts (a
    // script, a daemon's configuration): on a full file system its room is
    // freed first, so what fitted when it was rewritten in place still fits.
    static constexpr unsigned kOldUnused = WholeFile::kFreeOld;
    // kReadsOld: the new content is read from the old file as it is written
    // (an edit of one line, with Edited): never truncated before the
    // new one is complete; a device's regular file gets it copied in.
    static constexpr unsigned kReadsOld = WholeFile::kReadsOld;
    explicit Whole(const char *device_path, unsigned extra = 0);
    bool ok() const { return file_.ok(); }
    FILE *get() const { return file_.get(); }
    // True when the file now holds exactly what was written.
    bool commit() { return file_.commit(); }
    // The path as the system sees it, to hand to a program.
    const char *path() const { return mapped_.c_str(); }

private:
    DevPath mapped_;
    WholeFile file_;
};

} // namespace devlib::files
