/* Preloaded into a program under test: its CLOCK_MONOTONIC reads ahead by
 * the milliseconds written (decimal) in the file named by CLOCK_SHIFT_FILE,
 * read again on every call, so a test moves the clock of a running program
 * (a time namespace's offset is fixed once a process is in it). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

typedef int (*clock_fn)(clockid_t, struct timespec *);

int clock_gettime(clockid_t id, struct timespec *ts)
{
    static clock_fn next;
    static int fd = -2;
    if (next == NULL)
        next = (clock_fn)dlsym(RTLD_NEXT, "clock_gettime");
    if (next == NULL)
        abort(); /* a test that cannot read the clock must not pass */
    int r = next(id, ts);
    if (r != 0 || id != CLOCK_MONOTONIC)
        return r;
    if (fd == -2) {
        const char *path = getenv("CLOCK_SHIFT_FILE");
        fd = path != NULL ? open(path, O_RDONLY | O_CLOEXEC) : -1;
    }
    char text[32];
    ssize_t n = fd >= 0 ? pread(fd, text, sizeof text - 1, 0) : -1;
    if (n <= 0)
        abort(); /* no shift to read: the test's set-up did not take */
    text[n] = '\0';
    long long ms = strtoll(text, NULL, 10);
    long long ns = (long long)ts->tv_nsec + ms % 1000 * 1000000LL;
    ts->tv_sec += (time_t)(ms / 1000 + ns / 1000000000LL);
    ts->tv_nsec = (long)(ns % 1000000000LL);
    return 0;
}
