# The suite for Windows, run under Wine: every test file that does not need what Windows lacks,
# linked into one program (each program start under Wine costs about a second).  The files left
# out are named, with the reason, when the program starts (tests/windows/skipped.cpp).
set(PORTICO_WINDOWS_SKIPPED_TESTS
  "test_soak: child processes (fork), resource limits (setrlimit) and /proc descriptor counts"
  "test_log: the log hook is checked in forked children"
  "test_file_send: loop-thread reads are counted by interposing libc calls (dlsym)"
  "test_file_sendfile: files are sent from the page cache with Linux sendfile, which Windows lacks"
  "test_file_cache: the descriptor cache needs a lasting file number (inode), which Windows lacks")
set(windows_sources "")
foreach(src ${TEST_SOURCES})
  get_filename_component(name ${src} NAME_WE)
  set(skip FALSE)
  foreach(entry ${PORTICO_WINDOWS_SKIPPED_TESTS})
    string(FIND "${entry}" "${name}:" at)
    if(at EQUAL 0)
      set(skip TRUE)
    endif()
  endforeach()
  if(NOT skip)
    list(APPEND windows_sources ${src})
  endif()
endforeach()
set(skipped_header "// Made by tests/windows/tests.cmake.\n")
foreach(entry ${PORTICO_WINDOWS_SKIPPED_TESTS})
  string(APPEND skipped_header "\"${entry}\",\n")
endforeach()
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/skipped_tests.inc.new "${skipped_header}")
configure_file(${CMAKE_CURRENT_BINARY_DIR}/skipped_tests.inc.new ${CMAKE_CURRENT_BINARY_DIR}/skipped_tests.inc COPYONLY)
# nghttp2_linked.cpp: the static nghttp2 that portico_internal brings is whole and usable here.
add_executable(portico_tests ${windows_sources} ${CMAKE_CURRENT_SOURCE_DIR}/windows/skipped.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/windows/nghttp2_linked.cpp)
target_include_directories(portico_tests PRIVATE ${CMAKE_CURRENT_BINARY_DIR})
target_link_libraries(portico_tests PRIVATE portico_test_support GTest::gtest_main)
target_compile_options(portico_tests PRIVATE ${PORTICO_WARNINGS})
add_test(NAME portico_tests COMMAND portico_tests)
set_tests_properties(portico_tests PROPERTIES TIMEOUT 600
  ENVIRONMENT "PORTICO_SOURCE_DIR=${PROJECT_SOURCE_DIR};PORTICO_BINARY_DIR=${PROJECT_BINARY_DIR}")

# The four-loop run of the same program: the test suites (gtest's) of those files of
# PORTICO_FOUR_LOOP_TESTS that Windows builds, as a gtest filter, also written to
# four_loops.filter for scripts/test-windows.sh.
set(four_loop_suites "")
foreach(name ${PORTICO_FOUR_LOOP_TESTS})
  if(${CMAKE_CURRENT_SOURCE_DIR}/${name}.cpp IN_LIST windows_sources)
    file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/${name}.cpp heads REGEX "^TEST(_F|_P)?\\([A-Za-z0-9_]+,")
    foreach(head ${heads})
      string(REGEX REPLACE "^TEST(_F|_P)?\\(([A-Za-z0-9_]+),.*" "\\2.*" suite "${head}")
      # A parameterised suite's tests are named Instantiation/Suite.Test/param.
      if(head MATCHES "^TEST_P")
        set(suite "*/${suite}")
      endif()
      list(APPEND four_loop_suites ${suite})
    endforeach()
  endif()
endforeach()
list(REMOVE_DUPLICATES four_loop_suites)
list(JOIN four_loop_suites ":" four_loop_filter)
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/four_loops.filter.new "${four_loop_filter}\n")
configure_file(${CMAKE_CURRENT_BINARY_DIR}/four_loops.filter.new ${CMAKE_CURRENT_BINARY_DIR}/four_loops.filter COPYONLY)
add_test(NAME portico_tests_four_loops COMMAND portico_tests --gtest_filter=${four_loop_filter})
set_tests_properties(portico_tests_four_loops PROPERTIES TIMEOUT 600
  ENVIRONMENT "PORTICO_TEST_LOOPS=4;PORTICO_SOURCE_DIR=${PROJECT_SOURCE_DIR};PORTICO_BINARY_DIR=${PROJECT_BINARY_DIR}")
