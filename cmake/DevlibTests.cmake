# Helpers of the test suite's CMake.

# OUT: the files of every program built from the directories DIRS.
function(devlib_program_files out)
  set(files)
  foreach(dir ${ARGN})
    get_property(targets DIRECTORY ${PROJECT_SOURCE_DIR}/${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t ${targets})
      get_target_property(type ${t} TYPE)
      if(type STREQUAL "EXECUTABLE")
        list(APPEND files $<TARGET_FILE:${t}>)
      endif()
    endforeach()
  endforeach()
  set(${out} ${files} PARENT_SCOPE)
endfunction()

function(devlib_readelf out)
  set(readelf ${CMAKE_READELF})
  if(NOT readelf)
    find_program(readelf NAMES readelf REQUIRED)
  endif()
  set(${out} ${readelf} PARENT_SCOPE)
endfunction()

# Adds the test NAME: every program built from the directories DIRS is a
# uClibc-ng program (its interpreter is uClibc-ng's loader, it needs libc.so.0
# and nothing of glibc: no glibc library, no GLIBC_ symbol version).
function(devlib_add_uclibc_check name)
  devlib_program_files(files ${ARGN})
  devlib_readelf(readelf)
  add_test(NAME ${name}
    COMMAND ${CMAKE_COMMAND} -DREADELF=${readelf} -DUCLIBC=ON -P ${PROJECT_SOURCE_DIR}/cmake/check-needed.cmake ${files})
endfunction()

# Adds the test NAME: every program built from the directories DIRS needs only
# the C library at run time (readelf -d: no libstdc++, no libgcc_s, nothing but
# libc and the dynamic loader; the sanitizer runtimes too in a sanitizer build).
# Skipped while none of the directories has a program yet.
function(devlib_add_program_check name)
  devlib_program_files(files ${ARGN})
  if(NOT files)
    add_test(NAME ${name} COMMAND sh -c "echo 'no program targets yet'; exit 77")
    set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77)
    return()
  endif()
  devlib_readelf(readelf)
  set(allowed "libc\\.so\\.[0-9]+|ld-linux[-a-z0-9_.]*\\.so\\.[0-9]+|ld\\.so\\.[0-9]+")
  if(DEVLIB_SANITIZE)
    string(APPEND allowed "|libasan\\.so\\.[0-9]+|libubsan\\.so\\.[0-9]+")
  endif()
  add_test(NAME ${name}
    COMMAND ${CMAKE_COMMAND} -DREADELF=${readelf} "-DALLOWED=${allowed}"
            -P ${PROJECT_SOURCE_DIR}/cmake/check-needed.cmake ${files})
endfunction()

# At the end of the directory: gives every test of it, the discovered cases
# too, the environment named by the arguments (NAME=VALUE each) when CTest
# starts.
function(devlib_test_environment)
  get_property(targets DIRECTORY PROPERTY BUILDSYSTEM_TARGETS)
  get_property(fixed DIRECTORY PROPERTY TESTS)
  set(script ${CMAKE_CURRENT_BINARY_DIR}/test_environment.cmake)
  file(WRITE ${script}
    "set(env [==[${ARGN}]==])\n"
    "set(tests [==[${fixed}]==])\n"
    "set(targets [==[${targets}]==])\n"
    "foreach(t IN LISTS targets)\n"
    "  if(DEFINED \${t}_TESTS)\n"
    "    list(APPEND tests \${\${t}_TESTS})\n"
    "  endif()\n"
    "endforeach()\n"
    "foreach(t IN LISTS tests)\n"
    "  set_tests_properties(\${t} PROPERTIES ENVIRONMENT \"\${env}\")\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()

# At the end of the directory: lets CTest read LIST when it starts and disable
# the cases named there (wildcards allowed), printing the reason of each.
function(devlib_apply_qemu_skips list)
  get_property(targets DIRECTORY PROPERTY BUILDSYSTEM_TARGETS)
  get_property(fixed DIRECTORY PROPERTY TESTS)
  set(script ${CMAKE_CURRENT_BINARY_DIR}/qemu_skips.cmake)
  file(WRITE ${script}
    "set(QEMU_SKIPS_LIST [==[${list}]==])\n"
    "set(QEMU_SKIPS_TARGETS [==[${targets}]==])\n"
    "set(QEMU_SKIPS_FIXED [==[${fixed}]==])\n"
    "include([==[${PROJECT_SOURCE_DIR}/cmake/qemu-skips-apply.cmake]==])\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()
