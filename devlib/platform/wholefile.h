// A file written whole, on a path the system sees (already mapped).
//
// The content goes into a temporary file beside the target, ".<name>.tmp-XXXXXX";
// every write, the flush and the close are checked (the stream's error flag
// after the flush: uClibc-ng's fflush and fclose return 0 after a hard write
// error), it is synced where asked, and only then renamed over the target.
// On any failure the temporary file goes and the target stays as it was.
//
// Many writers at once (every process on the device may write any file):
// - A temporary file has a random name of its own, created exclusively, and
//   its writer holds an flock on it from just after creating it until it is
//   renamed or removed. Before it writes, a writer removes the temporary
//   files of its target that were left by writers killed earlier: only those
//   it can lock at once (their writer is gone), and only while it holds the
//   lock. A writer that finds its file unlinked once it holds the lock (a
//   cleanup came between the create and the lock) starts again with a new
//   name. So no live temporary file is ever removed, two writers of one
//   file both succeed, and the one that renames last is what stays.
// - The store's dumps (a commit, `nvram dump`) are made and renamed under the
//   store's dump lock (store/client.h), so that the later commit is what stays.
// - An edit that reads the old file (kReadsOld) is held by its caller from the
//   read to the rename (files::Edited, util/files.h), so two edits both land.
//
// Targets:
// - A symbolic link is followed: the file it points to is replaced and the
//   link stays (routers keep /etc read-only with links into /var).
// - The new file keeps the old one's mode (and owner, where the process may
//   give it); a file the process may not write is not replaced.
// - Written in place, as before files were written whole, where a rename
//   cannot do what writing did: a target that is no regular file (a
//   character device, a FIFO), any target when kInPlace is asked for (a
//   "/proc" file), a regular file on proc or sysfs (a link into "/proc"), and
//   a target whose directory takes no new file (EROFS, EACCES, EPERM: a
//   read-only directory with a writable file in it) unless kReadsOld says
//   that the new content is read from the old file while it is written (the
//   file then keeps its old content).
// - kReadsOld with kInPlace (an edit of a device's file): a regular file gets
//   the complete temporary file copied in, so the old one is read whole
//   before any of it is written; a device, a FIFO or a file of proc or sysfs
//   cannot be edited so (EINVAL, nothing written).
// - A file with other hard links (they must see the new content too) and a
//   target that is a mount point (a bind-mounted file: EBUSY or EXDEV on the
//   rename) get the complete temporary file copied into them in place. The
//   room for the copy is taken first: without it the file keeps what it had.
//   A write that fails after that (an I/O error) leaves the file cut, and
//   commit() reports it.
// - kFreeOld, for a file whose old content is of no further use once the
//   operation starts (a script, a daemon's configuration): when the new
//   content runs out of room beside the old file, the old file is emptied
//   and the write goes on, so that what fitted when it was rewritten in place
//   still fits; it is then empty until the new one replaces it. A file with
//   other names is not emptied for a copy (that would then find no room
//   either): it is emptied and the new content written into it in place, so
//   a new content that fits in its room lands under every name, and a kill
//   leaves it empty or holding a prefix of the new content. With room
//   for both it is never emptied.
#pragma once

#include "platform/fd.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace devlib {

// Temporary files beside a target "<dir>/<name>": "<dir>/.<name>.tmp-XXXXXX",
// the name cut to kTempNameKept characters. The cleanup of every writer of
// the target removes these names only: a WholeFile's suffix, drawn as a digit
// and five lower-case letters or digits, and kTempFixed, the one fixed name,
// of a writer that works under a lock of its own (the store's dump:
// ".config.tmp-NVRAM0"), upper case so that no drawn name ever meets it. A
// user's ".status.tmp-backup" or ".config.tmp-Backup" is left alone.
constexpr char kTempMark[] = ".tmp-";
constexpr std::size_t kTempSuffix = 6;
constexpr char kTempFixed[] = "NVRAM0";
constexpr std::size_t kTempNameKept = NAME_MAX - 1 - (sizeof kTempMark - 1) - kTempSuffix;

// Inline: nvram uses these without the rest of the writer.
namespace temp_files {
// Takes the writer's lock on a temporary file it has just made, the lock
// that says "a writer is alive" to every cleanup: false when a cleanup took
// the file between its making and the lock (make a new one). A file system
// without locks leaves the file unguarded, as before.
inline bool lock(int fd)
{
    int r;
    do
        r = ::flock(fd, LOCK_EX);
    while (r != 0 && errno == EINTR);
    struct stat st;
    return !(r == 0 && ::fstat(fd, &st) == 0 && st.st_nlink == 0);
}
// Makes a rename in dir durable; the rename is done, so a failure here
// cannot undo it.
inline void sync_dir(const char *dir)
{
    UniqueFd fd(::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.ok())
        (void)::fsync(fd.get());
}
} // namespace temp_files

class WholeFile {
public:
    static constexpr unsigned kInPlace = 1; // a device file: truncate and write it
    static constexpr unsigned kSync = 2;    // fsync the file before the rename, the directory after
    static constexpr unsigned kFreeOld = 4; // the old content is of no use: its room may be freed first
    static constexpr unsigned kReadsOld = 8; // the new content is read from the old file: never written in place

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
    bool open_in_place(const char *path);
    bool copy_in_place();
    bool move_in_place();
    void abandon();
    // The temporary file's stream under kFreeOld: frees the old file's room
    // when a write runs out of it.
    static ssize_t write_temp(void *self, const char *p, std::size_t n);

    UniqueFile f_;
    UniqueFd lock_; // holds the flock on the temporary file until it is renamed or removed
    UniqueFd direct_; // kFreeOld on a file with other names: the target, written in place
    unsigned flags_;
    bool exists_ = false; // a regular file is being replaced
    bool copy_in_ = false; // it has other names: the new content is copied into it
    bool freed_ = false;   // kFreeOld: the old file was emptied for room
    mode_t mode_ = 0;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    char target_[PATH_MAX] = {}; // the regular file replaced
    char temp_[PATH_MAX] = {};   // "" when written in place or once renamed
};

} // namespace devlib
