// Move-only owners of a descriptor and of a stdio stream. Closing keeps errno.
#pragma once

#include <cerrno>
#include <cstdio>
#include <unistd.h>

namespace devlib {

// UniqueFd owns one descriptor (-1 when empty) and UniqueFile one stdio stream (null when empty),
// closing it on destruction or reset. Moves hand ownership over through release, and copying is
// deleted, so each handle has one owner to close it. Closing saves and restores errno, so a caller
// can still report the errno of a failed call after an owner goes out of scope. release gives the
// handle away unclosed, as when fdopen's stream takes over a descriptor.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd &&o) noexcept : fd_(o.release()) {}
    UniqueFd &operator=(UniqueFd &&o) noexcept
    {
        if (this != &o)
            reset(o.release());
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    // Dropping the result leaks the handle, since no owner will close it.
    [[nodiscard]] int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1)
    {
        if (fd_ >= 0) {
            int saved = errno;
            ::close(fd_);
            errno = saved;
        }
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

class UniqueFile {
public:
    UniqueFile() = default;
    explicit UniqueFile(FILE *f) : f_(f) {}
    UniqueFile(UniqueFile &&o) noexcept : f_(o.release()) {}
    UniqueFile &operator=(UniqueFile &&o) noexcept
    {
        if (this != &o)
            reset(o.release());
        return *this;
    }
    UniqueFile(const UniqueFile &) = delete;
    UniqueFile &operator=(const UniqueFile &) = delete;
    ~UniqueFile() { reset(); }

    FILE *get() const { return f_; }
    explicit operator bool() const { return f_ != nullptr; }
    [[nodiscard]] FILE *release()
    {
        FILE *f = f_;
        f_ = nullptr;
        return f;
    }
    void reset(FILE *f = nullptr)
    {
        if (f_ != nullptr) {
            int saved = errno;
            std::fclose(f_);
            errno = saved;
        }
        f_ = f;
    }
    // Closes now and returns fclose's result (for callers that report it).
    int close()
    {
        // The stream is forgotten even when fclose fails, so the destructor never closes it a
        // second time.
        int r = f_ != nullptr ? std::fclose(f_) : 0;
        f_ = nullptr;
        return r;
    }

private:
    FILE *f_ = nullptr;
};

} // namespace devlib
