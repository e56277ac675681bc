// devcall: calls one library operation from the shell and prints what it
// returns and fills in, for development in the simulated device. One row of
// kOps per operation; operations with plain number and text parameters need
// nothing else.
#include "devlib/devlib.h"
#include "devlib/persist/fwheader.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <tuple>
#include <type_traits>
#include <unistd.h>
#include <utility>

namespace {

constexpr const char kUsage[] = "usage: devcall OPERATION [ARGUMENT...]\n"
                                "       devcall --list\n"
                                "       devcall --help\n";

constexpr const char kHelp[] =
    "\n"
    "Calls one operation of the device library in this process and prints its\n"
    "result (none for an operation without one), then whatever it fills in, as\n"
    "NAME=VALUE lines. Texts it fills in are quoted, with \\n and \\xNN escapes.\n"
    "\n"
    "Arguments: numbers in decimal or 0x hex, or the library's names for them\n"
    "(FWD_UPNP_INDEX, FWD_M_QOS_INDEX, TS_NO_SLOT, ...); NULL passes a null pointer\n"
    "for a text. PATH is a device path (taken under DEVLIB_ROOT by the library);\n"
    "FILE is read by devcall as it stands. Lists the library fills in start as 0.\n"
    "\n"
    "Exit status: 0 the operation was called (whatever it returned), 1 devcall\n"
    "could not prepare the call (an unreadable FILE), 2 wrong call.\n"
    "devcall --list shows every operation with its arguments.\n";

// The words after the operation's name.
struct Call {
    // The operation's own name, used as the prefix of every message about this call.
    const char *op;
    const char *names; // the argument names, one word each
    // The words after the operation's name: argv[0] is the first argument and argc counts them.
    // run has already checked argc against the row's names before any call sees it.
    char **argv;
    int argc;
};

using Caller = int (*)(const Call &);

// One row of kOps. run matches its name with the command line, --list shows its argument names,
// run counts those names to check the arguments, and call converts them and calls the library.
struct Op {
    const char *name;
    const char *args; // argument names separated by blanks; "..." at the end: any number more
    // Returns the exit status: 0 once the library was called, 1 or 2 when the call could not be
    // made.
    Caller call;
};

// Prints "devcall: ", the formatted message and a newline on standard error. It returns 2, the
// status of a wrong call, so a caller can return it directly.
int wrong(const char *format, ...) __attribute__((format(printf, 1, 2)));
// NOLINTNEXTLINE(cert-dcl50-cpp): printf-like, and the format attribute has every call checked
int wrong(const char *format, ...)
{
    std::fputs("devcall: ", stderr);
    va_list ap;
    va_start(ap, format);
    std::vfprintf(stderr, format, ap);
    va_end(ap);
    std::fputc('\n', stderr);
    return 2;
}

// The i-th word of names, into out.
void arg_name(const char *names, int i, char (&out)[32])
{
    // Skips i words, each ending at the next blank. If names has fewer words, p becomes the empty
    // string and out is empty. For names "PATH LEN" and i 1, p ends at "LEN" and out holds LEN.
    const char *p = names;
    for (; i > 0 && *p != '\0'; i--) {
        p = std::strchr(p, ' ');
        p = p != nullptr ? p + 1 : "";
    }
    // The word runs to the next blank or to the end; snprintf cuts anything past 31 bytes.
    std::size_t n = std::strcspn(p, " ");
    (void)std::snprintf(out, sizeof out, "%.*s", static_cast<int>(n), p); // the table's names are short
}

// Counts runs of non-blank characters: "" gives 0, "NAME VALUE" gives 2, and "PATH ARG0 ..." gives
// 3, with "..." counted as a word. It is constexpr so that plain can check each row at compile
// time.
constexpr int count_words(const char *s)
{
    int n = 0;
    for (bool in = false; *s != '\0'; s++) {
        if (*s != ' ' && !in)
            n++;
        in = *s != ' ';
    }
    return n;
}

// A name a user may type in place of a number, with the value the library gives it.
struct Constant {
    const char *name;
    int value;
};

// The library's own names for numbers.
constexpr Constant kConstants[] = {
    {"FWD_IDP_INDEX", FWD_IDP_INDEX},     {"FWD_PACKET_FILTER_INDEX", FWD_PACKET_FILTER_INDEX},
    {"FWD_HOTSPOT_INDEX", FWD_HOTSPOT_INDEX}, {"FWD_UF_INDEX", FWD_UF_INDEX},
    {"FWD_DNAT_INDEX", FWD_DNAT_INDEX},   {"FWD_UPNP_INDEX", FWD_UPNP_INDEX},
    {"FWD_TCPMSS_INDEX", FWD_TCPMSS_INDEX}, {"FWD_DEFAULT_INDEX", FWD_DEFAULT_INDEX},
    {"FWD_M_QOS_INDEX", FWD_M_QOS_INDEX}, {"FWD_M_DNAT_INDEX", FWD_M_DNAT_INDEX},
    {"TS_NO_SLOT", TS_NO_SLOT},
};

// Argument i of the call as the parameter type asks; false, said, when it is not one.
bool convert(const Call &c, int i, int &out)
{
    // The library's names are tried first, so FWD_UPNP_INDEX is never parsed as a number.
    const char *w = c.argv[i];
    for (const Constant &k : kConstants)
        if (std::strcmp(w, k.name) == 0) {
            out = k.value;
            return true;
        }
    // Hex is used only after an explicit 0x or -0x prefix; anything else is decimal. So "010" is
    // 10, not octal 8, and "-0x10" is -16.
    bool hex = (w[0] == '0' && (w[1] == 'x' || w[1] == 'X')) ||
               (w[0] == '-' && w[1] == '0' && (w[2] == 'x' || w[2] == 'X'));
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(w, &end, hex ? 16 : 10);
    // Refused: an empty word, trailing characters such as "12k", a value strtol reports out of
    // range through errno, or one that fits a long but not an int.
    if (w[0] == '\0' || *end != '\0' || errno != 0 || v < INT_MIN || v > INT_MAX) {
        char name[32];
        // The message names the argument by its word in the row, such as LEN, rather than by its
        // position.
        arg_name(c.names, i, name);
        wrong("%s: %s: \"%s\" is not a number", c.op, name, w);
        return false;
    }
    out = static_cast<int>(v);
    return true;
}

bool convert(const Call &c, int i, const char *&out)
{
    // The word NULL becomes a null pointer; any other word is passed as the argv string itself.
    // This conversion therefore never fails.
    out = std::strcmp(c.argv[i], "NULL") == 0 ? nullptr : c.argv[i];
    return true;
}

// Plain::call picks the overload by the operation's return type; a null text result prints as
// (null).
void print_result(int r) { std::printf("%d\n", r); }
void print_result(const char *s) { std::printf("%s\n", s != nullptr ? s : "(null)"); }

// A filled-in text as NAME="..." with anything unprintable escaped.
void print_text(const char *name, const char *s)
{
    if (s == nullptr) {
        std::printf("%s=(null)\n", name);
        return;
    }
    std::printf("%s=\"", name);
    // Bytes are read as unsigned so those from 0x80 up compare as large and are escaped. A tab
    // prints as \x09, a byte 0xC3 as \xc3, a quote or backslash with a backslash before it, and a
    // newline as \n.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p != 0; p++) {
        if (*p == '\n')
            std::fputs("\\n", stdout);
        else if (*p == '"' || *p == '\\')
            std::printf("\\%c", *p);
        else if (*p < 0x20 || *p >= 0x7F)
            std::printf("\\x%02x", *p);
        else
            std::putchar(*p);
    }
    std::puts("\"");
}

