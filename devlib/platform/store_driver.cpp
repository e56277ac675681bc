/*
 * Supplies the driver table made of plain system calls, and chooses which table the client uses.
 * driver() returns whatever set_driver() last installed. When nothing is installed, a simulator
 * build gets simulated_driver() and a device build gets the kernel table. The choice is made again
 * on each call, so installing a driver affects later calls only.
 */
#include "platform/store_driver.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace devlib::store {
namespace {

int sys_open(const char *path) { return ::open(path, O_RDWR | O_CLOEXEC); }
void *sys_map(int fd, std::size_t len) { return ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0); }
ssize_t sys_read(int fd, void *buf, std::size_t n) { return ::read(fd, buf, n); }
ssize_t sys_write(int fd, const void *buf, std::size_t n) { return ::write(fd, buf, n); }
int sys_ioctl(int fd, unsigned long req, void *arg) { return ::ioctl(fd, req, arg); }
int sys_close(int fd) { return ::close(fd); }

constexpr Driver kKernel = {sys_open, sys_map, sys_read, sys_write, sys_ioctl, sys_close};
// Null means no override is installed. set_driver(nullptr) therefore brings back the build's
// default table.
const Driver *g_driver = nullptr;

} // namespace

const Driver &kernel_driver() { return kKernel; }

const Driver &driver()
{
    if (g_driver != nullptr)
        return *g_driver;
#if DEVLIB_SIMULATOR
    return simulated_driver();
#else
    return kKernel;
#endif
}

void set_driver(const Driver *d) { g_driver = d; }

} // namespace devlib::store
