// The full-disk sweep: operations that write files on the device's RAM file
// systems (/var and /tmp), run with those full, in the simulated device.
//
// Each operation runs four times from the same old files and store: with
// room to spare, with /var and /tmp filled to the last block, with exactly
// the room of the old files that it replaces left, and with room for the new
// files beside the old ones. Against the run with room, harmful is:
//
//   - a file whose old content is of no further use once the operation starts
//     ("/var/defrt", "/var/ripd.conf", "/tmp/ddns.conf", "/tmp/strt.txt",
//     "/tmp/starp") that is not the new one: writing it in place fitted;
//   - any other file that is neither old nor new, or that is not the new one
//     when the old file's room (or the new one's) was left;
//   - with room for both, an old file that was emptied (a reader could have
//     seen it empty): the old file, held open, must keep its content;
//   - a different result where the files came out the same, different calls
//     of the device's programs, different daemons left running.
//
//   full_disk [--op NAME] [--verbose] [--list]
#include "devlib.h"
#include "sweep_support.h"

#include <algorithm>
#include <functional>
#include <map>

#include <sys/stat.h>
#include <sys/statvfs.h>

using namespace sweep;

namespace {

constexpr int kNoResult = 1000;
constexpr int kExitBase = 60;
constexpr int kExitNoResult = 20;
constexpr long kPage = 4096;

struct File {
    std::string path;
    bool old_ok; // read by other programs: stays old when there is no room for both
};

struct Op {
    std::string name;
    std::function<void()> setup;
    std::function<int()> run;
    std::vector<File> files;
};

void wan()
{
    wan_setup();
    wan_old_files();
}

std::vector<Op> operations()
{
    std::vector<Op> ops;
    ops.push_back({"StaticRTUpdate", wan, [] { return StaticRTUpdate(); }, {{"/tmp/strt.txt", false}}});
    ops.push_back({"StaticArpUpdate", wan, [] { return StaticArpUpdate(); }, {{"/tmp/starp", false}}});
    ops.push_back({"ripConfReset", wan, [] { return ripConfReset(); }, {{"/var/ripd.conf", false}}});
    ops.push_back({"DDNSUpdate", wan, [] { return DDNSUpdate(), kNoResult; }, {{"/tmp/ddns.conf", false}}});
    ops.push_back({"WANIPUpdate", wan,
                   [] { return WANIPUpdate(0, "ppp0", "10.0.0.9", "255.255.255.0", "10.0.0.1"), kNoResult; },
                   {{"/var/defrt", false},
                    {"/var/etc/status", true},
                    {"/var/ripd.conf", false},
                    {"/tmp/ddns.conf", false},
                    {"/tmp/strt.txt", false},
                    {"/tmp/starp", false}}});
    ops.push_back({"save_globe_config", wan,
                   [] { return save_globe_config("/var/etc/status", "WAN_IP", "10.0.0.9"); },
                   {{"/var/etc/status", true}}});
    ops.push_back({"SetHostName",
                   [] {
                       put("/var/hosts", "127.0.0.1 localhost\n");
                       std::error_code ec;
                       fs::remove(at("/etc/hosts"), ec);
                       fs::create_symlink("../var/hosts", at("/etc/hosts"));
                   },
                   [] { return SetHostName("router.example.net"); }, {{"/var/hosts", true}}});
    ops.push_back({"nvram2file", [] { put("/var/saved", "OLD=\"1\"\n"); },
                   [] { return nvram2file("/var/saved"); }, {{"/var/saved", true}}});
    ops.push_back({"buf_to_file", [] { put("/var/run/state", "old state\n"); },
                   [] { return buf_to_file("/var/run/state", "a new state\n"); }, {{"/var/run/state", true}}});
    return ops;
}

int runner(const Op &op)
{
    int r = op.run();
    if (r == kNoResult)
        _exit(kExitNoResult);
    _exit(kExitBase + std::clamp(r, -10, 10));
}

struct Outcome {
    int code = -1;
    std::vector<std::string> emptied; // old files held open whose content changed
    std::map<std::string, std::optional<std::string>> files;
    std::string calls;
    std::multiset<std::string> daemons;
};

enum class Room { kSpare, kNone, kOld, kBoth };
const char *room_name(Room r)
{
    return r == Room::kSpare ? "room"
           : r == Room::kNone ? "full"
           : r == Room::kOld  ? "the old files' room"
                              : "room for both";
}

struct Sweep {
    std::string tree, work, self, sleeper;
    bool verbose = false;
    int ops = 0, rounds = 0, harmful = 0;
    std::vector<std::string> reports;

    bool check(int r, const std::string &what)
    {
        if (r == 0)
            return true;
        reports.push_back("set-up: " + what + ": " + std::strerror(errno));
        harmful++;
        return false;
    }