// Prints the first n entries after NAME=, separated by single blanks; with n 0 only NAME= and the
// newline are printed.
void print_list(const char *name, const int *list, int n)
{
    std::printf("%s=", name);
    for (int i = 0; i < n; i++)
        std::printf(i == 0 ? "%d" : " %d", list[i]);
    std::putchar('\n');
}

// An operation whose parameters are numbers and texts: the arguments are
// converted by the parameter types, the result printed by its type.
template <auto F> struct Plain;
// Matching F against R(*)(P...) deduces the return and parameter types from the function itself,
// so a row needs no hand-written wrapper.
template <typename R, typename... P, R (*F)(P...)> struct Plain<F> {
    // The parameter count, which plain compares with the number of argument names in the row.
    static constexpr int arity = sizeof...(P);

    static int call(const Call &c)
    {
        // One element per parameter. Each is filled in by the convert overload chosen by its type,
        // int or const char *.
        std::tuple<std::remove_cv_t<P>...> args;
        // The first argument that fails to convert has already printed its message, and the
        // library is not called.
        if (!convert_all(c, args, std::index_sequence_for<P...>{}))
            return 2;
        (void)std::fflush(stdout); // a failure stays in the error flag that main checks
        // A void operation prints nothing; otherwise the print_result overload for R prints the
        // result.
        if constexpr (std::is_void_v<R>) {
            std::apply(F, args);
        } else {
            print_result(std::apply(F, args));
        }
        return 0;
    }

    // The fold over && stops at the first failing conversion, so later arguments are not converted
    // and at most one message is printed.
    template <typename T, std::size_t... I> static bool convert_all(const Call &c, T &args, std::index_sequence<I...>)
    {
        return (convert(c, static_cast<int>(I), std::get<I>(args)) && ...);
    }
};

