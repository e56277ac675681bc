// A file written whole, on a path the system sees (already mapped).
//
// The content goes into a temporary file beside the target, ".<name>.tmp-XXXXXX";
// every write, the flush and the close are checked (the stream's error flag
// after the flush: uClibc-ng's fflush and fclose return 0 after a hard write
// error), it is synced where asked, and only then renamed over the target.
// On any failure the temporary file goes and the target stays as it was.
//
// - A symbolic link is followed: the file it points to is replaced and the
//   link stays (routers keep /etc read-only with links into /var).
// - The new file keeps the old one's mode (and owner, where the process may
//   give it); a file the process may not write is not replaced.
// - A target that is no regular file (a character device, a FIFO), or any
//   target when kInPlace is asked for (a "/proc" file), is written in place.
// - Temporary files of this target left by an earlier writer that was killed
//   are removed before a new one is made, so none accumulate (nor reach flash).
#pragma once

#include "platform/fd.h"

#include <climits>
#include <cstdio>
#include <sys/types.h>

namespace devlib {

class WholeFile {
public:
    static constexpr unsigned kInPlace = 1; // a device file: truncate and write it
    static constexpr unsigned kSync = 2;    // fsync the file before the rename, the directory after

    WholeFile(const char *path, unsigned flags);
    // Without a successful commit: the temporary file goes, the target stays.
    ~WholeFile();
    WholeFile(const WholeFile &) = delete;
    WholeFile &operator=(const WholeFile &) = delete;

    // Open for writing; false with errno when the file cannot be created.
    bool ok() const { return static_cast<bool>(f_); }
    FILE *get() const { return f_.get(); }
    // True when the target now holds exactly what was written; false with
    // errno otherwise (for a file written in place: some of it may be there).
    bool commit();

private:
    bool resolve(const char *path);
    bool open_temp();
    void abandon();

    UniqueFile f_;
    unsigned flags_;
    bool exists_ = false; // a regular file is being replaced
    mode_t mode_ = 0;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    char target_[PATH_MAX] = {}; // the regular file replaced
    char temp_[PATH_MAX] = {};   // "" when written in place or once renamed
};

} // namespace devlib
