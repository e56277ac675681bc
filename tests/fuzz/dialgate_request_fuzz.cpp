// Fuzz target: one request through the redirect handler. Every answer is
// either nothing or a complete 302 whose Location carries the host and URL
// that the request holds, as worked out here independently.
#include "dialgate/redirect.h"
#include "fake_store.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string word(const std::string &s, std::size_t pos, std::size_t end)
{
    while (pos < end && space(s[pos]))
        pos++;
    std::size_t stop = pos;
    while (stop < end && !space(s[stop]))
        stop++;
    return s.substr(pos, stop - pos);
}

void check(bool ok)
{
    if (!ok)
        std::abort();
}

dialgate::Redirector g_state; // shared by the runs: nothing in it may carry over

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size > dialgate::kRequestMax)
        return -1;
    // A store that holds LAN_IP and HTTPD_PORT and takes any write.
    static testsupport::FakeStore store;
    store.clear();
    store.put("LAN_IP", "192.168.1.1");
    store.put("HTTPD_PORT", "8080");

    char out[dialgate::kResponseMax];
    std::size_t n = dialgate::respond(g_state, reinterpret_cast<const char *>(data), size, out, sizeof out);

    std::string req(reinterpret_cast<const char *>(data), size);
    req = req.substr(0, req.find('\0'));
    std::size_t eol = req.find("\r\n");
    std::size_t get = req.find("GET");
    std::size_t host_at = req.find("Host");
    std::size_t colon = host_at == std::string::npos ? host_at : req.find(':', host_at + 4);
    bool answers = eol != std::string::npos && get != std::string::npos && get < eol && colon != std::string::npos;
    if (!answers) {
        check(n == 0);
        return 0;
    }
    std::string url = word(req, get + 3, eol);
    std::string host = word(req, colon + 1, req.size()).substr(0, 511);
    // Only this request's own host and URL, none without a URL.
    std::string kv_url = url.empty() ? "" : (host + url).substr(0, 1023);

    std::string got(out, n);
    const std::string head = "HTTP/1.1 302 Redirect\r\nLocation: http://192.168.1.1:8080/kivo.asp?_qr_hdl=";
    const std::string tail = "&kv_url=" + kv_url +
                             "&kv_ip=http://192.168.1.1:8080/\r\nConnection: close\r\nContent-Type: text/html\r\n"
                             "Pragma: no-cache\r\nCache-control: no-cache\r\n\r\n<html>\r\n<head><title>302 "
                             "Redirect</title></head><body>\r\nThe document has moved <a "
                             "hred=\"http://192.168.1.1/kivo.asp\">here</a></body></html>\r\n";
    check(got.size() > head.size() + tail.size());
    check(got.compare(0, head.size(), head) == 0);
    check(got.compare(got.size() - tail.size(), tail.size(), tail) == 0);
    std::string id = got.substr(head.size(), got.size() - head.size() - tail.size());
    check(id == store.value("_kivo_id"));
    check(id.size() <= 8 && id.find_first_not_of("0123456789") == std::string::npos && id[0] != '0');
    long v = std::strtol(id.c_str(), nullptr, 10);
    check(v >= 1 && v <= 12345677);
    return 0;
}