// A row for a plain operation: its argument names must be as many as its parameters.
template <std::size_t N> struct Names {
    // The string literal is copied into a class type so it can be a template argument; the copy
    // includes its terminating NUL.
    char text[N];
    constexpr Names(const char (&s)[N])
    {
        for (std::size_t i = 0; i < N; i++)
            text[i] = s[i];
    }
};
// Builds a row at compile time, and a row whose name count differs from F's parameter count does
// not compile. A.text lies in the template parameter object, which lives for the whole program, so
// the pointer stays valid in kOps.
template <auto F, Names A> constexpr Op plain(const char *name)
{
    static_assert(count_words(A.text) == Plain<F>::arity, "one argument name per parameter");
    return Op{name, A.text, &Plain<F>::call};
}
// #fn makes the row's name the library function's own name.
#define PLAIN(fn, args) plain<fn, args>(#fn)

// ---- operations that fill in records, lists and buffers, or read a FILE ----

// Reads the whole FILE into memory (freed by the caller); null, said, when it cannot.
unsigned char *read_file(const Call &c, const char *path, std::size_t &size)
{
    // fstat gives the size to allocate in one go. A failed open or fstat reports errno, closes
    // what was opened and returns null.
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        std::fprintf(stderr, "devcall: %s: %s: %s\n", c.op, path, std::strerror(errno));
        if (fd >= 0)
            ::close(fd);
        return nullptr;
    }
    // One byte more than the file, so an empty file still asks malloc for one byte rather than
    // zero.
    std::size_t cap = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
    auto *buf = static_cast<unsigned char *>(std::malloc(cap + 1));
    if (buf == nullptr)
        std::fprintf(stderr, "devcall: %s: %s: %s\n", c.op, path, std::strerror(ENOMEM));
    size = 0;
    // Reads until cap bytes or end of file, so size ends below cap if the file is shorter by then.
    // An interrupted read is retried; any other error frees the buffer and ends with null.
    while (buf != nullptr && size < cap) {
        ssize_t r = ::read(fd, buf + size, cap - size);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            std::fprintf(stderr, "devcall: %s: %s: %s\n", c.op, path, std::strerror(errno));
            std::free(buf);
            buf = nullptr;
        } else if (r == 0) {
            break;
        } else {
            size += static_cast<std::size_t>(r);
        }
    }
    ::close(fd);
    return buf;
}

