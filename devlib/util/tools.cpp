/*
 * Starts the device's tool programs with fixed argument lists by passing run_task a program path
 * constant, the program's name and the arguments, with nullptr ending the list. Paths are first
 * mapped with DevPath so the program gets the path as the system sees it, and WAN indices become
 * decimal text through WanArg.
 */
#include "util/tools.h"

#include "devlib.h"
#include "platform/root.h"

#include <cstdio>

namespace devlib {
namespace {

// A WAN index in decimal, as ipt expects it.
struct WanArg {
    // Twelve bytes hold any int in decimal: "-2147483648" is 11 characters plus the NUL.
    explicit WanArg(int wan) { std::snprintf(text, sizeof text, "%d", wan); }
    char text[12];
};

} // namespace

void tool_sysapply_wan_change_adsl() { run_task(kSysapply, "sysapply", "wan", "change", "adsl", "255", nullptr); }

void tool_profile_put_flash(bool background)
{
    DevPath flash("/flash");
    // With background set, "&" is the last argument before nullptr; otherwise nullptr ends the
    // list right after the path.
    run_task(kProfile, "profile", "put", flash.c_str(), background ? "&" : nullptr, nullptr);
}

// The WanArg temporary lives until the end of the full expression, so its text stays valid for the
// whole run_task call.
void tool_ipt_update_wanif(int wan) { run_task(kIpt, "ipt", "update", "wanif", WanArg(wan).text, nullptr); }

void tool_ipt_restore_upnp() { run_task(kIpt, "ipt", "restore", "upnp", nullptr); }

void tool_ipt_disable_kivo() { run_task(kIpt, "ipt", "disable", "kivo", nullptr); }

void tool_ipt_update_wanip(int wan) { run_task(kIpt, "ipt", "update", "wanip", WanArg(wan).text, nullptr); }

void tool_qos_restore() { run_task(kQos, "qos", "restore", nullptr); }

void tool_iptables_script(const char *script)
{
    DevPath mapped(script);
    run_task(kIptablesScript, "iptables_script", mapped.c_str(), nullptr);
}

} // namespace devlib
