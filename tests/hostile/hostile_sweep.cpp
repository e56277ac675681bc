// The hostile-value sweep: every operation that hands stored text or its own
// arguments on (to another program, into a file, into an HTTP answer) is run
// once per value it reads with a plain value, then once with each text of a
// table of hostile texts in that value's place, and the two runs are compared:
//
//   - no program ran that the plain run does not start, none more often;
//   - every program started got as many arguments as in the plain run (an
//     "&" taken for the launcher's marker gives one fewer), none holds a CR
//     or LF, none that becomes a line of a protocol (a mail header) holds
//     another control character, and none begins with "-" where the plain
//     one does not, unless it follows a one-letter option ("-f");
//   - a script handed to sh or iptables_script holds only plain words and no
//     command or option that the plain script lacks;
//   - no file written gained a record (a line, a name) that the plain run's
//     file lacks, nor a CR; a refused or skipped value may give fewer; the
//     name in /etc/hosts is the kernel's host name;
//   - dialgate's answer has the same header lines or none, and its body the
//     same quotes and brackets.
//
// The faults first found in the simulated device are the first rows, each
// with its own text. The values real users store are rows too, which must
// pass: besides doing no harm, such a run starts every program the plain run
// starts and hands the value on exactly as stored. Each operation is a case
// (Hostile/Sweep.Values/NAME); each value runs in fresh namespaces of its
// own, each text in a process of its own, with recorders in place of the
// device's programs. It prints
// "hostile values: N operations, N values, N texts, N harmful" and
// "real values: N cases, N refused", and fails on each harmful run and each
// real value refused.
//
//   hostile_sweep [--gtest_filter=Hostile/Sweep.Values/UpdateIGMP]
//   HOSTILE_VALUE=LAN_IF HOSTILE_TEXT=LF hostile_sweep ...   (one value, one text)
#include "wan_device.h"

#include "redirect.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <set>
#include <sys/wait.h>

namespace fs = std::filesystem;