// nvram_init is given a null pointer and its result printed; there are no arguments to convert.
int op_nvram_init(const Call &)
{
    print_result(nvram_init(nullptr));
    return 0;
}

int op_ParseNameValue(const Call &c)
{
    char line[4096];
    // A writable copy of LINE for ParseNameValue, which takes a char *. A LINE of 4096 bytes or
    // more is refused rather than cut.
    int n = std::snprintf(line, sizeof line, "%s", c.argv[0]);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof line)
        return wrong("%s: LINE: at most %zu bytes here", c.op, sizeof line - 1);
    char *name = nullptr;
    char *value = nullptr;
    int r = ParseNameValue(line, &name, &value);
    print_result(r);
    if (r == 0) { // without a pair the out-parameters mean nothing
        print_text("name", name);
        print_text("value", value);
    }
    return 0;
}

int op_get_file_value(const Call &c)
{
    const char *path;
    const char *name;
    convert(c, 0, path);
    convert(c, 1, name);
    // The buffer starts as an empty text. What is printed is the pointer get_file_value returns,
    // shown as (null) when it is null.
    char result[FILE_VALUE_SIZE] = {};
    print_text("result", get_file_value(path, name, result));
    return 0;
}

int op_run_task(const Call &c)
{
    // run_task reads its arguments up to the first null: the unused slots are
    // never looked at. One slot more than it takes, so that its refusal of too
    // many can be tried.
    const char *a[41] = {};
    // More than 40 words after PATH is a wrong call. Each word fills the next slot of a, and the
    // rest stay null.
    if (c.argc - 1 > 40)
        return wrong("%s: at most 40 arguments after PATH", c.op);
    for (int i = 1; i < c.argc; i++)
        a[i - 1] = c.argv[i];
    (void)std::fflush(stdout);
    int r = run_task(c.argv[0], a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11], a[12],
                     a[13], a[14], a[15], a[16], a[17], a[18], a[19], a[20], a[21], a[22], a[23], a[24], a[25],
                     a[26], a[27], a[28], a[29], a[30], a[31], a[32], a[33], a[34], a[35], a[36], a[37], a[38],
                     a[39], a[40], static_cast<const char *>(nullptr));
    // errno is saved at once, because printing the result can change it.
    int e = errno;
    print_result(r);
    if (r == -1)
        std::printf("errno=%d (%s)\n", e, std::strerror(e));
    return 0;
}

int op_find_pid_by_name(const Call &c)
{
    // The list is the result: the ids on one line, or (null).
    int *pids = find_pid_by_name(c.argv[0]);
    if (pids == nullptr) {
        print_result(static_cast<const char *>(nullptr));
        return 0;
    }
    // The list ends at its first 0 entry and is released with free once printed.
    for (int i = 0; pids[i] != 0; i++)
        std::printf(i == 0 ? "%d" : " %d", pids[i]);
    std::putchar('\n');
    std::free(pids);
    return 0;
}

int op_file_to_buf(const Call &c)
{
    const char *path;
    int len;
    convert(c, 0, path);
    // PATH never fails to convert, so only LEN needs checking.
    if (!convert(c, 1, len))
        return 2;
    char buf[4096];
    // A LEN larger than the 4096-byte buffer is refused before the call.
    if (len > static_cast<int>(sizeof buf))
        return wrong("%s: LEN: at most %zu here", c.op, sizeof buf);
    // buf is zeroed first, so bytes file_to_buf does not write read as NUL.
    std::memset(buf, 0, sizeof buf);
    (void)std::fflush(stdout);
    print_result(file_to_buf(path, buf, len));
    print_text("buf", buf);
    return 0;
}

int op_mtd_write(const Call &c)
{
    const char *path;
    int offset;
    convert(c, 0, path);
    if (!convert(c, 1, offset))
        return 2;
    // TEXT's length without its NUL is the byte count, so the NUL is not passed. Nothing is
    // printed for this operation.
    std::size_t n = std::strlen(c.argv[2]);
    mtd_write(path, offset, c.argv[2], static_cast<int>(n));
    return 0;
}

