# 32-bit big-endian MIPS with the device's C library, uClibc-ng: C and C++
# compiled against a uClibc sysroot, programs linked dynamically against its
# libc.so.0 with its loader as interpreter.
#
#   DEVLIB_UCLIBC_CROSS    compiler prefix (default mips-linux-gnu-, Debian's)
#   DEVLIB_UCLIBC_SYSROOT  the sysroot (default build/uclibc-ng/sysroot, made
#                          by scripts/uclibc-sysroot)
#
# An integrator's own uClibc toolchain (its gcc finds uClibc's <features.h>
# with --sysroot) gets only --sysroot. Debian's mips-linux-gnu compiler is
# configured for glibc and keeps /usr/mips-linux-gnu in its search paths
# whatever the sysroot, so here its headers, start files and libraries are
# replaced by the sysroot's, and it is told the C library is uClibc.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)
set(DEVLIB_TARGET_LIBC uclibc-ng)

get_filename_component(_devlib_default_sysroot "${CMAKE_CURRENT_LIST_DIR}/../build/uclibc-ng/sysroot" ABSOLUTE)
set(DEVLIB_UCLIBC_CROSS "mips-linux-gnu-" CACHE STRING "Prefix of the cross compiler's programs (…gcc, …g++)")
set(DEVLIB_UCLIBC_SYSROOT "${_devlib_default_sysroot}" CACHE PATH "Root of the uClibc-ng sysroot")
# try_compile projects read this file again and need the same answers.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES DEVLIB_UCLIBC_CROSS DEVLIB_UCLIBC_SYSROOT)

set(_sysroot "${DEVLIB_UCLIBC_SYSROOT}")
if(NOT EXISTS "${_sysroot}/usr/include/features.h")
  if(_sysroot STREQUAL _devlib_default_sysroot)
    message(FATAL_ERROR "no uClibc-ng sysroot at ${_sysroot}: run scripts/uclibc-sysroot first")
  endif()
  message(FATAL_ERROR "DEVLIB_UCLIBC_SYSROOT=${_sysroot} holds no C library headers")
endif()

set(CMAKE_C_COMPILER ${DEVLIB_UCLIBC_CROSS}gcc)
set(CMAKE_CXX_COMPILER ${DEVLIB_UCLIBC_CROSS}g++)
set(CMAKE_SYSROOT "${_sysroot}")
set(CMAKE_FIND_ROOT_PATH "${_sysroot}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Does the compiler reach uClibc through --sysroot by itself?
execute_process(
  COMMAND ${CMAKE_C_COMPILER} --sysroot=${_sysroot} -E -P -x c -
  INPUT_FILE "${CMAKE_CURRENT_LIST_DIR}/uclibc-probe.h"
  OUTPUT_VARIABLE _probe ERROR_QUIET RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "${CMAKE_C_COMPILER} does not run (DEVLIB_UCLIBC_CROSS=${DEVLIB_UCLIBC_CROSS})")
endif()
if(_probe MATCHES "devlib_libc uclibc")
  set(DEVLIB_UCLIBC_REDIRECT OFF)
else()
  set(DEVLIB_UCLIBC_REDIRECT ON)
endif()

if(DEVLIB_UCLIBC_REDIRECT)
  execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=include
    OUTPUT_VARIABLE _gccinc OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(_cxxinc "${_sysroot}/usr/include/c++/12")
  if(NOT EXISTS "${_cxxinc}/mips-linux-uclibc/bits/c++config.h")
    message(FATAL_ERROR "no C++ library for uClibc-ng in ${_sysroot}: run scripts/uclibc-sysroot")
  endif()
  # -muclibc: uClibc's loader name at link time and no glibc-only built-ins.
  # Non-PIE, as a uClibc toolchain builds by default (Debian's builds PIE):
  # smaller code and no dynamic relocations for the program's own addresses.
  set(_c "-muclibc -fno-pie -nostdinc -isystem ${_gccinc} -isystem ${_sysroot}/usr/include")
  set(_cxx "-muclibc -fno-pie -nostdinc -isystem ${_cxxinc} -isystem ${_cxxinc}/mips-linux-uclibc"
           " -isystem ${_cxxinc}/backward -isystem ${_gccinc} -isystem ${_sysroot}/usr/include")
  string(JOIN "" _cxx ${_cxx})
  # Start files and libraries from the sysroot first; libgcc static, as the
  # compiler's shared libgcc_s is built against glibc.
  set(_ld "-muclibc -no-pie -B${_sysroot}/usr/lib/ -L${_sysroot}/usr/lib -L${_sysroot}/lib -static-libgcc")
  set(CMAKE_C_FLAGS_INIT "${_c}")
  set(CMAKE_CXX_FLAGS_INIT "${_cxx}")
  set(CMAKE_EXE_LINKER_FLAGS_INIT "${_ld}")
  set(CMAKE_SHARED_LINKER_FLAGS_INIT "-muclibc -B${_sysroot}/usr/lib/ -L${_sysroot}/usr/lib -L${_sysroot}/lib -static-libgcc")
  # The compiler's unwinder (libgcc_eh.a) is glibc's and asks the C library
  # for _dl_find_object; programs that unwind (the tests) carry one.
  set(DEVLIB_NEEDS_DL_FIND_OBJECT ON)
endif()

# Tests and tools run under user-mode qemu with the sysroot as the root of the
# loader and libraries, also for the target programs they start by path
# (binfmt's qemu reads QEMU_LD_PREFIX); with a bounded file size (the soft
# limit: tests may still set their own), so that a write loop that never sees
# its error (uClibc-ng's fflush returns 0 after one) cannot fill the disk.
set(DEVLIB_QEMU_LD_PREFIX "${_sysroot}")
set(CMAKE_CROSSCOMPILING_EMULATOR
  env QEMU_LD_PREFIX=${_sysroot} prlimit --fsize=67108864: qemu-mips -L ${_sysroot})
