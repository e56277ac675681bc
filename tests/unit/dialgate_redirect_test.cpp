/*
 * Tests of dialgate::respond and GetRandomId against a FakeStore, which each test makes fresh and
 * which takes the writes of the calls made while it exists. A redirect case puts its settings in
 * the store, calls respond with a Redirector whose orig_url may hold an earlier URL, and compares
 * the output with the bytes that expected_bytes builds. The handle in those bytes is read back
 * from the store's _kivo_id, so no test has to predict it. Cases with no answer need a zero return
 * and no store write. Further tests cover the byte count given, URLs left from a request before,
 * which stored values count as a port or an address, a small output buffer and the clock-seeded
 * handle.
 */
#include "fake_store.h"
#include "redirect.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Store = std::vector<std::pair<std::string, std::string>>;
using namespace std::string_literals;

// The redirect, spelled out by hand.
struct Redirect {
    std::string location_host; // LAN address, with ":" port when one is in use
    // The Host value followed by the request target, as it appears after kv_url=.
    std::string kv_url;
    std::string kv_ip;
    // LAN_IP alone, with no port, as used in the body's link.
    std::string lan;
};

// Builds the whole 302 answer by hand. Every value goes in as given, with no escaping, and handle
// is the number after _qr_hdl=.
std::string expected_bytes(const Redirect &r, int handle)
{
    return "HTTP/1.1 302 Redirect\r\n"
           "Location: http://" + r.location_host + "/kivo.asp?_qr_hdl=" + std::to_string(handle) +
           "&kv_url=" + r.kv_url + "&kv_ip=" + r.kv_ip + "\r\n"
           "Connection: close\r\n"
           "Content-Type: text/html\r\n"
           "Pragma: no-cache\r\n"
           "Cache-control: no-cache\r\n"
           "\r\n"
           "<html>\r\n"
           "<head><title>302 Redirect</title></head><body>\r\n"
           "The document has moved <a hred=\"http://" + r.lan + "/kivo.asp\">here</a></body></html>\r\n";
}

const Store kLan = {{"LAN_IP", "192.168.1.1"}};
const Redirect kPlain = {"192.168.1.1", "example.com/some/page", "http://192.168.1.1/", "192.168.1.1"};
const std::string kGet = "GET /some/page HTTP/1.1\r\nHost: example.com\r\nAccept: */*\r\n\r\n";

// Copies r and replaces only kv_url, as most table rows differ from kPlain only in the URL.
Redirect with_url(Redirect r, std::string url)
{
    r.kv_url = std::move(url);
    return r;
}

// One row of kCases; prior_url seeds the Redirector's orig_url before the call.
struct Case {
    const char *what;
    Store store;
    std::string request;
    std::optional<Redirect> answer; // none: closed without a response
    std::string prior_url = "";     // left by an earlier request
};

// kLongUrl is 2000 characters and kLongHost 600, longer than the bounds the rows below expect.
const std::string kLongUrl = "/" + std::string(1999, 'u');
const std::string kLongHost = std::string(600, 'h');
// 55 characters: the longest LAN web address, "http://" it "/" in 64 bytes.
// The device reads leading zeros in an address as decimal.
const std::string kLanMax = std::string(38, '0') + "192.168.1.1:65535";

