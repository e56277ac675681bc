// nvram: the configuration store from the shell, for people and scripts.
// Paths are device paths: in the simulated device taken under DEVLIB_ROOT like
// every device path, on the router used as they stand.
//
// Messages: a wrong call says what was wrong, then the usage (exit 2); every
// other error is one line starting with "nvram: " that names the device path
// and, where it was mapped, the real one (exit 1). Where only the library can
// tell (the store device cannot be opened) its own line comes first; a file to
// load is checked here first, so the library's message never shows for it.
#include "devlib/devlib.h"
#include "devlib/platform/fd.h"
#include "devlib/platform/root.h"
#include "devlib/store/client.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr const char kUsage[] =
    "usage: nvram COMMAND\n"
    "  get NAME        print the value of NAME; exit 1 when it is not set\n"
    "  set NAME=VALUE  store VALUE (which may be empty) under NAME\n"
    "  unset NAME      remove NAME\n"
    "  show            print every pair as NAME=VALUE\n"
    "  commit          set KIVO_SW to 0, dump the store to /flash/config and persist /flash\n"
    "                  with /bin/profile put /flash, waiting for it; exit 0 only when both worked\n"
    "  dump FILE       write every pair to FILE, replacing it whole\n"
    "  load FILE       set every pair that FILE holds\n"
    "  help, --help    print this text\n"
#if DEVLIB_SIMULATOR
    // On the router a FILE is the path as it stands, and the dump is the driver's.
    "FILE is a device path: with DEVLIB_ROOT set it is taken under that directory.\n"
    "show and dump give what the store's dump holds; the simulated store leaves out a pair\n"
    "that no NAME=VALUE line carries whole (a line break in it, say).\n"
#endif
    "Exit status: 0 done, 1 failed (why, on standard error), 2 wrong call.\n";

constexpr const char *kStore = "/dev/nvram";
constexpr const char *kConfig = "/flash/config";
constexpr const char *kFlash = "/flash";
constexpr const char *kProfile = "/bin/profile";

// A wrong call: what was wrong (fmt with up to two strings), then the usage.
int wrong(const char *fmt, const char *a = nullptr, const char *b = nullptr)
{
    std::fputs("nvram: ", stderr);
    std::fprintf(stderr, fmt, a, b);
    std::fprintf(stderr, "\n%s", kUsage);
    return 2;
}

// A device path as messages show it: with the real path beside it where the
// device root mapped it.
#if DEVLIB_SIMULATOR
class Shown {
public:
    explicit Shown(const char *path)
    {
        devlib::DevPath mapped(path);
        // For a message: a path longer than a device path is cut.
        if (std::strcmp(mapped.c_str(), path) == 0)
            (void)std::snprintf(text_, sizeof text_, "%s", path);
        else
            (void)std::snprintf(text_, sizeof text_, "%s (%s)", path, mapped.c_str());
    }
    const char *c_str() const { return text_; }

private:
    char text_[2 * devlib::DevPath::kMax + 4];
};
#else
class Shown { // nothing is mapped
public:
    explicit Shown(const char *path) : path_(path) {}
    const char *c_str() const { return path_; }

private:
    const char *path_;
};
#endif

int fail(const char *what, const char *path, int err)
{
    std::fprintf(stderr, "nvram: %s %s: %s\n", what, Shown(path).c_str(), std::strerror(err));
    return 1;
}

// nvram_set reports its first write even when the recovery then stored the
// record, so the store itself decides whether the change is there.
bool holds(const char *name, const char *value)
{
    const char *v = nvram_get(name);
    return value == nullptr ? v == nullptr : v != nullptr && std::strcmp(v, value) == 0;
}

int change(const char *name, const char *value)
{
    int r = nvram_set(name, value);
    if (r != 0 && !holds(name, value)) {
        std::fprintf(stderr, "nvram: the store refused %s %s\n", value != nullptr ? "to set" : "to unset", name);
        return 1;
    }
    return 0;
}

// The store onto FILE (store::dump_out): a regular file replaced whole under
// the store's dump lock, so that of two commits the later one stays;
// anything else (a FIFO, a pipe, a terminal) gets a private copy after the
// lock, so that no set of any process waits for its reader.
int dump(const char *path)
{
    bool no_copy = false;
    if (devlib::store::dump_out(path, &no_copy) == 0)
        return 0;
    return no_copy ? fail("cannot make a private copy of the store in", "/tmp", errno)
                   : fail("cannot dump the store to", path, errno);
}

// Every pair as NAME=VALUE, from a private copy (store::private_dump) that
// nothing outlives: a reader that stops early ends nvram with SIGPIPE.
int show()
{
    devlib::UniqueFile copy;
    if (devlib::store::private_dump(&copy) != 0)
        return fail("cannot make a private copy of the store in", "/tmp", errno);
    devlib::store::copy_lines(copy.get(), stdout, true);
    return 0;
}

void name_refused(const char *name)
{
    std::fprintf(stderr, "nvram: the store did not take %s\n", name);
}

