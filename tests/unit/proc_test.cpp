/*
 * Tests process lookup by name with real child processes. Named forks children that rename
 * themselves through prctl and then pause. find_pid_by_name and KillProcessByName are then asked
 * for those names, and take_list copies and frees the zero-terminated, heap-allocated lists they
 * return. The list allocator is swapped through set_list_realloc, either to record the size the
 * list grew to or to fail after a chosen number of grows. It is reset to the default with nullptr
 * after each use.
 */
#include "devlib.h"

#include "support.h"
#include "util/proc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Children of the test that carry a chosen process name until the end.
class Named {
public:
    ~Named()
    {
        // Only children still running and unreaped: a reaped id may be reused.
        for (pid_t p : pids_) {
            if (waitpid(p, nullptr, WNOHANG) == 0) {
                // Killed and then reaped, so that no child outlives the test as a zombie.
                kill(p, SIGKILL);
                waitpid(p, nullptr, 0);
            }
        }
    }
    pid_t start(const std::string &name)
    {
        // The pipe holds start back until the child has set its name, so a lookup made right after
        // start sees the new name.
        int ready[2];
        if (pipe(ready) != 0)
            return -1;
        pid_t c = fork();
        if (c < 0) {
            ADD_FAILURE() << "set-up: fork: " << std::strerror(errno);
            close(ready[0]);
            close(ready[1]);
            return -1; // never kept: a -1 must not reach kill
        }
        if (c == 0) {
            // The kernel keeps at most the first 15 characters of the name.
            prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
            char x = 'x';
            (void)!write(ready[1], &x, 1);
            // The child never exits on its own; the destructor ends it.
            for (;;)
                pause();
        }
        char x;
        (void)!read(ready[0], &x, 1);
        close(ready[0]);
        close(ready[1]);
        pids_.push_back(c);
        return c;
    }
    const std::vector<pid_t> &pids() const { return pids_; }

private:
    std::vector<pid_t> pids_;
};

// A name no other process on the machine carries: the test's pid, padded.
std::string unique_name(std::size_t length, char pad)
{
    // Starts with "t" and the pid; resize then pads with pad up to length, or cuts the string down
    // to length.
    std::string s = "t" + std::to_string(getpid());
    s.resize(length, pad);
    return s;
}

std::vector<int> take_list(int *list)
{
    std::vector<int> v;
    if (list == nullptr)
        return v;
    // Copies the ids up to the terminating 0 and then frees the list; a null list gives an empty
    // vector.
    for (int *p = list; *p != 0; p++)
        v.push_back(*p);
    std::free(list);
    return v;
}

std::vector<int> sorted(std::vector<int> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

// The size the list was last grown to: malloc rounds it up, so a list one
// entry short would still hold its 0 on the host.
std::size_t g_list_bytes;
void *recording_realloc(void *p, std::size_t n)
{
    g_list_bytes = n;
    return std::realloc(p, n);
}

TEST(FindPidByName, TwoMatchesAndNone)
{
    Named n;
    std::string name = unique_name(12, 'a');
    pid_t a = n.start(name);
    pid_t b = n.start(name);
    n.start(unique_name(12, 'b'));
    devlib::proc::set_list_realloc(recording_realloc);
    g_list_bytes = 0;
    int *list = find_pid_by_name(name.c_str());
    devlib::proc::set_list_realloc(nullptr);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list[2], 0) << "two ids, then the 0";
    // Two ids plus the terminating 0 need room for three ints.
    EXPECT_GE(g_list_bytes, 3 * sizeof(int)) << "the list has no room for its terminating 0";
    EXPECT_EQ(sorted(take_list(list)), sorted({a, b}));
    // No match returns null rather than an empty list.
    EXPECT_EQ(find_pid_by_name(unique_name(12, 'c').c_str()), nullptr);
}

TEST(FindPidByName, FifteenCharacterComparison)
{
    Named n;
    std::string fifteen = unique_name(15, 'q');
    pid_t exact = n.start(fifteen);
    // cut shares its first 15 characters with fifteen, so every matching case finds both children.
    pid_t cut = n.start(unique_name(20, 'q')); // the kernel keeps its first 15
    struct Case {
        const char *what;
        std::string name;
        bool matches;
    };
    const Case cases[] = {
        {"15 characters match exactly", fifteen, true},
        {"16 or more compare on the first 15", fifteen + "zzz", true},
        {"a prefix is not the name", fifteen.substr(0, 14), false},
        {"differs in the 15th", fifteen.substr(0, 14) + "r", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<int> got = sorted(take_list(find_pid_by_name(c.name.c_str())));
        EXPECT_EQ(got, c.matches ? sorted({exact, cut}) : std::vector<int>());
    }
}

// The list is grown one id at a time; when that fails, the ids found so far
// come back, terminated.
int g_grows_allowed;
void *limited_realloc(void *p, std::size_t n)
{
    // Lets g_grows_allowed calls through and fails every later one.
    if (g_grows_allowed-- <= 0)
        return nullptr;
    return std::realloc(p, n);
}

TEST(FindPidByName, MemoryExhaustedKeepsWhatWasFound)
{
    Named n;
    std::string name = unique_name(13, 'm');
    for (int i = 0; i < 3; i++)
        n.start(name);
    devlib::proc::set_list_realloc(limited_realloc);
    // With one grow allowed, the first id is kept and errno is ENOMEM; with none allowed, null
    // comes back, also with ENOMEM.
    g_grows_allowed = 1;
    errno = 0;
    std::vector<int> one = take_list(find_pid_by_name(name.c_str()));
    int e1 = errno;
    g_grows_allowed = 0;
    errno = 0;
    int *none = find_pid_by_name(name.c_str());
    int e0 = errno;
    devlib::proc::set_list_realloc(nullptr);

    ASSERT_EQ(one.size(), 1u);
    EXPECT_NE(std::find(n.pids().begin(), n.pids().end(), one[0]), n.pids().end());
    EXPECT_EQ(e1, ENOMEM);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(e0, ENOMEM);
}

TEST(KillProcessByName, CountsAndSignals)
{
    SKIP_UNLESS_SANDBOX();
    Named n;
    std::string name = unique_name(15, 'k');
    pid_t a = n.start(name);
    pid_t b = n.start(name);

    // Signal 0 counts the matches without harming them.
    EXPECT_EQ(KillProcessByName(name.c_str(), 0), 2);
    EXPECT_EQ(waitpid(a, nullptr, WNOHANG), 0) << "signal 0 only counts";
    EXPECT_EQ(waitpid(b, nullptr, WNOHANG), 0);

    // The longer name is compared on its first 15 characters, so it still reaches both children.
    EXPECT_EQ(KillProcessByName((name + "-longer").c_str(), SIGTERM), 2);
    for (pid_t p : {a, b}) {
        int st = 0;
        ASSERT_EQ(waitpid(p, &st, 0), p);
        EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM);
    }
    // Both children were reaped above, so nothing matches any longer.
    EXPECT_EQ(KillProcessByName(name.c_str(), 0), 0);
}

} // namespace
