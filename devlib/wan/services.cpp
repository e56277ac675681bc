// The WAN-dependent services: each is stopped first, then started again from
// the store when enabled, so a disabled service is always left stopped.
#include "wan/services.h"

#include "devlib.h"
#include "util/files.h"
#include "util/tools.h"
#include "wan/argcheck.h"
#include "wan/storeval.h"
#include "wan/svcconf.h"

#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace devlib::wan {
namespace {

constexpr const char *kDdnsConf = "/tmp/ddns.conf";
constexpr const char *kRipConf = "/var/ripd.conf";

int g_upnp_term_wait = 5;
int g_upnp_kill_wait = 2;

// Tests once a second, up to seconds times, whether no process of the name is left.
bool gone_within(const char *name, int seconds)
{
    for (int i = 0;; i++) {
        if (KillProcessByName(name, 0) == 0)
            return true;
        if (i == seconds)
            return false;
        sleep(1);
    }
}

} // namespace

void set_upnp_wait(int term_seconds, int kill_seconds)
{
    g_upnp_term_wait = term_seconds;
    g_upnp_kill_wait = kill_seconds;
}

} // namespace devlib::wan

using namespace devlib::wan;
using devlib::files::Whole;
using devlib::text::Place;

extern "C" void DDNSUpdate(void)
{
    KillProcessByName("ez-ipupdate", SIGKILL);
    if (IsModem() != 0 || !is_on(nvram_get("DDNS_ENABLE")))
        return;
    // Refused settings leave the old file and the client stopped.
    const char *wan_if = get_index("_wan_if", 0);
    if (!ddns_conf_ok() || !can_start("ez-ipupdate", {{"_wan_if@0", wan_if, Place::kWord}}))
        return;
    // The client is started only on a whole file; otherwise it stays stopped.
    Whole conf(kDdnsConf, Whole::kOldUnused);
    if (!conf.ok())
        return;
    write_ddns_conf(conf.get());
    if (!conf.commit())
        return;
    run_task("/bin/ez-ipupdate", "ez-ipupdate", "-i", wan_if, "-b", "", "-c", conf.path(), "&", nullptr);
}

extern "C" void UpdateIGMP(void)
{
    KillProcessByName("IGMPProxy", SIGTERM);
    const char *wan_if = get_index("_wan_if", 0);
    if (IsModem() == 0 && is_on(nvram_get("IGMP_PROXY")) &&
        can_start("IGMPProxy", {{"_wan_if@0", wan_if, Place::kWord}}))
        run_task("/usr/sbin/IGMPProxy", "IGMPProxy", "-n", wan_if, "&", nullptr);
    // The snooping value is the last argument: an "&" there would be taken
    // for the background marker.
    const char *lan = get("LAN_IF");
    const char *snoop = get("IGMP_SNOOP");
    if (can_start("brctl", {{"LAN_IF", lan, Place::kWord}, {"IGMP_SNOOP", snoop, Place::kWord | Place::kLast}}))
        run_task("/bin/brctl", "brctl", "igmpsnoop", lan, snoop, nullptr);
}

extern "C" void UpdateUPnP(int mode)
{
    if ((mode & 0xff) != 0) {
        if (KillProcessByName("miniupnpd", 0) > 0 || !is_on(nvram_get("UPNP_ENABLE")))
            return;
    } else {
        KillProcessByName("miniupnpd", SIGTERM);
        devlib::tool_ipt_restore_upnp();
        if (!is_on(nvram_get("UPNP_ENABLE")))
            return;
        // A daemon that ignores SIGTERM is killed; one that outlives even
        // that (stuck in the kernel) does not hold the restart up for ever.
        if (!gone_within("miniupnpd", g_upnp_term_wait)) {
            KillProcessByName("miniupnpd", SIGKILL);
            gone_within("miniupnpd", g_upnp_kill_wait);
        }
    }
    const char *lan_ip = get("LAN_IP");
    const char *port = get("UPNP_PORT");
    if (can_start("miniupnpd", {{"LAN_IP", lan_ip, Place::kOptionValue}, {"UPNP_PORT", port, Place::kOptionValue}}))
        run_task("/usr/sbin/miniupnpd", "miniupnpd", "-a", lan_ip, "-p", port, "&", nullptr);
}

extern "C" int ripConfReset(void)
{
    KillProcessByName("zebra", SIGTERM);
    // A file that cannot be written whole is one that cannot be created:
    // zebra stays stopped and the old file stays.
    Whole conf(kRipConf, Whole::kOldUnused);
    int mode = 0;
    bool ok = false;
    if (conf.ok()) {
        mode = rip_mode();
        ok = write_ripd_conf(conf.get(), mode);
    }
    if (!conf.ok() || !conf.commit()) {
        std::fputs("can not create the rip file ..\n", stderr);
        return -1;
    }
    if (ok && mode != 0)
        run_task("/usr/sbin/zebra", "zebra", "-f", conf.path(), "&", nullptr);
    return 0;
}