int load(const char *path)
{
    // Checked here, so that the message is the tool's and names the real file.
    // Not opened: the open of a FIFO would wait for a writer, twice.
    devlib::DevPath mapped(path);
    struct stat st;
    if (::access(mapped, R_OK) != 0 || ::stat(mapped, &st) != 0)
        return fail("cannot read", path, errno);
    if (S_ISDIR(st.st_mode)) // opens, but holds no lines
        return fail("cannot read", path, EISDIR);
    unsigned refused = 0;
    if (devlib::store::load(path, &refused, name_refused) != 0)
        return 1;
    if (refused == 0)
        return 0;
    std::fprintf(stderr, "nvram: the store did not take %u of the pairs in %s\n", refused, Shown(path).c_str());
    return 1;
}

// Runs "/bin/profile put /flash" as the library's commit does (program and
// argument mapped alike) and waits for it; true when it exited 0.
bool persist_flash()
{
    devlib::DevPath program(kProfile);
    devlib::DevPath flash(kFlash);
    char *const argv[] = {const_cast<char *>("profile"), const_cast<char *>("put"),
                          const_cast<char *>(flash.c_str()), nullptr};
    // Why it cannot run is told where it can be before the fork: a failed
    // exec only shows in the exit status (127, as a shell's).
    pid_t pid = -1;
    if (::access(program, X_OK) == 0) {
        (void)std::signal(SIGCHLD, SIG_DFL); // an inherited SIG_IGN would leave nothing to wait for
        // Nothing buffered is written twice; a failure stays in the error
        // flag that main checks.
        (void)std::fflush(nullptr);
        pid = ::fork();
        if (pid == 0) {
            ::execv(program, argv);
            ::_exit(127);
        }
    }
    if (pid < 0) {
        fail("cannot run", kProfile, errno);
        return false;
    }
    int status = 0;
    pid_t r;
    do
        r = ::waitpid(pid, &status, 0);
    while (r < 0 && errno == EINTR);
    if (r != pid) {
        fail("lost", kProfile, errno);
        return false;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return true;
    bool exited = WIFEXITED(status);
    std::fprintf(stderr, exited ? "nvram: %s exited with status %d\n" : "nvram: %s was ended by signal %d\n",
                 Shown(kProfile).c_str(), exited ? WEXITSTATUS(status) : WTERMSIG(status));
    return false;
}

// The configuration commit, with results: KIVO_SW off, the dump, then flash.
// A failed dump leaves /flash/config as it was, and nothing new is persisted.
int commit()
{
    (void)nvram_set("KIVO_SW", "0"); // as the library's commit: the saved configuration has it off
    if (dump(kConfig) != 0)
        return 1;
    return persist_flash() ? 0 : 1;
}

struct Command {
    const char *name;
    const char *arg; // what its one argument is, or null for none
};

enum { kGet, kSet, kUnset, kShow, kCommit, kDump, kLoad, kHelp };
constexpr Command kCommands[] = {
    {"get", "NAME"},     {"set", "NAME=VALUE"}, {"unset", "NAME"}, {"show", nullptr}, {"commit", nullptr},
    {"dump", "FILE"},    {"load", "FILE"},      {"help", nullptr}, {"-h", nullptr},   {"--help", nullptr},
};

int run(int argc, char **argv)
{
    if (argc < 2)
        return wrong("no command given");
    const char *cmd = argv[1];
    int k = 0;
    while (k < static_cast<int>(sizeof kCommands / sizeof kCommands[0]) && std::strcmp(cmd, kCommands[k].name) != 0)
        k++;
    if (k == static_cast<int>(sizeof kCommands / sizeof kCommands[0]))
        return wrong("unknown command: %s", cmd);
    const Command &c = kCommands[k];
    if (argc != (c.arg != nullptr ? 3 : 2))
        return wrong(c.arg != nullptr ? "%s takes one %s" : "%s takes no argument", cmd, c.arg);
    if (k >= kHelp) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    char *arg = argv[2]; // null after the last
    char *eq = nullptr;
    if (k == kSet && (eq = std::strchr(arg, '=')) == nullptr)
        return wrong("set takes NAME=VALUE; there is no \"=\" in %s", arg);

    // Opened here once: a store that cannot be opened gets the library's line
    // and this one, not one line per name.
    int e = nvram_init(nullptr);
    if (e != 0)
        return fail("cannot open the store", kStore, e);

    switch (k) {
    case kGet: {
        const char *v = nvram_get(arg);
        if (v == nullptr)
            return 1;
        std::fprintf(stdout, "%s\n", v);
        return 0;
    }
    case kSet:
        *eq = '\0';
        return change(arg, eq + 1);
    case kUnset:
        return change(arg, nullptr);
    case kShow:
        return show();
    case kCommit:
        return commit();
    case kDump:
        return dump(arg);
    default:
        return load(arg);
    }
}

} // namespace

int main(int argc, char **argv)
{
    int r = run(argc, argv);
    // The error flag too: uClibc-ng's fflush returns 0 after a hard write error.
    if ((std::fflush(stdout) != 0 || std::ferror(stdout) != 0) && r == 0) {
        std::fprintf(stderr, "nvram: standard output: %s\n", std::strerror(errno));
        r = 1;
    }
    return r;
}
