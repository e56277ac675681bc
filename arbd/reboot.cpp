#include "reboot.h"

#include "devlib/devlib.h"

#include <cstdlib>

namespace arbd {

void SaveNReboot()
{
    saveConfig(0);
    // The restart is under way when sysapply returns.
    run_task("/bin/sysapply", "sysapply", "restart", nullptr);
    std::exit(0);
}

} // namespace arbd
