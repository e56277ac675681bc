// devcall, the shell door to every library operation, run as developers run it
// in a simulated device.
#include "persist/fwheader.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Holds what one run of the program left: its stdout, its stderr and its status. The status is -1
// when fork or wait failed or the program did not exit normally.
struct Result {
    std::string out, err;
    int status; // exit status; 127 when the program could not be started
};

// Each test runs the devcall program as a child process inside the simulated device. Its output
// passes through two files under the device root, and SimDevice's calls() shows what outside
// programs it invoked.
class Devcall : public testsupport::SimDevice {
protected:
    void SetUp() override
    {
        SimDevice::SetUp();
        // If even --help fails (an exec failure gives 127), every test in the fixture is skipped
        // rather than failed.
        Result help = run({"--help"});
        if (help.status != 0)
            GTEST_SKIP() << "cannot start " << program() << " here: " << help.err;
    }
    static std::string program() { return testsupport::binary_dir() + "/tools/devcall"; }

    // Forks, points the child's stdout and stderr at two files in the device tree, runs the
    // program words followed by args, then waits and reads both files back. It waits before
    // returning, so runs never overlap on the shared file paths.
    Result run(const std::vector<std::string> &args) const
    {
        std::string out = at("/tmp/devcall.out"), err = at("/tmp/devcall.err");
        std::vector<std::string> words = testsupport::program_words(program());
        words.insert(words.end(), args.begin(), args.end());
        pid_t pid = fork();
        if (pid == 0) {
            // O_TRUNC empties both files on each run, so one step's output never carries over into
            // the next.
            int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(o, 1);
            dup2(e, 2);
            std::vector<char *> argv;
            for (std::string &w : words)
                argv.push_back(w.data());
            argv.push_back(nullptr);
            // execvp returns only on failure. The error text then lands in the redirected stderr,
            // and exit 127 matches the meaning given in Result.
            execvp(argv[0], argv.data());
            dprintf(2, "exec: %s", std::strerror(errno));
            _exit(127);
        }
        int st = 0;
        // A fork or wait failure comes back as status -1 with the reason in err, so the test's own
        // EXPECTs report it.
        if (pid < 0 || waitpid(pid, &st, 0) != pid)
            return {"", std::string("set-up: cannot run devcall: ") + std::strerror(errno), -1};
        return {testsupport::read_all(out), testsupport::read_all(err), WIFEXITED(st) ? WEXITSTATUS(st) : -1};
    }
};

