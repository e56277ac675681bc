# 32-bit big-endian MIPS, as on the router (Debian's g++-mips-linux-gnu).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)
set(CMAKE_C_COMPILER mips-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mips-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/mips-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Tests and tools run under user-mode qemu with the cross C library, also
# the target programs they start by path (binfmt's qemu reads
# QEMU_LD_PREFIX), so that ctest alone runs them as tests/run-all does.
set(DEVLIB_QEMU_LD_PREFIX /usr/mips-linux-gnu)
set(CMAKE_CROSSCOMPILING_EMULATOR env QEMU_LD_PREFIX=${DEVLIB_QEMU_LD_PREFIX} qemu-mips -L ${DEVLIB_QEMU_LD_PREFIX})