const std::vector<Case> kCases = {
    {"plain", kLan, kGet, kPlain},
    {"port set", {{"LAN_IP", "192.168.1.1"}, {"HTTPD_PORT", "8080"}}, kGet,
     Redirect{"192.168.1.1:8080", "example.com/some/page", "http://192.168.1.1:8080/", "192.168.1.1"}},
    {"port 80 is the default", {{"LAN_IP", "192.168.1.1"}, {"HTTPD_PORT", "80"}}, kGet, kPlain},
    {"port empty is the default", {{"LAN_IP", "192.168.1.1"}, {"HTTPD_PORT", ""}}, kGet, kPlain},
    {"port 080 is not 80", {{"LAN_IP", "10.0.0.1"}, {"HTTPD_PORT", "080"}}, kGet,
     Redirect{"10.0.0.1:080", "example.com/some/page", "http://10.0.0.1:080/", "10.0.0.1"}},
    {"host with a port keeps it", kLan, "GET /a HTTP/1.1\r\nHost: example.com:8080\r\n\r\n",
     with_url(kPlain, "example.com:8080/a")},
    {"http/1.0 and no blank line", kLan, "GET /a HTTP/1.0\r\nHost: h", with_url(kPlain, "h/a")},
    {"absolute URL", kLan, "GET http://x.org/p?q=1 HTTP/1.1\r\nHost: x.org\r\n\r\n",
     with_url(kPlain, "x.orghttp://x.org/p?q=1")},
    {"values not escaped", kLan, "GET /a?b=\"c\"&d=<e> HTTP/1.1\r\nHost: h&k\r\n\r\n",
     with_url(kPlain, "h&k/a?b=\"c\"&d=<e>")},
    {"GET inside the first line", kLan, "XGET /a HTTP/1.1\r\nHost: h\r\n\r\n", with_url(kPlain, "h/a")},
    {"Host found anywhere", kLan, "GET /Hostname:x HTTP/1.1\r\nHost: h\r\n\r\n", with_url(kPlain, "x/Hostname:x")},
    {"Host value after a line end", kLan, "GET /a HTTP/1.1\r\nHost:\r\n  h\r\n\r\n", with_url(kPlain, "h/a")},
    {"Host value missing", kLan, "GET /a HTTP/1.1\r\nHost:", with_url(kPlain, "/a")},
    {"no URL gets none, whatever came before", kLan, "GET\r\nHost: h\r\n\r\n", with_url(kPlain, ""),
     "old.example/x"},
    {"no URL at the first request", kLan, "GET \r\nHost: h\r\n\r\n", with_url(kPlain, "")},
    {"URL cut to fit with the host", kLan, "GET " + kLongUrl + " HTTP/1.1\r\nHost: h\r\n\r\n",
     with_url(kPlain, "h" + kLongUrl.substr(0, 1022))},
    {"Host cut to its buffer", kLan, "GET /a HTTP/1.1\r\nHost: " + kLongHost + "\r\n\r\n",
     with_url(kPlain, kLongHost.substr(0, 511) + "/a")},
    {"longest host and URL", kLan, "GET " + kLongUrl + " HTTP/1.1\r\nHost: " + kLongHost + "\r\n\r\n",
     with_url(kPlain, kLongHost.substr(0, 511) + kLongUrl.substr(0, 512))},
    {"longest LAN web address", {{"LAN_IP", kLanMax.substr(0, 49)}, {"HTTPD_PORT", "65535"}}, kGet,
     Redirect{kLanMax, "example.com/some/page", "http://" + kLanMax + "/", kLanMax.substr(0, 49)}},
    {"LAN web address too long", {{"LAN_IP", "0" + kLanMax.substr(0, 49)}, {"HTTPD_PORT", "65535"}}, kGet,
     std::nullopt},
    {"LAN address too long", {{"LAN_IP", std::string(56, '0') + "1.2.3.4"}}, kGet, std::nullopt},
    {"port too long for its buffer", {{"LAN_IP", "1.2.3.4"}, {"HTTPD_PORT", std::string(600, '8')}}, kGet,
     Redirect{"1.2.3.4", "example.com/some/page", "http://1.2.3.4/", "1.2.3.4"}},
    {"LAN_IP unset", {{"HTTPD_PORT", "8080"}}, kGet, std::nullopt},
    {"LAN_IP empty", {{"LAN_IP", ""}}, kGet, std::nullopt},
    {"POST", kLan, "POST /form HTTP/1.1\r\nHost: h\r\n\r\n", std::nullopt},
    {"GET after the first line end", kLan, "POST /form HTTP/1.1\r\nHost: h\r\nX: GET /a\r\n\r\n", std::nullopt},
    {"get in lower case", kLan, "get /a HTTP/1.1\r\nHost: h\r\n\r\n", std::nullopt},
    {"no Host", kLan, "GET /a HTTP/1.1\r\nAccept: */*\r\n\r\n", std::nullopt},
    {"host in lower case", kLan, "GET /a HTTP/1.1\r\nhost: h\r\n\r\n", std::nullopt},
    {"Host without a colon after it", kLan, "GET /a HTTP/1.1\r\nHost h\r\n\r\n", std::nullopt},
    {"no CR LF", kLan, "GET /a HTTP/1.1\nHost: h\n\n", std::nullopt},
    {"empty", kLan, "", std::nullopt},
    {"NUL ends the request", kLan, "GET /a\0 HTTP/1.1\r\nHost: h\r\n\r\n"s, std::nullopt},
};

