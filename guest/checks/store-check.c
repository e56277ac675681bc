/* The kernel's store driver (/dev/nvram) checked from user space with the
 * library's own calls: the read-only mapping, lookups, sets and unsets, the
 * texts that must not move, the records refused, a full store and the free
 * and dump requests. One line per check, "PASS what" or "FAIL what: why";
 * the exit status is the number of failures. Leaves no CHK_ name behind. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

/* The size of the read-only mapping: get() treats an offset at or past it as absent, and main
   checks that no mapping starts there. */
#define MAP_SIZE 0x40000
#define REQ_FREE 16
#define REQ_DUMP 32

/* One descriptor serves every get, put and request; failed counts FAIL lines and becomes the exit
   status. */
static int fd = -1, failed;
/* Base of the read-only mapping: get() adds the driver's offsets to it, so a value that moves or
   changes shows as a different pointer or different text. */
static const char *map;

static void check(int ok, const char *what, const char *why)
{
    if (ok)
        printf("PASS %s\n", what);
    else {
        printf("FAIL %s: %s\n", what, why);
        failed++;
    }
}

/* The value of NAME, as the library looks it up; null when absent. */
static const char *get(const char *name)
{
    /* The name goes down with its NUL in a zeroed buffer, and the driver answers a found name by
       writing a 4-byte offset back into the same buffer; any other result counts as absent. */
    char buf[512];
    size_t n = strlen(name) + 1;
    memset(buf, 0, sizeof buf);
    memcpy(buf, name, n);
    if (read(fd, buf, n) != 4)
        return NULL;
    uint32_t off;
    memcpy(&off, buf, 4);
    /* An answer of 0x100, for example, gives map + 0x100, where the value's text begins. */
    return off < MAP_SIZE ? map + off : NULL;
}

/* Sets and unsets both go through here, NUL included, so "CHK_A=one" returns 10. */
static ssize_t put(const char *record) { return write(fd, record, strlen(record) + 1); }

static void full_store(void)
{
    /* MAX caps the loop: a store that never fills ends with n == MAX and fails the check. */
    enum { VALUE = 8000, MAX = 100 };
    static char rec[VALUE + 32];
    char name[32];
    int n = 0, e = 0;
    /* Taken before the store fills, so that the later pointer comparisons prove CHK_B neither
       moved nor changed. */
    const char *kept = get("CHK_B");
    for (; n < MAX; n++) {
        snprintf(rec, sizeof rec, "CHK_F%d=", n);
        size_t at = strlen(rec);
        memset(rec + at, 'a' + n % 26, VALUE);
        rec[at + VALUE] = '\0';
        if (put(rec) < 0) {
            e = errno;
            break;
        }
    }
    char why[160];
    snprintf(why, sizeof why, "%d records of %d bytes stored, then errno %d", n, VALUE, e);
    /* n > 20 means more than 160000 bytes of values fitted before the refusal. */
    check(n > 20 && n < MAX && e == ENOSPC, "a full store refuses a set with ENOSPC", why);
    check(kept != NULL && strcmp(kept, "two") == 0 && get("CHK_F0") != NULL && strlen(get("CHK_F0")) == VALUE,
          "a full store keeps every value whole", "a value changed");
    /* Unsetting every stored record removes the names but, as the next check expects, not yet
       their space. */
    for (int i = 0; i < n; i++) {
        snprintf(name, sizeof name, "CHK_F%d", i);
        put(name);
    }
    /* Longer than any record that fitted: it cannot fit in what was left. */
    snprintf(rec, sizeof rec, "CHK_FZZZ=");
    memset(rec + 9, 'z', VALUE);
    rec[9 + VALUE] = '\0';
    /* Removed values keep their space until the free request. */
    int before = put(rec) < 0 && errno == ENOSPC;
    /* Only after this free should the 8000-byte record fit again; after then holds only when the
       set returns its whole length with the NUL. */
    int fr = ioctl(fd, REQ_FREE, 0);
    int after = put(rec) == (ssize_t)strlen(rec) + 1;
    snprintf(why, sizeof why, "refused before the free: %d, free's result %d, stored after it: %d", before, fr, after);
    check(before && fr == 0 && after, "the free request (16) gives back the space of removed values", why);
    check(kept == get("CHK_B") && strcmp(kept, "two") == 0, "the free request moves no live value",
          "CHK_B's value moved or changed");
    /* Leaves no CHK_F name behind and gives its space back. */
    put("CHK_FZZZ");
    ioctl(fd, REQ_FREE, 0);
}