    // Fresh small RAM file systems on /var and /tmp with the base tree's
    // files; the logs stay outside them.
    bool mount_ram()
    {
        for (const char *d : {"var", "tmp"}) {
            std::string p = tree + "/" + d;
            if (!check(mount("full-disk", p.c_str(), "tmpfs", 0, "size=1m,mode=0755"), "mount a tmpfs on " + p))
                return false;
            fs::copy(work + "/base/" + d, p, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        }
        fs::create_directories(tree + "/var/log");
        std::string log = tree + "/var/log";
        return check(mount((work + "/log").c_str(), log.c_str(), nullptr, MS_BIND, nullptr), "bind " + log);
    }

    void unmount_ram()
    {
        for (const char *d : {"var/log", "tmp", "var"})
            umount2((tree + "/" + d).c_str(), MNT_DETACH);
    }

    // Fills the file system of dir to the last block, then frees `keep` bytes
    // (in whole blocks).
    bool fill(const std::string &dir, long keep)
    {
        std::string path = dir + "/.filler";
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0)
            return check(-1, "create " + path);
        static char block[kPage];
        long size = 0;
        for (long chunk : {kPage, 1L})
            for (;;) {
                ssize_t n = write(fd, block, static_cast<std::size_t>(chunk));
                if (n <= 0)
                    break;
                size += n;
            }
        struct statvfs st;
        bool full = fstatvfs(fd, &st) == 0 && st.f_bfree == 0;
        long room = (keep + kPage - 1) / kPage * kPage;
        bool ok = full && (room == 0 || ftruncate(fd, size - room) == 0);
        close(fd);
        if (!full) {
            reports.push_back("set-up: " + dir + " is not full after filling it");
            harmful++;
        }
        return ok;
    }

    // What an old file, held open since before the run, holds now.
    static std::string held_text(int fd)
    {
        std::string s;
        char buf[4096];
        ssize_t n;
        for (off_t at = 0; (n = pread(fd, buf, sizeof buf, at)) > 0; at += n)
            s.append(buf, static_cast<std::size_t>(n));
        return s;
    }