// The handle is read back from the store's _kivo_id. Exactly one store write must come with each
// answer, and none with a case that gets no answer.
TEST(Redirect, Table)
{
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.what);
        testsupport::FakeStore store;
        for (const auto &[k, v] : c.store)
            store.put(k, v);
        dialgate::Redirector state = {};
        // snprintf with "%s" copies prior_url into the fixed buffer, cutting it to fit and always
        // ending it.
        std::snprintf(state.orig_url, sizeof state.orig_url, "%s", c.prior_url.c_str());
        char out[dialgate::kResponseMax];
        std::size_t n = dialgate::respond(state, c.request.data(), c.request.size(), out, sizeof out);
        if (!c.answer) {
            EXPECT_EQ(n, 0u);
            EXPECT_TRUE(store.writes.empty()) << "no handle for a request without a response";
            continue;
        }
        ASSERT_EQ(store.writes.size(), 1u);
        std::optional<std::string> id = store.value("_kivo_id");
        ASSERT_TRUE(id.has_value());
        EXPECT_EQ(std::string(out, n), expected_bytes(*c.answer, std::atoi(id->c_str())));
    }
}

// The request is the bytes given, nothing after them.
TEST(Redirect, LooksOnlyAtTheBytesGiven)
{
    testsupport::FakeStore store;
    store.put("LAN_IP", "192.168.1.1");
    dialgate::Redirector state = {};
    const std::string buf = "GET /a HTTP/1.1\r\nHost: h\r\n\r\n";
    char out[dialgate::kResponseMax];
    // The request is "GET /a HTTP/1.1\r\nHost: h\r\n\r\n". Cut before "Host", it has no Host line,
    // so there is no answer.
    EXPECT_EQ(dialgate::respond(state, buf.data(), buf.find("Host"), out, sizeof out), 0u);
    // The length ends after the CR of the first line, without its LF, so that line is not ended by
    // CR LF and there is no answer.
    EXPECT_EQ(dialgate::respond(state, buf.data(), buf.find("\r\n") + 1, out, sizeof out), 0u);
    // 17 + 6 = 23 bytes, ending at "Host: ": the empty Host value still gets an answer, as in the
    // "Host value missing" row.
    EXPECT_GT(dialgate::respond(state, buf.data(), buf.find("Host") + 6, out, sizeof out), 0u);
}

// One client's URL (tokens and all) never reaches another.
TEST(Redirect, NoUrlIsKeptForTheNextRequest)
{
    testsupport::FakeStore store;
    store.put("LAN_IP", "192.168.1.1");
    dialgate::Redirector state = {};
    char out[dialgate::kResponseMax];
    const std::string first = "GET /account?token=SECRET123 HTTP/1.1\r\nHost: bank.example\r\n\r\n";
    const std::string bare = "GET\r\nHost: b\r\n\r\n";
    // The first answer puts this URL, token and all, through the same state.
    ASSERT_GT(dialgate::respond(state, first.data(), first.size(), out, sizeof out), 0u);
    std::size_t n = dialgate::respond(state, bare.data(), bare.size(), out, sizeof out);
    // "&kv_url=&kv_ip=" shows an empty URL: nothing of the first request was reused for the bare
    // one.
    EXPECT_NE(std::string(out, n).find("&kv_url=&kv_ip="), std::string::npos) << std::string(out, n);
}