static void dump(void)
{
    char path[] = "/tmp/store-check.XXXXXX";
    /* Only the driver writes the file; the descriptor is closed at once. */
    int t = mkstemp(path);
    if (t < 0) {
        check(0, "the dump request (32)", "no temporary file");
        return;
    }
    close(t);
    put("CHK_Q=say \"hi\"");
    /* A value holding a line break cannot be written whole on one line, so the dump must leave
       CHK_NL out. */
    put("CHK_NL=a\nb");
    int r = ioctl(fd, REQ_DUMP, path);
    /* A line break first, so that every line, the first too, follows one. */
    static char text[65536] = "\n";
    FILE *f = fopen(path, "r");
    /* At most sizeof text - 2 bytes, after the leading line break, so the NUL always fits. */
    size_t n = f != NULL ? fread(text + 1, 1, sizeof text - 2, f) : 0;
    if (f != NULL)
        fclose(f);
    text[n + 1] = '\0';
    unlink(path);
    /* CHK_A was unset earlier in main, so it must not appear. */
    check(r == 0 && strstr(text, "\nCHK_B=\"two\"\n") != NULL && strstr(text, "\nCHK_Q=say \"hi\"\n") != NULL &&
              strstr(text, "CHK_NL") == NULL && strstr(text, "CHK_A") == NULL,
          "the dump request (32) writes every pair a line carries whole, quoted as the line format reads it",
          text);
    const char *a = strstr(text, "\nCHK_B="), *b = strstr(text, "\nCHK_Q=");
    check(a != NULL && b != NULL && a < b, "the dump is sorted by name", text);
    r = ioctl(fd, REQ_DUMP, "/nonexistent-dir/config");
    check(r < 0 && errno == ENOENT, "a dump to a path that cannot be opened fails with ENOENT", strerror(errno));
    put("CHK_Q");
    put("CHK_NL");
}

int main(void)
{
    /* CHK_B is set at the lookups and kept through dump() and full_store(), which both rely on its
       value "two"; it is unset only at the end. */
    fd = open("/dev/nvram", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        printf("FAIL /dev/nvram opens: %s\n", strerror(errno));
        return 1;
    }
    void *w = mmap(NULL, MAP_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    check(w == MAP_FAILED && errno == EACCES, "a writable mapping is refused (EACCES)", "it was granted");
    void *m = mmap(NULL, MAP_SIZE, PROT_READ, MAP_SHARED, fd, 0);
    check(m != MAP_FAILED, "the 0x40000-byte read-only shared mapping", strerror(errno));
    if (m == MAP_FAILED)
        return failed;
    map = m;
    check(mprotect(m, 4096, PROT_READ | PROT_WRITE) != 0, "the mapping cannot be made writable", "mprotect took");
    check(mmap(NULL, 4096, PROT_READ, MAP_SHARED, fd, MAP_SIZE) == MAP_FAILED, "no mapping past 0x40000",
          "it was granted");

    char buf[64] = "CHK_ABSENT";
    errno = 0;
    /* 11 bytes: the ten letters and their NUL. */
    check(read(fd, buf, 11) == -1 && errno == ENOENT, "a name never set: lookup fails with ENOENT", strerror(errno));

    check(put("CHK_A=one") == 10, "a set returns its whole length", "another result");
    const char *a1 = get("CHK_A");
    check(a1 != NULL && strcmp(a1, "one") == 0, "a lookup gives the offset of the value in the mapping",
          a1 != NULL ? a1 : "absent");
    put("CHK_B=two");
    put("CHK_A=three");
    const char *a2 = get("CHK_A");
    /* a1 still points at the first record, which must still read "one". */
    check(a1 != NULL && strcmp(a1, "one") == 0 && a2 != NULL && strcmp(a2, "three") == 0,
          "a new value is a new record: the old text stays as it was", "the old text changed");
    put("CHK_A=three");
    check(get("CHK_A") == a2, "a set with the same text keeps the record", "it moved");
    check(put("CHK_E=") == 7 && get("CHK_E") != NULL && *get("CHK_E") == '\0', "an empty value is a value",
          "absent");
    /* An unset of CHK_A returns 6, five letters and the NUL; CHK_E is unset twice, and both must
       succeed. */
    check(put("CHK_A") == 6 && get("CHK_A") == NULL && put("CHK_E") == 6 && put("CHK_E") == 6,
          "an unset removes the name; unsetting an absent name succeeds", "not so");

    put("Z=1");
    memset(buf, 0, sizeof buf);
    buf[0] = 'Z';
    /* "Z" and its NUL in 2 bytes; a found name is answered with a 4-byte offset. */
    check(read(fd, buf, 2) == 4, "a one-letter name is looked up (4 bytes answered)", "not found");
    put("Z");

    errno = 0;
    /* Nine bytes leave out the terminating NUL. */
    check(write(fd, "CHK_NUL=x", 9) == -1 && errno == EINVAL && get("CHK_NUL") == NULL,
          "a record without its NUL is refused (EINVAL)",
          strerror(errno));
    errno = 0;
    /* The literal's 11 bytes hold a NUL after CHK_NUL and another at the end. */
    check(write(fd, "CHK_NUL\0=x", 11) == -1 && errno == EINVAL && get("CHK_NUL") == NULL,
          "a record with a NUL inside is refused (EINVAL)", strerror(errno));
    errno = 0;
    check(ioctl(fd, 99, 0) == -1 && errno == ENOTTY, "an unknown request fails with ENOTTY", strerror(errno));

    dump();
    full_store();
    put("CHK_B");
    close(fd);
    return failed;
}
