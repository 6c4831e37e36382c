# Installation: the header, the shared library with its SONAME link, a CMake package
# (find_package(portico CONFIG) -> portico::portico), a pkg-config file, and portico-serve.
# Windows installs one self-contained folder instead.
if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/windows-install.cmake)
  return()
endif()
include(CMakePackageConfigHelpers)

set(PORTICO_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/portico)

install(TARGETS portico EXPORT portico-targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/portico.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(EXPORT portico-targets NAMESPACE portico:: FILE portico-targets.cmake
  DESTINATION ${PORTICO_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/portico-config.cmake.in
  ${PROJECT_BINARY_DIR}/portico-config.cmake INSTALL_DESTINATION ${PORTICO_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/portico-config-version.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/portico-config.cmake ${PROJECT_BINARY_DIR}/portico-config-version.cmake
  DESTINATION ${PORTICO_CMAKE_DIR})

# portico.pc is written at install time, so that `cmake --install --prefix P` records P.
install(CODE "set(PORTICO_PC_IN \"${CMAKE_CURRENT_LIST_DIR}/portico.pc.in\")
set(PORTICO_PC_OUT \"${PROJECT_BINARY_DIR}/portico.pc\")
set(PORTICO_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
set(PORTICO_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
set(PORTICO_PC_VERSION \"${PROJECT_VERSION}\")")
install(CODE [[
  set(PORTICO_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  foreach(dir LIBDIR INCLUDEDIR)
    if(NOT IS_ABSOLUTE "${PORTICO_PC_${dir}}")
      set(PORTICO_PC_${dir} "\${prefix}/${PORTICO_PC_${dir}}")
    endif()
  endforeach()
  configure_file("${PORTICO_PC_IN}" "${PORTICO_PC_OUT}" @ONLY)
]])
install(FILES ${PROJECT_BINARY_DIR}/portico.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

if(TARGET portico-serve)
  install(TARGETS portico-serve RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
