// Device root: every absolute device path is taken under $DEVLIB_ROOT when set,
// and used as it stands otherwise (the router). The process table is never
// mapped. Only simulator builds (DEVLIB_SIMULATOR) map at all: what ships uses
// every path as it stands, so an inherited DEVLIB_ROOT cannot redirect the
// store, the flash or the programs started.
#pragma once

#include <climits>
#include <cstddef>

namespace devlib {

class DevPath {
public:
#if DEVLIB_SIMULATOR
    explicit DevPath(const char *path);
#else
    explicit DevPath(const char *path) : p_(path != nullptr ? path : "") {}
#endif
    DevPath(const DevPath &) = delete;
    DevPath &operator=(const DevPath &) = delete;

    // The path to hand to the system. A mapped path longer than kMax names
    // nothing: every call on it fails with ENAMETOOLONG.
    const char *c_str() const { return p_; }
    operator const char *() const { return p_; }
    bool ok() const;

    static constexpr std::size_t kMax = PATH_MAX;

private:
    const char *p_;
#if DEVLIB_SIMULATOR
    char buf_[kMax];
#endif
};

#if !DEVLIB_SIMULATOR
inline bool DevPath::ok() const { return p_[0] != '\0'; }
#endif

} // namespace devlib
