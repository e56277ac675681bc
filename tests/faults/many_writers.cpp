// The many-writers sweep: operations that write a file whole, two at once, in
// the simulated device.
//
// Each pair is two writers of the same operation, or two operations that share
// a file. First both run alone, which gives each one's result and the
// versions of the files (the old one and what each writer leaves). Then:
//
//   - loops: both writers run the pair's calls in a loop at the same time
//     (200 rounds by default) while a reader reads the files beside them;
//   - held rounds: the first writer is held (strace's delay_enter) at each of
//     its write-path calls up to its last rename in turn, while the second
//     writer runs the operation whole.
//
// Harmful: a call with a result it does not give alone; a read of a file
// that is none of its versions; a file that ends as none of its versions, or
// after a held round not as the writer that renamed last left it; a dump of
// the store in "/flash/config" that does not hold the store's last value (the
// later commit must win); an edit that another one lost (two names of one
// file, each writer's last value must be there); anything new left in the
// files' directories.
//
//   many_writers [--pair NAME] [--rounds N] [--verbose] [--list]
#include "devlib.h"
#include "platform/root.h"
#include "platform/store_driver.h"
#include "sweep_support.h"

#include <algorithm>
#include <functional>
#include <map>

#include <sys/stat.h>

using namespace sweep;

namespace {

constexpr int kNoResult = 1000;

struct Writer {
    std::function<void(int)> prepare = [](int) {}; // before each run, in the loop's process (store values)
    std::function<int()> call = {};                 // a library call, in the runner's process
    std::vector<std::string> program = {};          // or a program of the device: its exit status
};

struct Pair {
    std::string name;
    std::function<void()> setup;   // the old files and store values
    Writer w[2];
    std::vector<std::string> files; // device paths the writers replace
    std::string store_file = {};    // a dump of the store: must end with the store's SWEEP_X
    bool loops = true;              // false: held rounds only, each from a fresh set-up
    std::function<std::string()> check = {}; // after each round: what is wrong, or ""
};

std::string text_of(char c, std::size_t n)
{
    std::string s;
    for (std::size_t i = 0; s.size() < n; i++)
        s += std::string(1, c) + " line " + std::to_string(i) + " of a state written whole\n";
    s.resize(n - 1);
    return s + "\n";
}

void set_mark(char who, int round)
{
    std::string v = std::string(1, who) + std::to_string(round);
    nvram_set("SWEEP_X", v.c_str());
}

// The store filled with replaced values until a record of that size is refused.
void fill_store(std::size_t size)
{
    // From the store as it was first, every time.
    std::string image = at("/dev/nvram");
    std::string first = fs::path(root()).parent_path() / "work" / "nvram.first";
    if (!fs::exists(first))
        fs::copy_file(image, first);
    else
        fs::copy_file(first, image, fs::copy_options::overwrite_existing);
    const devlib::store::Driver &d = devlib::store::driver();
    int fd = d.open(devlib::DevPath("/dev/nvram"));
    if (fd < 0)
        return;
    std::string unset = "SWEEP_Y";
    (void)d.write(fd, unset.c_str(), unset.size() + 1);
    for (int i = 0; i < 10000; i++) {
        std::string rec = "FILL=" + std::string(size, static_cast<char>('a' + i % 26));
        if (d.write(fd, rec.c_str(), rec.size() + 1) < 0)
            break;
    }
    d.close(fd);
}

std::optional<std::string> value_in(const std::string &text, const std::string &name)
{
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(name + "=", 0) == 0) {
            std::string v = line.substr(name.size() + 1);
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"')
                v = v.substr(1, v.size() - 2);
            return v;
        }
    return std::nullopt;
}

// The round a runner is at: an edit writes its own value each round.
int g_round = 0;

// Two edits of one file, each of its own name: both writers' last values
// must be there (they run the same rounds, so both end at the same number).
std::string both_edits()
{
    auto text = slurp(at("/var/etc/status")).value_or("");
    auto a = value_in(text, "SWEEP_XA").value_or("(none)");
    auto b = value_in(text, "SWEEP_XB").value_or("(none)");
    if (a.size() > 1 && b.size() > 1 && a[0] == 'a' && b[0] == 'b' && a.substr(1) == b.substr(1))
        return "";
    return "an edit was lost: SWEEP_XA=" + a + ", SWEEP_XB=" + b;
}

