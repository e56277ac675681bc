// The fault sweep: every library operation that writes a file whole, run once
// cleanly and then once per fault point, in the simulated device.
//
// A fault point is one write-path system call of the clean run (an open for
// writing, a write, a close of a written file, fsync, rename, unlink,
// ftruncate, fchmod) failed with ENOSPC, EIO or EINTR through strace's
// injection, a read-side call on a file of the device tree (read, pread,
// lseek, fstat) failed with EIO (and a read with EINTR), a SIGKILL at each
// write and rename, or a file-size limit (RLIMIT_FSIZE, SIGXFSZ ignored) that
// cuts the files short. After each run:
//
//   - every data file is the old one or the new one, byte for byte, and a
//     symbolic link that was written through is still a link;
//   - every program started got the old file or the complete new one (the
//     stand-ins of sh, zebra, ez-ipupdate, iptables_script and profile keep a
//     copy of what they were handed);
//   - a result that says success comes with the files of the clean run;
//   - no temporary file stays behind after a failed write, nothing new is left
//     in /flash, and after a SIGKILL the next run of the operation clears what
//     the killed one left.
//
// The clean run's trace is checked too: every file written under /flash is
// synced before it is closed and renamed, and /flash itself after the rename.
//
// It prints the number of fault points and of harmful ones, and fails when
// any is harmful.
//
//   fault_sweep [--full] [--op NAME] [--verbose] [--list]
//
// It needs the simulated device's sandbox (sim/devsim run) and strace; it then
// makes a device tree of its own and runs itself again in fresh namespaces
// inside it, so that nothing else runs beside the operations (the processes
// that KillProcessByName scans are the same in every run). --full adds more
// error numbers, a SIGKILL at every write-path call and more file sizes.
#include "devlib.h"
#include "persist/fwheader.h"
#include "platform/store_driver.h"
#include "signal_lock.h"
#include "sweep_support.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

// The operations' waits (the teardown's 2 s, the upgrade's 1 s) cost nothing
// here, and the upgrade's endless wait for the restart ends the run.
extern "C" unsigned int sleep(unsigned int) noexcept { return 0; }
extern "C" int pause(void) noexcept { _exit(20); }

