#include "service.h"

#include "redirect.h"

#include "devlib/platform/fd.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <iterator>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

namespace dialgate {
namespace {

constexpr int kWaitMs = 3000;
// Longest a client may take to send its request.
constexpr std::uint32_t kClientMs = 2000;
// Clients beyond the queue would wait for a SYN retry (a second or more).
constexpr int kBacklog = 32;
// A connection that cannot be accepted (no descriptor or memory left) stays
// queued and wakes the wait at once: pause so as not to spin and flood the log.
constexpr int kAcceptPauseMs = 100;

struct Service {
    int fd;
    int port;
};

// A client whose request is not complete yet. Its bytes stay in its socket,
// which is its buffer, until the request is: each look peeks at them again.
struct Client {
    std::uint32_t deadline; // on the millisecond clock below
    std::uint16_t seen;     // bytes looked at so far
};

volatile std::sig_atomic_t stop_requested = 0;
constinit Service proxy_service = {-1, kPort};
constinit Redirector redirector = {};
// The listening socket, then a place for each client: the table owns their
// descriptors, -1 in a free place (poll passes over it).
constinit pollfd poll_fds[1 + kClients] = {};
constinit Client clients[1 + kClients] = {};
char buf[kRequestMax];
char response[kResponseMax];

void on_sighup(int) {}
void on_terminate(int) { stop_requested = 1; }

bool install(int sig, void (*handler)(int))
{
    struct sigaction sa = {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    return sigaction(sig, &sa, nullptr) == 0;
}

// Milliseconds that wrap after 49 days: deadlines are compared by difference.
std::uint32_t now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint32_t>(ts.tv_sec) * 1000u + static_cast<std::uint32_t>(ts.tv_nsec / 1000000);
}

std::int32_t left_ms(nfds_t i, std::uint32_t now) { return static_cast<std::int32_t>(clients[i].deadline - now); }

// No more bytes can change the answer: the header lines have ended (a line
// of nothing but CRs before its LF), a NUL ends the text, or the buffer is full.
bool complete(std::size_t len)
{
    bool empty_line = false;
    for (std::size_t i = 0; i < len; i++) {
        char c = buf[i];
        if (c == '\0' || (c == '\n' && empty_line))
            return true;
        if (c != '\r')
            empty_line = c == '\n';
    }
    return len == sizeof buf;
}

// The answer (at most kResponseMax bytes) fits the socket's send buffer of a
// new connection: it is handed over at once, never waited on. No SIGPIPE for
// a client that has gone.
void send_response(int fd, std::size_t len)
{
    std::size_t done = 0;
    while (done < len) {
        ssize_t n = send(fd, response + done, len - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0)
            done += static_cast<std::size_t>(n);
        else if (n == 0 || errno != EINTR)
            return;
    }
}

// Looks at what client i has sent. Answers it and frees its place once its
// request is complete, its input has ended or its time is up.
void serve(nfds_t i, bool expired)
{
    int fd = poll_fds[i].fd;
    ssize_t n = recv(fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && !expired && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    std::size_t len = n > 0 ? static_cast<std::size_t>(n) : 0;
    if (!expired && len > clients[i].seen && !complete(len)) {
        // Wake when more than this has come. A wake with no more means the
        // input has ended (or the kernel ignores the mark): the request is
        // what came.
        clients[i].seen = static_cast<std::uint16_t>(len);
        int mark = static_cast<int>(len) + 1;
        (void)setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &mark, sizeof mark);
        return;
    }
    // Taken off the socket: closing with unread bytes resets the connection,
    // which can lose the answer on the way.
    if (len > 0)
        (void)recv(fd, buf, len, MSG_DONTWAIT);
    std::size_t out = respond(redirector, buf, len, response, sizeof response);
    if (out > 0)
        send_response(fd, out);
    close(fd);
    poll_fds[i].fd = -1;
}

// Accepts one client into the free place i.
void handle_connection(nfds_t i)
{
    sockaddr_in client_addr;
    socklen_t client_addr_len = sizeof client_addr;
    int client_sd = accept4(proxy_service.fd, reinterpret_cast<sockaddr *>(&client_addr), &client_addr_len,
                            SOCK_CLOEXEC);
    if (client_sd < 0) {
        syslog(LOG_ERR, "accept for %d, reason: %m", proxy_service.port);
        (void)poll(nullptr, 0, kAcceptPauseMs); // a signal cuts it short
        return;
    }
    poll_fds[i].fd = client_sd;
    clients[i] = {now_ms() + kClientMs, 0};
    // Most requests are whole by now: answered without another wait.
    serve(i, false);
}

// The listening socket, or -1 after logging why there is none: a service that
// cannot listen says so and ends instead of waiting on nothing.
int open_listener()
{
    int sd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (sd < 0) {
        syslog(LOG_ERR, "socket: %m");
        return -1;
    }
    devlib::UniqueFd owner(sd);
    int optval = 1;
    (void)setsockopt(sd, SOL_SOCKET, SO_REUSEADDR, &optval, sizeof optval);
    sockaddr_in service_addr = {};
    service_addr.sin_family = AF_INET;
    service_addr.sin_port = htons(static_cast<std::uint16_t>(proxy_service.port));
    service_addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(sd, reinterpret_cast<sockaddr *>(&service_addr), sizeof service_addr) < 0) {
        syslog(LOG_ERR, "bind: %m");
        return -1;
    }
    if (listen(sd, kBacklog) < 0) {
        syslog(LOG_ERR, "listen: %m");
        return -1;
    }
    return owner.release();
}

} // namespace