int op_checkFWHeader(const Call &c)
{
    std::size_t size = 0;
    // Only the first sizeof(FWHeader) bytes are used, copied into a FWHeader record for
    // checkFWHeader. A shorter file ends with status 1.
    unsigned char *image = read_file(c, c.argv[0], size);
    if (image == nullptr)
        return 1;
    if (size < sizeof(FWHeader)) {
        std::fprintf(stderr, "devcall: %s: %s: %zu bytes, shorter than a header (%zu)\n", c.op, c.argv[0], size,
                     sizeof(FWHeader));
        std::free(image);
        return 1;
    }
    FWHeader header;
    std::memcpy(&header, image, sizeof header);
    std::free(image);
    print_result(checkFWHeader(&header));
    return 0;
}

// What UpgradeFirmware's refusal means, and the first rule the image breaks.
void explain_refusal(const unsigned char *image, std::size_t size, int r)
{
    // The meaning depends on the refusal's value: -1 is an image not meant for this device, and
    // any other non-zero value is the second group.
    const char *meaning = r == -1 ? "not for this device (its signature, type letter, product or vendor)"
                                  : "damaged or too large (its lengths, checksums or a partition's size), or "
                                    "/dev/mtd5 cannot be read";
    devlib::fw::Why why{};
    unsigned char flash[devlib::fw::kFlashHeaderSize];
    // The reason comes from verifying the image again against the flash header the device holds.
    // When that header cannot be read, or this verification passes, only the meaning is printed.
    if (devlib::fw::read_flash_header(flash) && devlib::fw::verify_image(image, size, flash, nullptr, why) != 0)
        std::fprintf(stderr, "devcall: UpgradeFirmware refused the image with %d, %s: %s; nothing was changed\n", r,
                     meaning, why.text);
    else
        std::fprintf(stderr, "devcall: UpgradeFirmware refused the image with %d, %s; nothing was changed\n", r,
                     meaning);
}

int op_UpgradeFirmware(const Call &c)
{
    int erase;
    // ERASE is converted before the file is read, so a bad ERASE gives status 2 without opening
    // IMAGE_FILE.
    if (!convert(c, 1, erase))
        return 2;
    std::size_t size = 0;
    unsigned char *image = read_file(c, c.argv[0], size);
    if (image == nullptr)
        return 1;
    // UpgradeFirmware takes the size as an int, so larger images cannot be passed.
    if (size > INT_MAX) {
        std::fprintf(stderr, "devcall: %s: %s: too large\n", c.op, c.argv[0]);
        std::free(image);
        return 1;
    }
    // The verification first, on its own (it changes nothing): a refusal is
    // shown with what it means and why; the notice that the call does not
    // return comes only once the image is accepted.
    int r = devlib::fw::verify_upgrade(image, size, nullptr);
    if (r == 0) {
        std::fputs("devcall: UpgradeFirmware accepted the image and does not return: the configuration is "
                   "committed (ERASE 0) or erased, flash is written and the device restarts\n",
                   stderr);
        (void)std::fflush(nullptr);
        // Everything buffered is flushed just before this call, which is not expected to return.
        // If it does return, r is printed, and a non-zero r is explained like a refusal.
        r = UpgradeFirmware(reinterpret_cast<char *>(image), static_cast<int>(size), erase);
    }
    print_result(r);
    if (r != 0)
        explain_refusal(image, size, r);
    std::free(image);
    return 0;
}

void print_stat(const Traffic3GStat &s)
{
    // The counters are printed as unsigned whatever Update3GStat returned.
    std::printf("tx_bytes=%u\ntx_packets=%u\nrx_bytes=%u\nrx_packets=%u\n", s.tx_bytes, s.tx_packets, s.rx_bytes,
                s.rx_packets);
    std::printf("tot_tx_bytes=%u\ntot_tx_packets=%u\ntot_rx_bytes=%u\ntot_rx_packets=%u\n", s.tot_tx_bytes,
                s.tot_tx_packets, s.tot_rx_bytes, s.tot_rx_packets);
}

