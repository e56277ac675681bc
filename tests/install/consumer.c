/* A device program as an integrator writes it: plain C against the installed library. */
#include <devlib/devlib.h>

#include <stdio.h>
#include <string.h>

int main(void)
{
    char line[] = "LAN_IP=\"192.168.1.1\"\n";
    char *name;
    char *value;
    /* The parser must return 0 and drop the quotes and line end for value to equal the bare
       address; value is only compared after a 0 return. */
    if (ParseNameValue(line, &name, &value) != 0 || strcmp(value, "192.168.1.1") != 0) {
        fprintf(stderr, "parse failed\n");
        return 1;
    }
    if (nvram_set(name, value) != 0) {
        fprintf(stderr, "set failed\n");
        return 1;
    }
    /* Reading back under the literal key also checks that the parsed name came out as exactly
       LAN_IP. */
    const char *got = nvram_get("LAN_IP");
    if (got == NULL || strcmp(got, "192.168.1.1") != 0) {
        fprintf(stderr, "get failed\n");
        return 1;
    }
    /* The version numbers come from the installed header. */
    printf("consumer ok, devlib %d.%d.%d\n", DEVLIB_VERSION_MAJOR, DEVLIB_VERSION_MINOR, DEVLIB_VERSION_PATCH);
    return 0;
}