const std::string kBig0 = text_of('A', 64 * 1024);
const std::string kBig1 = text_of('B', 64 * 1024);

std::vector<Pair> pairs()
{
    std::vector<Pair> v;
    auto status = [] {
        put("/var/etc/status", "# status\nWAN_IP=\"10.9.9.9\"\nWAN_MASK=\"255.255.255.0\"\nLAN_STATE=\"up\"\n"
                               "OTHER=\"a key of another program\"\n");
    };
    auto mark = [](char who) { return [who](int round) { set_mark(who, round); }; };
    Writer save{};
    save.call = [] { return saveConfig(0), kNoResult; };
    Writer commit{};
    commit.program = {"nvram", "commit"};

    // An edit of its own name in "/var/etc/status", its value the round.
    auto edit = [](char who) {
        return Writer{[](int r) { g_round = r; }, [who] {
                          std::string name = std::string("SWEEP_X") + who;
                          std::string value = std::string(1, static_cast<char>(who - 'A' + 'a')) + std::to_string(g_round);
                          return save_globe_config("/var/etc/status", name.c_str(), value.c_str());
                      }};
    };
    v.push_back({"buf_to_file", [] { put("/var/run/state", "old state\n"); },
                 {Writer{[](int) {}, [] { return buf_to_file("/var/run/state", kBig0.c_str()); }},
                  Writer{[](int) {}, [] { return buf_to_file("/var/run/state", kBig1.c_str()); }}},
                 {"/var/run/state"}});
    v.push_back({"write_int_file", [] { put("/var/run/count", "7\n"); },
                 {Writer{[](int) {}, [] { return write_int_file("/var/run/count", 111111); }},
                  Writer{[](int) {}, [] { return write_int_file("/var/run/count", 2222222); }}},
                 {"/var/run/count"}});
    v.push_back({"CopyFile",
                 [] {
                     put("/tmp/src0.cfg", text_of('C', 5000));
                     put("/tmp/src1.cfg", text_of('D', 7000));
                     put("/var/dst.cfg", "old\n");
                 },
                 {Writer{[](int) {}, [] { return CopyFile("/tmp/src0.cfg", "/var/dst.cfg"); }},
                  Writer{[](int) {}, [] { return CopyFile("/tmp/src1.cfg", "/var/dst.cfg"); }}},
                 {"/var/dst.cfg"}});
    v.push_back({"save_globe_config", status,
                 {Writer{[](int) {}, [] { return save_globe_config("/var/etc/status", "WAN_IP", "10.0.0.1"); }},
                  Writer{[](int) {}, [] { return save_globe_config("/var/etc/status", "WAN_IP", "10.0.0.2"); }}},
                 {"/var/etc/status"}});
    // Two edits of one file at once (a PPP and a DHCP event): both land.
    v.push_back({"save_globe_config, two names of one file",
                 [=] {
                     status();
                     put("/var/etc/status", *slurp(at("/var/etc/status")) + "SWEEP_XA=\"-\"\nSWEEP_XB=\"-\"\n");
                 },
                 {edit('A'), edit('B')},
                 {"/var/etc/status"}, "", true, both_edits});
    // The same on a file that is not there yet: both make it at once. Held
    // rounds only (each from a missing file), judged by the check alone: the
    // file each makes alone is no version of the one both make.
    v.push_back({"save_globe_config, two names of a new file", [] { fs::remove(at("/var/etc/status")); },
                 {edit('A'), edit('B')}, {}, "", false, both_edits});
    v.push_back({"save_globe_config on two files",
                 [=] {
                     status();
                     put("/var/etc/other", "# other\nMODE=\"bridge\"\nNAME=\"other file\"\n");
                 },
                 {Writer{[](int) {}, [] { return save_globe_config("/var/etc/status", "WAN_IP", "10.0.0.1"); }},
                  Writer{[](int) {}, [] { return save_globe_config("/var/etc/other", "MODE", "router"); }}},
                 {"/var/etc/status", "/var/etc/other"}});
    v.push_back({"SetHostName",
                 [] {
                     put("/var/hosts", "127.0.0.1 localhost\n");
                     std::error_code ec;
                     fs::remove(at("/etc/hosts"), ec);
                     fs::create_symlink("../var/hosts", at("/etc/hosts"));
                 },
                 {Writer{[](int) {}, [] { return SetHostName("alpha.example.net"); }},
                  Writer{[](int) {}, [] { return SetHostName("beta.example.net"); }}},
                 {"/var/hosts"}});
    v.push_back({"saveConfig", [] {}, {Writer{mark('a'), save.call}, Writer{mark('b'), save.call}}, {"/flash/config"},
                 "/flash/config"});
    v.push_back({"nvram commit", [] {}, {Writer{mark('a'), {}, commit.program}, Writer{mark('b'), {}, commit.program}},
                 {"/flash/config"}, "/flash/config"});
    v.push_back({"nvram commit and saveConfig", [] {},
                 {Writer{mark('a'), {}, commit.program}, Writer{mark('b'), save.call}}, {"/flash/config"},
                 "/flash/config"});
    v.push_back({"nvram dump", [] {},
                 {Writer{mark('a'), {}, {"nvram", "dump", "/var/run/store.txt"}},
                  Writer{mark('b'), {}, {"nvram", "dump", "/var/run/store.txt"}}},
                 {"/var/run/store.txt"}, "/var/run/store.txt"});
    // A set refused by a full store starts the recovery (dump, free, reload);
    // a set of another process meanwhile must not be lost.
    v.push_back({"nvram_set during the recovery", [] { fill_store(3000); },
                 {Writer{[](int) {}, [] { return nvram_set("BIG", std::string(3500, 'b').c_str()); }},
                  Writer{[](int) {}, [] { return nvram_set("SWEEP_Y", "set meanwhile"); }}},
                 {}, "", false,
                 [] {
                     const char *y = nvram_get("SWEEP_Y");
                     return y != nullptr && std::strcmp(y, "set meanwhile") == 0
                                ? std::string()
                                : std::string("a set that returned 0 was lost");
                 }});
    v.push_back({"RestoreConfig and saveConfig",
                 [] { put("/tmp/upload.cfg", "# an uploaded configuration\nLAN_IP=\"192.168.7.1\"\n"); },
                 {Writer{[](int) {}, [] { return RestoreConfig("/tmp/upload.cfg"), kNoResult; }},
                  Writer{mark('b'), save.call}},
                 {"/flash/config"}});
    return v;
}

