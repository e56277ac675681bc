// Text from outside (the admin web pages, a PPP or DHCP peer) handed on: one
// rule per kind of text, checked where the text leaves for a line of a file,
// the host name or another program's arguments. Each rule refuses what would
// change the meaning of that place, nothing more. A text that breaks its rule
// is refused, never repaired.
#pragma once

namespace devlib::text {

// A value that becomes one line of a file: no CR or LF, which would end the
// line and start a record of the text's own (NUL ends the text anyway).
bool one_line(const char *s);

// A host name: 1 to 64 bytes (the kernel's length) of letters, digits, "-",
// "_", "." and whole UTF-8 characters, not beginning with "-". It reaches
// /etc/hosts, the kernel, and from there every shell line that says
// $(hostname) or takes it from the store unquoted: so nothing a shell reads as
// syntax or splits on (quotes, "$", "`", ";", "|", "&", "<", ">", "*", "?",
// "[", "\\", "(", blanks, controls, "#"), nothing a hosts file ends it at, no
// leading "-" (a program handed it would take it for an option), no UTF-16
// surrogate or C1 control. "_", digits only and UTF-8 stay names as the
// kernel takes them; Unicode blanks and bidi marks too: no shell or hosts
// parser splits on them.
bool host_name(const char *s);

// A word that a shell line takes as it stands (an interface name in a
// generated script): letters, digits and "._-+@" only; "" passes.
bool shell_word(const char *s);

// Where an argument stands in another program's list and what the program
// makes of it; the bits combine.
enum Place : unsigned {
    kOptionValue = 0,  // right after a one-letter option that takes it ("-f" value)
    kWord = 1U << 0,   // on its own, where a leading "-" would make it an option
    kLast = 1U << 1,   // the launcher's last argument, where exactly "&" is its background marker
    kLine = 1U << 2,   // put into a line of a protocol (a mail header, an SMTP command)
};

// An argument that reaches the program as the text it is and means there
// what it says: no CR or LF anywhere (a line break in a mail subject adds
// mail headers); in a line of a protocol no other control character either;
// on its own no leading "-"; as the last argument never exactly "&".
bool argument(const char *s, unsigned place);

} // namespace devlib::text
