# Install, in two components:
#   runtime      the programs that run on the router (arbd, dialgate, nvram):
#                all that a root file system staging tree takes;
#   development  the header, the static library, devlib.pc, the CMake package
#                (find_package(devlib) gives devlib::devlib) and the tool that
#                builds firmware images (fwimage).
# Without --component both are installed.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS devlib EXPORT devlibTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/devlib/devlib.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/devlib
  COMPONENT development)

foreach(prog arbd dialgate nvram)
  if(TARGET ${prog})
    install(TARGETS ${prog} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
  endif()
endforeach()
foreach(prog fwimage)
  if(TARGET ${prog})
    install(TARGETS ${prog} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT development)
  endif()
endforeach()

install(EXPORT devlibTargets NAMESPACE devlib:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/devlib
  COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/devlibConfig.cmake.in
  ${PROJECT_BINARY_DIR}/devlibConfig.cmake INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/devlib)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/devlibConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/devlibConfig.cmake ${PROJECT_BINARY_DIR}/devlibConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/devlib COMPONENT development)

# devlib.pc finds the prefix from its own directory, as many levels up as the
# library directory is deep (lib, lib64, lib/x86_64-linux-gnu), so the
# installed tree can move. Absolute directories are written as they are.
set(root /)
cmake_path(RELATIVE_PATH root BASE_DIRECTORY /${CMAKE_INSTALL_LIBDIR}/pkgconfig OUTPUT_VARIABLE up)
set(DEVLIB_PC_PREFIX "\${pcfiledir}/${up}")
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(DEVLIB_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(DEVLIB_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(DEVLIB_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/devlib.pc.in ${PROJECT_BINARY_DIR}/devlib.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/devlib.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)