// Dumps differ in SWEEP_X only, edits in SWEEP_XA and SWEEP_XB: one version
// for every value of them.
std::string normal(const std::string &s)
{
    static const std::regex re("(SWEEP_X[AB]?)=[^\n]*");
    return std::regex_replace(s, re, "$1=*");
}

// ---- the runner: one writer's calls, in a process of their own --------------------

int run_once(const Writer &w)
{
    if (w.call)
        return w.call();
    Exit x = run_program(w.program, "/dev/null");
    return x.signal == 0 && !x.timed_out ? x.code : -100 - x.signal;
}

// Runs a writer's calls `rounds` times; exits with the count of results that
// differ from `solo` (at most 100).
int runner(const Writer &w, int rounds, int solo)
{
    int off = 0;
    for (int i = 0; i < rounds; i++) {
        w.prepare(i);
        int r = run_once(w);
        if (r != solo && solo != kNoResult) {
            off++;
            std::printf("round %d: result %d, alone %d\n", i, r, solo);
        }
    }
    std::fflush(stdout);
    _exit(std::min(off, 100));
}

// ---- the sweep ---------------------------------------------------------------------

using Versions = std::map<std::string, std::set<std::optional<std::string>>>;
using Contents = std::map<std::string, std::optional<std::string>>;

struct Sweep {
    std::string self;
    std::string work;
    int rounds = 200;
    int hold_us = 400000;
    bool verbose = false;
    int ops = 0, total_rounds = 0, harmful = 0;
    int unjudged = 0; // held rounds where the other writer outlasted the hold
    std::vector<std::string> reports;

    Contents contents(const Pair &p)
    {
        Contents c;
        for (const auto &f : p.files) {
            auto s = slurp(at(f));
            c[f] = s ? std::optional<std::string>(normal(*s)) : std::nullopt;
        }
        return c;
    }

    std::vector<std::string> dirs(const Pair &p)
    {
        std::set<std::string> d = {"/flash", "/var/tmp", "/tmp", "/var/run"};
        for (const auto &f : p.files)
            d.insert(fs::path(f).parent_path().string());
        return {d.begin(), d.end()};
    }

