#include "service.h"

#include "redirect.h"

#include "devlib/platform/fd.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <fcntl.h>
#include <iterator>
#include <cstring>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

namespace dialgate {
namespace {

constexpr int kWaitMs = 3000;
// Longest a client may take to send its request.
constexpr std::uint32_t kClientMs = 2000;
// A connect that finds the queue full is dropped and retried a second later,
// whoever sent it. The queue holds what one machine keeps open beyond its
// places (its clients let go reconnect at once), and each wake takes all
// that wait. The kernel caps it at net.core.somaxconn (128 on older ones).
constexpr int kBacklog = 1024;
// A connection that cannot be accepted (no descriptor or memory left) stays
// queued: the listening socket rests a while so as not to spin, and the
// failure is logged at most once a second.
constexpr std::uint32_t kAcceptPauseMs = 100;
constexpr std::uint32_t kAcceptLogMs = 1000;

struct Service {
    int fd;
    int port;
};

// A client whose request is not complete yet. What it sent before this wake
// waits in a pipe of its own (the kernel's memory, not the service's), so a
// wake reads and scans only what arrived.
struct Client {
    std::uint32_t deadline; // on the millisecond clock below, kClientMs ahead at most; also its age
    int kept[2];            // the pipe, -1 until a request comes in pieces
    std::uint16_t got;      // bytes taken so far
    bool blank;             // the line so far has nothing but CRs
    bool looked;            // machine has been looked up: it stays what it is
    std::uint64_t machine;  // whose places it counts in: its address, or see learn_machine
};

// A machine known by its hardware address: all six bytes under this tag,
// which no address (32 bits) has.
constexpr std::uint64_t kHardware = std::uint64_t{1} << 48;

volatile std::sig_atomic_t stop_requested = 0;
constinit Service proxy_service = {-1, kPort};
constinit Redirector redirector = {};
// The listening socket, then a place for each client: the table owns their
// descriptors, -1 in a free place (poll passes over it).
constinit pollfd poll_fds[1 + kClients] = {};
constinit Client clients[1 + kClients] = {};
// A time to come is a flag with its deadline, never a time long past: the
// listening socket rests (after an accept failure) until rest_end, and an
// accept failure is not logged again until log_end.
constinit bool resting = false;
constinit std::uint32_t rest_end = 0;
constinit bool log_quiet = false;
constinit std::uint32_t log_end = 0;
char buf[kRequestMax];
char response[kResponseMax];

void on_sighup(int) {}
void on_terminate(int) { stop_requested = 1; }

bool install(int sig, void (*handler)(int))
{
    // sa = {} zeroes sa_mask: a sigset_t is a bit mask, one bit a signal, in
    // glibc and uClibc-ng alike (128 bits on MIPS), so all zero is empty.
    struct sigaction sa = {};
    sa.sa_handler = handler;
    return sigaction(sig, &sa, nullptr) == 0;
}

// Milliseconds that wrap after 49 days (time_t and long are 32 bits on the
// router): a time is only ever compared with one a few seconds away.
std::uint32_t now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint32_t>(ts.tv_sec) * 1000u + static_cast<std::uint32_t>(ts.tv_nsec / 1000000);
}

// What is left until WHEN, set at most SPAN ms ahead of its time: 0 once it
// has come. Further off than SPAN means it has passed (the clock went on past
// it), so a deadline looked at late, however late, is over.
std::uint32_t left_until(std::uint32_t when, std::uint32_t now, std::uint32_t span)
{
    std::uint32_t left = when - now;
    return left > span ? 0 : left;
}

// Both deadlines are within kClientMs of now: their difference is small.
bool older(nfds_t i, nfds_t j) { return static_cast<std::int32_t>(clients[i].deadline - clients[j].deadline) < 0; }

// Frees place i: the connection and what was kept of its request.
void let_go(nfds_t i)
{
    close(poll_fds[i].fd);
    poll_fds[i].fd = -1;
    if (clients[i].kept[0] >= 0) {
        close(clients[i].kept[0]);
        close(clients[i].kept[1]);
    }
}

// Whether the N bytes at P, which follow what client C sent before, end its
// request: the header lines have ended (a line of nothing but CRs before its
// LF) or a NUL ends the text.
bool ends(Client &c, const char *p, std::size_t n)
{
    for (std::size_t k = 0; k < n; k++) {
        char ch = p[k];
        if (ch == '\0' || (ch == '\n' && c.blank))
            return true;
        if (ch != '\r')
            c.blank = ch == '\n';
    }
    return false;
}

// The answer (at most kResponseMax bytes) fits the send buffer of a new
// connection (tcp_wmem's least is 4096): one send hands it over whole, never
// waiting. No SIGPIPE for a client that has gone.
void send_response(int fd, std::size_t len) { (void)send(fd, response, len, MSG_NOSIGNAL | MSG_DONTWAIT); }

// Takes what client i has sent since the last look. Answers it and frees its
// place once its request is complete (or fills the buffer), its input has
// ended or its time is up. Only an end of input or an error ends it early: a
// wake with nothing new is no end.
void serve(nfds_t i, bool expired)
{
    Client &c = clients[i];
    // What arrives goes after what came before, which is put back in front
    // of it only for the answer: buf is every client's.
    char *at = buf + c.got;
    ssize_t n = recv(poll_fds[i].fd, at, sizeof buf - c.got, MSG_DONTWAIT);
    if (n < 0 && !expired && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    std::size_t len = n > 0 ? static_cast<std::size_t>(n) : 0;
    if (!expired && n > 0 && !ends(c, at, len) && c.got + len < sizeof buf) {
        // Kept for the next look. Without a pipe (no descriptor left) or room
        // in it, the request is what came.
        if (c.kept[0] >= 0 || pipe2(c.kept, O_CLOEXEC | O_NONBLOCK) == 0) {
            if (write(c.kept[1], at, len) == n) {
                c.got = static_cast<std::uint16_t>(c.got + len);
                return;
            }
        }
    }
    std::size_t total = c.got + len;
    if (c.got > 0 && read(c.kept[0], buf, c.got) != c.got)
        total = 0;
    std::size_t out = respond(redirector, buf, total, response, sizeof response);
    if (out > 0)
        send_response(poll_fds[i].fd, out);
    // A header that filled the buffer may have more queued behind it: a
    // close with input unread sends a reset, which can make the client drop
    // the answer. What is queued now is discarded first (MSG_TRUNC copies
    // nothing), at most the receive buffer's worth; what comes later does
    // get the reset.
    if (total == sizeof buf)
        for (int k = 0; k < 32 && recv(poll_fds[i].fd, buf, sizeof buf, MSG_DONTWAIT | MSG_TRUNC) > 0; k++) {
        }
    let_go(i);
}

// Gives client C, connected on FD and known so far by its address, its
// machine's hardware address where the kernel's neighbour table has a
// complete entry for that address on the interface the connection came in
// on: the one holding the connection's local address, among IFC's. One
// ioctl, whatever the table holds.
void learn_machine(Client &c, int fd, const ifconf &ifc)
{
    c.looked = true;
    sockaddr_in local;
    socklen_t len = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &len) != 0)
        return;
    arpreq r = {};
    for (const ifreq *q = ifc.ifc_req; q < ifc.ifc_req + ifc.ifc_len / sizeof *q; q++)
        if (reinterpret_cast<const sockaddr_in &>(q->ifr_addr).sin_addr.s_addr == local.sin_addr.s_addr)
            std::memcpy(r.arp_dev, q->ifr_name, sizeof q->ifr_name);
    auto &pa = reinterpret_cast<sockaddr_in &>(r.arp_pa);
    pa.sin_family = AF_INET;
    pa.sin_addr.s_addr = static_cast<std::uint32_t>(c.machine);
    if (ioctl(fd, SIOCGARP, &r) != 0 || (r.arp_flags & ATF_COM) == 0)
        return;
    std::uint64_t mac = kHardware;
    for (int k = 0; k < 6; k++)
        mac = mac << 8 | static_cast<unsigned char>(r.arp_ha.sa_data[k]);
    c.machine = mac;
}

