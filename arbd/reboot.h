// The daemon's restart at a scheduled minute.
#pragma once

namespace arbd {

// Commits the configuration (saveConfig(0), waiting for profile), runs
// "/bin/sysapply restart" in the foreground and exits the program with
// status 0, whether or not either step worked.
[[noreturn]] void SaveNReboot();

} // namespace arbd