    std::vector<std::string> command(const Pair &p, int who, int n, int solo)
    {
        return {self, "--run", p.name, std::to_string(who), std::to_string(n), std::to_string(solo)};
    }

    void harm(const Pair &p, const std::string &what)
    {
        harmful++;
        reports.push_back(p.name + ": " + what);
    }

    // New names in the watched directories.
    void leftovers(const Pair &p, const std::map<std::string, std::set<std::string>> &base, const std::string &when)
    {
        for (const auto &[d, names] : base)
            for (const auto &n : listing(at(d)))
                if (names.count(n) == 0)
                    harm(p, when + ": left " + d + "/" + n);
    }

    void store_rule(const Pair &p, const std::string &when)
    {
        if (p.store_file.empty())
            return;
        auto text = slurp(at(p.store_file));
        const char *now = nvram_get("SWEEP_X");
        auto got = text ? value_in(*text, "SWEEP_X") : std::nullopt;
        if (now == nullptr || got != std::string(now))
            harm(p, when + ": " + p.store_file + " holds SWEEP_X=" + got.value_or("(none)") + ", the store " +
                        (now != nullptr ? now : "(none)"));
    }

    void sweep(const Pair &p)
    {
        ops++;
        clear_processes();
        p.setup();
        // Alone: each writer's result and files.
        int solo[2];
        Versions versions;
        Contents old = contents(p);
        for (const auto &[f, c] : old)
            versions[f].insert(c);
        Contents after[2];
        for (int who = 0; who < 2; who++) {
            p.setup();
            p.w[who].prepare(0);
            solo[who] = run_once(p.w[who]);
            after[who] = contents(p);
            for (const auto &[f, c] : after[who])
                versions[f].insert(c);
        }
        clear_processes();
        std::map<std::string, std::set<std::string>> base;
        for (const auto &d : dirs(p))
            base[d] = listing(at(d));
        int before = harmful;

        if (p.loops)
            loops(p, versions, solo, base);
        // Held rounds: the first writer at each of its steps (from a fresh
        // set-up where the pair has a check of its own: it judges one round).
        bool fresh = !p.loops || p.check;
        if (fresh)
            p.setup();
        for (const auto &step : steps(p, solo[0])) {
            total_rounds++;
            if (fresh)
                p.setup();
            held(p, step, solo, after, old);
            clear_processes();
            if (p.check && !p.check().empty())
                harm(p, "held at " + step.first + "#" + std::to_string(step.second) + ": " + p.check());
            leftovers(p, base, "held at " + step.first + "#" + std::to_string(step.second));
        }
        std::printf("%-34s %d harmful\n", p.name.c_str(), harmful - before);
        std::fflush(stdout);
    }

    void loops(const Pair &p, Versions &versions, const int solo[2],
               const std::map<std::string, std::set<std::string>> &base)
    {
        // Loops, with a reader beside them.
        std::string reader_log = work + "/reader.log";
        fs::remove(reader_log);
        pid_t reader = fork();
        if (reader == 0) {
            FILE *log = std::fopen(reader_log.c_str(), "we");
            for (;;) {
                for (const auto &f : p.files) {
                    auto s = slurp(at(f));
                    auto c = s ? std::optional<std::string>(normal(*s)) : std::nullopt;
                    if (versions[f].count(c) == 0 && log != nullptr) {
                        std::fprintf(log, "%s read as %s\n", f.c_str(), show(c).c_str());
                        std::fflush(log);
                    }
                }
            }
        }
        std::string out = work + "/loop.log";
        fs::remove(out);
        pid_t a = start(command(p, 0, rounds, solo[0]), out);
        pid_t b = start(command(p, 1, rounds, solo[1]), out);
        Exit xa = finish(a, 120), xb = finish(b, 120);
        kill(reader, SIGKILL);
        waitpid(reader, nullptr, 0);
        total_rounds += rounds;
        for (const Exit &x : {xa, xb})
            if (x.signal != 0 || x.timed_out)
                harm(p, "loops: a writer died or hung");
            else
                for (int i = 0; i < x.code; i++)
                    harm(p, "loops: a result it does not give alone");
        if (verbose)
            std::printf("%s", slurp(out).value_or("").c_str());
        std::istringstream bad(slurp(reader_log).value_or(""));
        std::string line;
        for (int shown = 0; std::getline(bad, line);)
            if (shown++ < 3 || verbose)
                harm(p, "reader: " + line);
            else
                harmful++;
        clear_processes();
        Contents end = contents(p);
        for (const auto &[f, c] : end)
            if (versions[f].count(c) == 0)
                harm(p, "loops: " + f + " ended as none of its versions (" + show(c) + ")");
        store_rule(p, "loops");
        if (p.check && !p.check().empty())
            harm(p, "loops: " + p.check());
        leftovers(p, base, "loops");
    }

