/* Probes a listening socket that defers its connections (TCP_DEFER_ACCEPT).
 *
 *   defer_probe flood PORT RATE SECONDS KIND [ADDRS]
 *     opens RATE connections a second for SECONDS to 127.0.0.1:PORT from
 *     127.0.0.10 and the ADDRS - 1 addresses after it (default 64); each one:
 *       silent  sends nothing
 *       byte    sends one byte, then nothing
 *       fin     shuts its side at once (a FIN before any data)
 *       rst     resets at once (SO_LINGER 0)
 *     and keeps it until the service closes it or 6 s (DP_HOLD_MS) pass. Prints: opened,
 *     connected, connects refused, connects not done in 6 s, closed by the
 *     service (median and max ms from connect), still open after 6 s.
 *   defer_probe browse PORT SECONDS [LATE_MS]
 *     one request from 127.0.0.2 every 20 ms on a new connection (LATE_MS
 *     after its connect), each waiting up to 10 s for its answer. Prints:
 *     requests, answered, median, p99, max ms, and those over 500 ms.
 * It measures and prints; it never fails on a time. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { kMaxFd = 65536 };
static double kHoldMs = 6000; /* DP_HOLD_MS */

static unsigned short port;

static double now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

static int open_from(unsigned from)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    struct sockaddr_in a = {0}, to = {0};
    a.sin_family = to.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7f000000u | from);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    if (bind(fd, (struct sockaddr *)&a, sizeof a) != 0 ||
        (connect(fd, (struct sockaddr *)&to, sizeof to) != 0 && errno != EINPROGRESS)) {
        close(fd);
        return -1;
    }
    return fd;
}

static int by_value(const void *a, const void *b)
{
    double x = *(const double *)a, y = *(const double *)b;
    return (x > y) - (x < y);
}

enum { SILENT, BYTE, FIN, RST };

static double t0[kMaxFd];    /* its connect; 0: no connection */
static int connected_[kMaxFd];
static double closed_after[1 << 20];

static void flood(int rate, int seconds, int kind, int addrs)
{
    struct rlimit rl = {kMaxFd, kMaxFd};
    setrlimit(RLIMIT_NOFILE, &rl);
    int ep = epoll_create1(EPOLL_CLOEXEC);
    int opened = 0, connected = 0, refused = 0, unfinished = 0, closed = 0, held = 0, open_now = 0;
    double start = now_ms(), end = start + seconds * 1000.0, sweep = start;
    for (;;) {
        double t = now_ms();
        if (t < end) {
            while (opened < (int)((t - start) * rate / 1000.0)) {
                int fd = open_from(10u + (unsigned)(opened % addrs));
                opened++;
                if (fd < 0 || fd >= kMaxFd) {
                    refused++;
                    if (fd >= 0)
                        close(fd);
                    continue;
                }
                t0[fd] = t;
                connected_[fd] = 0;
                struct epoll_event ev = {EPOLLOUT, {.fd = fd}};
                epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
                open_now++;
            }
        } else if (open_now == 0)
            break;
        struct epoll_event evs[256];
        int n = epoll_wait(ep, evs, 256, 1);
        for (int k = 0; k < n; k++) {
            int fd = evs[k].data.fd;
            if (!connected_[fd]) {
                int err = 0;
                socklen_t len = sizeof err;
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
                if (err != 0) {
                    refused++;
                    epoll_ctl(ep, EPOLL_CTL_DEL, fd, NULL);
                    close(fd);
                    t0[fd] = 0;
                    open_now--;
                    continue;
                }
                connected_[fd] = 1;
                connected++;
                struct epoll_event ev = {EPOLLIN | EPOLLRDHUP, {.fd = fd}};
                epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev);
                if (kind == BYTE)
                    send(fd, "G", 1, MSG_NOSIGNAL);
                else if (kind == FIN)
                    shutdown(fd, SHUT_WR);
                else if (kind == RST) {
                    struct linger l = {1, 0};
                    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
                    epoll_ctl(ep, EPOLL_CTL_DEL, fd, NULL);
                    close(fd);
                    t0[fd] = 0;
                    open_now--;
                }
                continue;
            }
            char b[512];
            ssize_t r = recv(fd, b, sizeof b, MSG_DONTWAIT);
            if (r > 0 || (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)))
                continue;
            closed_after[closed++] = now_ms() - t0[fd];
            epoll_ctl(ep, EPOLL_CTL_DEL, fd, NULL);
            close(fd);
            t0[fd] = 0;
            open_now--;
        }
        if (now_ms() - sweep > 50) {
            sweep = now_ms();
            for (int fd = 0; fd < kMaxFd; fd++)
                if (t0[fd] > 0 && sweep - t0[fd] > kHoldMs) {
                    if (connected_[fd])
                        held++;
                    else
                        unfinished++;
                    epoll_ctl(ep, EPOLL_CTL_DEL, fd, NULL);
                    close(fd);
                    t0[fd] = 0;
                    open_now--;
                }
        }
    }
    qsort(closed_after, (size_t)closed, sizeof closed_after[0], by_value);
    printf("opened %d connected %d refused %d unfinished %d closed-by-service %d (median %.0f max %.0f ms) "
           "held-6s %d\n",
           opened, connected, refused, unfinished, closed, closed ? closed_after[closed / 2] : 0,
           closed ? closed_after[closed - 1] : 0, held);
}

