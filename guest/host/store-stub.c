/* A stand-in for the router's store driver, preloaded into the shipping
 * programs (the bench's, in the guest, whose kernel has no /dev/nvram; the
 * release check's, under qemu-user): a shipping build reaches the store
 * through nothing else. It answers the calls the store client makes on
 * "/dev/nvram" as the driver does (read turns a name into the offset of its
 * value in the mapping, write sets "NAME=VALUE" or unsets "NAME", dump writes
 * every pair as a NAME=VALUE line into the path it is given, in place; free
 * does nothing) and passes every other descriptor to the kernel. Values never
 * move and the store never fills: enough for a bench, not a driver. Its pages
 * are its own mappings, which the bench names apart from the program's.
 *
 * The store starts with the pairs of the file named by DEVLIB_STUB_STORE
 * (one NAME=VALUE a line), so that arbd finds ARB_EN. DEVLIB_STUB_CUT=N
 * makes a dump stop after N bytes and still report success, as a driver on
 * a full flash may. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#define MAP_SIZE 0x40000
#define MAX_RECORDS 512

#define TEXT_MAX 16384

/* The stand-in's memory is one mapping: the store the client maps, then the
 * records and the text of the file it starts from. Nothing in its bss, so
 * that the bench can tell its pages from the program's. */
struct record {
    unsigned name, value;
};
static int store_fd = -1;
static char *store;
static struct record *records;
static size_t used = 1; /* offset 0 is no value */
static unsigned nrecords;

static int find(const char *name)
{
    for (unsigned i = 0; i < nrecords; i++)
        if (records[i].name != 0 && strcmp(store + records[i].name, name) == 0)
            return (int)i;
    return -1;
}

static size_t add(const char *s, size_t n)
{
    if (used + n + 1 > MAP_SIZE)
        return 0;
    size_t at = used;
    memcpy(store + at, s, n);
    store[at + n] = '\0';
    used += n + 1;
    return at;
}

/* "NAME=VALUE" sets, "NAME" unsets. */
static int set(const char *record, size_t n)
{
    const char *eq = memchr(record, '=', n);
    size_t nl = eq != NULL ? (size_t)(eq - record) : strnlen(record, n);
    char name[256];
    if (nl == 0 || nl >= sizeof name)
        return -1;
    memcpy(name, record, nl);
    name[nl] = '\0';
    int i = find(name);
    if (eq == NULL) {
        if (i >= 0)
            records[i].name = 0;
        return 0;
    }
    size_t value = add(eq + 1, strnlen(eq + 1, n - nl - 1));
    if (value == 0)
        return -1;
    if (i < 0) {
        if (nrecords == MAX_RECORDS)
            return -1;
        size_t at = add(name, nl);
        if (at == 0)
            return -1;
        i = (int)nrecords++;
        records[i].name = (unsigned)at;
    }
    records[i].value = (unsigned)value;
    return 0;
}

static int open_store(void)
{
    if (store == NULL) {
        size_t size = MAP_SIZE + MAX_RECORDS * sizeof(struct record) + TEXT_MAX;
        char *m = (char *)syscall(SYS_mmap2, NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED)
            return -1;
        store = m;
        records = (struct record *)(m + MAP_SIZE);
        /* Read with system calls: stdio would take heap that the bench
         * would count as the program's. */
        char *text = m + MAP_SIZE + MAX_RECORDS * sizeof(struct record);
        const char *path = getenv("DEVLIB_STUB_STORE");
        int fd = path != NULL ? (int)syscall(SYS_open, path, O_RDONLY | O_CLOEXEC, 0) : -1;
        if (fd >= 0) {
            long n = syscall(SYS_read, fd, text, TEXT_MAX);
            syscall(SYS_close, fd);
            for (char *line = text, *next; n > 0 && line < text + n; line = next) {
                next = memchr(line, '\n', (size_t)(text + n - line));
                next = next != NULL ? next + 1 : text + n;
                size_t len = (size_t)(next - line);
                if (len > 0 && line[len - 1] == '\n')
                    len--;
                if (len > 0 && line[0] != '#')
                    (void)set(line, len);
            }
        }
    }
    /* A real descriptor, so that its number is the client's alone. */
    return (int)syscall(SYS_open, "/dev/null", O_RDWR | O_CLOEXEC, 0);
}

static int open_any(const char *path, int flags, va_list ap)
{
    mode_t mode = (flags & O_CREAT) != 0 ? va_arg(ap, mode_t) : 0;
    if (strcmp(path, "/dev/nvram") == 0)
        return store_fd = open_store();
    return (int)syscall(SYS_open, path, flags | O_LARGEFILE, mode);
}

int open(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    int fd = open_any(path, flags, ap);
    va_end(ap);
    return fd;
}

int open64(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    int fd = open_any(path, flags, ap);
    va_end(ap);
    return fd;
}

static void *map_any(void *addr, size_t len, int prot, int flags, int fd, long long off)
{
    if (fd >= 0 && fd == store_fd && off == 0 && len <= MAP_SIZE)
        return store;
    return (void *)syscall(SYS_mmap2, addr, len, prot, flags, fd, (long)(off >> 12));
}

void *mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off)
{
    return map_any(addr, len, prot, flags, fd, off);
}

void *mmap64(void *addr, size_t len, int prot, int flags, int fd, off64_t off)
{
    return map_any(addr, len, prot, flags, fd, off);
}

ssize_t read(int fd, void *buf, size_t n)
{
    if (fd < 0 || fd != store_fd)
        return syscall(SYS_read, fd, buf, n);
    /* The name in buf, NUL within n (read's prototype says buf is written only). */
    char name[256];
    size_t nl = n < sizeof name ? n : sizeof name - 1;
    memcpy(name, (const void *)buf, nl);
    name[nl] = '\0';
    int i = find(name);
    if (i < 0) {
        errno = ENOENT;
        return -1;
    }
    memcpy(buf, &records[i].value, 4);
    return 4;
}

ssize_t write(int fd, const void *buf, size_t n)
{
    if (fd < 0 || fd != store_fd)
        return syscall(SYS_write, fd, buf, n);
    if (set((const char *)buf, n) != 0) {
        errno = ENOSPC;
        return -1;
    }
    return (ssize_t)n;
}

#define REQ_DUMP 32

static int dump(const char *path)
{
    int fd = (int)syscall(SYS_open, path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_LARGEFILE, 0644);
    if (fd < 0)
        return -1;
    const char *cut = getenv("DEVLIB_STUB_CUT");
    long left = cut != NULL ? atol(cut) : -1;
    int r = 0;
    for (unsigned i = 0; i < nrecords && r == 0; i++) {
        if (records[i].name == 0)
            continue;
        const char *parts[] = {store + records[i].name, "=", store + records[i].value, "\n"};
        for (int k = 0; k < 4 && r == 0; k++) {
            long n = (long)strlen(parts[k]);
            if (left >= 0 && n > left)
                n = left;
            if (n > 0 && syscall(SYS_write, fd, parts[k], (size_t)n) != n)
                r = -1;
            if (left >= 0)
                left -= n;
        }
    }
    syscall(SYS_close, fd);
    return r;
}

int ioctl(int fd, unsigned long req, ...)
{
    va_list ap;
    va_start(ap, req);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (fd >= 0 && fd == store_fd)
        return req == REQ_DUMP ? dump((const char *)arg) : 0;
    return (int)syscall(SYS_ioctl, fd, req, arg);
}

int close(int fd)
{
    if (fd >= 0 && fd == store_fd)
        store_fd = -1;
    return (int)syscall(SYS_close, fd);
}
