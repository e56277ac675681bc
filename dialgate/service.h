// The redirect service: start-up and one wait over the listening socket and
// the clients being read.
#pragma once

namespace dialgate {

// Clients read at once; further ones wait in the listen queue.
inline constexpr int kClients = 64;

// Runs the service until SIGTERM or SIGINT; returns the exit status.
int run();

} // namespace dialgate