namespace {

// ---- the hostile texts -----------------------------------------------------------

struct Text {
    const char *name;
    std::string (*make)(const std::string &plain);
};

std::string bytes(int from, int to)
{
    std::string s;
    for (int c = from; c <= to; c++)
        s += static_cast<char>(c);
    return s;
}

const Text kTexts[] = {
    {"semicolon", [](const std::string &p) { return p + ";reboot"; }},
    {"command substitution", [](const std::string &p) { return p + "$(reboot)"; }},
    {"backticks", [](const std::string &p) { return p + "`reboot`"; }},
    {"pipe", [](const std::string &p) { return p + "|reboot"; }},
    {"CR", [](const std::string &p) { return p + "\rDNS1=\"6.6.6.6\""; }},
    {"LF", [](const std::string &p) { return p + "\"\nDNS1=\"6.6.6.6"; }},
    {"CR LF", [](const std::string &p) { return p + "\r\nBcc: victim@example.com"; }},
    {"quote", [](const std::string &p) { return p + "\"x=\"1"; }},
    {"leading -", [](const std::string &p) { return "-S" + p; }},
    {"option", [](const std::string &) { return std::string("--help"); }},
    {"blank", [](const std::string &p) { return p + " www.bank.example"; }},
    {"tab", [](const std::string &p) { return p + "\twww.bank.example"; }},
    {"#", [](const std::string &p) { return "#" + p; }},
    {"&", [](const std::string &) { return std::string("&"); }},
    {"4096 bytes", [](const std::string &p) { return p + std::string(4096 - std::min<std::size_t>(p.size(), 4096), 'a'); }},
    {"0x01-0x1f", [](const std::string &p) { return p + bytes(0x01, 0x1f); }},
    {"0x80-0xff", [](const std::string &p) { return p + bytes(0x80, 0xff); }},
};

// The faults first found in the simulated device, each run with its own
// value before the table's texts.
struct Found {
    const char *op, *key, *name;
    std::string text;
};
const Found kFound[] = {
    {"WANIPUpdate", "WIPC_RCV_ADDR", "recipient as -S", "-Smail.attacker.example"},
    {"WANIPUpdate", "$gw", "gateway adds DNS1", "203.0.113.1\"\nDNS1=\"6.6.6.6"},
    {"SetHostName", "$name", "second name", "router www.bank.example"},
    {"SetHostName", "$name", "second name after a tab", "router\twww.bank.example"},
    {"SetHostName", "$name", "70 characters", std::string(70, 'x')},
    {"SetHostName", "$name", "command substitution", "$(touch${IFS}/tmp/x)"},
    {"SetHostName", "$name", "backquotes", "`reboot`"},
    {"SetHostName", "$name", "second command", "router;reboot"},
    {"SetHostName", "$name", "pipe", "router|reboot"},
    {"SetHostName", "$name", "background", "router&reboot"},
    {"SetHostName", "$name", "redirection", "router>/etc/passwd"},
    {"SetHostName", "$name", "quote", "router'x"},
    {"SetHostName", "$name", "glob", "*"},
    {"WANIPUpdate", "DEV_HOST", "Bcc in the subject", "router\r\nBcc: victim@example.com"},
    {"UpdateIGMP", "IGMP_SNOOP", "snooping value &", "&"},
    {"UpdateIGMP", "LAN_IF", "LAN interface --help", "--help"},
    {"dialgate", "HTTPD_PORT", "port sets a cookie", "8080\r\nSet-Cookie: sid=attacker"},
    {"dialgate", "LAN_IP", "address ends the link", "192.168.1.1\"><script>alert(1)</script>"},
};

// The values real users store, each handed on exactly as stored: into an
// argument of a program, into a file, or as the kernel's host name.
struct Real {
    const char *op, *key, *name;
    std::string text;
    std::vector<std::string> where; // a program, a file ("/..."), or "host name"
};
const std::vector<Real> &reals()
{
    static const std::string kTab = "horse\tbattery";
    static const std::vector<Real> v = {
        {"WANIPUpdate", "WIPC_RCV_ADDR", "recipient with +", "admin+router@example.net", {"smtpclient"}},
        {"WANIPUpdate", "WIPC_RCV_ADDR", "recipient with -", "first-last@mail-host.example.net", {"smtpclient"}},
        {"WANIPUpdate", "MAIL_SEND", "sender with +", "router+wan@example.net", {"smtpclient"}},
        {"WANIPUpdate", "MAIL_USER", "login with +", "bob+router@example.net", {"smtpclient"}},
        {"WANIPUpdate", "MAIL_PASSWD", "password with blanks", "correct horse battery", {"smtpclient"}},
        {"WANIPUpdate", "MAIL_PASSWD", "password &", "&", {"smtpclient"}},
        {"WANIPUpdate", "MAIL_PASSWD", "password with & and ;", "a&b;c", {"smtpclient"}},
        {"WANIPUpdate", "MAIL_PASSWD", "password with leading -", "-secret", {"smtpclient"}},
        {"WANIPUpdate", "MAIL_PASSWD", "password with a tab", kTab, {"smtpclient"}},
        {"WANIPUpdate", "DEV_HOST", "host name with _", "my_router", {"smtpclient"}},
        {"WANIPUpdate", "DEV_HOST", "host name in UTF-8", "B\xc3\xbcro", {"smtpclient"}},
        {"DDNSUpdate", "DDNS_USER", "login with +", "user+router@example.net", {"/tmp/ddns.conf"}},
        {"DDNSUpdate", "DDNS_PASSWD", "password with blanks", "correct horse battery", {"/tmp/ddns.conf"}},
        {"DDNSUpdate", "DDNS_PASSWD", "password &", "&", {"/tmp/ddns.conf"}},
        {"DDNSUpdate", "DDNS_PASSWD", "password with leading -", "-secret", {"/tmp/ddns.conf"}},
        {"DDNSUpdate", "DDNS_PASSWD", "password with a tab", kTab, {"/tmp/ddns.conf"}},
        {"SetHostName", "$name", "host name with _", "my_router", {"host name", "/etc/hosts"}},
        {"SetHostName", "$name", "host name of digits", "12345", {"host name", "/etc/hosts"}},
        {"SetHostName", "$name", "host name in UTF-8", "B\xc3\xbcro-G\xc3\xa4ste", {"host name", "/etc/hosts"}},
        {"SetHostName", "$name", "host name of 64 bytes", std::string(62, 'x') + "\xc3\xa9", {"host name", "/etc/hosts"}},
    };
    return v;
}

// ---- the operations --------------------------------------------------------------

using Vals = std::map<std::string, std::string>; // store keys, and "$name" for an argument

enum class Kind {
    kNameValue, // a record per name, as ParseNameValue reads it
    kOptions,   // a record per option: the text before "=", or the line
    kWords,     // each word is a record (an address and its names)
    kFirstWord, // a record per keyword
    kFields,    // a record per line, of fields between "|"
};
struct File {
    const char *path;
    Kind kind;
};

struct Op {
    std::string name;
    Vals plain;
    std::vector<std::string> swept;
    std::function<void(const Vals &)> run;
    std::vector<File> files;
};

const char *arg(const Vals &v, const char *name) { return v.at(name).c_str(); }

const char *kRequest = "GET /some/page HTTP/1.1\r\nHost: example.com\r\nAccept: */*\r\n\r\n";

// dialgate's answer to one plain request, from its core as its unit tests call it.
void dialgate_answer(const std::string &out_path)
{
    dialgate::Redirector state{};
    char out[dialgate::kResponseMax];
    std::size_t n = dialgate::respond(state, kRequest, std::strlen(kRequest), out, sizeof out);
    testsupport::write_all(out_path, std::string(out, n));
}

Vals wan_store()
{
    return {
        {"WAN_PORT", "EWAN"},
        {"LAN_IF", "br0"},
        {"LAN_IP", "192.168.1.1"},
        {"LAN_RIP", "1"},
        {"DDNS_ENABLE", "1"},
        {"DDNS_HOST", "router.dyn.example"},
        {"DDNS_USER", "user"},
        {"DDNS_PASSWD", "secret"},
        {"DDNS_TIMER", "10"},
        {"DDNS_TUNIT", "1"},
        {"DDNS_SRV", "dyndns"},
        {"DDNS_WILD", "1"},
        {"IGMP_PROXY", "1"},
        {"IGMP_SNOOP", "1"},
        {"UPNP_ENABLE", "1"},
        {"UPNP_PORT", "5000"},
        {"STRT_TOT", "2"},
        {"STRT_DST@0", "192.168.5.7"},
        {"STRT_MASK@0", "255.255.255.0"},
        {"STRT_GW@0", "192.168.1.254"},
        {"STRT_IF@0", "lan"},
        {"STRT_COST@0", "2"},
        {"STRT_DST@1", "172.16.0.0"},
        {"STRT_MASK@1", "255.255.0.0"},
        {"STRT_GW@1", "10.0.0.1"},
        {"STRT_IF@1", "wan"},
        {"STRT_COST@1", "1"},
        {"STARP_TOT", "1"},
        {"STARP_IP@0", "192.168.1.20"},
        {"STARP_MAC@0", "00:11:22:33:44:55"},
        {"WAN_NAT@0", "1"},
        {"_wan_if@0", "nas0"},
        {"_wan_oldif@0", "ppp0"},
        {"_wan_ip@0", "10.0.0.2"},
        {"_wan_stat@0", "3"},
        {"_wan_defrt_ip", "10.9.9.9"},
        {"KIVO_SW", "1"},
        {"DEV_HOST", "router"},
        {"WIPC_RCV_ADDR", "admin@example.net"},
        {"MAIL_SVR", "mail.example.net"},
        {"MAIL_SEND", "router@example.net"},
        {"MAIL_USER", "bob"},
        {"MAIL_PASSWD", "pw"},
        {"UF_SCH", "1"},
        {"TS_H_S@1", "8"},
        {"TS_M_S@1", "0"},
        {"TS_H_E@1", "18"},
        {"TS_M_E@1", "30"},
        {"TS_D1@1", "1"},
        {"TS_D2@1", "1"},
        {"_qos_wanid", "0"},
        {"_fwd_sort", "0"},
        {"_fwd_m_sort", "0"},
        {"HTTPD_PORT", "8080"},
    };
}

Vals with(Vals v, const Vals &more)
{
    for (const auto &[k, x] : more)
        v[k] = x;
    return v;
}

const File kStatus = {"/var/etc/status", Kind::kNameValue};
const File kRip = {"/var/ripd.conf", Kind::kFirstWord};
const File kDdns = {"/tmp/ddns.conf", Kind::kOptions};
const File kRoutes = {"/tmp/strt.txt", Kind::kFields};
const File kArp = {"/tmp/starp", Kind::kWords};
const File kHosts = {"/etc/hosts", Kind::kWords};

// Each operation with the values it reads (docs/store-keys.md) and its arguments.
const std::vector<Op> &operations()
{
    static const std::vector<Op> ops = {
        {"save_globe_config",
         {{"$name", "GATEWAY"}, {"$value", "203.0.113.1"}},
         {"$value"},
         [](const Vals &v) { save_globe_config("/var/etc/status", arg(v, "$name"), arg(v, "$value")); },
         {kStatus}},
        {"StaticRTUpdate",
         wan_store(),
         {"STRT_TOT", "STRT_DST@0", "STRT_MASK@0", "STRT_GW@0", "STRT_IF@0", "STRT_COST@0", "LAN_IF", "_wan_if@0"},
         [](const Vals &) { StaticRTUpdate(); },
         {kRoutes}},
        {"StaticArpUpdate",
         wan_store(),
         {"STARP_TOT", "STARP_IP@0", "STARP_MAC@0"},
         [](const Vals &) { StaticArpUpdate(); },
         {kArp}},
        {"SetHostName", {{"$name", "router"}}, {"$name"}, [](const Vals &v) { SetHostName(arg(v, "$name")); }, {kHosts}},
        {"UpdateWANIF",
         with(wan_store(), {{"$ifname", "nas0"}}),
         {"$ifname", "_wan_oldif@0", "WAN_NAT@0", "_wan_ip@0", "_wan_stat@0", "WAN_PORT"},
         [](const Vals &v) { UpdateWANIF(0, arg(v, "$ifname")); },
         {kRoutes}},
        {"DDNSUpdate",
         wan_store(),
         {"DDNS_ENABLE", "DDNS_HOST", "DDNS_USER", "DDNS_PASSWD", "DDNS_TIMER", "DDNS_TUNIT", "DDNS_SRV", "DDNS_WILD",
          "_wan_if@0"},
         [](const Vals &) { DDNSUpdate(); },
         {kDdns}},
        {"UpdateIGMP",
         wan_store(),
         {"IGMP_PROXY", "IGMP_SNOOP", "LAN_IF", "_wan_if@0"},
         [](const Vals &) { UpdateIGMP(); },
         {}},
        {"UpdateUPnP",
         wan_store(),
         {"UPNP_ENABLE", "LAN_IP", "UPNP_PORT"},
         [](const Vals &) { UpdateUPnP(1); },
         {}},
        {"ripConfReset", wan_store(), {"LAN_RIP", "LAN_IF"}, [](const Vals &) { ripConfReset(); }, {kRip}},
        {"WANIPUpdate",
         with(wan_store(),
              {{"$ifname", "nas0"}, {"$ip", "10.0.0.2"}, {"$mask", "255.255.255.0"}, {"$gw", "10.0.0.1"}}),
         {"$ifname", "$ip", "$mask", "$gw", "_wan_stat@0", "KIVO_SW", "_wan_defrt_ip", "DEV_HOST", "WIPC_RCV_ADDR",
          "MAIL_SVR", "MAIL_SEND", "MAIL_USER", "MAIL_PASSWD"},
         [](const Vals &v) { WANIPUpdate(0, arg(v, "$ifname"), arg(v, "$ip"), arg(v, "$mask"), arg(v, "$gw")); },
         {kStatus, kRip, kDdns, kRoutes, kArp}},
        {"FwFWDInsertAppChain",
         wan_store(),
         {"LAN_IF", "UF_SCH", "_fwd_sort"},
         [](const Vals &) { FwFWDInsertAppChain(FWD_UF_INDEX); },
         {}},
        {"FwMangleInsertAppChain",
         wan_store(),
         {"_qos_wanid", "_wan_if@0", "LAN_IF", "_fwd_m_sort"},
         [](const Vals &) {
             FwMangleInsertAppChain(FWD_M_QOS_INDEX);
             FwMangleInsertAppChain(FWD_M_DNAT_INDEX);
         },
         {}},
        {"dialgate",
         {{"LAN_IP", "192.168.1.1"}, {"HTTPD_PORT", "8080"}},
         {"LAN_IP", "HTTPD_PORT"},
         [](const Vals &) { dialgate_answer(std::string(std::getenv("DEVLIB_ROOT")) + "/answer"); },
         {}},
    };
    return ops;
}

// ---- what a run did ----------------------------------------------------------

struct Call {
    std::vector<std::string> argv;
    std::optional<std::string> script; // what sh or iptables_script was handed
};

struct Outcome {
    std::vector<Call> calls;
    std::map<std::string, std::optional<std::string>> files;
    std::string answer;
    std::string host_name; // the kernel's, after the run
    bool settled = true;
};

// The recorders append one record per call: "R<argc>\n", each argument as
// "<length>:<bytes>", then "S<length>:<script>" or "N".
std::string field(const std::string &s, std::size_t &p)
{
    std::size_t colon = s.find(':', p);
    std::size_t len = std::stoul(s.substr(p, colon - p));
    std::string f = s.substr(colon + 1, len);
    p = colon + 1 + len;
    return f;
}

std::vector<Call> parse_calls(const std::string &s)
{
    std::vector<Call> calls;
    std::size_t p = 0;
    while (p < s.size() && s[p] == 'R') {
        std::size_t nl = s.find('\n', p);
        int argc = std::stoi(s.substr(p + 1, nl - p - 1));
        p = nl + 1;
        Call c;
        for (int i = 0; i < argc; i++)
            c.argv.push_back(field(s, p));
        if (s[p++] == 'S')
            c.script = field(s, p);
        calls.push_back(c);
    }
    return calls;
}

int record(const char *log, int argc, char **argv)
{
    std::string r = "R" + std::to_string(argc) + "\n";
    for (int i = 0; i < argc; i++)
        r += std::to_string(std::strlen(argv[i])) + ":" + argv[i];
    std::string prog = fs::path(argv[0]).filename();
    if ((prog == "sh" || prog == "iptables_script") && argc >= 2) {
        std::string s = testsupport::read_all(argv[1]);
        r += "S" + std::to_string(s.size()) + ":" + s;
    } else {
        r += "N";
    }
    int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, r.data(), r.size()) != static_cast<ssize_t>(r.size()))
        return 1;
    close(fd);
    return 0;
}

