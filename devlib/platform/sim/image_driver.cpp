// The simulator's default driver: a regular-file "/dev/nvram" is a store
// image; anything else goes to the kernel driver as on the device.
#include "platform/sim/image.h"
#include "platform/store_driver.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace devlib::store {
namespace {

int sim_open(const char *path)
{
    int fd = kernel_driver().open(path);
    if (fd < 0)
        return -1;
    struct stat st;
    // Only a regular file must attach as an image. A device node, or a descriptor whose fstat
    // fails, is kept as a plain kernel descriptor. A regular file that attach rejects is closed,
    // and open fails.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && image::attach(fd) != 0) {
        // The errno from attach is saved because close may overwrite it.
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

void *sim_map(int fd, std::size_t len)
{
    // Each call routes by is_image, so how a descriptor was classed at open decides every later
    // call on it.
    return image::is_image(fd) ? image::map(fd, len) : kernel_driver().map(fd, len);
}

ssize_t sim_read(int fd, void *buf, std::size_t n)
{
    return image::is_image(fd) ? image::read(fd, buf, n) : kernel_driver().read(fd, buf, n);
}

ssize_t sim_write(int fd, const void *buf, std::size_t n)
{
    return image::is_image(fd) ? image::write(fd, buf, n) : kernel_driver().write(fd, buf, n);
}

int sim_ioctl(int fd, unsigned long req, void *arg)
{
    return image::is_image(fd) ? image::ioctl(fd, req, arg) : kernel_driver().ioctl(fd, req, arg);
}

int sim_close(int fd)
{
    // Detach runs for every descriptor, image or not, before the descriptor itself is closed
    // through the kernel driver.
    image::detach(fd);
    return kernel_driver().close(fd);
}

constexpr Driver kSimulated = {sim_open, sim_map, sim_read, sim_write, sim_ioctl, sim_close};

} // namespace

const Driver &simulated_driver() { return kSimulated; }

} // namespace devlib::store