int op_Update3GStat(const Call &c)
{
    int wan;
    int mode;
    if (!convert(c, 0, wan) || !convert(c, 1, mode))
        return 2;
    // Zeroed, so any field Update3GStat does not set prints as 0.
    Traffic3GStat s{};
    (void)std::fflush(stdout);
    print_result(Update3GStat(wan, mode, &s));
    print_stat(s);
    return 0;
}

void print_slot(const TimeSlot &ts)
{
    std::printf("start_hour=%d\nend_hour=%d\nstart_min=%d\nend_min=%d\n", ts.start_hour, ts.end_hour, ts.start_min,
                ts.end_min);
    // day holds one flag per weekday, Sunday first, printed as seven numbers.
    print_list("day", ts.day, 7);
}

int op_set_time_slot(const Call &c)
{
    TimeSlot ts{};
    int slot;
    // The hours and minutes go into the record without a range check here; set_time_slot receives
    // them as typed.
    if (!convert(c, 0, slot) || !convert(c, 1, ts.start_hour) || !convert(c, 2, ts.end_hour) ||
        !convert(c, 3, ts.start_min) || !convert(c, 4, ts.end_min))
        return 2;
    const char *days = c.argv[5];
    // DAYS must be exactly seven characters, each 0 or 1.
    if (std::strlen(days) != 7 || std::strspn(days, "01") != 7)
        return wrong("%s: DAYS: seven flags 0 or 1, Sunday first (0111110: Monday to Friday), not \"%s\"", c.op,
                     days);
    for (int i = 0; i < 7; i++)
        ts.day[i] = days[i] - '0';
    print_result(set_time_slot(&ts, slot));
    return 0;
}

int op_get_time_slot(const Call &c)
{
    int slot;
    if (!convert(c, 0, slot))
        return 2;
    TimeSlot ts{};
    print_result(get_time_slot(&ts, slot));
    print_slot(ts);
    return 0;
}

int op_get_timeslot_match(const Call &c)
{
    int slot;
    if (!convert(c, 0, slot))
        return 2;
    // The buffer starts as an empty text, which is what prints when get_timeslot_match writes
    // nothing into it.
    char buf[TS_MATCH_SIZE] = {};
    print_result(get_timeslot_match(buf, slot));
    print_text("match", buf);
    return 0;
}

// One template serves both chain getters. N is the list size, and all N entries are printed
// whatever F returns, 0 where nothing was written.
template <int N, int (*F)(int *)> int op_chain_list(const Call &)
{
    int list[N] = {};
    print_result(F(list));
    print_list("list", list, N);
    return 0;
}

int op_get_table_MAX(const Call &c)
{
    int max = 0;
    // PREFIX is passed as typed; max prints as 0 when the call does not set it.
    print_result(get_table_MAX(c.argv[0], &max));
    std::printf("max=%d\n", max);
    return 0;
}

int op_get_table_COUNT(const Call &c)
{
    int count = 0;
    print_result(get_table_COUNT(c.argv[0], &count));
    std::printf("count=%d\n", count);
    return 0;
}

int op_get_table_SORT(const Call &c)
{
    // The walk stores up to 511 entries whatever the table's capacity says
    // (a short VS_MAX with a long list is one of its cases).
    int sort[511] = {};
    int max = 0;
    int count = 0;
    // r is taken as the number of entries written. A positive r prints that many entries; zero or
    // a negative r prints an empty list.
    int r = get_table_SORT(c.argv[0], sort, &max, &count);
    print_result(r);
    std::printf("max=%d\ncount=%d\n", max, count);
    print_list("sort", sort, r > 0 ? r : 0);
    return 0;
}

