// The one in-memory store driver of the tests, for code above the store
// client (unit tests and fuzz targets alike). Each value is laid out once in a
// value area of the driver's real mapping size and never overwritten, as the
// driver promises; every record the client writes is kept in order.
//
// A FakeStore installs itself when made and uninstalls itself when it goes:
// the newest one is the store. Fixtures that keep no instance use install(),
// which replaces the shared one with an empty store, and shared().
#pragma once

#include "platform/store_driver.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

class FakeStore {
public:
    FakeStore()
    {
        current() = this;
        devlib::store::reset_client();
        devlib::store::set_driver(&kDriver);
    }
    ~FakeStore()
    {
        if (current() != this)
            return;
        devlib::store::reset_client();
        devlib::store::set_driver(nullptr);
        current() = nullptr;
    }
    FakeStore(const FakeStore &) = delete;
    FakeStore &operator=(const FakeStore &) = delete;

    static FakeStore &install()
    {
        shared_slot().reset();
        return shared_slot().emplace();
    }
    static FakeStore &shared()
    {
        if (!shared_slot())
            std::abort(); // install() first
        return *shared_slot();
    }

    void put(const std::string &name, const std::string &value)
    {
        if (!store(name, value))
            std::abort(); // a test that needs more than the driver's area
    }
    void erase(const std::string &name) { offsets_.erase(name); }
    std::optional<std::string> value(const std::string &name) const
    {
        auto it = offsets_.find(name);
        if (it == offsets_.end())
            return std::nullopt;
        return std::string(area_.data() + it->second);
    }
    // Every name and value, for checks that nothing changed.
    std::map<std::string, std::string> all() const
    {
        std::map<std::string, std::string> m;
        for (const auto &[n, off] : offsets_)
            m[n] = area_.data() + off;
        return m;
    }
    // Empty again, the value area reused: pointers handed out before are stale.
    void clear()
    {
        offsets_.clear();
        writes.clear();
        used_ = 1;
        devlib::store::reset_client();
    }

    // Records ("name=value" or "name") written by the client, in order.
    std::vector<std::string> writes;
    // Called with the name before each lookup is answered.
    std::function<void(const std::string &)> on_read;
    // When false, open fails with ENOENT as for a missing device.
    bool present = true;

private:
    static FakeStore *&current()
    {
        static FakeStore *s = nullptr;
        return s;
    }
    static std::optional<FakeStore> &shared_slot()
    {
        static std::optional<FakeStore> s;
        return s;
    }
    bool store(const std::string &name, const std::string &v)
    {
        if (used_ + v.size() + 1 > area_.size())
            return false;
        std::memcpy(area_.data() + used_, v.c_str(), v.size() + 1);
        offsets_[name] = static_cast<std::uint32_t>(used_);
        used_ += v.size() + 1;
        return true;
    }

    static int d_open(const char *)
    {
        if (!current()->present) {
            errno = ENOENT;
            return -1;
        }
        return 1000;
    }
    static void *d_map(int, std::size_t) { return current()->area_.data(); }
    static ssize_t d_read(int, void *buf, std::size_t n)
    {
        FakeStore *s = current();
        std::string name(static_cast<const char *>(buf), strnlen(static_cast<const char *>(buf), n));
        if (s->on_read)
            s->on_read(name);
        auto it = s->offsets_.find(name);
        if (it == s->offsets_.end()) {
            errno = ENOENT;
            return -1;
        }
        std::memcpy(buf, &it->second, sizeof it->second);
        return 4;
    }
    static ssize_t d_write(int, const void *buf, std::size_t n)
    {
        FakeStore *s = current();
        std::string rec(static_cast<const char *>(buf), strnlen(static_cast<const char *>(buf), n));
        s->writes.push_back(rec);
        std::size_t eq = rec.find('=');
        if (eq == std::string::npos) {
            s->erase(rec);
        } else if (!s->store(rec.substr(0, eq), rec.substr(eq + 1))) {
            errno = ENOSPC; // refused, as the driver refuses when full
            return -1;
        }
        return static_cast<ssize_t>(n);
    }
    static int d_ioctl(int, unsigned long, void *) { return 0; }
    static int d_close(int) { return 0; }

    static constexpr devlib::store::Driver kDriver = {d_open, d_map, d_read, d_write, d_ioctl, d_close};

    std::vector<char> area_ = std::vector<char>(devlib::store::kMapSize);
    std::size_t used_ = 1; // offset 0 stays unused
    std::map<std::string, std::uint32_t> offsets_;
};

} // namespace testsupport
