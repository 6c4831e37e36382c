# The Windows installation: one folder that a consumer builds against and ships from, with
# nothing else needed (cmake --install build-windows --prefix FOLDER):
#   portico.dll        stripped; needs only system DLLs
#   libportico.dll.a   import library for MinGW (-L FOLDER -lportico)
#   portico.lib        import library for MSVC, made by dlltool from portico.def
#   portico.def        the 21 exports
#   include/           portico.h with the uv.h it includes and uv.h's own uv/*.h
#   hello/             a C example with its Makefile, built against the folder alone
#   portico-serve.exe  the file server
# Consumers' PORTICO_API is dllimport (portico.h); nothing of OpenSSL or http-parser is shown.
set(PORTICO_MSVC_LIB ${CMAKE_BINARY_DIR}/portico.lib)
add_custom_command(OUTPUT ${PORTICO_MSVC_LIB}
  COMMAND ${CMAKE_DLLTOOL} --machine i386 --input-def ${PORTICO_DEF_FILE} --dllname portico.dll
          --output-lib ${PORTICO_MSVC_LIB}
  DEPENDS ${PORTICO_DEF_FILE}
  COMMENT "Import library for MSVC: portico.lib"
  VERBATIM)
add_custom_target(portico_msvc_lib ALL DEPENDS ${PORTICO_MSVC_LIB})

install(TARGETS portico RUNTIME DESTINATION . ARCHIVE DESTINATION .)
# Stripped in the folder only: the build tree keeps the symbols for debugging.
install(CODE "execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-unneeded
  \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/portico.dll\" RESULT_VARIABLE strip_rc)
if(NOT strip_rc EQUAL 0)
  message(FATAL_ERROR \"stripping portico.dll failed\")
endif()")
install(FILES ${PORTICO_MSVC_LIB} ${PORTICO_DEF_FILE} DESTINATION .)
install(FILES ${PROJECT_SOURCE_DIR}/include/portico.h ${PORTICO_WINDOWS_DEPS}/include/uv.h DESTINATION include)
install(DIRECTORY ${PORTICO_WINDOWS_DEPS}/include/uv DESTINATION include)
install(FILES ${PROJECT_SOURCE_DIR}/examples/hello/hello.c ${PROJECT_SOURCE_DIR}/examples/hello/Makefile
  DESTINATION hello)
if(TARGET portico-serve)
  install(TARGETS portico-serve RUNTIME DESTINATION .)
endif()
