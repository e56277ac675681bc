// The redirect service: start-up and one wait over the listening socket and
// the clients being read.
#pragma once

namespace dialgate {

// Clients read at once, and the places one client address may hold of them.
inline constexpr int kClients = 64;
inline constexpr int kPerAddress = kClients / 4;

// Runs the service until SIGTERM or SIGINT; returns the exit status.
int run();

} // namespace dialgate
