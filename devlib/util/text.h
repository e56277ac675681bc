// Text from outside (the admin web pages, a PPP or DHCP peer) handed on: one
// rule per kind of text, checked where the text leaves for a line of a file,
// the host name or another program's arguments. A text that breaks its rule
// is refused, never repaired.
#pragma once

namespace devlib::text {

// A value that becomes one line of a file: no CR or LF, which would end the
// line and start a record of the text's own (NUL ends the text anyway).
bool one_line(const char *s);

// A host name as the kernel and a hosts file take it as one name: 1 to 64
// characters (the kernel's length), letters, digits, "-" and ".", no empty
// label (no leading, trailing or double "."), and no leading "-" (a program
// handed the name would take it for an option).
bool host_name(const char *s);

// A word that a shell line takes as it stands (an interface name in a
// generated script): letters, digits and "._-+@" only; "" passes.
bool shell_word(const char *s);

// Where an argument stands in another program's list: right after a
// one-letter option that takes it ("-f" value), or on its own, where a
// leading "-" would make it an option.
enum class Place { kOptionValue, kWord };

// An argument that reaches the program as the text it is: never exactly "&"
// (the launcher's background marker), no control character (a line break in
// a mail subject adds mail headers), and, on its own, no leading "-".
bool argument(const char *s, Place place);

} // namespace devlib::text
