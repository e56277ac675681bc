#include "redirect.h"

#include "devlib/devlib.h"
#include "devlib/wan/ipv4.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

namespace dialgate {
namespace {

constexpr std::string_view kLoginPage = "/kivo.asp";
constexpr char kResponse[] =
    "HTTP/1.1 302 Redirect\r\n"
    "Location: http://%s%s?_qr_hdl=%d&kv_url=%s&kv_ip=%s\r\n"
    "Connection: close\r\n"
    "Content-Type: text/html\r\n"
    "Pragma: no-cache\r\n"
    "Cache-control: no-cache\r\n"
    "\r\n"
    "<html>\r\n"
    "<head><title>302 Redirect</title></head><body>\r\n"
    "The document has moved <a hred=\"http://%s%s\">here</a></body></html>\r\n";

// The format's text without its seven two-character conversions, plus the
// longest value of each: LAN address with port, page, handle, host and URL,
// LAN web address, LAN address, page.
constexpr std::size_t kLanAddrMax = kLanUrlSize - sizeof "http:///";
constexpr std::size_t kResponseBound = (sizeof kResponse - 1 - 7 * std::size_t{2}) + kLanAddrMax + kLoginPage.size() +
                                       8 + kUrlMax + (kLanUrlSize - 1) + kLanAddrMax + kLoginPage.size();
static_assert(kResponseBound < kResponseMax);

// The C locale's white space, as a "%s" scan skips and stops at it.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The word that a "%s" scan from pos would read: white space skipped, up to
// the next white space or the end of text.
std::string_view word_at(std::string_view text, std::size_t pos)
{
    while (pos < text.size() && is_space(text[pos]))
        pos++;
    std::size_t end = pos;
    while (end < text.size() && !is_space(text[end]))
        end++;
    return std::string_view(text.data() + pos, end - pos);
}

// The first n characters at most, without the throwing path of the library's
// own (the program links no C++ runtime).
std::string_view head(std::string_view text, std::size_t n) { return std::string_view(text.data(), std::min(n, text.size())); }

// Where WHAT first stands in TEXT, or npos: libc's search, not a copy of the
// library's own template in the program.
std::size_t find(std::string_view text, std::string_view what)
{
    const void *at = memmem(text.data(), text.size(), what.data(), what.size());
    return at != nullptr ? static_cast<std::size_t>(static_cast<const char *>(at) - text.data()) : std::string_view::npos;
}

// 1 to 65535 in decimal digits, at most five.
bool is_port(const char *text)
{
    unsigned value = 0;
    std::size_t n = 0;
    for (; text[n] >= '0' && text[n] <= '9'; n++) {
        if (n == 5)
            return false;
        value = value * 10 + static_cast<unsigned>(text[n] - '0');
    }
    return text[n] == '\0' && value >= 1 && value <= 65535;
}

} // namespace

std::size_t respond(Redirector &state, const char *req, std::size_t len, char *out, std::size_t cap)
{
    // The request is text: it ends at the bytes received or at a NUL.
    std::string_view request(req, req != nullptr ? strnlen(req, len) : 0);

    std::size_t eol = find(request, "\r\n");
    if (eol == std::string_view::npos)
        return 0;
    std::size_t get = find(request, "GET");
    if (get == std::string_view::npos || get > eol)
        return 0;
    // The URL is the word after "GET" on the request line, none when the line ends first.
    std::string_view req_url = word_at(head(request, eol), get + 3);

    std::size_t host_at = find(request, "Host");
    if (host_at == std::string_view::npos)
        return 0;
    // "Host" with no ":" after it anywhere counts as no Host header.
    std::size_t colon = find(std::string_view(request.data() + host_at + 4, request.size() - host_at - 4), ":");
    if (colon == std::string_view::npos)
        return 0;
    // Line ends may stand before the value; a port in it stays.
    std::string_view host = head(word_at(request, host_at + 4 + colon + 1), kHostMax);

    // Stored text that is not an address or a port reads as none: no stored
    // byte can end a header line or the link's attribute.
    const char *lan = getIPLAN();
    in_addr unused;
    if (!devlib::whole_ipv4(lan, &unused))
        return 0;

    // Only this request's host and URL: one without a URL carries none. Longer
    // input is cut to the buffer: the visitor still reaches the login page.
    req_url = head(req_url, kUrlMax - host.size());
    if (req_url.empty())
        host = {};
    (void)std::snprintf(state.orig_url, sizeof state.orig_url, "%.*s%.*s", static_cast<int>(host.size()), host.data(),
                        static_cast<int>(req_url.size()), req_url.data());

    // A LAN address too long for the web address is a broken configuration,
    // answered like a missing one.
    const char *port = nvram_get("HTTPD_PORT");
    bool with_port = port != nullptr && is_port(port) && std::strcmp(port, "80") != 0;
    char lan_addr[kLanUrlSize];
    int n = with_port ? std::snprintf(lan_addr, sizeof lan_addr, "%s:%s", lan, port)
                      : std::snprintf(lan_addr, sizeof lan_addr, "%s", lan);
    if (n < 0 || static_cast<std::size_t>(n) > kLanAddrMax)
        return 0;
    char lan_url[kLanUrlSize];
    n = std::snprintf(lan_url, sizeof lan_url, "http://%s/", lan_addr);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof lan_url)
        return 0;

    int id = GetRandomId();
    n = std::snprintf(out, cap, kResponse, lan_addr, kLoginPage.data(), id, state.orig_url, lan_url, lan,
                      kLoginPage.data());
    if (n < 0 || static_cast<std::size_t>(n) >= cap)
        return 0;
    return static_cast<std::size_t>(n);
}

} // namespace dialgate

int GetRandomId()
{
    char text[9] = {};
    // The handle is defined as one rand() draw after srand(time): two requests
    // in the same second share it. It is no secret: the redirect carries it.
    // A second's draw is kept for the rest of it, since seeding runs the
    // generator hundreds of steps (nothing else here draws from it).
    static bool drawn = false;
    static std::time_t drawn_at;
    static int id;
    std::time_t now = std::time(nullptr);
    if (!drawn || now != drawn_at) {
        // NOLINTNEXTLINE(cert-msc32-c,cert-msc51-cpp): the seed from the clock is the handle's definition
        std::srand(static_cast<unsigned>(now));
        // rand() is never negative: 1 to 12345677, at most 8 digits.
        // NOLINTNEXTLINE(cert-msc30-c,cert-msc50-cpp): as is the one rand() draw
        id = static_cast<int>(static_cast<unsigned>(std::rand()) % 12345677u + 1u);
        drawn_at = now;
        drawn = true;
    }
    (void)std::snprintf(text, sizeof text, "%d", id);
    // Many requests share a second and so a handle: the store, which locks
    // for every write, is written only when it holds another.
    const char *stored = nvram_get("_kivo_id");
    if (stored == nullptr || std::strcmp(stored, text) != 0)
        (void)nvram_set("_kivo_id", text);
    return id;
}