namespace {

// Files by device path, programs with a time limit, the sandbox: shared with
// the many-writers and full-disk sweeps.
using namespace sweep;

// ---- files ----------------------------------------------------------------------

void link_to(const std::string &device_path, const std::string &target)
{
    fs::remove(at(device_path));
    fs::create_symlink(target, at(device_path));
}

// Lines of a name=value file, enough of them to take several writes.
std::string config_text(const char *prefix, int lines)
{
    std::string s = "# configuration " + std::string(prefix) + "\n";
    for (int i = 0; i < lines; i++)
        s += std::string(prefix) + "_KEY_" + std::to_string(i) + "=\"value " + std::to_string(i * 37) +
             " of the " + prefix + " configuration\"\n";
    return s;
}

// ---- the operations -------------------------------------------------------------

struct Op {
    std::string name;
    std::function<void()> setup; // store keys and old files
    std::function<int()> run;    // the operation; its result, or kNoResult
    std::vector<std::string> files;   // data files written whole (device paths)
    std::vector<std::string> links;   // device paths that stay symbolic links
    std::vector<std::string> devices; // written in place: checked through the result only
    std::optional<int> success;       // the result that claims the files were written
    // Writes, as "/var/log/states/<file>.<n>", the states that a data file
    // passes through between its old and new content in every run (an
    // operation that edits one file several times, each time whole).
    std::function<void()> states = {};
    // Its clean run must leave every data file as it was, and hand each
    // program the old one (its store's dump is cut).
    bool keeps_old = false;
};

// The name of a data file among the states: "/var/etc/status" -> "var_etc_status".
std::string state_key(std::string path)
{
    std::replace(path.begin(), path.end(), '/', '_');
    return path.substr(1);
}

constexpr int kNoResult = 1000;

void set(const char *name, const char *value) { nvram_set(name, value); }

// The device's driver on a full flash: it writes what fits of its dump, in
// place (synced), and reports success; it refuses the record "SWEEP_FULL=1"
// once. Everything else is the simulated store's.
int g_refusals = 1;
ssize_t full_write(int fd, const void *buf, std::size_t n)
{
    if (std::strcmp(static_cast<const char *>(buf), "SWEEP_FULL=1") == 0 && g_refusals-- > 0) {
        errno = ENOSPC;
        return -1;
    }
    return devlib::store::simulated_driver().write(fd, buf, n);
}
int cutting_ioctl(int fd, unsigned long req, void *arg)
{
    if (req != devlib::store::kReqDump)
        return devlib::store::simulated_driver().ioctl(fd, req, arg);
    int out = open(static_cast<const char *>(arg), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out >= 0) {
        static const char kCut[] = "KIVO_SW=\"0\"\nSWEEP_MARK=\"a value the s";
        (void)!write(out, kCut, sizeof kCut - 1);
        (void)fsync(out);
        close(out);
    }
    return 0;
}
devlib::store::Driver g_cutting;
void use_cutting_driver()
{
    g_cutting = devlib::store::simulated_driver();
    g_cutting.write = full_write;
    g_cutting.ioctl = cutting_ioctl;
    devlib::store::set_driver(&g_cutting);
}

// A sound type 'F' image for this device: its header goes to mtd5 first, so
// that the check compares product and vendor with itself.
std::vector<unsigned char> firmware()
{
    std::vector<unsigned char> sec[4];
    const std::uint32_t len[4] = {0, 64, 300, 20};
    devlib::fw::ImageSpec spec{};
    spec.type = 'F';
    spec.product = "ROUTER1";
    spec.vendor = "ACME";
    for (int i = 0; i < 4; i++) {
        sec[i].resize(len[i]);
        for (std::uint32_t k = 0; k < len[i]; k++)
            sec[i][k] = static_cast<unsigned char>(k * 7 + i * 31);
        spec.length[i] = len[i];
        spec.section[i] = len[i] != 0 ? sec[i].data() : nullptr;
    }
    unsigned char header[128];
    if (!devlib::fw::make_header(spec, header))
        std::abort();
    std::vector<unsigned char> out(header, header + 128);
    for (auto &s : sec)
        out.insert(out.end(), s.begin(), s.end());
    return out;
}

std::vector<Op> operations()
{
    const std::string src = config_text("NEW", 24);
    const std::string old = config_text("OLD", 9);
    std::vector<Op> ops;

    ops.push_back({"CopyFile",
                   [=] {
                       put("/tmp/src.cfg", src);
                       put("/var/dst.cfg", old);
                   },
                   [] { return CopyFile("/tmp/src.cfg", "/var/dst.cfg"), kNoResult; },
                   {"/var/dst.cfg"}, {}, {}, {}});
    ops.push_back({"CopyFile through a link",
                   [=] {
                       put("/tmp/src.cfg", src);
                       put("/var/real.cfg", old);
                       link_to("/etc/link.cfg", "../var/real.cfg");
                   },
                   [] { return CopyFile("/tmp/src.cfg", "/etc/link.cfg"), kNoResult; },
                   {"/var/real.cfg"}, {"/etc/link.cfg"}, {}, {}});
    ops.push_back({"RestoreConfig", [=] { put("/tmp/upload.cfg", src); },
                   [] { return RestoreConfig("/tmp/upload.cfg"), kNoResult; }, {"/flash/config"}, {}, {}, {}});
    ops.push_back({"RestoreDefaultConfig", [=] { put("/flash/config.dat", src); },
                   [] { return RestoreDefaultConfig(), kNoResult; }, {"/flash/config"}, {}, {}, {}});
    ops.push_back({"saveConfig", [] { set("SWEEP_MARK", "a value the saved file lacks"); },
                   [] { return saveConfig(0), kNoResult; }, {"/flash/config"}, {}, {}, {}});
    // The store's own dumps count only when whole.
    Op cut_save{"saveConfig with a driver that cuts its dump",
                [] { set("SWEEP_MARK", "a value the saved file lacks"); },
                [] { return use_cutting_driver(), saveConfig(0), kNoResult; },
                {"/flash/config"}, {}, {}, {}};
    cut_save.keeps_old = true;
    ops.push_back(cut_save);
    Op cut_set{"a refused set with a driver that cuts its dump",
               [] { set("SWEEP_MARK", "a value the saved file lacks"); },
               [] { return use_cutting_driver(), nvram_set("SWEEP_FULL", "1"); }, {"/flash/config"}, {}, {}, {}};
    cut_set.keeps_old = true;
    ops.push_back(cut_set);
    ops.push_back({"UpgradeFirmware",
                   [] {
                       set("SWEEP_MARK", "a value the saved file lacks");
                       std::vector<unsigned char> image = firmware();
                       std::string head(image.begin(), image.begin() + 128);
                       std::string mtd5 = *slurp(at("/dev/mtd5"));
                       mtd5.replace(0, head.size(), head);
                       put("/dev/mtd5", mtd5);
                   },
                   [] {
                       std::vector<unsigned char> image = firmware();
                       return UpgradeFirmware(reinterpret_cast<char *>(image.data()), static_cast<int>(image.size()),
                                              0);
                   },
                   {"/flash/config"}, {}, {}, {}});
    ops.push_back({"save_globe_config",
                   // Long enough to take several reads: a read fault midway
                   // must not cut it to the lines read before.
                   [] {
                       put("/var/etc/status",
                           "# status\nWAN_IP=\"10.9.9.9\"\nWAN_MASK=\"255.255.255.0\"\nLAN_STATE=\"up\"\n" +
                               config_text("OTHER", 400));
                   },
                   [] { return save_globe_config("/var/etc/status", "WAN_IP", "10.0.0.9"); }, {"/var/etc/status"}, {},
                   {}, {}});
    ops.push_back({"save_globe_config on a new file", [] { fs::remove(at("/var/etc/status")); },
                   [] { return save_globe_config("/var/etc/status", "WAN_IP", "10.0.0.9"); }, {"/var/etc/status"}, {},
                   {}, {}});
    ops.push_back({"SetHostName through a link",
                   [] {
                       put("/var/hosts", "127.0.0.1 localhost\n");
                       link_to("/etc/hosts", "../var/hosts");
                   },
                   [] { return SetHostName("router.example.net"), kNoResult; }, {"/var/hosts"}, {"/etc/hosts"}, {},
                   {}});
    ops.push_back({"StaticRTUpdate",
                   [] {
                       wan_setup();
                       wan_old_files();
                   },
                   [] { return StaticRTUpdate(); }, {"/tmp/strt.txt"}, {}, {}, {}});
    ops.push_back({"StaticArpUpdate",
                   [] {
                       wan_setup();
                       wan_old_files();
                   },
                   [] { return StaticArpUpdate(); }, {"/tmp/starp"}, {}, {}, 0});
    ops.push_back({"ripConfReset",
                   [] {
                       wan_setup();
                       wan_old_files();
                   },
                   [] { return ripConfReset(); }, {"/var/ripd.conf"}, {}, {}, 0});
    ops.push_back({"DDNSUpdate",
                   [] {
                       wan_setup();
                       wan_old_files();
                   },
                   [] { return DDNSUpdate(), kNoResult; }, {"/tmp/ddns.conf"}, {}, {}, {}});
    ops.push_back({"WANIPUpdate",
                   [] {
                       wan_setup();
                       wan_old_files();
                   },
                   [] { return WANIPUpdate(0, "ppp0", "10.0.0.9", "255.255.255.0", "10.0.0.1"), kNoResult; },
                   {"/var/defrt", "/var/etc/status", "/var/ripd.conf", "/tmp/ddns.conf", "/tmp/strt.txt", "/tmp/starp"},
                   {}, {}, {},
                   // The status file takes its four values in four edits, each
                   // whole: a fault leaves each value old or new.
                   [] {
                       std::string copy = "/var/log/states/work";
                       const char *steps[][2] = {{"WAN_IP", "10.0.0.9"}, {"WAN_MASK", "255.255.255.0"},
                                                 {"GATEWAY", "10.0.0.1"}, {"WAN_IF", "ppp0"}};
                       for (int done = 1; done < 15; done++) {
                           put(copy, *slurp(at("/var/etc/status")));
                           for (int i = 0; i < 4; i++)
                               if (done & (1 << i))
                                   save_globe_config(copy.c_str(), steps[i][0], steps[i][1]);
                           put("/var/log/states/" + state_key("/var/etc/status") + "." + std::to_string(done),
                               *slurp(at(copy)));
                       }
                       fs::remove(at(copy));
                   }});
    ops.push_back({"buf_to_file", [] { put("/var/run/state", "old state\n"); },
                   [=] { return buf_to_file("/var/run/state", src.c_str()); }, {"/var/run/state"}, {}, {}, 1});
    ops.push_back({"write_int_file", [] { put("/var/run/count", "7\n"); },
                   [] { return write_int_file("/var/run/count", 1234567); }, {"/var/run/count"}, {}, {}, 1});
    ops.push_back({"buf_to_file on a proc file", [] { put("/proc/GPIOUSER/ipokled", "0"); },
                   [] { return buf_to_file("/proc/GPIOUSER/ipokled", "1"); }, {}, {}, {"/proc/GPIOUSER/ipokled"}, 1});
    ops.push_back({"FwFWDInsertAppChain", [] { set("_fwd_sort", "33"); },
                   [] { return FwFWDInsertAppChain(16); }, {}, {}, {}, 1});
    ops.push_back({"FwFWDDeleteAppChain", [] { set("_fwd_sort", "33"); },
                   [] { return FwFWDDeleteAppChain(32); }, {}, {}, {}, {}});
    ops.push_back({"FwMangleInsertAppChain",
                   [] {
                       set("_fwd_m_sort", "1");
                       set("LAN_IF", "br0");
                   },
                   [] { return FwMangleInsertAppChain(2); }, {}, {}, {}, 1});
    ops.push_back({"FwMangleDeleteAppChain", [] { set("_fwd_m_sort", "3"); },
                   [] { return FwMangleDeleteAppChain(2); }, {}, {}, {}, {}});
    ops.push_back({"TerminateAllLinks", [] { set("WAN_PORT", "ADSL"); }, [] { return TerminateAllLinks(0); }, {},
                   {}, {"/proc/tc3162/adsl_cmd"}, 1});
    return ops;
}

// The runner's exit status carries the result: 60 + the result (-10 to 10),
// or 20 for an operation without one.
constexpr int kExitBase = 60;
constexpr int kExitNoResult = 20;
constexpr int kExitNoLimit = 21; // the file-size limit could not be set
constexpr int kResultRange = 10;

int runner(const Op &op, long fsize)
{
    if (fsize >= 0) {
        // Only the soft limit: the stand-ins lift it again for themselves.
        struct rlimit rl;
        if (getrlimit(RLIMIT_FSIZE, &rl) != 0)
            _exit(kExitNoLimit);
        rl.rlim_cur = static_cast<rlim_t>(fsize);
        if (setrlimit(RLIMIT_FSIZE, &rl) != 0)
            _exit(kExitNoLimit);
        std::signal(SIGXFSZ, SIG_IGN);
    }
    int r = op.run();
    if (r == kNoResult)
        _exit(kExitNoResult);
    _exit(kExitBase + std::clamp(r, -kResultRange, kResultRange));
}

// ---- the stand-ins that keep what they were handed ------------------------------

// Builtins only: a process that forks would change what the operation's own
// process scans see from run to run.
const char *kRecorder = R"(#!/bin/bash
# Fault sweep stand-in: keeps a copy of the file the program was handed, as it
# was when the program started, in var/log/handed/<program>.
ulimit -S -f unlimited 2>/dev/null
prog=${0##*/}
out=$DEVLIB_ROOT/var/log/handed
file=
case $prog in
  sh | iptables_script) file=$1 ;;
  profile)
    file=/flash/config
    shopt -s dotglob nullglob
    names=("$DEVLIB_ROOT"/flash/*)
    printf '%s\n' "${names[@]##*/}" >"$out/$prog.list"
    ;;
  *) prev=; for a; do case $prev in -f | -c) file=$a ;; esac; prev=$a; done ;;
