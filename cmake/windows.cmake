# The 32-bit Windows build (cross-compiled with cmake/mingw-i686.cmake): libuv, OpenSSL,
# http-parser and nghttp2 as static libraries under PORTICO_WINDOWS_DEPS (scripts/windows-deps.sh builds them),
# the GCC runtime linked statically so that portico.dll needs only system DLLs, and the exported
# functions listed in a module-definition file made from abi/symbols.txt.
if(NOT PORTICO_WINDOWS_DEPS)
  message(FATAL_ERROR "PORTICO_WINDOWS_DEPS must name the folder scripts/windows-deps.sh printed")
endif()

set(PORTICO_WIN_SYSTEM_LIBS ws2_32 iphlpapi userenv psapi user32 advapi32 crypt32 dbghelp)
add_library(PkgConfig::LIBUV STATIC IMPORTED)
set_target_properties(PkgConfig::LIBUV PROPERTIES
  IMPORTED_LOCATION ${PORTICO_WINDOWS_DEPS}/lib/libuv.a
  INTERFACE_INCLUDE_DIRECTORIES ${PORTICO_WINDOWS_DEPS}/include
  INTERFACE_LINK_LIBRARIES "${PORTICO_WIN_SYSTEM_LIBS}")
set(OPENSSL_ROOT_DIR ${PORTICO_WINDOWS_DEPS})
set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL 3.0 REQUIRED)
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32)
set(HTTP_PARSER_INCLUDE_DIR ${PORTICO_WINDOWS_DEPS}/include)
set(HTTP_PARSER_LIBRARY ${PORTICO_WINDOWS_DEPS}/lib/libhttp_parser.a)
# nghttp2 under the name pkg-config gives it elsewhere; NGHTTP2_STATICLIB keeps its declarations
# from asking for dllimport.
foreach(file lib/libnghttp2.a include/nghttp2/nghttp2.h include/nghttp2/nghttp2ver.h)
  if(NOT EXISTS ${PORTICO_WINDOWS_DEPS}/${file})
    message(FATAL_ERROR "${PORTICO_WINDOWS_DEPS} has no ${file}: run scripts/windows-deps.sh again, "
      "it adds nghttp2 to the folder")
  endif()
endforeach()
add_library(PkgConfig::NGHTTP2 STATIC IMPORTED)
set_target_properties(PkgConfig::NGHTTP2 PROPERTIES
  IMPORTED_LOCATION ${PORTICO_WINDOWS_DEPS}/lib/libnghttp2.a
  INTERFACE_INCLUDE_DIRECTORIES ${PORTICO_WINDOWS_DEPS}/include
  INTERFACE_COMPILE_DEFINITIONS NGHTTP2_STATICLIB)
set(THREADS_PREFER_PTHREAD_FLAG OFF)
find_package(Threads REQUIRED)

add_link_options(-static)

file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/../abi/symbols.txt PORTICO_EXPORTS)
set(PORTICO_DEF "LIBRARY portico.dll\nEXPORTS\n")
foreach(name ${PORTICO_EXPORTS})
  string(APPEND PORTICO_DEF "  ${name}\n")
endforeach()
file(WRITE ${CMAKE_BINARY_DIR}/portico.def.new "${PORTICO_DEF}")
configure_file(${CMAKE_BINARY_DIR}/portico.def.new ${CMAKE_BINARY_DIR}/portico.def COPYONLY)
set(PORTICO_DEF_FILE ${CMAKE_BINARY_DIR}/portico.def)

# Tests and examples run under Wine, with a prefix of their own in the build tree.
if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(PORTICO_WINE wine REQUIRED)
  file(WRITE ${CMAKE_BINARY_DIR}/wine-run.sh
    "#!/bin/sh\nexport WINEPREFIX='${CMAKE_BINARY_DIR}/wineprefix' WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml='\nexec '${PORTICO_WINE}' \"$@\"\n")
  file(CHMOD ${CMAKE_BINARY_DIR}/wine-run.sh PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
    GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run.sh)
endif()