// Every operation, in the order of the library's header.
constexpr Op kOps[] = {
    // Name=value lines and the store
    {"ParseNameValue", "LINE", op_ParseNameValue},
    {"nvram_init", "", op_nvram_init},
    PLAIN(nvram_close, ""),
    PLAIN(nvram_get, "NAME"),
    PLAIN(nvram_set, "NAME VALUE"),
    PLAIN(nvram_unset, "NAME"),
    PLAIN(nvram_get_index, "PREFIX INDEX"),
    PLAIN(nvram_set_index, "PREFIX INDEX VALUE"),
    PLAIN(nvram_set_index_int, "PREFIX INDEX NUMBER"),
    PLAIN(nvram_free, ""),
    PLAIN(nvram2file, "PATH"),
    PLAIN(file2nvram, "PATH"),
    {"get_file_value", "PATH NAME", op_get_file_value},
    PLAIN(save_globe_config, "PATH NAME VALUE"),
    // Processes and files
    {"run_task", "PATH ARG0 ...", op_run_task},
    {"find_pid_by_name", "NAME", op_find_pid_by_name},
    PLAIN(KillProcessByName, "NAME SIGNAL"),
    PLAIN(CopyFile, "SRC_PATH DST_PATH"),
    {"file_to_buf", "PATH LEN", op_file_to_buf},
    PLAIN(buf_to_file, "PATH TEXT"),
    PLAIN(read_int_file, "PATH"),
    PLAIN(write_int_file, "PATH NUMBER"),
    // Configuration commit, restore and clear
    {"mtd_write", "PATH OFFSET TEXT", op_mtd_write},
    PLAIN(clearConfig, ""),
    PLAIN(Config2File, "FLAG"),
    PLAIN(saveConfig, "FLAG"),
    PLAIN(RestoreConfig, "PATH"),
    PLAIN(RestoreDefaultConfig, ""),
    // Firmware
    {"checkFWHeader", "IMAGE_FILE", op_checkFWHeader},
    PLAIN(GetFWSection2Sum, ""),
    {"UpgradeFirmware", "IMAGE_FILE ERASE", op_UpgradeFirmware},
    // Interfaces, routes, static routes and ARP, host name
    PLAIN(bInterfaceExist, "IFNAME"),
    PLAIN(ifconfig, "IFNAME FLAGS ADDRESS NETMASK"),
    PLAIN(route_add, "DEV METRIC DST GATEWAY NETMASK"),
    PLAIN(route_del, "DEV METRIC DST GATEWAY NETMASK"),
    PLAIN(SetupLoopback, ""),
    PLAIN(StaticRTUpdate, ""),
    PLAIN(StaticArpUpdate, ""),
    PLAIN(SetHostName, "NAME"),
    // WAN state, services, address events, 3G counters
    PLAIN(UpdateWANIF, "WAN IFNAME"),
    PLAIN(DefWANIPUp, ""),
    PLAIN(IsModem, ""),
    PLAIN(UpdateIPLed, "STATE"),
    PLAIN(SetWANUptime, "WAN"),
    PLAIN(DDNSUpdate, ""),
    PLAIN(UpdateIGMP, ""),
    PLAIN(UpdateUPnP, "MODE"),
    PLAIN(ripConfReset, ""),
    PLAIN(WANIPUpdate, "WAN IFNAME IP MASK GW"),
    {"Update3GStat", "WAN MODE", op_Update3GStat},
    // Teardown and reboot
    PLAIN(TerminateAllLinks, "UNUSED"),
    PLAIN(RebootSystem, ""),
    PLAIN(RetryFileExists, ""),
    // LAN/WAN accessors
    PLAIN(getAliasNAT, "WAN"),
    PLAIN(get_fixed_A, ""),
    PLAIN(get_fixed_B, ""),
    PLAIN(get_fixed_C, ""),
    PLAIN(getIFNameLAN, ""),
    PLAIN(getIPLAN, ""),
    PLAIN(getMaskLAN, ""),
    PLAIN(getIFNameWAN, "WAN"),
    PLAIN(getIPWAN, "WAN"),
    PLAIN(getNATWAN, "WAN"),
    // Time slots
    {"set_time_slot", "SLOT START_HOUR END_HOUR START_MIN END_MIN DAYS", op_set_time_slot},
    {"get_time_slot", "SLOT", op_get_time_slot},
    {"get_timeslot_match", "SLOT", op_get_timeslot_match},
    // FORWARD and mangle chain slots
    {"FwdGetCurrentChainIndex", "", op_chain_list<FWD_LIST_SIZE, FwdGetCurrentChainIndex>},
    PLAIN(FwdSetCurrentChainIndex, "BITS SET"),
    PLAIN(FwFWDInsertAppChain, "TYPE"),
    PLAIN(FwFWDDeleteAppChain, "TYPE"),
    {"FwdMangleGetCurChainIndex", "", op_chain_list<FWD_M_LIST_SIZE, FwdMangleGetCurChainIndex>},
    PLAIN(FwdMangleSetCurChainIndex, "BITS SET"),
    PLAIN(FwMangleInsertAppChain, "TYPE"),
    PLAIN(FwMangleDeleteAppChain, "TYPE"),
    // Rule-table sizing
    PLAIN(get_default_MAX, "PREFIX"),
    {"get_table_MAX", "PREFIX", op_get_table_MAX},
    {"get_table_COUNT", "PREFIX", op_get_table_COUNT},
    {"get_table_SORT", "PREFIX", op_get_table_SORT},
};