esac
case $file in "$DEVLIB_ROOT"/*) file=${file#"$DEVLIB_ROOT"} ;; esac
if [ -f "$DEVLIB_ROOT$file" ]; then
  IFS= read -r -d '' text <"$DEVLIB_ROOT$file"
  printf '%s' "$text" >"$out/$prog"
fi
printf '%s' "$file" >"$out/$prog.path"
case $prog in
  zebra | ez-ipupdate) exec "$DEVLIB_ROOT/usr/lib/devsim/$prog" infinity ;;
esac
exit 0
)";

const char *kRecorded[] = {"bin/sh", "usr/sbin/zebra", "bin/ez-ipupdate", "usr/sbin/iptables_script", "bin/profile"};

void install_recorders(const std::string &tree)
{
    for (const char *p : kRecorded) {
        std::string path = tree + "/" + p;
        fs::remove(path);
        spill(path, kRecorder);
        chmod(path.c_str(), 0755);
    }
}

// ---- processes ------------------------------------------------------------------

std::string exe_of(pid_t p)
{
    std::error_code ec;
    fs::path e = fs::read_symlink("/proc/" + std::to_string(p) + "/exe", ec);
    return ec ? "" : e.string();
}

// Waits until the programs that the operation started have done their part:
// each is gone or has become the sleeping daemon (a copy of the runner not
// yet at its exec counts as busy). The bound is for a loaded machine.
bool settle(const std::string &sleeper)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        bool busy = false;
        for (pid_t p : others()) {
            std::string e = exe_of(p);
            if (!e.empty() && e != sleeper)
                busy = true;
        }
        if (!busy)
            return true;
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// ---- the state of the device tree -----------------------------------------------

const char *kStateDirs[] = {"flash", "etc", "var", "tmp", "factory", "proc"};
// The console is a FIFO inside the sandbox, copied into var/log/console.
const char *kStateFiles[] = {"dev/nvram"};
// Where leftovers are looked for.
const char *kWatched[] = {"/flash", "/etc", "/var", "/var/etc", "/var/run", "/var/state", "/var/tmp", "/tmp"};

void snapshot(const std::string &tree, const std::string &to)
{
    fs::remove_all(to);
    fs::create_directories(to + "/dev");
    for (const char *d : kStateDirs)
        fs::copy(tree + "/" + d, to + "/" + d, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    for (const char *f : kStateFiles)
        fs::copy_file(tree + "/" + f, to + "/" + f);
}

void restore(const std::string &from, const std::string &tree)
{
    for (const char *d : kStateDirs) {
        fs::remove_all(tree + "/" + d);
        fs::copy(from + "/" + d, tree + "/" + d, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
    for (const char *f : kStateFiles)
        fs::copy_file(from + "/" + f, tree + "/" + f, fs::copy_options::overwrite_existing);
}

std::set<std::string> listing(const std::string &tree, const char *dir)
{
    std::set<std::string> s;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(tree + dir, ec))
        s.insert(e.path().filename());
    return s;
}

struct Handed {
    std::string path;                   // device path of what the program was handed
    std::optional<std::string> content; // none: there was no file
};

struct Outcome {
    Exit exit;
    std::map<std::string, std::optional<std::string>> files; // data files and device files
    std::map<std::string, bool> is_link;
    std::map<std::string, Handed> handed;                 // by program
    std::optional<std::set<std::string>> profile_listing; // /flash as profile saw it
    std::map<std::string, std::set<std::string>> dirs;    // the watched directories
    // Ended with a result of the operation (not killed, not failed to start).
    bool ran() const
    {
        return !exit.timed_out && exit.signal == 0 && exit.code >= kExitBase - kResultRange &&
               exit.code <= kExitBase + kResultRange;
    }
    std::optional<int> result() const
    {
        if (!ran())
            return std::nullopt;
        return exit.code - kExitBase;
    }
};

Outcome observe(const Op &op, const std::string &tree, const Exit &x)
{
    Outcome o;
    o.exit = x;
    for (const auto &f : op.files)
        o.files[f] = slurp(tree + f);
    for (const auto &f : op.devices)
        o.files[f] = slurp(tree + f);
    for (const auto &l : op.links) {
        struct stat st;
        o.is_link[l] = lstat((tree + l).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    }
    std::string hd = tree + "/var/log/handed/";
    for (const char *p : kRecorded) {
        std::string prog = fs::path(p).filename();
        std::optional<std::string> path = slurp(hd + prog + ".path");
        if (!path)
            continue;
        o.handed[prog] = {*path, slurp(hd + prog)};
    }
    if (std::optional<std::string> l = slurp(hd + "profile.list")) {
        std::set<std::string> s;
        std::istringstream in(*l);
        for (std::string line; std::getline(in, line);)
            s.insert(line);
        o.profile_listing = s;
    }
    for (const char *d : kWatched)
        o.dirs[d] = listing(tree, d);
    return o;
}

// ---- strace records -------------------------------------------------------------

struct Call {
    std::string name;  // the system call
    int nth;           // its place among the calls of that name, from 1
    bool write_path;   // opens for writing, writes, closes a written file, ...
    std::string text;  // the call as strace shows it, for the alignment check
    bool read_path = false; // reads, seeks or stats a file of the device tree
};

const char *kTraced = "openat,open,creat,write,writev,pwrite64,pwritev,close,fsync,fdatasync,rename,renameat,"
                      "renameat2,ftruncate,fchmod,fchown,unlink,unlinkat,link,linkat,symlink,symlinkat,mkdir,mkdirat,"
                      "read,readv,pread64,lseek,_llseek,fstat,fstat64,newfstatat,statx";

// The read side: calls on a descriptor that are failed too.
bool reads(const std::string &name)
{
    static const std::set<std::string> names = {"read",  "readv",    "pread64",    "lseek",
                                                "_llseek", "fstat", "fstat64", "newfstatat", "statx"};
    return names.count(name) > 0;
}

// The path of the descriptor a call works on (strace -y), "" for none.
std::string fd_path(const std::string &line)
{
    static const std::regex fd(R"(^\w+\(\d+<([^>]*)>)");
    std::smatch m;
    return std::regex_search(line, m, fd) ? m[1].str() : std::string();
}

// The call without its result, fd numbers or the random part of temporary names.
std::string normal(const std::string &line)
{
    static const std::regex result(R"(\)\s*= [^=]*$)");
    static const std::regex fd(R"(\b\d+<)");
    static const std::regex inode(R"(\[\d+\])");
    static const std::regex pid(R"(/proc/\d+/)");
    static const std::regex tmp(R"(([.-])[A-Za-z0-9]{6}([">/]))");
    // A buffer shows as its content when the call succeeded, as its address
    // when it failed; addresses differ from run to run.
    static const std::regex buffer(R"re(("(\\.|[^"\\])*"(\.\.\.)?|\{[^{}]*(\{[^{}]*\}[^{}]*)*\}|0x[0-9a-f]+))re");
    std::string s = std::regex_replace(line, result, ")");
    if (reads(line.substr(0, line.find('('))))
        s = std::regex_replace(s, buffer, "@");
    s = std::regex_replace(s, fd, "<");
    s = std::regex_replace(s, inode, "[]");
    s = std::regex_replace(s, pid, "/proc/N/");
    return std::regex_replace(s, tmp, "$1######$2");
}

std::vector<Call> parse_trace(const std::string &log)
{
    std::vector<Call> calls;
    std::map<std::string, int> count;
    std::set<int> written_fds;
    std::istringstream in(log);
    static const std::regex result_fd(R"(\) = (\d+))");
    for (std::string line; std::getline(in, line);) {
        std::size_t paren = line.find('(');
        if (paren == std::string::npos || line.compare(0, 3, "---") == 0 || line.compare(0, 3, "+++") == 0)
            continue;
        std::string name = line.substr(0, paren);
        if (name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0-9_") != std::string::npos)
            continue;
        Call c{name, ++count[name], true, normal(line)};
        // The store device is opened read-write but is no file written whole:
        // its failures are the store client's.
        bool store = line.find("/dev/nvram") != std::string::npos;
        if (reads(name)) {
            // The files of the device tree; not the store, not the loader's
            // libraries, not the kernel's /proc. A stat by name is no read
            // of an open file.
            std::string path = fd_path(line);
            c.write_path = false;
            int fd = std::atoi(line.c_str() + paren + 1);
            c.read_path = !store && written_fds.count(fd) == 0 && !root().empty() && path.rfind(root() + "/", 0) == 0 &&
                          ((name != "newfstatat" && name != "statx") || line.find(", \"\",") != std::string::npos);
        } else if (name == "openat" || name == "open") {
            c.write_path = !store && (line.find("O_WRONLY") != std::string::npos ||
                                      line.find("O_RDWR") != std::string::npos ||
                                      line.find("O_CREAT") != std::string::npos);
            std::smatch m;
            if (std::regex_search(line, m, result_fd)) {
                int fd = std::stoi(m[1]);
                if (c.write_path)
                    written_fds.insert(fd);
                else
                    written_fds.erase(fd);
            }
        } else if (name == "close") {
            int fd = std::atoi(line.c_str() + paren + 1);
            c.write_path = written_fds.erase(fd) > 0;
        }
        calls.push_back(c);
    }
    return calls;
}

// ---- the sweep ------------------------------------------------------------------

struct Fault {
    std::string what;    // e.g. "write#3 ENOSPC"
    std::string inject;  // strace's -e inject=..., empty for none
    std::string name;    // the system call injected into
    int nth = 0;
    bool kill = false;
    long fsize = -1;
};

struct Sweep {
    std::string tree, work, self, sleeper;
    bool full = false, verbose = false;
    int points = 0, harmful = 0, misaligned = 0;
    std::map<std::string, std::vector<std::string>> between; // the states of the operation's data files
    std::vector<std::string> reports;

    std::string trace_file() const { return work + "/trace.log"; }
    std::string out_file() const { return work + "/runner.out"; }

    Exit run_op(const Op &op, const Fault *f)
    {
        std::vector<std::string> argv;
        if (f == nullptr || f->fsize < 0) {
            argv = {"strace", "-o", trace_file(), "-y", "-e", std::string("trace=") + kTraced};
            if (f != nullptr && !f->inject.empty())
                argv.insert(argv.end(), {"-e", "inject=" + f->inject});
            argv.push_back("--");
        }
        argv.insert(argv.end(), {self, "--run", op.name});
        if (f != nullptr && f->fsize >= 0)
            argv.insert(argv.end(), {"--fsize", std::to_string(f->fsize)});
        Exit x = run_program(argv, verbose ? out_file() : "/dev/null");
        if (!settle(sleeper))
            std::fprintf(stderr, "fault sweep: %s: a started program did not finish its part\n", op.name.c_str());
        return x;
    }

    void setup(const Op &op, const std::string &base, const std::string &pristine)
    {
        clear_processes();
        restore(base, tree);
        Exit x = run_program({self, "--setup", op.name}, out_file());
        if (x.code != 0 || x.signal != 0) {
            std::fprintf(stderr, "fault sweep: setup of %s failed\n", op.name.c_str());
            std::exit(2);
        }
        snapshot(tree, pristine);
    }

    void sweep(const Op &op, const std::string &base)
    {
        std::string pristine = work + "/pristine";
        setup(op, base, pristine);
        Outcome old = observe(op, tree, Exit{});
        between.clear();
        if (op.states) {
            run_program({self, "--states", op.name}, out_file());
            std::error_code ec;
            for (const auto &e : fs::directory_iterator(tree + "/var/log/states", ec)) {
                std::string n = e.path().filename();
                for (const auto &f : op.files)
                    if (n.rfind(state_key(f) + ".", 0) == 0)
                        between[f].push_back(*slurp(e.path()));
            }
        }

        clear_processes();
        restore(pristine, tree);
        Exit cx = run_op(op, nullptr);
        std::vector<Call> record = parse_trace(slurp(trace_file()).value_or(""));
        Outcome clean = observe(op, tree, cx);
        if (!clean.ran() && cx.code != kExitNoResult) {
            std::fprintf(stderr, "fault sweep: %s: the clean run did not end normally\n", op.name.c_str());
            harmful++;
            return;
        }
        // The same calls again: the fault points are counted in them.
        clear_processes();
        restore(pristine, tree);
        run_op(op, nullptr);
        std::vector<Call> again = parse_trace(slurp(trace_file()).value_or(""));
        bool stable = again.size() == record.size() &&
                      std::equal(record.begin(), record.end(), again.begin(),
                                 [](const Call &a, const Call &b) { return a.text == b.text; });
        if (!stable) {
            std::fprintf(stderr, "fault sweep: %s: the clean runs differ (%zu and %zu calls)\n", op.name.c_str(),
                         record.size(), again.size());
            for (std::size_t i = 0; verbose && i < std::min(record.size(), again.size()); i++)
                if (record[i].text != again[i].text) {
                    std::fprintf(stderr, "  %s\n  %s\n", record[i].text.c_str(), again[i].text.c_str());
                    break;
                }
        }

        if (op.keeps_old) {
            for (const auto &[path, c] : clean.files)
                if (c != old.files.at(path)) {
                    harmful++;
                    reports.push_back(op.name + ": the clean run: " + path + " is not the old file (" + show(c) + ")");
                }
            for (const auto &[prog, h] : clean.handed)
                if (h.content != slurp(work + "/pristine" + h.path)) {
                    harmful++;
                    reports.push_back(op.name + ": the clean run: " + prog + " was not handed the old " + h.path);
                }
        }
        for (const std::string &h : flash_sync(slurp(trace_file()).value_or(""))) {
            harmful++;
            reports.push_back(op.name + ": the clean run: " + h);
        }

        std::vector<Fault> faults = fault_points(record, clean);
        int op_harmful = 0;
        for (const Fault &f : faults) {
            std::vector<std::string> harms = try_fault(op, f, record, old, clean);
            points++;
            if (!harms.empty()) {
                harmful++;
                op_harmful++;
                for (const auto &h : harms)
                    reports.push_back(op.name + ": " + f.what + ": " + h);
            }
        }
        std::printf("%-34s %4zu fault points, %3d harmful\n", op.name.c_str(), faults.size(), op_harmful);
        std::fflush(stdout);
    }

    // Every file written under /flash is synced before it is closed (and so
    // before its rename), and /flash itself after a rename into it: the
    // profile tool, or a power cut, must not find a name for data that is
    // not on the medium yet.
    std::vector<std::string> flash_sync(const std::string &log) const
    {
        const std::string flash = tree + "/flash";
        auto under = [&](const std::string &p) { return p.rfind(flash + "/", 0) == 0; };
        auto shown = [&](const std::string &p) { return p.substr(tree.size()); };
        struct Open {
            std::string path;
            bool dirty = false;
        };
        std::map<int, Open> open; // written descriptors under /flash
        std::set<std::string> unsynced;        // closed with writes not synced
        std::string renamed;                   // renamed into /flash, directory not synced since
        std::vector<std::string> harms;
        static const std::regex result_fd(R"(\) = (\d+))");
        static const std::regex quoted(R"re("([^"]*)")re");
        std::istringstream in(log);
        for (std::string line; std::getline(in, line);) {
            std::size_t paren = line.find('(');
            if (paren == std::string::npos)
                continue;
            std::string name = line.substr(0, paren);
            int fd = std::atoi(line.c_str() + paren + 1);
            std::string path = fd_path(line);
            std::smatch m;
            if (name == "openat" || name == "open" || name == "creat") {
                std::string file = std::regex_search(line, m, quoted) ? m[1].str() : "";
                bool writes = name == "creat" || line.find("O_WRONLY") != std::string::npos ||
                              line.find("O_RDWR") != std::string::npos;
                if (writes && under(file) && std::regex_search(line, m, result_fd))
                    open[std::stoi(m[1])] = {file};
            } else if (name == "write" || name == "writev" || name == "pwrite64" || name == "pwritev" ||
                       name == "ftruncate") {
                if (open.count(fd) > 0)
                    open[fd].dirty = true;
            } else if (name == "fsync" || name == "fdatasync") {
                if (open.count(fd) > 0)
                    open[fd].dirty = false;
                if (path == flash)
                    renamed.clear();
            } else if (name == "close") {
                auto it = open.find(fd);
                if (it != open.end()) {
                    if (it->second.dirty) {
                        unsynced.insert(it->second.path);
                        harms.push_back(shown(it->second.path) + " was closed with writes not synced");
                    }
                    open.erase(it);
                }
            } else if (name.rfind("rename", 0) == 0) {
                std::vector<std::string> names;
                for (auto i = std::sregex_iterator(line.begin(), line.end(), quoted); i != std::sregex_iterator(); ++i)
                    names.push_back((*i)[1].str());
                if (names.size() >= 2 && under(names[1])) {
                    if (unsynced.count(names[0]) > 0)
                        harms.push_back(shown(names[0]) + " was renamed to " + shown(names[1]) + " before it was synced");
                    if (!renamed.empty())
                        harms.push_back("/flash was not synced after the rename to " + shown(renamed));
                    renamed = names[1];
                }
            }
        }
        if (!renamed.empty())
            harms.push_back("/flash was not synced after the rename to " + shown(renamed));
        return harms;
    }

    std::vector<Fault> fault_points(const std::vector<Call> &record, const Outcome &clean)
    {
        std::vector<const char *> errors = {"ENOSPC", "EIO", "EINTR"};
        if (full)
            errors.insert(errors.end(), {"EDQUOT", "EFBIG", "EROFS", "EACCES", "ENOMEM"});
        std::vector<Fault> v;
        for (const Call &c : record) {
            if (c.read_path) {
                // A read that fails must leave the files as they were: no
                // file is cut to what was read before the fault.
                bool reading = c.name == "read" || c.name == "readv" || c.name == "pread64";
                for (const char *e : {"EIO", "EINTR"})
                    if (reading || std::strcmp(e, "EINTR") != 0)
                        v.push_back({c.name + "#" + std::to_string(c.nth) + " " + e,
                                 c.name + ":error=" + e + ":when=" + std::to_string(c.nth), c.name, c.nth});
                continue;
            }
            if (!c.write_path)
                continue;
            std::string at = c.name + "#" + std::to_string(c.nth);
            for (const char *e : errors)
                v.push_back({at + " " + e, c.name + ":error=" + e + ":when=" + std::to_string(c.nth), c.name, c.nth});
            bool kill_here = full || c.name == "write" || c.name == "writev" || c.name == "pwrite64" ||
                             c.name.rfind("rename", 0) == 0;
            if (kill_here)
                v.push_back({at + " SIGKILL", c.name + ":signal=KILL:when=" + std::to_string(c.nth), c.name, c.nth,
                             true});
        }
        // Short files: every size a written file has, cut to nothing, to one
        // byte, to half and to one byte short.
        std::set<long> sizes = {0, 1};
        auto add = [&](const std::optional<std::string> &c) {
            if (!c || c->size() < 2)
                return;
            long n = static_cast<long>(c->size());
            sizes.insert({n / 2, n - 1});
            if (full)
                for (long k = 1; k < 8; k++)
                    sizes.insert(n * k / 8);
        };
        for (const auto &[path, c] : clean.files)
            add(c);
        for (const auto &[prog, h] : clean.handed)
            add(h.content);
        for (long s : sizes)
            v.push_back({"file size limit " + std::to_string(s), "", "", 0, false, s});
        return v;
    }

    std::vector<std::string> try_fault(const Op &op, const Fault &f, const std::vector<Call> &record,
                                       const Outcome &old, const Outcome &clean)
    {
        std::vector<std::string> harms;
        clear_processes();
        restore(work + "/pristine", tree);
        Exit x = run_op(op, &f);
        if (x.signal == 0 && x.code == kExitNoLimit) {
            std::fprintf(stderr, "fault sweep: %s: %s: the file-size limit could not be set\n", op.name.c_str(),
                         f.what.c_str());
            std::exit(2);
        }
        Outcome o = observe(op, tree, x);

        if (x.timed_out)
            harms.push_back("the operation hung");
        else if (x.signal != 0 && !(f.kill && x.signal == SIGKILL))
            harms.push_back("the operation died of signal " + std::to_string(x.signal));
        else if (x.signal == 0 && x.code != kExitNoResult && !o.ran())
            harms.push_back("the operation's process failed with status " + std::to_string(x.code));
        if (!f.inject.empty())
            check_alignment(op, f, record);

        check_state(o, old, clean, f.kill, harms);
        forgive_unremoved(f, record, harms);

        // A result that says success speaks for the whole outcome.
        std::optional<int> r = o.result();
        if (op.success && r && *r == *op.success) {
            for (const auto &[path, c] : clean.files)
                if (o.files[path] != c)
                    harms.push_back("result " + std::to_string(*r) + " but " + path + " is not the new one (" +
                                    show(o.files[path]) + ")");
            for (const auto &[prog, h] : clean.handed) {
                auto it = o.handed.find(prog);
                if (it == o.handed.end() || it->second.content != h.content)
                    harms.push_back("result " + std::to_string(*r) + " but " + prog + " did not get the new " +
                                    h.path);
            }
        }

        // What a killed run left must go with the next run.
        if (f.kill && leftovers(o, old, clean)) {
            // The files as the killed run left them, the store as before it,
            // so that the next run writes the same files again.
            clear_processes();
            fs::copy_file(work + "/pristine/dev/nvram", tree + "/dev/nvram", fs::copy_options::overwrite_existing);
            Exit x2 = run_op(op, nullptr);
            Outcome o2 = observe(op, tree, x2);
            std::vector<std::string> later;
            check_state(o2, old, clean, false, later);
            for (const auto &h : later)
                harms.push_back("the next run: " + h);
        }
        return harms;
    }

    // A removal refused by the file system leaves its file, which no writer
    // can help: the file the injected unlink named is no harm left behind
    // (the next run takes it over: the killed runs' check covers that).
    void forgive_unremoved(const Fault &f, const std::vector<Call> &record, std::vector<std::string> &harms)
    {
        if (f.kill || f.name.rfind("unlink", 0) != 0)
            return;
        static const std::regex drawn(R"(([.-])[A-Za-z0-9]{6}$)");
        for (const Call &c : record) {
            std::size_t q = c.text.find('"');
            std::size_t e = q == std::string::npos ? q : c.text.find('"', q + 1);
            if (c.name != f.name || c.nth != f.nth || e == std::string::npos)
                continue;
            std::string path = c.text.substr(q + 1, e - q - 1); // drawn parts as ######
            std::erase_if(harms, [&](const std::string &h) {
                for (const char *lead : {"left ", "profile persisted "}) {
                    std::string left = std::regex_replace(h.substr(std::min(h.size(), std::strlen(lead))), drawn,
                                                          "$1######");
                    if (h.rfind(lead, 0) == 0 && path.size() > left.size() &&
                        path.compare(path.size() - left.size(), left.size(), left) == 0)
                        return true;
                }
                return false;
            });
        }
    }

    // Leftovers: temporary files of the writer anywhere, anything new in /flash.
    bool leftovers(const Outcome &o, const Outcome &old, const Outcome &clean,
                   std::vector<std::string> *harms = nullptr)
    {
        bool found = false;
        for (const auto &[dir, names] : o.dirs) {
            for (const auto &n : names) {
                bool known = old.dirs.at(dir).count(n) > 0 || clean.dirs.at(dir).count(n) > 0;
                if (known || !(temp_name(n) || dir == "/flash"))
                    continue;
                found = true;
                if (harms != nullptr)
                    harms->push_back("left " + dir + "/" + n);
            }
        }
        return found;
    }

    void check_state(const Outcome &o, const Outcome &old, const Outcome &clean, bool killed,
                     std::vector<std::string> &harms)
    {
        for (const auto &[path, c] : clean.files) {
            const auto &now = o.files.at(path);
            const auto &mid = between[path];
            bool midway = now && std::find(mid.begin(), mid.end(), *now) != mid.end();
            if (now != c && now != old.files.at(path) && !midway && !is_device(path))
                harms.push_back(path + " is neither the old nor the new file (" + show(now) + ")" +
                                (verbose && now ? ":\n" + *now : ""));
        }
        for (const auto &[link, is] : o.is_link)
            if (!is)
                harms.push_back(link + " is no longer a symbolic link");
        for (const auto &[prog, h] : o.handed) {
            auto cl = clean.handed.find(prog);
            std::optional<std::string> before = slurp(work + "/pristine" + h.path);
            bool whole = h.content == before || (cl != clean.handed.end() && h.content == cl->second.content);
            if (!whole)
                harms.push_back(prog + " was handed a " + h.path + " that is neither old nor new (" +
                                show(h.content) + ")");
        }
        if (o.profile_listing) {
            for (const auto &n : *o.profile_listing)
                if (old.dirs.at("/flash").count(n) == 0 && clean.dirs.at("/flash").count(n) == 0)
                    harms.push_back("profile persisted /flash/" + n);
        }
        if (!killed)
            leftovers(o, old, clean, &harms);
    }

    bool is_device(const std::string &path) const
    {
        return path.rfind("/proc/", 0) == 0 || path.rfind("/dev/", 0) == 0;
    }

    void check_alignment(const Op &op, const Fault &f, const std::vector<Call> &record)
    {
        std::vector<Call> got = parse_trace(slurp(trace_file()).value_or(""));
        const Call *want = nullptr;
        for (const Call &c : record)
            if (c.name == f.name && c.nth == f.nth)
                want = &c;
        const Call *hit = nullptr;
        for (const Call &c : got)
            if (c.name == f.name && c.nth == f.nth)
                hit = &c;
        if (want == nullptr || hit == nullptr || hit->text != want->text) {
            misaligned++;
            if (verbose)
                std::fprintf(stderr, "fault sweep: %s: %s: injected into %s, recorded %s\n", op.name.c_str(),
                             f.what.c_str(), hit != nullptr ? hit->text.c_str() : "nothing",
                             want != nullptr ? want->text.c_str() : "nothing");
        }
    }
};

int inside(const std::vector<Op> &ops, const std::string &only, bool full, bool verbose)
{
    Sweep s;
    s.tree = root();
    s.full = full;
    s.verbose = verbose;
    s.self = fs::canonical("/proc/self/exe");
    s.sleeper = fs::canonical(s.tree + "/usr/lib/devsim/zebra");
    // Beside the tree, in the same memory.
    s.work = fs::path(s.tree).parent_path() / "work";
    fs::create_directories(s.work);
    std::string base = s.work + "/base";
    snapshot(s.tree, base);
    auto start = std::chrono::steady_clock::now();
    int swept = 0;
    for (const Op &op : ops) {
        if (!only.empty() && op.name != only)
            continue;
        s.sweep(op, base);
        swept++;
    }
    clear_processes();
    fs::remove_all(s.work);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::size_t shown = 0;
    for (const auto &r : s.reports) {
        if (shown++ == 60 && !verbose) {
            std::printf("... and %zu more\n", s.reports.size() - 60);
            break;
        }
        std::printf("HARM %s\n", r.c_str());
    }
    std::printf("fault sweep: %d operations, %d fault points, %d harmful (%d injections off their recorded call), "
                "%.0f s\n",
                swept, s.points, s.harmful, s.misaligned, secs);
    return s.harmful == 0 && swept > 0 ? 0 : 1;
}

// Makes a device tree of the sweep's own and runs the sweep in fresh
// namespaces inside it.
int outside(int argc, char **argv)
{
    if (!in_sandbox()) {
        std::printf("fault sweep: signals processes and changes the host name: runs only inside the simulated "
                    "device's namespaces (sim/devsim run)\n");
        return 77;
    }
    if (run_program({"strace", "-V"}, "/dev/null").code != 0) {
        std::printf("fault sweep: strace is missing (sim/devsim setup --all installs it)\n");
        return 1;
    }
    char tmpl[] = "/tmp/fault-sweep-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return 2;
    // The tree is restored before every run: in memory that takes a
    // millisecond. The mount is the sandbox's own.
    bool mounted = mount("fault-sweep", tmpl, "tmpfs", 0, "size=64m,mode=0755") == 0;
    std::string tree = std::string(tmpl) + "/device";
    std::string devsim = std::string(DEVLIB_SOURCE_DIR) + "/sim/devsim";
    std::string nvram = std::string(DEVLIB_BINARY_DIR) + "/tools/nvram";
    int rc = 2;
    if (run_program({devsim, "build", "--nvram", nvram, tree}, std::string(tmpl) + "/build.log").code == 0) {
        install_recorders(tree);
        fs::create_directories(tree + "/var/log/handed");
        std::vector<std::string> args = {devsim, "run", tree, "--", fs::canonical("/proc/self/exe").string()};
        for (int i = 1; i < argc; i++)
            args.emplace_back(argv[i]);
        setenv("FAULT_SWEEP_INSIDE", "1", 1);
        std::vector<char *> cargs;
        for (auto &a : args)
            cargs.push_back(a.data());
        cargs.push_back(nullptr);
        // Our daemons are in the sandbox's process table too: no test that
        // stops services by name there runs meanwhile.
        testsupport::SignalLock daemons(testsupport::SignalLock::kDaemons);
        std::fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            execv(cargs[0], cargs.data());
            _exit(127);
        }
        int st = 0;
        if (pid < 0 || waitpid(pid, &st, 0) != pid)
            std::printf("fault sweep: cannot start the sweep in its device: %s\n", std::strerror(errno));
        else
            rc = WIFEXITED(st) ? WEXITSTATUS(st) : 2;
    } else {
        std::printf("fault sweep: sim/devsim build failed:\n%s\n", slurp(std::string(tmpl) + "/build.log")->c_str());
    }
    if (mounted)
        umount2(tmpl, MNT_DETACH);
    fs::remove_all(tmpl);
    return rc;
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<Op> ops = operations();
    auto find = [&](const char *name) -> const Op & {
        for (const Op &op : ops)
            if (op.name == name)
                return op;
        std::fprintf(stderr, "fault sweep: no operation %s\n", name);
        std::exit(2);
    };
    if (argc >= 3 && std::strcmp(argv[1], "--run") == 0) {
        long fsize = argc >= 5 && std::strcmp(argv[3], "--fsize") == 0 ? std::atol(argv[4]) : -1;
        return runner(find(argv[2]), fsize);
    }
    if (argc == 3 && std::strcmp(argv[1], "--setup") == 0) {
        find(argv[2]).setup();
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "--states") == 0) {
        if (find(argv[2]).states)
            find(argv[2]).states();
        return 0;
    }
    bool full = false, verbose = false;
    std::string only;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--full") {
            full = true;
        } else if (a == "--verbose") {
            verbose = true;
        } else if (a == "--op" && i + 1 < argc) {
            only = argv[++i];
            if (!sweep::known_name("fault_sweep", "--op", only, ops))
                return 2;
        } else if (a == "--list") {
            for (const Op &op : ops)
                std::printf("%s\n", op.name.c_str());
            return 0;
        } else {
            std::fprintf(stderr, "usage: fault_sweep [--full] [--op NAME] [--verbose] [--list]\n");
            return 2;
        }
    }
    const char *in = std::getenv("FAULT_SWEEP_INSIDE");
    if (in != nullptr && std::strcmp(in, "1") == 0)
        return inside(ops, only, full, verbose);
    return outside(argc, argv);
}