// The places that MACHINE holds, with the newcomer's if it is that machine's.
int share(std::uint64_t machine)
{
    int n = clients[0].machine == machine ? 1 : 0;
    for (nfds_t i = 1; i < std::size(poll_fds); i++)
        n += poll_fds[i].fd >= 0 && clients[i].machine == machine ? 1 : 0;
    return n;
}

// A place for the newcomer (clients[0]): a free one, or else the place of
// the oldest client of the machine that would hold the most. A machine that
// keeps many connections open thus loses its own, never another's. What the
// one let go sent is read first: a whole request is answered.
nfds_t place_for(int newcomer)
{
    for (nfds_t i = 1; i < std::size(poll_fds); i++)
        if (poll_fds[i].fd < 0)
            return i;
    // Each client is looked up once, the first time the table is full with
    // it in: by then its neighbour entry is complete (its SYN was answered).
    // buf holds no request here: it takes the interfaces' addresses.
    ifconf ifc;
    ifc.ifc_len = sizeof buf;
    ifc.ifc_buf = buf;
    if (ioctl(newcomer, SIOCGIFCONF, &ifc) != 0)
        ifc.ifc_len = 0;
    for (nfds_t i = 0; i < std::size(poll_fds); i++)
        if (!clients[i].looked)
            learn_machine(clients[i], i == 0 ? newcomer : poll_fds[i].fd, ifc);
    nfds_t victim = 0;
    int most = 0;
    for (nfds_t i = 1; i < std::size(poll_fds); i++) {
        // Counted once per machine in a row, not once per place.
        int n = victim != 0 && clients[i].machine == clients[victim].machine ? most : share(clients[i].machine);
        if (n > most || (n == most && older(i, victim))) {
            most = n;
            victim = i;
        }
    }
    serve(victim, false);
    if (poll_fds[victim].fd >= 0)
        let_go(victim);
    return victim;
}

