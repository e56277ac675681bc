/* load PORT N: N requests in a row to 127.0.0.1:PORT inside the guest, each
 * on a connection of its own, read until the server closes. Prints how many
 * were answered with dialgate's redirect, and the rate. The bench's client:
 * qemu's user network crashes long before 10,000 connections from the host. */
#define _POSIX_C_SOURCE 200809L
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

static int one_request(const struct sockaddr_in *to)
{
    static const char request[] = "GET /index.html HTTP/1.1\r\nHost: example.com\r\nConnection: close\r\n\r\n";
    char reply[4096];
    int answered = 0;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    struct timeval limit = {10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (connect(fd, (const struct sockaddr *)to, sizeof *to) != 0 ||
        write(fd, request, sizeof request - 1) != (ssize_t)(sizeof request - 1)) {
        close(fd);
        return -1;
    }
    /* The status line comes first; the rest is read to the close. */
    ssize_t n = read(fd, reply, sizeof reply);
    answered = n >= 13 && memcmp(reply, "HTTP/1.1 302 ", 13) == 0;
    while (n > 0)
        n = read(fd, reply, sizeof reply);
    close(fd);
    return answered && n == 0 ? 0 : -1;
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: load PORT N\n");
        return 2;
    }
    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons((unsigned short)atoi(argv[1]));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    long n = atol(argv[2]), answered = 0;
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    for (long i = 0; i < n; i++)
        answered += one_request(&to) == 0;
    clock_gettime(CLOCK_MONOTONIC, &t1);
    double s = (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9;
    printf("requests: %ld sent, %ld answered with the redirect, %.1f s, %.0f per second\n", n, answered, s,
           s > 0 ? (double)n / s : 0.0);
    return answered == n ? 0 : 1;
}