/* One request from 127.0.0.2: its latency in ms, or -1 for no answer in 10 s. */
static double browse_one(int late_ms)
{
    static const char get[] = "GET /some/page HTTP/1.1\r\nHost: example.com\r\n\r\n";
    double t = now_ms(), end = t + 10000;
    int fd = open_from(2), answered = 0;
    if (fd < 0)
        return -1;
    struct pollfd p = {fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    if (poll(&p, 1, 10000) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) {
        if (late_ms > 0) {
            struct timespec late = {late_ms / 1000, (late_ms % 1000) * 1000000L};
            nanosleep(&late, NULL);
        }
        send(fd, get, sizeof get - 1, MSG_NOSIGNAL);
        size_t got = 0;
        for (;;) {
            double left = end - now_ms();
            p.events = POLLIN;
            if (left <= 0 || poll(&p, 1, (int)left + 1) != 1)
                break;
            char b[4096];
            ssize_t r = recv(fd, b, sizeof b, 0);
            if (r <= 0) {
                answered = got > 0;
                break;
            }
            got += (size_t)r;
        }
    }
    close(fd);
    return answered ? now_ms() - t : -1;
}

static void browse(int seconds, int late_ms)
{
    static double lat[100000];
    int n = 0, answered = 0, slow = 0;
    double end = now_ms() + seconds * 1000.0;
    while (now_ms() < end && n < 100000) {
        double t = browse_one(late_ms);
        n++;
        if (t >= 0) {
            lat[answered++] = t;
            slow += t > 500 + late_ms;
        }
        struct timespec pause = {0, 20 * 1000 * 1000};
        nanosleep(&pause, NULL);
    }
    qsort(lat, (size_t)answered, sizeof lat[0], by_value);
    printf("requests %d answered %d median %.1f p99 %.1f max %.1f over-500ms %d\n", n, answered,
           answered ? lat[answered / 2] : 0, answered ? lat[answered * 99 / 100] : 0,
           answered ? lat[answered - 1] : 0, slow);
}

int main(int argc, char **argv)
{
    static const char *kinds[] = {"silent", "byte", "fin", "rst"};
    if (getenv("DP_HOLD_MS") != NULL)
        kHoldMs = atof(getenv("DP_HOLD_MS"));
    if (argc >= 6 && strcmp(argv[1], "flood") == 0) {
        port = (unsigned short)atoi(argv[2]);
        int kind = 0;
        while (kind < 4 && strcmp(kinds[kind], argv[5]) != 0)
            kind++;
        if (kind == 4) {
            fprintf(stderr, "defer_probe: unknown kind %s\n", argv[5]);
            return 2;
        }
        flood(atoi(argv[3]), atoi(argv[4]), kind, argc > 6 ? atoi(argv[6]) : 64);
        return 0;
    }
    if (argc >= 4 && strcmp(argv[1], "browse") == 0) {
        port = (unsigned short)atoi(argv[2]);
        browse(atoi(argv[3]), argc > 4 ? atoi(argv[4]) : 0);
        return 0;
    }
    fprintf(stderr, "usage: defer_probe flood PORT RATE SECONDS KIND [ADDRS] | browse PORT SECONDS [LATE_MS]\n");
    return 2;
}
