// Static routes, static ARP entries and the host name.
#include "devlib.h"

#include "platform/root.h"
#include "platform/fd.h"
#include "util/files.h"
#include "util/text.h"
#include "wan/ipv4.h"
#include "wan/staticroute.h"
#include "wan/storeval.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace devlib::wan {
namespace {

constexpr const char *kRouteFile = "/tmp/strt.txt";
constexpr const char *kArpFile = "/tmp/starp";

// Reads one line into buf; an over-long line is consumed whole and reported
// as such, so that its tail never passes for a line of its own.
enum class Line { kOk, kTooLong, kEnd };
Line read_line(std::FILE *f, char *buf, int size)
{
    if (std::fgets(buf, size, f) == nullptr)
        return Line::kEnd;
    if (std::strchr(buf, '\n') != nullptr || std::feof(f))
        return Line::kOk;
    int ch;
    while ((ch = std::fgetc(f)) != EOF && ch != '\n') {
    }
    return Line::kTooLong;
}

int arp_request(int sock, unsigned long req, const char *ip, const unsigned char *mac)
{
    struct arpreq r;
    std::memset(&r, 0, sizeof r);
    struct sockaddr_in pa;
    std::memset(&pa, 0, sizeof pa);
    pa.sin_family = AF_INET;
    in_addr a;
    pa.sin_addr.s_addr = parse_ipv4(ip, &a) ? a.s_addr : INADDR_NONE; // inet_addr's rule
    std::memcpy(&r.arp_pa, &pa, sizeof pa);
    if (mac != nullptr) {
        r.arp_ha.sa_family = ARPHRD_ETHER;
        std::memcpy(r.arp_ha.sa_data, mac, 6);
    }
    r.arp_flags = ATF_PERM;
    return ::ioctl(sock, req, &r);
}

void add_recorded_routes(const char *path)
{
    UniqueFile rec(std::fopen(path, "re"));
    char line[128];
    RouteRecord r;
    while (rec && read_line(rec.get(), line, sizeof line) == Line::kOk && parse_route_line(line, r))
        route_add(r.dev, r.metric, r.dst, r.gw, r.mask);
}

void add_recorded_arp(int sock, const char *path)
{
    UniqueFile rec(std::fopen(path, "re"));
    char line[64];
    ArpRecord r;
    while (rec && read_line(rec.get(), line, sizeof line) == Line::kOk && parse_arp_line(line, r)) {
        unsigned char mac[6];
        parse_mac(r.mac, mac);
        arp_request(sock, SIOCSARP, r.ip, mac);
    }
}

} // namespace
} // namespace devlib::wan

using namespace devlib::wan;
using devlib::DevPath;
using devlib::UniqueFd;
using devlib::UniqueFile;
using devlib::files::Whole;

extern "C" int StaticRTUpdate(void)
{
    DevPath path(kRouteFile);
    char line[128];
    {
        // Stops at the first line that is not a record: what follows it is
        // not trusted to be one either.
        UniqueFile old(std::fopen(path, "re"));
        RouteRecord r;
        while (old && read_line(old.get(), line, sizeof line) == Line::kOk && parse_route_line(line, r))
            route_del(r.dev, r.metric, r.dst, r.gw, r.mask);
    }
    int total = to_int(nvram_get("STRT_TOT"));
    {
        Whole out(kRouteFile, Whole::kOldUnused);
        if (!out.ok())
            return 0;
        for (int n = 0; n < total; n++) {
            RouteRecord r;
            if (route_entry(n, r) && format_route_line(r, line, sizeof line))
                std::fputs(line, out.get());
        }
        // A record that cannot be written whole is one that cannot be created:
        // no route is added, as none could be removed again.
        if (!out.commit())
            return EOF;
    }
    // The routes are those of the record just written, recorded whether or
    // not the kernel takes them: the next update removes every one.
    add_recorded_routes(path);
    return 0;
}

extern "C" int StaticArpUpdate(void)
{
    UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    DevPath path(kArpFile);
    char line[64];
    {
        UniqueFile old(std::fopen(path, "re"));
        Line got;
        while (old && (got = read_line(old.get(), line, sizeof line)) != Line::kEnd) {
            ArpRecord r;
            if (got == Line::kOk && parse_arp_line(line, r))
                arp_request(sock.get(), SIOCDARP, r.ip, nullptr);
        }
    }
    {
        Whole out(kArpFile, Whole::kOldUnused);
        if (!out.ok())
            return -1;
        int total = to_int(nvram_get("STARP_TOT"));
        for (int n = 0; n < total; n++) {
            ArpRecord r;
            if (arp_entry(n, r))
                std::fprintf(out.get(), "%s %s\n", r.ip, r.mac);
        }
        // As for routes: nothing is added that the record does not hold.
        if (!out.commit())
            return -1;
    }
    add_recorded_arp(sock.get(), path);
    return 0;
}

extern "C" int SetHostName(const char *name)
{
    name = str_or_empty(name);
    // A blank, a "#" or a line break would add or hide names or lines of
    // /etc/hosts, and a name the kernel refuses would leave it behind: only
    // a name all three take as one name is used, refused before any step,
    // so file, kernel and store keep agreeing.
    if (!devlib::text::host_name(name))
        return -EINVAL;
    Whole hosts("/etc/hosts");
    if (hosts.ok()) {
        std::fprintf(hosts.get(), "127.0.0.1 %s\n", name);
        (void)hosts.commit(); // the old file stays when the new one cannot be written
    }
    (void)sethostname(name, std::strlen(name));
    return nvram_set("DEV_HOST", name);
}
