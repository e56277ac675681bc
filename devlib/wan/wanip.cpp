// The WAN address event: state keys, default route, status file, services,
// and the notification mail and DDNS update once per new address.
#include "devlib.h"

#include "util/files.h"
#include "util/tools.h"
#include "wan/argcheck.h"
#include "wan/console.h"
#include "wan/storeval.h"
#include "wan/wanip.h"

#include <cstdio>
#include <cstring>
#include <syslog.h>

namespace devlib::wan {
namespace {

bool real_address(const char *ip)
{
    return ip[0] != '\0' && std::strcmp(ip, "0.0.0.0") != 0 && std::strcmp(ip, "-1") != 0;
}

} // namespace
} // namespace devlib::wan

using namespace devlib::wan;

extern "C" void WANIPUpdate(int wan, const char *ifname, const char *ip, const char *mask, const char *gw)
{
    ifname = str_or_empty(ifname);
    ip = str_or_empty(ip);
    mask = str_or_empty(mask);
    gw = str_or_empty(gw);
    const bool real = real_address(ip);

    clear_text();
    devlib::console_printf("wanid=%d, wanif=%s, ip=%s\n", wan, ifname, ip);

    if (real)
        nvram_set_index("_wan_stat", wan, "3");
    else if (to_int(nvram_get_index("_wan_stat", wan)) >= 0)
        nvram_set_index("_wan_stat", wan, "0"); // a negative state is left alone

    if (wan == 0) {
        const char *line = compose_route_line(ifname, ip, gw, bInterfaceExist(ifname) != 0);
        devlib::console_printf("buf1=%s\n", line);
        // Run only whole: a script cut after its first line would delete
        // the default route and never add the new one.
        devlib::files::Whole script("/var/defrt", devlib::files::Whole::kOldUnused);
        bool written = script.ok();
        if (written) {
            std::fputs("ip ro delete default\n", script.get());
            std::fputs(line, script.get());
            std::fputs("ip ro flush cache\n", script.get());
            written = script.commit();
        }
        if (written)
            run_task("/bin/sh", "sh", script.path(), nullptr);
        else
            syslog(LOG_INFO, "create /var/defrt error");
        buf_to_file("/proc/sys/net/ipv4/route/flush", "1");
    }

    nvram_set_index("_wan_ip", wan, std::strcmp(ip, "-1") == 0 ? "" : ip);
    nvram_set_index("_wan_mask", wan, mask);
    nvram_set_index("_wan_gw", wan, gw);

    if (wan == 0 && real && is_on(nvram_get("KIVO_SW"))) {
        devlib::tool_ipt_disable_kivo();
        nvram_set("KIVO_SW", "0");
    }

    UpdateWANIF(wan, ifname);
    if (wan != 0 || IsModem() != 0)
        return;

    // A value refused (a line break) leaves its old line.
    const char *status = "/var/etc/status";
    const char *const edits[][2] = {{"WAN_IP", ip}, {"WAN_MASK", mask}, {"GATEWAY", gw}, {"WAN_IF", ifname}};
    for (const auto &e : edits) {
        if (save_globe_config(status, e[0], e[1]) == 0)
            devlib::console_printf("%s not written to %s\n", e[0], status);
    }
    if (!real)
        return;

    ripConfReset();
    UpdateIGMP();
    devlib::tool_ipt_update_wanip(0);
    StaticArpUpdate();

    if (std::strcmp(ip, get("_wan_defrt_ip")) == 0)
        return; // mail and DDNS once per new address
    nvram_set("_wan_defrt_ip", ip);

    const char *subject = compose_subject(get("DEV_HOST"), ip);
    const char *rcv = get("WIPC_RCV_ADDR");
    const char *svr = get("MAIL_SVR");
    const char *from = get("MAIL_SEND");
    if (rcv[0] != '\0' && svr[0] != '\0' && from[0] != '\0') {
        const char *user = get("MAIL_USER");
        const char *passwd = get("MAIL_PASSWD");
        bool login = user[0] != '\0' && passwd[0] != '\0';
        using devlib::text::Place;
        // The recipient stands alone: a leading "-" would make it an option
        // (a second "-S" sends the login elsewhere). Subject, sender and
        // recipient become header lines and SMTP commands; the login goes
        // out encoded, so a blank, a tab or "&" in a password is sent as it
        // is. The "&" after the recipient keeps every value from being last.
        if (can_start("smtpclient", {{"the subject", subject, Place::kOptionValue | Place::kLine},
                                     {"MAIL_SEND", from, Place::kOptionValue | Place::kLine},
                                     {"MAIL_USER", login ? user : "", Place::kOptionValue},
                                     {"MAIL_PASSWD", login ? passwd : "", Place::kOptionValue},
                                     {"MAIL_SVR", svr, Place::kOptionValue},
                                     {"WIPC_RCV_ADDR", rcv, Place::kWord | Place::kLine}})) {
            if (login)
                run_task("/usr/sbin/smtpclient", "smtpclient", "-s", subject, "-f", from, "-u", user, "-p", passwd,
                         "-S", svr, rcv, "&", nullptr);
            else
                run_task("/usr/sbin/smtpclient", "smtpclient", "-s", subject, "-f", from, "-S", svr, rcv, "&",
                         nullptr);
        }
    }
    DDNSUpdate();
}
