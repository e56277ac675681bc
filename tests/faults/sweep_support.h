// What the many-writers and full-disk sweeps share: files by device path,
// programs with a time limit, and a device tree of their own in fresh
// namespaces (like the fault sweep, inside the simulated device's sandbox).
#pragma once

#include "devlib.h"
#include "signal_lock.h"

#include <chrono>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace sweep {

namespace fs = std::filesystem;

inline std::string root() { return std::getenv("DEVLIB_ROOT") != nullptr ? std::getenv("DEVLIB_ROOT") : ""; }
inline std::string at(const std::string &device_path) { return root() + device_path; }

// The content of a file, or none when there is no regular file to read.
inline std::optional<std::string> slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    if (!f)
        return std::nullopt;
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

inline void spill(const std::string &path, const std::string &text)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

inline void put(const std::string &device_path, const std::string &text) { spill(at(device_path), text); }

inline std::string show(const std::optional<std::string> &c)
{
    return c ? std::to_string(c->size()) + " bytes" : std::string("absent");
}

// A temporary file of the whole-file writer: ".<name>.tmp-XXXXXX".
inline bool temp_name(const std::string &n)
{
    static const std::regex re(R"(\..*\.tmp-[A-Za-z0-9]{6})");
    return std::regex_match(n, re);
}

inline std::set<std::string> listing(const std::string &dir)
{
    std::set<std::string> s;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(dir, ec))
        s.insert(e.path().filename());
    return s;
}

// The store keys of the WAN operations (routes, ARP entries, RIP, DDNS).
inline void wan_setup()
{
    const char *keys[][2] = {
        {"WAN_PORT", "EWAN"},           {"LAN_IF", "br0"},
        {"LAN_RIP", "1"},               {"DDNS_ENABLE", "1"},
        {"DDNS_USER", "user"},          {"DDNS_PASSWD", "secret"},
        {"STRT_TOT", "2"},              {"STRT_DST@0", "192.168.5.7"},
        {"STRT_MASK@0", "255.255.255.0"}, {"STRT_GW@0", "10.0.0.1"},
        {"STRT_IF@0", "lan"},           {"STRT_COST@0", "2"},
        {"STRT_DST@1", "10.1.2.3"},     {"STRT_MASK@1", "255.255.0.0"},
        {"STRT_IF@1", "wan"},           {"STARP_TOT", "2"},
        {"STARP_IP@0", "192.168.1.20"}, {"STARP_MAC@0", "00:11:22:33:44:55"},
        {"STARP_IP@1", "192.168.1.21"}, {"STARP_MAC@1", "00:11:22:33:44:66"},
        {"_wan_if@0", "ppp0"},          {"_wan_defrt_ip", "10.9.9.9"},
    };
    for (const auto &k : keys)
        nvram_set(k[0], k[1]);
}

// The files the WAN operations replace, as an earlier run left them.
inline void wan_old_files()
{
    put("/var/defrt", "ip ro delete default\nip ro replace default nexthop via 10.9.9.1 dev ppp0\nip ro flush cache\n");
    put("/var/etc/status", "WAN_IP=\"10.9.9.9\"\nWAN_MASK=\"255.255.255.0\"\nGATEWAY=\"10.9.9.1\"\nWAN_IF=\"ppp0\"\n"
                           "LAN_STATE=\"up\"\nUPTIME=\"1234\"\n");
    put("/var/ripd.conf", "router rip\nredistribute connected\nnetwork br0\ninterface br0\n");
    put("/tmp/ddns.conf", "host=old.example.net\nuser=:\nperiod=1d\nservice-type=dyndns\ndaemon\nforeground\n");
    put("/tmp/strt.txt", "|172.16.0.0|255.255.0.0|&|br0|1|\n");
    put("/tmp/starp", "192.168.1.9 00:aa:bb:cc:dd:ee\n");
}

struct Exit {
    bool timed_out = false;
    int signal = 0; // what ended it, 0 when it exited
    int code = 0;
};

inline pid_t start(const std::vector<std::string> &argv, const std::string &out)
{
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        // A -1 would reach waitpid and kill as "every process": stop here.
        std::fprintf(stderr, "sweep: fork: %s\n", std::strerror(errno));
        std::exit(2);
    }
    if (pid == 0) {
        int fd = out.empty() ? -1 : open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        execvp(args[0], args.data());
        _exit(127);
    }
    return pid;
}

