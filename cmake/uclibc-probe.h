/* Read by cmake/mips-uclibc.cmake: does the compiler reach uClibc by itself? */
#include <features.h>
#ifdef __UCLIBC__
devlib_libc uclibc
#endif