int run()
{
    openlog("DIALGATE", LOG_CONS | LOG_NDELAY, LOG_DAEMON);
    setlogmask(LOG_UPTO(LOG_DEBUG));
    proxy_service = {-1, kPort};

    if (!install(SIGHUP, on_sighup) || !install(SIGTERM, on_terminate) || !install(SIGINT, on_terminate)) {
        syslog(LOG_ERR, "signal: %m");
        return 1;
    }

    syslog(LOG_DEBUG, "bind service port");
    int sd = open_listener();
    if (sd < 0)
        return 1;
    proxy_service.fd = sd;
    syslog(LOG_INFO, "proxy service :%d ready", proxy_service.port);

    for (pollfd &p : poll_fds)
        p = {-1, POLLIN, 0};
    poll_fds[0].fd = proxy_service.fd;
    syslog(LOG_DEBUG, "begin service loop");
    while (!stop_requested) {
        // The wait ends at the nearest client's deadline; a full table leaves
        // new clients in the listen queue.
        // New clients take the lowest free place and the wait covers the
        // places up to the last one taken: poll refuses more entries than the
        // process may have descriptors.
        std::uint32_t now = now_ms();
        int wait = kWaitMs;
        nfds_t room = 0;
        nfds_t used = 1;
        for (nfds_t i = 1; i < std::size(poll_fds); i++) {
            if (poll_fds[i].fd >= 0) {
                used = i + 1;
                wait = std::min(wait, std::max(0, static_cast<int>(left_ms(i, now))));
            } else if (room == 0) {
                room = i;
            }
        }
        poll_fds[0].events = room != 0 ? POLLIN : 0;
        int poll_ret = poll(poll_fds, used, wait);
        if (poll_ret < 0) {
            if (errno == EINTR)
                continue;
            syslog(LOG_ERR, "poll: %m");
            break;
        }
        // Clients before a new one: what a client sent before another
        // connected is looked at first.
        now = now_ms();
        for (nfds_t i = 1; i < used; i++) {
            bool expired = left_ms(i, now) <= 0;
            if (poll_fds[i].fd >= 0 && (poll_fds[i].revents != 0 || expired))
                serve(i, expired);
        }
        if (poll_fds[0].revents & POLLHUP) {
            syslog(LOG_ERR, ": rec.POLLHUP ");
            continue;
        }
        if (poll_fds[0].revents & POLLIN)
            handle_connection(room);
    }
    syslog(LOG_INFO, "shutdown");
    return 0;
}

} // namespace dialgate