TEST_F(Devcall, PrintsResultsAndWhatIsFilledIn)
{
    // The loop adds 198 entries to the first "1", giving 199 entries: comma-joined as input,
    // space-joined as the expected output.
    std::string kOnes199 = "1";
    std::string kOnesSpaced199 = "1";
    for (int i = 1; i < 199; i++) {
        kOnes199 += ",1";
        kOnesSpaced199 += " 1";
    }
    // The longest walk: 511 characters, each "," an entry (the text beyond is cut).
    std::string kZerosSpaced511 = "0";
    // The loop adds 510 entries to the first "0", giving 511 zeros.
    for (int i = 1; i < 511; i++)
        kZerosSpaced511 += " 0";
    struct Step {
        std::vector<std::string> args;
        std::string out;
    };
    // The steps depend on their order. nvram_set_index comes before nvram_get_index, buf_to_file
    // before file_to_buf, and each VS_* set before the get_table_SORT that reads it. Each step is
    // a separate process, so whatever a later step reads was kept by the simulated device between
    // calls.
    const Step steps[] = {
        {{"nvram_get", "LAN_IP"}, "192.168.1.1\n"},
        {{"nvram_get", "NO_SUCH_KEY"}, "(null)\n"},
        {{"nvram_set_index", "WAN_NAME", "3", "x y"}, "0\n"},
        {{"nvram_get_index", "WAN_NAME", "3"}, "x y\n"},
        {{"getIPWAN", "0"}, "0.0.0.0\n"},
        {{"FwdSetCurrentChainIndex", "FWD_UPNP_INDEX", "1"}, "1\n"},
        {{"FwdSetCurrentChainIndex", "0x2", "1"}, "1\n"},
        {{"FwdGetCurrentChainIndex"}, "1\nlist=2 32 0 0 0 0 0 0\n"},
        {{"FwdMangleGetCurChainIndex"}, "1\nlist=0 0\n"},
        {{"get_time_slot", "1"}, "1\nstart_hour=8\nend_hour=17\nstart_min=0\nend_min=30\nday=0 1 1 1 1 1 0\n"},
        {{"get_timeslot_match", "TS_NO_SLOT"}, "0\nmatch=\" \"\n"},
        {{"ParseNameValue", " A = \"b c\""}, "0\nname=\"A\"\nvalue=\"b c\"\n"},
        {{"ParseNameValue", "no pair"}, "-1\n"},
        {{"buf_to_file", "/tmp/t", "one\ntwo\n"}, "1\n"},
        {{"file_to_buf", "/tmp/t", "10"}, "1\nbuf=\"one\\n\"\n"},
        {{"nvram_set", "VS_SORT", "3,1,2"}, "0\n"},
        {{"nvram_set", "VS_COUNT", "3"}, "0\n"},
        {{"get_table_SORT", "VS"}, "3\nmax=32\ncount=3\nsort=3 1 2\n"},
        {{"get_table_COUNT", "NONE"}, "-2\ncount=0\n"},
        {{"saveConfig", "0"}, ""},
        // A capacity far below the list: the walk's 199 entries still have room.
        {{"nvram_set", "VS_MAX", "2"}, "0\n"},
        {{"nvram_set", "VS_COUNT", "199"}, "0\n"},
        {{"nvram_set", "VS_SORT", kOnes199}, "0\n"},
        {{"get_table_SORT", "VS"}, "199\nmax=2\ncount=199\nsort=" + kOnesSpaced199 + "\n"},
        {{"nvram_set", "VS_SORT", std::string(600, ',')}, "0\n"},
        {{"get_table_SORT", "VS"}, "511\nmax=2\ncount=199\nsort=" + kZerosSpaced511 + "\n"},
        {{"run_task", "/bin/sh", "sh", "-c", "exit 3"}, ""}, // the pid: checked below
    };
    for (const Step &s : steps) {
        std::string what;
        for (const std::string &a : s.args)
            what += "[" + a + "] ";
        SCOPED_TRACE(what);
        Result r = run(s.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        // run_task prints a process id that changes from run to run, so its output is not
        // compared.
        if (s.args[0] != "run_task")
            EXPECT_EQ(r.out, s.out);
    }
    // Across all the steps, the only recorded outside call is the profile put from saveConfig 0,
    // aimed at the device's flash directory.
    EXPECT_EQ(calls(), std::vector<std::string>{"profile [put] [" + dir_.path() + "/flash]"}) << "saveConfig 0";
    // saveConfig ran before the later VS_SORT edits, so the flash copy holds "3,1,2" and not the
    // 199-entry list.
    EXPECT_NE(read_file("/flash/config").find("VS_SORT=\"3,1,2\""), std::string::npos);

    // 40 arguments are one more than run_task takes.
    std::vector<std::string> many = {"run_task", "/bin/true"};
    for (int i = 0; i < 40; i++)
        many.push_back("a");
    Result r = run(many);
    // Exit status 0 because devcall accepted the call. The refusal is run_task's own result: -1
    // with errno E2BIG printed on stdout.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "-1\nerrno=" + std::to_string(E2BIG) + " (" + std::strerror(E2BIG) + ")\n");
}

TEST_F(Devcall, WrongCallsSayWhatWasWrong)
{
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // Each expected message is compared only as a prefix of stderr, so further text after it does
    // not fail the case.
    const Case cases[] = {
        {{}, "devcall: no operation given\nusage: devcall OPERATION [ARGUMENT...]\n"},
        {{"frobnicate"}, "devcall: unknown operation \"frobnicate\" (devcall --list shows them)\n"},
        {{"WANIPUpdate", "0", "ppp0"}, "devcall: WANIPUpdate takes 5 arguments (WAN IFNAME IP MASK GW), not 2\n"},
        {{"WANIPUpdate", "zero", "ppp0", "1", "2", "3"}, "devcall: WANIPUpdate: WAN: \"zero\" is not a number\n"},
        {{"getIPWAN", "99999999999"}, "devcall: getIPWAN: WAN: \"99999999999\" is not a number\n"},
        {{"nvram_get"}, "devcall: nvram_get takes 1 argument (NAME), not 0\n"},
        {{"saveConfig", ""}, "devcall: saveConfig: FLAG: \"\" is not a number\n"},
        {{"IsModem", "1"}, "devcall: IsModem takes no arguments, not 1\n"},
        {{"ParseNameValue", std::string(4096, 'x')}, "devcall: ParseNameValue: LINE: at most 4095 bytes here\n"},
        {{"run_task", "/bin/true"}, "devcall: run_task takes at least 2 arguments (PATH ARG0 ...), not 1\n"},
        {{"set_time_slot", "1", "8", "17", "0", "30", "01111"},
         "devcall: set_time_slot: DAYS: seven flags 0 or 1, Sunday first (0111110: Monday to Friday), not "
         "\"01111\"\n"},
        {{"--list", "x"}, "devcall: --list takes no arguments\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
        Result r = run(c.args);
        // Every wrong call exits with 2, writes nothing to stdout and leaves calls() empty.
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
    }
    EXPECT_EQ(calls(), std::vector<std::string>{}) << "a wrong call calls nothing";
}

// Every operation of the list answers a call with one argument too many with
// the argument list it shows: the table and the calls agree.
TEST_F(Devcall, ListShowsEveryOperationWithItsArguments)
{
    Result list = run({"--list"});
    ASSERT_EQ(list.status, 0);
    EXPECT_NE(list.out.find("\nWANIPUpdate WAN IFNAME IP MASK GW\n"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("\nFwFWDInsertAppChain TYPE\n"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("\nsaveConfig FLAG\n"), std::string::npos) << list.out;
    std::istringstream lines(list.out);
    int n = 0;
    // n counts every listed line, including the skipped ones, because continue still runs the
    // loop's n++.
    for (std::string line; std::getline(lines, line); n++) {
        std::istringstream words(line);
        std::vector<std::string> args;
        for (std::string w; words >> w;)
            args.push_back(w);
        // The words after the operation name are the argument names. For "saveConfig FLAG", the
        // call run is saveConfig FLAG extra, and stderr must contain "(FLAG)".
        std::string names = line.find(' ') == std::string::npos ? "" : line.substr(line.find(' ') + 1);
        // A "..." in the names marks an operation that accepts any number of trailing arguments,
        // so an extra one is not a mistake.
        if (names.find("...") != std::string::npos)
            continue;
        args.push_back("extra");
        SCOPED_TRACE(line);
        Result r = run(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(names.empty() ? "takes no arguments" : "(" + names + ")"), std::string::npos) << r.err;
    }
    EXPECT_GE(n, 70);
}

// A refused image: the result, what it means and why, and no word of a call
// that does not return (that notice is for an accepted image only).
TEST_F(Devcall, UpgradeFirmwareSaysWhatARefusalMeans)
{
    namespace fw = devlib::fw;
    // Builds a well-formed image: a 'K' header whose section 2 covers these three bytes, followed
    // by the bytes themselves. The image with no signature is plain filler; the other case adds
    // one byte past the length the header declares.
    static const unsigned char bytes[3] = {1, 2, 3};
    fw::ImageSpec spec{};
    spec.type = 'K';
    spec.length[2] = sizeof bytes;
    spec.section[2] = bytes;
    unsigned char h[fw::kHeaderSize];
    ASSERT_TRUE(fw::make_header(spec, h));
    std::string sound(reinterpret_cast<const char *>(h), sizeof h);
    sound.append(reinterpret_cast<const char *>(bytes), sizeof bytes);
    struct Case {
        const char *what;
        std::string image;
        const char *result, *meaning, *why;
    } cases[] = {
        {"no signature", std::string(200, 'x'), "-1\n", "refused the image with -1, not for this device", "signature"},
        {"a byte past the image's length", sound + "!", "-2\n", "refused the image with -2, damaged or too large",
         "length"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        write_file("/tmp/image", c.image);
        // Status 0 even on refusal: the result code goes to stdout and the explanation to stderr.
        Result r = run({"UpgradeFirmware", at("/tmp/image"), "0"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.result);
        EXPECT_NE(r.err.find(c.meaning), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("nothing was changed"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("does not return"), std::string::npos) << r.err;
    }
}

} // namespace