// Stored text that is not a port or an address reads as no value: it never
// reaches the answer, which keeps the fixed header lines and attribute.
TEST(Redirect, StoredValuesOnlyAsPortAndAddress)
{
    // Each value, as HTTPD_PORT, must give the default answer, and as LAN_IP no answer at all. The
    // list holds header lines, signs, spaces, hex, 0 and numbers over 65535, shell and markup
    // characters, 4096 nines and bytes outside printable ASCII.
    const std::vector<std::string> hostile = {
        "8080\r\nSet-Cookie: sid=attacker", "8080\n", "80\r", "0", "65536", "99999", "123456", "-1", "+80",
        " 80", "80 ", "8080x", "0x50", "8\t0", "80;id", "$(reboot)", "`id`", "80|x", "\"", "#", "&", "-", "80\"><x",
        std::string(4096, '9'), "\x01", "8\x7f", "\xff\xfe"};
    using Cases = std::vector<std::pair<std::string, std::optional<Redirect>>>;
    // The lowest and highest ports, 1 and 65535, are kept in the answer.
    Cases port_cases = {
        {"1", Redirect{"192.168.1.1:1", kPlain.kv_url, "http://192.168.1.1:1/", "192.168.1.1"}},
        {"65535", Redirect{"192.168.1.1:65535", kPlain.kv_url, "http://192.168.1.1:65535/", "192.168.1.1"}},
    };
    // An address with leading zeros is kept as written.
    Cases lan_cases = {
        {"010.000.001.001", Redirect{"010.000.001.001", kPlain.kv_url, "http://010.000.001.001/", "010.000.001.001"}},
    };
    for (const std::string &h : hostile) {
        port_cases.emplace_back(h, kPlain);
        lan_cases.emplace_back(h, std::nullopt);
        if (h.find_first_not_of("0123456789") != std::string::npos) // "0" after it is an address
            lan_cases.emplace_back("192.168.1.1" + h, std::nullopt);
    }
    // Addresses with three or five parts, a part over 255, hex, spaces around them, or markup or a
    // header line after them: each gives no answer.
    for (const char *h : {"1.2.3", "1.2.3.4.5", "256.1.1.1", "10.1", "0x0a.0.0.1", " 192.168.1.1", "192.168.1.1 ",
                          "192.168.1.1\"><script>alert(1)</script>", "192.168.1.1\r\nSet-Cookie: sid=attacker"})
        lan_cases.emplace_back(h, std::nullopt);

    for (bool is_port : {true, false}) {
        for (const auto &[value, answer] : is_port ? port_cases : lan_cases) {
            SCOPED_TRACE((is_port ? "HTTPD_PORT=" : "LAN_IP=") + value);
            testsupport::FakeStore store;
            store.put("LAN_IP", is_port ? "192.168.1.1" : value);
            if (is_port)
                store.put("HTTPD_PORT", value);
            dialgate::Redirector state = {};
            char out[dialgate::kResponseMax];
            std::size_t n = dialgate::respond(state, kGet.data(), kGet.size(), out, sizeof out);
            if (!answer) {
                EXPECT_EQ(n, 0u);
                continue;
            }
            std::optional<std::string> id = store.value("_kivo_id");
            ASSERT_TRUE(id.has_value());
            EXPECT_EQ(std::string(out, n), expected_bytes(*answer, std::atoi(id->c_str())));
        }
    }
}

TEST(Redirect, ResponseTooBigForTheBufferIsNotSent)
{
    testsupport::FakeStore store;
    store.put("LAN_IP", "192.168.1.1");
    dialgate::Redirector state = {};
    char out[64];
    // The 64-byte buffer cannot hold the answer, so nothing is written, not even part of it.
    EXPECT_EQ(dialgate::respond(state, kGet.data(), kGet.size(), out, sizeof out), 0u);
}

// Checks the handle's range, that it comes from srand(time) and rand(), that two calls in one
// second agree, and that it is stored again after another changed or removed it.
TEST(GetRandomId, SeededFromTheClock)
{
    testsupport::FakeStore store;
    std::time_t last = 0;
    for (int i = 0; i < 2; i++) {
        // Each pass in a second of its own: a handle kept from the second
        // before would show.
        for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
             std::time(nullptr) == last && std::chrono::steady_clock::now() < end;)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::time_t before = std::time(nullptr);
        ASSERT_NE(before, last) << "the clock's second did not turn";
        last = before;
        // Called in a second of its own; before and after bracket it so the seed can be known.
        int id = GetRandomId();
        std::time_t after = std::time(nullptr);
        EXPECT_GE(id, 1);
        // rand() % 12345677 + 1 gives 1 to 12345677.
        EXPECT_LE(id, 12345677);
        EXPECT_EQ(store.value("_kivo_id"), std::to_string(id));
        if (before == after) {
            // Only when the second did not turn during the call is the seed certain: reseeding
            // with it must give the same number.
            std::srand(static_cast<unsigned>(before));
            EXPECT_EQ(id, std::rand() % 12345677 + 1);
            EXPECT_EQ(GetRandomId(), id) << "two calls in one second";
        }
        // The handle is stored again when another changed or removed it
        // since, though it is the one of the call before (only a write that
        // changes nothing may be left out).
        store.put("_kivo_id", "7");
        // The stored "7" differs from the handle, so the call must write it again.
        id = GetRandomId();
        EXPECT_EQ(store.value("_kivo_id"), std::to_string(id)) << "a handle changed by another is not restored";
        // With the key gone, the next call must write the handle again.
        store.erase("_kivo_id");
        id = GetRandomId();
        EXPECT_EQ(store.value("_kivo_id"), std::to_string(id)) << "a removed handle is not restored";
    }
}

} // namespace