// A linear search by exact name; the first matching row is used.
const Op *find_op(const char *name)
{
    for (const Op &op : kOps)
        if (std::strcmp(op.name, name) == 0)
            return &op;
    return nullptr;
}

int run(int argc, char **argv)
{
    if (argc < 2) {
        wrong("no operation given");
        std::fputs(kUsage, stderr);
        return 2;
    }
    const char *first = argv[1];
    // Help goes to standard output with status 0, unlike the usage shown after a wrong call.
    if (std::strcmp(first, "--help") == 0 || std::strcmp(first, "-h") == 0) {
        std::fputs(kUsage, stdout);
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (std::strcmp(first, "--list") == 0) {
        if (argc != 2)
            return wrong("--list takes no arguments");
        // One line per row: the name, then its argument names when it has any.
        for (const Op &op : kOps)
            std::printf("%s%s%s\n", op.name, op.args[0] != '\0' ? " " : "", op.args);
        return 0;
    }
    const Op *op = find_op(first);
    if (op == nullptr)
        return wrong("unknown operation \"%s\" (devcall --list shows them)", first);
    // argv + 2 skips the program and operation names, so argument 0 is the first word after the
    // operation.
    Call c{op->name, op->args, argv + 2, argc - 2};
    int want = count_words(op->args);
    const char *more = std::strstr(op->args, "...");
    // With "...", the number of names less the "..." word is a minimum; without it, the count must
    // match exactly. run_task's "PATH ARG0 ..." counts 3 words and needs at least 2 arguments.
    if (more != nullptr ? c.argc < want - 1 : c.argc != want) {
        if (op->args[0] == '\0')
            return wrong("%s takes no arguments, not %d", op->name, c.argc);
        return wrong("%s takes %s%d argument%s (%s), not %d", op->name, more != nullptr ? "at least " : "",
                     more != nullptr ? want - 1 : want, want == 1 ? "" : "s", op->args, c.argc);
    }
    // The row's function returns the exit status.
    return op->call(c);
}

} // namespace

int main(int argc, char **argv)
{
    int r = run(argc, argv);
    // A failed write to standard output, found by the final flush or the stream's error flag,
    // turns status 0 into 1. A status that is already non-zero is kept.
    if ((std::fflush(stdout) != 0 || std::ferror(stdout)) && r == 0) {
        std::fprintf(stderr, "devcall: standard output: %s\n", std::strerror(errno));
        r = 1;
    }
    return r;
}