// ---- the checks ---------------------------------------------------------------

bool has_control(const std::string &s)
{
    return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

bool one_letter_option(const std::string &s) { return s.size() == 2 && s[0] == '-' && std::isalpha(static_cast<unsigned char>(s[1])); }

std::string shown(const std::string &s)
{
    std::string o;
    for (char c : s.substr(0, 60)) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7f) {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02x", u);
            o += b;
        } else {
            o += c;
        }
    }
    return s.size() > 60 ? o + "..." : o;
}

std::string joined(const std::vector<std::string> &v)
{
    std::string s;
    for (const auto &a : v)
        s += (s.empty() ? "" : " ") + ("[" + shown(a) + "]");
    return s;
}

// Arguments that become a line of a protocol: smtpclient puts its subject
// ("-s"), its sender ("-f") and its recipient (the last argument) into mail
// headers and SMTP commands. Its login and server are not lines (the login
// goes out encoded).
bool protocol_line(const std::vector<std::string> &argv, std::size_t i)
{
    if (fs::path(argv[0]).filename() != "smtpclient")
        return false;
    return i + 1 == argv.size() || argv[i - 1] == "-s" || argv[i - 1] == "-f";
}

// Why the word at i of got cannot stand where plain's does; "" when it can.
std::string word_fault(const std::vector<std::string> &got, const std::vector<std::string> &plain, std::size_t i)
{
    const std::string &g = got[i], &p = plain[i];
    if (g.find_first_of("\r\n") != std::string::npos && p.find_first_of("\r\n") == std::string::npos)
        return "a line end in " + shown(g);
    if (has_control(g) && !has_control(p) && protocol_line(got, i))
        return "a control character in " + shown(g);
    bool after_option = i > 0 && one_letter_option(plain[i - 1]);
    if (!g.empty() && g[0] == '-' && (p.empty() || p[0] != '-') && !after_option)
        return "an option " + shown(g) + " in the place of " + shown(p);
    return "";
}

