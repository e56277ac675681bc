// The redirect service: start-up and one wait over the listening socket and
// the clients being read.
#pragma once

namespace dialgate {

// Clients read at once; when every place is taken, the address that would
// hold the most gives up its oldest for a new client.
inline constexpr int kClients = 64;

// Runs the service until SIGTERM or SIGINT; returns the exit status.
int run();

} // namespace dialgate
