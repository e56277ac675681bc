// Dotted IPv4 text, read the way the device's C library (uClibc-ng) reads it,
// whatever C library the build uses: glibc also takes "10.1", "0x0a000001"
// or "4294967295", and reads "012.0.0.1" as octal; the device takes none of
// these and reads "012" as 12. One rule here keeps the simulated device and
// the router alike.
#pragma once

#include <netinet/in.h>

namespace devlib {

// inet_aton's rule on the device: four decimal numbers of 0 to 255 (leading
// zeros allowed, still decimal) joined by ".", ended by the end of the text
// or by a blank, after which anything may follow. inet_addr is the same
// rule, with 255.255.255.255 for text that does not parse.
bool parse_ipv4(const char *text, in_addr *out);

// The same four numbers making up the whole text (inet_pton's rule on the
// device): nothing before or after them.
bool whole_ipv4(const char *text, in_addr *out);

} // namespace devlib
