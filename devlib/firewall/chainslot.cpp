/*
 * Records which chain applications are installed as a bit mask in the store and turns it into
 * 1-based rule positions. decode_mask lists the set bits, find_place and installed_at locate a
 * type among them, and update_mask records changes. The remaining helpers run or remove a
 * generated script at its DevPath-mapped path.
 */
#include "firewall/chainslot.h"

#include "devlib.h"
#include "firewall/decimal.h"
#include "util/text.h"
#include "util/tools.h"

#include <unistd.h>

namespace devlib::fw {

void decode_mask(const char *key, int n, int *list)
{
    const char *v = nvram_get(key);
    // An empty key leaves list untouched, so callers zero it first.
    if (is_empty(v)) {
        (void)nvram_set(key, "0");
        return;
    }
    int mask = decimal_value(v);
    // Mask 11 with n 8 gives list 1, 2, 8.
    int k = 0;
    for (int i = 0; i < n; ++i)
        if (mask & (1 << i))
            list[k++] = 1 << i;
}

void update_mask(const char *key, int bits, int set, const char *too_long)
{
    int mask = decimal_value(nvram_get(key));
    // Unsigned, so toggling the sign bit stays defined.
    unsigned v = set != 0 ? static_cast<unsigned>(mask) | static_cast<unsigned>(bits)
                          : static_cast<unsigned>(mask) ^ static_cast<unsigned>(bits);
    char text[16];
    int len = std::snprintf(text, sizeof text, "%d", static_cast<int>(v));
    if (len >= 0 && static_cast<std::size_t>(len) < sizeof text) {
        (void)nvram_set(key, text);
    } else if (too_long != nullptr) {
        std::printf("%s\n", too_long);
        (void)std::fflush(stdout); // the caller's output: a failure has nowhere to go
    }
}

Walk find_place(const int *list, int n, int type, int &pos)
{
    pos = 1;
    for (int i = 0; i < n; ++i, ++pos) {
        // List {1, 8, 0...} and type 4 stops at pos 2, Free: the rule goes before the 8. Type 8
        // stops there as Installed.
        if (list[i] == 0 || list[i] > type)
            return Walk::Free;
        if (list[i] == type)
            return Walk::Installed;
    }
    // pos is n + 1 when every entry is a smaller type.
    return Walk::Full;
}

int installed_at(const int *list, int n, int type)
{
    for (int i = 0; i < n && list[i] != 0; ++i)
        if (list[i] == type)
            return i + 1;
    return 0;
}

bool plain_ifname(const char *name) { return text::shell_word(name); }

void run_script_file(const char *device_path, Runner runner)
{
    if (runner == Runner::kShell)
        run_task("/bin/sh", "sh", DevPath(device_path).c_str(), nullptr);
    else
        tool_iptables_script(device_path);
}

int remove_script_file(const char *device_path) { return ::unlink(DevPath(device_path)) == 0 ? 0 : -1; }

} // namespace devlib::fw