    // The first writer's write-path calls up to its last rename: (name, nth).
    std::vector<std::pair<std::string, int>> steps(const Pair &p, int solo)
    {
        std::string trace = work + "/trace.log";
        std::vector<std::string> argv = {"strace", "-o", trace, "-y", "-e",
                                         "trace=openat,write,writev,fsync,rename,renameat,renameat2,unlink,unlinkat,"
                                         "flock,ftruncate,fchmod,link,linkat",
                                         "--"};
        if (!p.w[0].program.empty()) {
            p.w[0].prepare(0);
            argv.insert(argv.end(), p.w[0].program.begin(), p.w[0].program.end());
        } else {
            auto c = command(p, 0, 1, solo);
            argv.insert(argv.end(), c.begin(), c.end());
        }
        run_program(argv, "/dev/null");
        clear_processes();
        std::vector<std::pair<std::string, int>> v;
        std::map<std::string, int> nth;
        std::size_t last_rename = 0;
        std::istringstream in(slurp(trace).value_or(""));
        std::string line;
        static const std::regex call(R"(^([a-z0-9_]+)\((.*)$)");
        while (std::getline(in, line)) {
            std::smatch m;
            if (!std::regex_match(line, m, call))
                continue;
            std::string name = m[1];
            std::string args = m[2];
            int n = ++nth[name];
            bool device = args.find("/dev/nvram") != std::string::npos || args.find("/var/log") != std::string::npos ||
                          args.find("pipe:") != std::string::npos || args.find("/dev/null") != std::string::npos;
            bool write_path = !device && (name != "openat" || args.find("O_WRONLY") != std::string::npos ||
                                          args.find("O_RDWR") != std::string::npos) &&
                              (name != "write" || args.find("</") != std::string::npos);
            if (!write_path)
                continue;
            v.push_back({name, n});
            if (name.rfind("rename", 0) == 0)
                last_rename = v.size();
        }
        if (last_rename != 0)
            v.resize(last_rename);
        if (verbose)
            std::printf("%s: %zu steps held\n%s", p.name.c_str(), v.size(), v.empty() ? slurp(trace)->c_str() : "");
        return v;
    }

