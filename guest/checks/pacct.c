/* pacct: the kernel's exit records of every process (BSD process accounting,
 * version 3), for the boot job's view of what init started and how each
 * process ended; busybox has no tool for them.
 *
 *   pacct on FILE     record every exit from now on into FILE
 *   pacct show FILE   one line per record: "COMM pid PID ppid PPID exit N"
 *                     or "... signal N"
 */
#define _DEFAULT_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/acct.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static int show(const char *path)
{
    FILE *f = fopen(path, "rb");
    if (f == NULL) {
        fprintf(stderr, "pacct: %s: %s\n", path, strerror(errno));
        return 1;
    }
    struct acct_v3 r;
    while (fread(&r, sizeof r, 1, f) == 1) {
        if ((r.ac_version & 0x7f) != 3) {
            fprintf(stderr, "pacct: %s: a record of version %d\n", path, r.ac_version & 0x7f);
            fclose(f);
            return 1;
        }
        char comm[sizeof r.ac_comm + 1];
        memcpy(comm, r.ac_comm, sizeof r.ac_comm);
        comm[sizeof r.ac_comm] = '\0';
        /* The status as wait() gives it: the exit code in the second byte,
         * or the signal that ended the process in the low seven bits. */
        unsigned status = r.ac_exitcode;
        if ((status & 0x7f) == 0)
            printf("%s pid %u ppid %u exit %u\n", comm, r.ac_pid, r.ac_ppid, (status >> 8) & 0xff);
        else
            printf("%s pid %u ppid %u signal %u\n", comm, r.ac_pid, r.ac_ppid, status & 0x7f);
    }
    fclose(f);
    return 0;
}

int main(int argc, char **argv)
{
    if (argc == 3 && strcmp(argv[1], "on") == 0) {
        int fd = open(argv[2], O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd < 0 || close(fd) != 0 || acct(argv[2]) != 0) {
            fprintf(stderr, "pacct: %s: %s\n", argv[2], strerror(errno));
            return 1;
        }
        return 0;
    }
    if (argc == 3 && strcmp(argv[1], "show") == 0)
        return show(argv[2]);
    fprintf(stderr, "usage: pacct on FILE | pacct show FILE\n");
    return 2;
}