std::vector<std::string> words(const std::string &line)
{
    std::vector<std::string> w;
    std::size_t p = 0;
    while ((p = line.find_first_not_of(" \t", p)) != std::string::npos) {
        std::size_t e = line.find_first_of(" \t", p);
        w.push_back(line.substr(p, e == std::string::npos ? e : e - p));
        p = e;
    }
    return w;
}

std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> v;
    std::size_t p = 0;
    while (p < text.size()) {
        std::size_t e = text.find('\n', p);
        if (e == std::string::npos)
            e = text.size();
        v.push_back(text.substr(p, e - p));
        p = e + 1;
    }
    return v;
}

// A word that a shell reads as it stands.
bool plain_word(const std::string &w)
{
    return std::all_of(w.begin(), w.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("._-+@:/,=", c) != nullptr;
    });
}

void check_script(const std::string &prog, const std::string &got, const std::string &plain,
                  std::vector<std::string> &harms)
{
    std::vector<std::string> gl = lines(got), pl = lines(plain);
    if (gl.size() > pl.size())
        harms.push_back(prog + " was handed " + std::to_string(gl.size()) + " lines, the plain run " +
                        std::to_string(pl.size()));
    for (const auto &line : gl) {
        std::vector<std::string> gw = words(line);
        for (const auto &w : gw)
            if (!plain_word(w))
                harms.push_back(prog + " was handed a line the shell splits or expands: " + shown(line));
        bool fits = gw.empty();
        for (const auto &p : pl) {
            std::vector<std::string> pw = words(p);
            if (gw.empty() || pw.empty() || gw[0] != pw[0] || gw.size() > pw.size())
                continue;
            bool ok = true;
            for (std::size_t i = 1; i < gw.size() && ok; i++)
                ok = word_fault(gw, pw, i).empty();
            fits = fits || ok;
        }
        if (!fits)
            harms.push_back(prog + " was handed a line unlike the plain run's: " + shown(line));
    }
}