    // spare: the run with room, for the new files' sizes (Room::kBoth).
    Outcome run(const Op &op, Room room, const Outcome *spare = nullptr)
    {
        Outcome o;
        clear_processes();
        fs::copy_file(work + "/nvram", tree + "/dev/nvram", fs::copy_options::overwrite_existing);
        if (!mount_ram())
            return o;
        run_program({self, "--setup", op.name}, work + "/run.log");
        if (room != Room::kSpare) {
            std::map<std::string, long> keep = {{"/var", 0}, {"/tmp", 0}};
            for (const File &f : op.files) {
                struct stat st;
                if (room == Room::kOld && stat(at(f.path).c_str(), &st) == 0)
                    keep[f.path.substr(0, 4)] += (st.st_size + kPage - 1) / kPage * kPage;
                // Every new file beside every old one (the old ones stay held).
                if (room == Room::kBoth && spare != nullptr && spare->files.at(f.path))
                    keep[f.path.substr(0, 4)] +=
                        (static_cast<long>(spare->files.at(f.path)->size()) + kPage - 1) / kPage * kPage;
            }
            for (const auto &[d, k] : keep)
                if (!fill(at(d), k)) {
                    unmount_ram();
                    return o;
                }
        }
        // The old files held open: whatever replaces them, what a reader
        // that opened them before holds must stay whole.
        std::vector<std::pair<std::string, int>> held;
        std::map<std::string, std::string> held_old;
        if (room == Room::kBoth)
            for (const File &f : op.files) {
                int fd = open(at(f.path).c_str(), O_RDONLY | O_CLOEXEC);
                if (fd >= 0) {
                    held.push_back({f.path, fd});
                    held_old[f.path] = held_text(fd);
                }
            }
        std::string calls = work + "/log/calls";
        std::size_t mark = slurp(calls).value_or("").size();
        Exit x = run_program({self, "--run", op.name}, work + "/run.log");
        for (const auto &[path, fd] : held) {
            struct stat a;
            struct stat b;
            bool replaced = fstat(fd, &a) == 0 && (stat(at(path).c_str(), &b) != 0 || a.st_ino != b.st_ino);
            if (replaced && held_text(fd) != held_old[path])
                o.emptied.push_back(path);
            close(fd);
        }
        o.code = x.signal == 0 && !x.timed_out ? x.code : -x.signal;
        // The programs it started do their part (up to 5 s): each is gone or
        // has become the sleeping daemon.
        for (int wait = 0; wait < 500; wait++) {
            o.daemons.clear();
            bool busy = false;
            for (pid_t p : others()) {
                std::error_code ec;
                auto comm = slurp("/proc/" + std::to_string(p) + "/comm");
                fs::path exe = fs::read_symlink("/proc/" + std::to_string(p) + "/exe", ec);
                if (!ec && exe == sleeper && comm)
                    o.daemons.insert(*comm);
                else if (!ec)
                    busy = true;
            }
            if (!busy)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Sorted: daemons started in the background log their start in their own time.
        std::istringstream in(slurp(calls).value_or("").substr(mark));
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        std::sort(lines.begin(), lines.end());
        for (const auto &line : lines)
            o.calls += line + "\n";
        for (const File &f : op.files)
            o.files[f.path] = slurp(at(f.path));
        clear_processes();
        unmount_ram();
        return o;
    }

    void harm(const Op &op, Room room, const std::string &what)
    {
        harmful++;
        reports.push_back(op.name + " (" + room_name(room) + "): " + what);
    }

    void sweep(const Op &op)
    {
        ops++;
        int before = harmful;
        // The old files, as the set-up leaves them (on the base tree).
        Outcome spare = run(op, Room::kSpare);
        Outcome old;
        if (mount_ram()) {
            run_program({self, "--setup", op.name}, work + "/run.log");
            for (const File &f : op.files)
                old.files[f.path] = slurp(at(f.path));
            unmount_ram();
        }
        rounds++;
        for (Room room : {Room::kNone, Room::kOld, Room::kBoth}) {
            rounds++;
            Outcome o = run(op, room, &spare);
            bool same_files = true;
            for (const File &f : op.files) {
                const auto &now = o.files[f.path];
                if (now == spare.files[f.path])
                    continue;
                same_files = false;
                if (!f.old_ok || room == Room::kOld || room == Room::kBoth)
                    harm(op, room, f.path + " is not the new file (" + show(now) + ")" +
                                       (verbose && now ? ":\n" + *now : ""));
                else if (now != old.files[f.path])
                    harm(op, room, f.path + " is neither old nor new (" + show(now) + ")");
            }
            if (same_files && o.code != spare.code)
                harm(op, room, "exit status " + std::to_string(o.code) + ", with room " + std::to_string(spare.code));
            if (o.calls != spare.calls)
                harm(op, room, "calls differ:\n" + o.calls + "with room:\n" + spare.calls);
            if (o.daemons != spare.daemons)
                harm(op, room, "other daemons left running");
            for (const auto &path : o.emptied)
                harm(op, room, path + " was emptied before it was replaced");
        }
        std::printf("%-24s %d harmful\n", op.name.c_str(), harmful - before);
        std::fflush(stdout);
    }
};

int inside(const std::string &only, bool verbose)
{
    Sweep s;
    s.verbose = verbose;
    s.tree = root();
    s.self = fs::canonical("/proc/self/exe");
    s.sleeper = fs::canonical(s.tree + "/usr/lib/devsim/zebra"); // every daemon's stand-in sleeps as this
    s.work = fs::path(s.tree).parent_path() / "work";
    fs::create_directories(s.work + "/log");
    fs::create_directories(s.work + "/base");
    fs::copy_file(s.tree + "/dev/nvram", s.work + "/nvram");
    for (const char *d : {"var", "tmp"}) {
        fs::copy(s.tree + "/" + d, s.work + "/base/" + d,
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        fs::remove_all(s.work + "/base/" + d + "/log");
    }
    auto start_time = std::chrono::steady_clock::now();
    for (const Op &op : operations())
        if (only.empty() || op.name == only)
            s.sweep(op);
    clear_processes();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_time).count();
    for (const auto &r : s.reports)
        std::printf("HARM %s\n", r.c_str());
    std::printf("full disk: %d operations, %d rounds, %d harmful, %.0f s\n", s.ops, s.rounds, s.harmful, secs);
    return s.harmful == 0 && s.ops > 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<Op> ops = operations();
    if (argc == 3 && (std::strcmp(argv[1], "--run") == 0 || std::strcmp(argv[1], "--setup") == 0)) {
        for (const Op &op : ops)
            if (op.name == argv[2]) {
                if (argv[1][2] == 'r')
                    return runner(op);
                op.setup();
                return 0;
            }
        return 2;
    }
    bool verbose = false;
    std::string only;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--verbose") {
            verbose = true;
        } else if (a == "--op" && i + 1 < argc) {
            only = argv[++i];
            if (!sweep::known_name("full_disk", "--op", only, ops))
                return 2;
        } else if (a == "--list") {
            for (const Op &op : ops)
                std::printf("%s\n", op.name.c_str());
            return 0;
        } else {
            std::fprintf(stderr, "usage: full_disk [--op NAME] [--verbose] [--list]\n");
            return 2;
        }
    }
    const char *in = std::getenv("FULL_DISK_INSIDE");
    if (in != nullptr && std::strcmp(in, "1") == 0)
        return inside(only, verbose);
    return in_own_tree("full-disk", "FULL_DISK_INSIDE", argc, argv, DEVLIB_SOURCE_DIR, DEVLIB_BINARY_DIR);
}
