// Store values handed to another program as its arguments.
#pragma once

#include "util/text.h"

#include <initializer_list>

namespace devlib::wan {

struct Arg {
    const char *what; // the key, as the console names it
    const char *value;
    unsigned place; // text::Place bits
};

// True when every value can be handed on in its place (text::argument).
// Otherwise the console names the value that keeps the program from being
// started, and the caller skips it as it does when a value is missing.
bool can_start(const char *program, std::initializer_list<Arg> args);

} // namespace devlib::wan