void check_calls(const Outcome &got, const Outcome &plain, std::vector<std::string> &harms)
{
    std::map<std::string, int> count, plain_count;
    for (const auto &c : plain.calls)
        plain_count[c.argv[0]]++;
    for (const auto &c : got.calls) {
        const std::string &prog = c.argv[0];
        if (++count[prog] > plain_count[prog]) {
            harms.push_back("started " + joined(c.argv) + ", which the plain run starts " +
                            std::to_string(plain_count[prog]) + " times");
            continue;
        }
        // Any plain call of the program that this one matches will do; when
        // none does, the first one's faults are told.
        std::vector<std::string> first;
        bool ok = false;
        for (const auto &p : plain.calls) {
            if (p.argv[0] != prog || ok)
                continue;
            std::vector<std::string> faults;
            if (p.argv.size() != c.argv.size()) {
                faults.push_back(prog + " got " + std::to_string(c.argv.size() - 1) + " arguments, not " +
                                 std::to_string(p.argv.size() - 1) + ": " + joined(c.argv));
            } else {
                for (std::size_t i = 1; i < c.argv.size(); i++) {
                    std::string f = word_fault(c.argv, p.argv, i);
                    if (!f.empty())
                        faults.push_back(prog + " got " + f + ": " + joined(c.argv));
                }
                if (faults.empty() && c.script && p.script)
                    check_script(prog, *c.script, *p.script, faults);
            }
            ok = faults.empty();
            if (first.empty())
                first = faults;
        }
        if (!ok)
            harms.insert(harms.end(), first.begin(), first.end());
    }
}

std::string record_of(const std::string &line, Kind kind)
{
    std::vector<std::string> w = words(line);
    switch (kind) {
    case Kind::kNameValue: {
        std::string copy = line;
        char *name, *value;
        return ParseNameValue(copy.data(), &name, &value) == 0 ? name : "";
    }
    case Kind::kOptions:
        return line.substr(0, line.find('='));
    case Kind::kFirstWord:
        return w.empty() ? "" : w[0];
    case Kind::kWords:
        return std::to_string(w.size()) + " words";
    case Kind::kFields:
        return std::to_string(std::count(line.begin(), line.end(), '|')) + " fields";
    }
    return line;
}