inline Exit finish(pid_t pid, int seconds = 20)
{
    Exit x;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int st = 0;
    for (;;) {
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid)
            break;
        if (r < 0) {
            x.code = 127;
            return x;
        }
        if (std::chrono::steady_clock::now() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            x.timed_out = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    if (WIFSIGNALED(st))
        x.signal = WTERMSIG(st);
    else
        x.code = WEXITSTATUS(st);
    return x;
}

inline Exit run_program(const std::vector<std::string> &argv, const std::string &out, int seconds = 20)
{
    return finish(start(argv, out), seconds);
}

// Every process here but init and us.
inline std::vector<pid_t> others()
{
    std::vector<pid_t> v;
    for (const auto &e : fs::directory_iterator("/proc")) {
        std::string n = e.path().filename();
        if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos)
            continue;
        pid_t p = std::stoi(n);
        if (p != 1 && p != getpid())
            v.push_back(p);
    }
    return v;
}

inline void clear_processes()
{
    for (int round = 0; round < 500; round++) {
        std::vector<pid_t> v = others();
        if (v.empty())
            return;
        for (pid_t p : v)
            kill(p, SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::fprintf(stderr, "sweep: processes left over\n");
}

inline bool in_sandbox()
{
    const char *m = std::getenv("DEVSIM_SANDBOX");
    std::optional<std::string> comm = slurp("/proc/1/comm");
    return m != nullptr && std::strcmp(m, "1") == 0 && comm && *comm == "devsim-init\n";
}

// Makes a device tree of the sweep's own in a tmpfs and runs this program
// again in fresh namespaces inside it, with `inside_var` set in its
// environment. 77 (skipped) outside the sandbox.
inline int in_own_tree(const char *name, const char *inside_var, int argc, char **argv, const char *source_dir,
                       const char *binary_dir)
{
    if (!in_sandbox()) {
        std::printf("%s: mounts file systems and signals processes: runs only inside the simulated device's "
                    "namespaces (sim/devsim run)\n",
                    name);
        return 77;
    }
    if (run_program({"strace", "-V"}, "/dev/null").code != 0) {
        std::printf("%s: strace is missing (sim/devsim setup --all installs it)\n", name);
        return 1;
    }
    std::string tmpl_s = std::string("/tmp/") + name + "-XXXXXX";
    std::vector<char> tmpl(tmpl_s.begin(), tmpl_s.end());
    tmpl.push_back('\0');
    if (mkdtemp(tmpl.data()) == nullptr)
        return 2;
    std::string dir = tmpl.data();
    if (mount(name, dir.c_str(), "tmpfs", 0, "size=64m,mode=0755") != 0) {
        std::printf("%s: cannot mount a tmpfs on %s: %s\n", name, dir.c_str(), std::strerror(errno));
        fs::remove_all(dir);
        return 1;
    }
    std::string tree = dir + "/device";
    std::string devsim = std::string(source_dir) + "/sim/devsim";
    std::string nvram = std::string(binary_dir) + "/tools/nvram";
    int rc = 2;
    if (run_program({devsim, "build", "--nvram", nvram, tree}, dir + "/build.log").code == 0) {
        std::vector<std::string> args = {devsim, "run", tree, "--", fs::canonical("/proc/self/exe").string()};
        for (int i = 1; i < argc; i++)
            args.emplace_back(argv[i]);
        setenv(inside_var, "1", 1);
        // Our daemons are in the sandbox's process table too: no test that
        // stops services by name there runs meanwhile.
        testsupport::SignalLock daemons(testsupport::SignalLock::kDaemons);
        Exit x = finish(start(args, ""), 600);
        rc = x.signal == 0 && !x.timed_out ? x.code : 2;
    } else {
        std::printf("%s: sim/devsim build failed:\n%s\n", name, slurp(dir + "/build.log").value_or("").c_str());
    }
    umount2(dir.c_str(), MNT_DETACH);
    fs::remove_all(dir);
    return rc;
}

// A name given to --op or --pair that the sweep does not have would sweep
// nothing and pass: refused, with the names there are.
template <class List>
bool known_name(const char *sweep, const char *option, const std::string &name, const List &list)
{
    std::string names;
    for (const auto &e : list) {
        if (e.name == name)
            return true;
        names += (names.empty() ? "" : ", ") + e.name;
    }
    std::fprintf(stderr, "%s: %s \"%s\" is none of the sweep's: %s\n", sweep, option, name.c_str(), names.c_str());
    return false;
}

} // namespace sweep
