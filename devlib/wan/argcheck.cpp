#include "wan/argcheck.h"

#include "wan/console.h"

namespace devlib::wan {

bool can_start(const char *program, std::initializer_list<Arg> args)
{
    for (const Arg &a : args) {
        if (!text::argument(a.value, a.place)) {
            // The value itself stays off the console: it is what was refused.
            console_printf("%s not started: %s cannot be passed as an argument\n", program, a.what);
            return false;
        }
    }
    return true;
}

} // namespace devlib::wan
