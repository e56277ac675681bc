// Bookkeeping shared by the FORWARD and mangle chain slots: a mask of
// installed applications in the store, and the script that changes the chain.
#pragma once

#include "util/files.h"

#include <cstdio>

namespace devlib::fw {

// Fills list with the set bits among the lowest n, ascending. An absent or
// empty key is first written as "0".
void decode_mask(const char *key, int n, int *list);
// Or-s (set non-zero) or toggles (set 0) bits in the mask. too_long is printed
// when the text would not fit 16 bytes (null: dropped quietly).
void update_mask(const char *key, int bits, int set, const char *too_long);

enum class Walk { Free, Installed, Full };
// The place of type among the installed list of n (0 ends it): its 1-based
// position, and whether it is free there, installed there, or past a full list.
Walk find_place(const int *list, int n, int type, int &pos);
// The 1-based position of type among the installed entries, 0 when absent.
int installed_at(const int *list, int n, int type);

// An interface name from the store that is safe to put on a shell line:
// letters, digits and "._-+@" only. An empty name passes (iptables refuses it).
bool plain_ifname(const char *name);

// The program a chain script is run with: "/bin/sh sh <script>" or
// "/usr/sbin/iptables_script <script>".
enum class Runner { kShell, kIptablesScript };
inline constexpr int kNotRun = -2;
void run_script_file(const char *device_path, Runner runner);
// Removes the script: 0, or -1.
int remove_script_file(const char *device_path);

// Writes the chain script at device_path through write(FILE *) and, once it
// is there whole, calls before_run() and runs it with runner; the script is
// removed after the run. A script that write() declines (false) or that cannot
// be written whole is never run. Returns kNotRun when nothing ran, otherwise
// the result of the removal (0 or -1).
template <class Write, class BeforeRun>
int run_chain_script(const char *device_path, Runner runner, Write write, BeforeRun before_run)
{
    {
        files::Whole script(device_path);
        if (!script.ok() || !write(script.get()) || !script.commit())
            return kNotRun;
    }
    before_run();
    run_script_file(device_path, runner);
    return remove_script_file(device_path);
}

} // namespace devlib::fw