    void held(const Pair &p, const std::pair<std::string, int> &step, const int solo[2], const Contents after[2],
              const Contents &old)
    {
        std::string what = "held at " + step.first + "#" + std::to_string(step.second);
        std::string inject = step.first + ":delay_enter=" + std::to_string(hold_us) + ":when=" + std::to_string(step.second);
        std::vector<std::string> argv = {"strace", "-o", "/dev/null", "-e", "trace=" + step.first, "-e",
                                         "inject=" + inject, "--"};
        if (!p.w[0].program.empty()) {
            p.w[0].prepare(1);
            argv.insert(argv.end(), p.w[0].program.begin(), p.w[0].program.end());
        } else {
            auto c = command(p, 0, 1, solo[0]);
            argv.insert(argv.end(), c.begin(), c.end());
        }
        std::string out = work + "/held.log";
        fs::remove(out);
        auto t0 = std::chrono::steady_clock::now();
        pid_t a = start(argv, out);
        // The other writer runs while the first is held (strace and the
        // first writer's calls up to the step take well under this).
        std::this_thread::sleep_for(std::chrono::microseconds(hold_us / 3));
        pid_t b = start(command(p, 1, 1, solo[1]), out);
        Exit x[2];
        auto b_end = t0;
        for (int done = 0; done < 2;) {
            int st = 0;
            pid_t r = waitpid(-1, &st, 0);
            if (r < 0)
                break;
            int who = r == a ? 0 : r == b ? 1 : -1;
            if (who < 0)
                continue;
            x[who].signal = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
            x[who].code = WIFEXITED(st) ? WEXITSTATUS(st) : 0;
            if (who == 1)
                b_end = std::chrono::steady_clock::now();
            done++;
        }
        // The held writer cannot go on before the hold has passed: when the
        // other one ended before that, the held one renamed last.
        bool held_last = b_end < t0 + std::chrono::microseconds(hold_us);
        if (x[0].signal != 0 || x[1].signal != 0) {
            harm(p, what + ": a writer died");
            return;
        }
        // The held writer under strace: its own status, or for a program its exit status.
        bool a_off = p.w[0].program.empty() ? x[0].code != 0 : (solo[0] != kNoResult && x[0].code != solo[0]);
        if (a_off)
            harm(p, what + ": the held writer got a result it does not give alone" +
                        (verbose ? "\n" + slurp(out).value_or("") : ""));
        if (x[1].code != 0)
            harm(p, what + ": the other writer got a result it does not give alone" +
                        (verbose ? "\n" + slurp(out).value_or("") : ""));
        Contents now = contents(p);
        for (const auto &f : p.files) {
            // The version of the writer that changes this file, or of the
            // held one when both do and it renamed last.
            bool by[2] = {after[0].at(f) != old.at(f), after[1].at(f) != old.at(f)};
            if (by[0] && by[1] && !held_last) {
                unjudged++;
                continue;
            }
            if (!by[0] && !by[1])
                continue;
            const auto &want = by[0] ? after[0].at(f) : after[1].at(f);
            if (now[f] != want)
                harm(p, what + ": " + f + " is not what the writer that renamed last left (" + show(now[f]) + ")");
        }
        store_rule(p, what);
    }
};

int inside(const std::string &only, int rounds, bool verbose)
{
    Sweep s;
    s.rounds = rounds;
    s.verbose = verbose;
    s.self = fs::canonical("/proc/self/exe");
    s.work = fs::path(root()).parent_path() / "work";
    fs::create_directories(s.work);
    auto start_time = std::chrono::steady_clock::now();
    for (const Pair &p : pairs())
        if (only.empty() || p.name == only)
            s.sweep(p);
    clear_processes();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_time).count();
    std::size_t shown = 0;
    for (const auto &r : s.reports) {
        if (shown++ == 60 && !verbose) {
            std::printf("... and %zu more\n", s.reports.size() - 60);
            break;
        }
        std::printf("HARM %s\n", r.c_str());
    }
    if (verbose)
        std::printf("held rounds without an order of renames: %d\n", s.unjudged);
    std::printf("many writers: %d operations, %d rounds, %d harmful, %.0f s\n", s.ops, s.total_rounds, s.harmful,
                secs);
    return s.harmful == 0 && s.ops > 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<Pair> ps = pairs();
    auto find = [&](const std::string &name) -> const Pair & {
        for (const Pair &p : ps)
            if (p.name == name)
                return p;
        std::fprintf(stderr, "many writers: no pair %s\n", name.c_str());
        std::exit(2);
    };
    if (argc == 6 && std::strcmp(argv[1], "--run") == 0) {
        const Pair &p = find(argv[2]);
        int who = std::atoi(argv[3]) != 0 ? 1 : 0;
        int n = std::atoi(argv[4]);
        return runner(p.w[who], n, std::atoi(argv[5]));
    }
    bool verbose = false;
    int rounds = 200;
    std::string only;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--verbose") {
            verbose = true;
        } else if (a == "--pair" && i + 1 < argc) {
            only = argv[++i];
            if (!sweep::known_name("many_writers", "--pair", only, ps))
                return 2;
        } else if (a == "--rounds" && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--list") {
            for (const Pair &p : ps)
                std::printf("%s\n", p.name.c_str());
            return 0;
        } else {
            std::fprintf(stderr, "usage: many_writers [--pair NAME] [--rounds N] [--verbose] [--list]\n");
            return 2;
        }
    }
    const char *in = std::getenv("MANY_WRITERS_INSIDE");
    if (in != nullptr && std::strcmp(in, "1") == 0)
        return inside(only, rounds, verbose);
    return in_own_tree("many-writers", "MANY_WRITERS_INSIDE", argc, argv, DEVLIB_SOURCE_DIR, DEVLIB_BINARY_DIR);
}
