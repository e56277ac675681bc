/* Preloaded into a program under test: its CLOCK_MONOTONIC reads ahead by
 * the milliseconds written in the file named by CLOCK_SHIFT_FILE, read again
 * on every call, so a test moves the clock of a running program (a time
 * namespace's offset is fixed once a process is in it). The file holds the
 * number twice on one line, "N N\n", rewritten in place: a read that meets
 * a write half done sees two numbers that differ, or no line end, and reads
 * again. */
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
    if (fd < 0)
        abort(); /* no shift to read: the test's set-up did not take */
    long long ms = 0;
    for (;;) {
        char text[64];
        ssize_t n = pread(fd, text, sizeof text - 1, 0);
        if (n < 0)
            abort();
        text[n] = '\0';
        char *end = NULL, *end2 = NULL;
        ms = strtoll(text, &end, 10);
        long long again = strtoll(end, &end2, 10);
        if (end != text && end2 != end && *end2 == '\n' && again == ms)
            break;
    }
    long long ns = (long long)ts->tv_nsec + ms % 1000 * 1000000LL;
    ts->tv_sec += (time_t)(ms / 1000 + ns / 1000000000LL);
    ts->tv_nsec = (long)(ns % 1000000000LL);
    return 0;
}