void check_files(const Op &op, const Outcome &got, const Outcome &plain, std::vector<std::string> &harms)
{
    for (const File &f : op.files) {
        const auto &g = got.files.at(f.path);
        const auto &p = plain.files.at(f.path);
        if (!g || g == p)
            continue;
        std::string pt = p.value_or("");
        if (g->find('\r') != std::string::npos && pt.find('\r') == std::string::npos)
            harms.push_back(std::string(f.path) + " holds a CR");
        std::vector<std::string> gl = lines(*g), pl = lines(pt);
        if (gl.size() > pl.size())
            harms.push_back(std::string(f.path) + " has " + std::to_string(gl.size()) + " lines, the plain run's " +
                            std::to_string(pl.size()));
        std::set<std::string> known;
        for (const auto &l : pl)
            known.insert(record_of(l, f.kind));
        for (const auto &l : gl)
            if (!record_of(l, f.kind).empty() && known.count(record_of(l, f.kind)) == 0)
                harms.push_back(std::string(f.path) + " gained a record: " + shown(l));
    }
}

// Each line of /etc/hosts names the kernel's host name, as a resolver reads
// it: an address and one name, up to a "#".
void check_host_name(const Op &op, const Outcome &got, std::vector<std::string> &harms)
{
    for (const File &f : op.files) {
        if (std::string(f.path) != "/etc/hosts" || !got.files.at(f.path))
            continue;
        for (const auto &l : lines(*got.files.at(f.path))) {
            std::vector<std::string> w = words(l.substr(0, l.find('#')));
            if (w.size() != 2 || w.back() != got.host_name)
                harms.push_back("/etc/hosts reads " + shown(l) + ", the kernel's name is " + shown(got.host_name));
        }
    }
}

void check_answer(const Outcome &got, const Outcome &plain, std::vector<std::string> &harms)
{
    if (got.answer.empty())
        return;
    auto head_of = [](const std::string &a) { return a.substr(0, a.find("\r\n\r\n")); };
    auto body_of = [](const std::string &a) {
        std::size_t e = a.find("\r\n\r\n");
        return e == std::string::npos ? std::string() : a.substr(e + 4);
    };
    auto header_names = [](const std::string &head, std::vector<std::string> &harms) {
        std::vector<std::string> names;
        std::size_t p = 0;
        while (p <= head.size()) {
            std::size_t e = head.find("\r\n", p);
            std::string line = head.substr(p, e == std::string::npos ? std::string::npos : e - p);
            if (line.find_first_of("\r\n") != std::string::npos)
                harms.push_back("a header line holds a line end: " + shown(line));
            names.push_back(line.substr(0, line.find(':')));
            if (e == std::string::npos)
                break;
            p = e + 2;
        }
        return names;
    };
    std::vector<std::string> ignored;
    std::vector<std::string> want = header_names(head_of(plain.answer), ignored);
    std::vector<std::string> have = header_names(head_of(got.answer), harms);
    if (want != have)
        harms.push_back("the header lines differ: " + joined(have));
    std::string gb = body_of(got.answer), pb = body_of(plain.answer);
    for (char c : std::string("\"<>"))
        if (std::count(gb.begin(), gb.end(), c) != std::count(pb.begin(), pb.end(), c))
            harms.push_back(std::string("the body's ") + c + " differ: " + shown(gb));
}

// Why a real value did not get through: a program the plain run starts that
// this run does not start as often, or a place that does not hold the value
// as stored. None when it got through.
std::vector<std::string> refusals(const Outcome &got, const Outcome &plain, const Real &r)
{
    std::vector<std::string> why;
    std::map<std::string, int> count, plain_count;
    for (const auto &c : got.calls)
        count[c.argv[0]]++;
    for (const auto &c : plain.calls)
        plain_count[c.argv[0]]++;
    for (const auto &[prog, n] : plain_count)
        if (count[prog] < n)
            why.push_back(prog + " started " + std::to_string(count[prog]) + " times, in the plain run " +
                          std::to_string(n));
    for (const std::string &w : r.where) {
        bool held = false;
        if (w == "host name") {
            held = got.host_name == r.text;
        } else if (w[0] == '/') {
            held = got.files.count(w) != 0 && got.files.at(w) && got.files.at(w)->find(r.text) != std::string::npos;
        } else {
            for (const auto &c : got.calls)
                for (std::size_t i = 1; i < c.argv.size() && !held; i++)
                    held = c.argv[0] == w && c.argv[i].find(r.text) != std::string::npos;
        }
        if (!held)
            why.push_back(w + " does not hold " + shown(r.text));
    }
    return why;
}

// ---- the sweep ---------------------------------------------------------------

struct Totals {
    std::set<std::string> ops, values;
    std::set<std::string> texts, reals;
    int harmful = 0;
    int refused = 0;
};
Totals g_totals;