// Accepts every client waiting in the queue (as many as it holds at most, so
// that those with places are looked at again), each into its place. Each
// accept reads the clock: the answers before it (a store write each, which
// waits while a commit holds the store) may have taken longer than a
// client's time, and one that connected meanwhile counts from its accept.
void take_new_clients()
{
    for (int k = 0; k < kBacklog; k++) {
        sockaddr_in client_addr;
        socklen_t client_addr_len = sizeof client_addr;
        int client_sd = accept4(proxy_service.fd, reinterpret_cast<sockaddr *>(&client_addr), &client_addr_len,
                                SOCK_CLOEXEC);
        if (client_sd < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        int accept_errno = errno;
        std::uint32_t now = now_ms();
        if (client_sd < 0) {
            errno = accept_errno; // for %m
            if (!log_quiet || left_until(log_end, now, kAcceptLogMs) == 0) {
                syslog(LOG_ERR, "accept for %d, reason: %m", proxy_service.port);
                log_quiet = true;
                log_end = now + kAcceptLogMs;
            }
            resting = true;
            rest_end = now + kAcceptPauseMs;
            return;
        }
        clients[0] = {now + kClientMs, {-1, -1}, 0, false, false, client_addr.sin_addr.s_addr};
        nfds_t i = place_for(client_sd);
        poll_fds[i].fd = client_sd;
        clients[i] = clients[0];
        // Most requests are whole by now: answered without another wait.
        serve(i, false);
    }
}

// Whether the kernel sends SYN cookies once its queue of half-open
// connections is full ("1"). A connection held back until its first bytes
// waits in that queue: without cookies one machine's silent connects fill it
// and every connect is dropped, a browser's too ("0", or no such file: a
// kernel built without them). With "2" every connect gets a cookie and none
// is held back.
bool syn_cookies_on()
{
    char c = '0';
    int fd = open("/proc/sys/net/ipv4/tcp_syncookies", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        if (read(fd, &c, 1) != 1)
            c = '0';
        close(fd);
    }
    return c == '1';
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
    if (syn_cookies_on()) {
        // A connection is handed over when its first bytes come, or when it
        // has sent nothing for a second (the kernel's first SYN-ACK again):
        // one wake per request, not one for the connect and one for the
        // request. Without the option (an old kernel) every connection is
        // taken at once, as before.
        int defer_s = 1;
        (void)setsockopt(sd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer_s, sizeof defer_s);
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
    resting = log_quiet = false;
    syslog(LOG_DEBUG, "begin service loop");
    while (!stop_requested) {
        // The wait ends at the nearest client's deadline, or when the
        // listening socket rests no more. It covers the places up to the last
        // one taken: poll refuses more entries than the process may have
        // descriptors.
        std::uint32_t now = now_ms();
        int wait = kWaitMs;
        nfds_t used = 1;
        for (nfds_t i = 1; i < std::size(poll_fds); i++) {
            if (poll_fds[i].fd >= 0) {
                used = i + 1;
                wait = std::min(wait, static_cast<int>(left_until(clients[i].deadline, now, kClientMs)));
            }
        }
        if (resting) {
            std::uint32_t rest = left_until(rest_end, now, kAcceptPauseMs);
            resting = rest > 0;
            wait = std::min(wait, static_cast<int>(rest));
        }
        // The quiet ends here too, within a wait of its end: one set before
        // a failure 49.7 days later would read as a second to come again.
        if (log_quiet && left_until(log_end, now, kAcceptLogMs) == 0)
            log_quiet = false;
        poll_fds[0].events = resting ? 0 : POLLIN;
        int poll_ret = poll(poll_fds, used, wait);
        if (poll_ret < 0) {
            if (errno == EINTR)
                continue;
            syslog(LOG_ERR, "poll: %m");
            break;
        }
        // Clients before new ones: what a client sent before another
        // connected is looked at first.
        now = now_ms();
        for (nfds_t i = 1; i < used; i++) {
            bool expired = left_until(clients[i].deadline, now, kClientMs) == 0;
            if (poll_fds[i].fd >= 0 && (poll_fds[i].revents != 0 || expired))
                serve(i, expired);
        }
        if (poll_fds[0].revents & POLLHUP) {
            syslog(LOG_ERR, ": rec.POLLHUP ");
            continue;
        }
        if (poll_fds[0].revents & POLLIN)
            take_new_clients();
    }
    syslog(LOG_INFO, "shutdown");
    return 0;
}

} // namespace dialgate
