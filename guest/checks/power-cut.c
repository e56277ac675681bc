/* Preloaded into the program that runs UpgradeFirmware for the power-cut
 * check (guest/mips-system powercut): holds the upgrade still at one point,
 * with everything written before it on the disk, and says so on the console,
 * so that the harness cuts the power (kills qemu) exactly there.
 * block2mtd keeps writes in the disk's page cache until a close or sync: the
 * sync here makes "after piece N" mean that pieces 1 to N are on the disk.
 *
 * DEVLIB_CUT: "wait" at the upgrade's one-second wait (configuration
 * committed or erased, links torn down, no flash written); "piece:N" after
 * the N-th write to an MTD device (1 the first); "restart" at the SIGTERM to
 * init (every piece written). */
#define _GNU_SOURCE
#include <dlfcn.h> /* dlsym: in the C library itself (glibc 2.34 on, uClibc-ng) */
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#define MTD_CHAR_MAJOR 90

static int pieces;

static const char *cut(void) { return getenv("DEVLIB_CUT"); }

static void hold(const char *what)
{
    sync();
    int fd = open("/dev/console", O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        dprintf(fd, "power-cut: held %s\n", what);
        close(fd);
    }
    for (;;)
        pause();
}

ssize_t write(int fd, const void *buf, size_t n)
{
    static ssize_t (*real)(int, const void *, size_t);
    if (real == NULL)
        real = (ssize_t(*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
    ssize_t r = real(fd, buf, n);
    const char *c = cut();
    struct stat st;
    if (c != NULL && strncmp(c, "piece:", 6) == 0 && fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) &&
        major(st.st_rdev) == MTD_CHAR_MAJOR && ++pieces == atoi(c + 6)) {
        char what[64];
        snprintf(what, sizeof what, "after piece %d (%ld bytes)", pieces, (long)r);
        hold(what);
    }
    return r;
}

unsigned int sleep(unsigned int seconds)
{
    static unsigned int (*real)(unsigned int);
    if (real == NULL)
        real = (unsigned int (*)(unsigned int))dlsym(RTLD_NEXT, "sleep");
    const char *c = cut();
    if (c != NULL && strcmp(c, "wait") == 0)
        hold("at the one-second wait");
    return real(seconds);
}

int kill(pid_t pid, int sig)
{
    static int (*real)(pid_t, int);
    if (real == NULL)
        real = (int (*)(pid_t, int))dlsym(RTLD_NEXT, "kill");
    const char *c = cut();
    if (c != NULL && strcmp(c, "restart") == 0 && pid == 1 && sig == SIGTERM)
        hold("before the restart signal");
    return real(pid, sig);
}