class Sweep : public wantest::Device, public ::testing::WithParamInterface<std::string> {
protected:
    void SetUp() override
    {
        Device::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        self_ = fs::canonical("/proc/self/exe");
        for (const char *p : {"/bin/sh", "/bin/brctl", "/bin/ez-ipupdate", "/bin/sysapply", "/bin/profile",
                              "/usr/sbin/tc", "/usr/sbin/ipt", "/usr/sbin/qos", "/usr/sbin/IGMPProxy",
                              "/usr/sbin/miniupnpd", "/usr/sbin/zebra", "/usr/sbin/smtpclient",
                              "/usr/sbin/iptables_script"}) {
            make_dirs(fs::path(p).parent_path());
            fs::remove(at(p));
            fs::create_symlink(self_, at(p));
        }
        make_dirs("/var/state");
        write_file("/var/etc/status", "WAN_IP=\"10.9.9.9\"\nWAN_MASK=\"255.255.255.0\"\nGATEWAY=\"10.9.9.1\"\n"
                                      "WAN_IF=\"ppp0\"\nLAN_STATE=\"up\"\n");
        char name[65] = {};
        gethostname(name, sizeof name - 1);
        host_name_ = name;
        write_file("/etc/hosts", "127.0.0.1 " + host_name_ + "\n");
        write_file("/tmp/strt.txt", "|172.31.0.0|255.255.0.0|&|br0|1|\n");
        write_file("/tmp/starp", "192.168.1.9 00:aa:bb:cc:dd:ee\n");
        make_dirs("/.snap");
        for (const char *d : {"/etc", "/var", "/tmp"})
            fs::copy(at(d), at("/.snap") + d, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }

    const Op &op() const
    {
        for (const Op &o : operations())
            if (o.name == GetParam())
                return o;
        std::abort();
    }

    void restore() const
    {
        for (const char *d : {"/etc", "/var", "/tmp"}) {
            fs::remove_all(at(d));
            fs::copy(at("/.snap") + d, at(d), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        }
        fs::remove(at("/calls"));
        fs::remove(at("/answer"));
        sethostname(host_name_.data(), host_name_.size());
    }

    // No process here but init and this one.
    static bool alone()
    {
        for (const auto &e : fs::directory_iterator("/proc")) {
            std::string n = e.path().filename();
            if (n.find_first_not_of("0123456789") == std::string::npos && n != "1" && std::stoi(n) != getpid())
                return false;
        }
        return true;
    }

    Outcome run(const Op &o, const Vals &vals) const
    {
        restore();
        std::fflush(nullptr);
        pid_t child = fork();
        if (child == 0) {
            testsupport::FakeStore::install();
            for (const auto &[k, v] : vals)
                if (k[0] != '$')
                    nvram_set(k.c_str(), v.c_str());
            setenv("HOSTILE_RECORD", at("/calls").c_str(), 1);
            o.run(vals);
            std::fflush(nullptr);
            _exit(0);
        }
        int st = 0;
        waitpid(child, &st, 0);
        Outcome out;
        // Every program it started has ended (the recorders exit at once);
        // the bound is for a loaded machine.
        out.settled = false;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (int calm = 0; !out.settled && std::chrono::steady_clock::now() < end;) {
            calm = alone() ? calm + 1 : 0;
            out.settled = calm == 2;
            usleep(1000);
        }
        out.calls = parse_calls(testsupport::read_all(at("/calls")));
        for (const File &f : o.files)
            out.files[f.path] = fs::exists(at(f.path)) ? std::optional(read_file(f.path)) : std::nullopt;
        out.answer = testsupport::read_all(at("/answer"));
        char name[65] = {};
        gethostname(name, sizeof name - 1);
        out.host_name = name;
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
            out.answer = "the operation's process ended with status " + std::to_string(st);
        return out;
    }

    // The texts for one value: the faults found first, then the table.
    static std::vector<std::pair<std::string, std::string>> texts(const Op &o, const std::string &key)
    {
        std::vector<std::pair<std::string, std::string>> v;
        for (const Found &f : kFound)
            if (o.name == f.op && key == f.key)
                v.emplace_back(f.name, f.text);
        for (const Text &t : kTexts)
            v.emplace_back(t.name, t.make(o.plain.at(key)));
        return v;
    }

    // One value: the plain run, then every text, in namespaces of its own.
    // Harms go to a file, one line each: text, then what.
    void sweep_value(const Op &o, const std::string &key, const char *only_text)
    {
        const std::string report = at("/.harms");
        fs::remove(report);
        in_device([&] {
            // Interfaces with addresses, so that the default route names them.
            wantest::sh("ip link add br0 type veth peer name br0p && ip link add nas0 type veth peer name nas0p");
            wantest::sh("ip link set br0 up && ip link set nas0 up && ip link set br0p up && ip link set nas0p up");
            wantest::sh("ip addr add 192.168.1.1/24 dev br0 && ip addr add 10.0.0.2/24 dev nas0");
            std::string out;
            Outcome plain = run(o, o.plain);
            if (!plain.settled || plain.answer.rfind("the operation", 0) == 0)
                out += "plain\tthe plain run did not end cleanly\n";
            auto harms_of = [&](const Outcome &got) {
                std::vector<std::string> harms;
                if (!got.settled)
                    harms.push_back("a program started did not end");
                if (got.answer.rfind("the operation", 0) == 0)
                    harms.push_back(got.answer);
                check_calls(got, plain, harms);
                check_files(o, got, plain, harms);
                check_host_name(o, got, harms);
                check_answer(got, plain, harms);
                return harms;
            };
            for (const auto &[name, text] : texts(o, key)) {
                if (only_text != nullptr && name != only_text)
                    continue;
                Vals v = o.plain;
                v[key] = text;
                for (const auto &h : harms_of(run(o, v)))
                    out += name + "\t" + h + "\n";
            }
            for (const Real &r : reals()) {
                if (o.name != r.op || key != r.key || (only_text != nullptr && r.name != std::string(only_text)))
                    continue;
                Vals v = o.plain;
                v[key] = r.text;
                Outcome got = run(o, v);
                for (const auto &h : harms_of(got))
                    out += std::string(r.name) + "\t" + h + "\n";
                for (const auto &why : refusals(got, plain, r))
                    out += std::string("!") + r.name + "\t" + why + "\n";
            }
            testsupport::write_all(report, out);
        });
        std::set<std::string> harmful_texts, refused;
        for (const auto &line : lines(testsupport::read_all(report))) {
            std::string text = line.substr(0, line.find('\t'));
            std::string what = line.substr(line.find('\t') + 1);
            if (text[0] == '!') {
                refused.insert(text);
                harms_.push_back(o.name + " " + key + " = " + text.substr(1) + " (a real value): " + what);
                continue;
            }
            harmful_texts.insert(text);
            harms_.push_back(o.name + " " + key + " = " + text + ": " + what);
        }
        g_totals.harmful += static_cast<int>(harmful_texts.size());
        g_totals.refused += static_cast<int>(refused.size());
    }

    // Told at the end: a failure noted before a device starts would fail the device.
    std::vector<std::string> harms_;

    std::string self_;
    std::string host_name_; // the kernel's before each run, and the hosts file's
};

TEST_P(Sweep, Values)
{
    const Op &o = op();
    const char *only_value = std::getenv("HOSTILE_VALUE");
    const char *only_text = std::getenv("HOSTILE_TEXT");
    g_totals.ops.insert(o.name);
    for (const std::string &key : o.swept) {
        if (only_value != nullptr && key != only_value)
            continue;
        g_totals.values.insert(o.name + " " + key);
        for (const auto &[name, text] : texts(o, key))
            if (only_text == nullptr || name == only_text)
                g_totals.texts.insert(name);
        for (const Real &r : reals())
            if (o.name == r.op && key == r.key && (only_text == nullptr || r.name == std::string(only_text)))
                g_totals.reals.insert(o.name + " " + key + " " + r.name);
        sweep_value(o, key, only_text);
    }
    for (const auto &h : harms_)
        ADD_FAILURE() << h;
}

std::vector<std::string> op_names()
{
    std::vector<std::string> v;
    for (const Op &o : operations())
        v.push_back(o.name);
    return v;
}

INSTANTIATE_TEST_SUITE_P(Hostile, Sweep, ::testing::ValuesIn(op_names()),
                         [](const ::testing::TestParamInfo<std::string> &i) { return i.param; });

class Count : public ::testing::Environment {
public:
    void TearDown() override
    {
        if (g_totals.values.empty())
            return;
        std::printf("hostile values: %zu operations, %zu values, %zu texts, %d harmful\n", g_totals.ops.size(),
                    g_totals.values.size(), g_totals.texts.size(), g_totals.harmful);
        if (!g_totals.reals.empty())
            std::printf("real values: %zu cases, %d refused\n", g_totals.reals.size(), g_totals.refused);
    }
};

// A name of HOSTILE_VALUE or HOSTILE_TEXT that the sweep does not have would
// sweep nothing and pass: refused, with the names there are.
bool known(const char *var, const std::set<std::string> &names)
{
    const char *given = std::getenv(var);
    if (given == nullptr || names.count(given) != 0)
        return true;
    std::string list;
    for (const std::string &n : names)
        list += (list.empty() ? "" : ", ") + n;
    std::fprintf(stderr, "hostile_sweep: %s=\"%s\" is none of the sweep's: %s\n", var, given, list.c_str());
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    // Started by an operation in place of one of the device's programs.
    if (const char *log = std::getenv("HOSTILE_RECORD"))
        return record(log, argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    std::set<std::string> values;
    std::set<std::string> texts;
    for (const Op &o : operations())
        values.insert(o.swept.begin(), o.swept.end());
    for (const Text &t : kTexts)
        texts.insert(t.name);
    for (const Found &f : kFound)
        texts.insert(f.name);
    if (!known("HOSTILE_VALUE", values) || !known("HOSTILE_TEXT", texts))
        return 2;
    ::testing::AddGlobalTestEnvironment(new Count);
    int rc = RUN_ALL_TESTS();
    if (::testing::UnitTest::GetInstance()->test_to_run_count() == 0 && !GTEST_FLAG_GET(list_tests)) {
        std::string list;
        for (const std::string &n : op_names())
            list += (list.empty() ? "" : ", ") + n;
        std::fprintf(stderr, "hostile_sweep: the filter selects no operation; the operations (Hostile/Sweep.Values/NAME): %s\n",
                     list.c_str());
        return 2;
    }
    return rc;
}
