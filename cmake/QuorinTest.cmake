# quorin_add_test(<name> SOURCES ... [LIBS ...] [SYSTEM] [SUBSET_FILTER <gtest filter>] [TIMEOUT <s>])
#
# Registers one GoogleTest executable with CTest. SYSTEM tests run daemons as
# processes; they get the label "system" and learn where the build, the sources,
# the shared recordings and (under emulation) the launcher are through the
# environment. With QUORIN_TEST_SUBSET on, a SYSTEM test runs only the cases
# matched by SUBSET_FILTER, and is left out when it has none.
set(QUORIN_TESTDATA_DIR "${CMAKE_SOURCE_DIR}/../shared/testdata" CACHE PATH "Recorded receiver logs, HCI captures and UCI files")
set(QUORIN_LAUNCHER "" CACHE STRING "Command prefix that runs target binaries (emulator), space separated")

function(quorin_add_test name)
  cmake_parse_arguments(T "SYSTEM" "SUBSET_FILTER;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(T_SYSTEM AND QUORIN_TEST_SUBSET AND NOT T_SUBSET_FILTER)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  set(args)
  if(T_SYSTEM AND QUORIN_TEST_SUBSET)
    set(args --gtest_filter=${T_SUBSET_FILTER})
  endif()
  add_test(NAME ${name} COMMAND ${name} ${args})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  set(labels unit)
  if(T_SYSTEM)
    set(labels system)
  endif()
  set(static 0)
  if(QUORIN_STATIC)
    set(static 1)
  endif()
  set_tests_properties(${name} PROPERTIES
    TIMEOUT ${T_TIMEOUT}
    LABELS "${labels}"
    ENVIRONMENT "QUORIN_BUILD_DIR=${CMAKE_BINARY_DIR};QUORIN_SOURCE_DIR=${CMAKE_SOURCE_DIR};QUORIN_TESTDATA_DIR=${QUORIN_TESTDATA_DIR};QUORIN_LAUNCHER=${QUORIN_LAUNCHER};QUORIN_STATIC=${static};ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1;UBSAN_OPTIONS=print_stacktrace=1")
endfunction()

# quorin_daemon_libs(<var>): the core libraries of the daemons built in this
# tree, for programs (fuzz targets, benchmarks) that drive their code.
function(quorin_daemon_libs out)
  set(libs)
  foreach(daemon post_handler ble_handler gps_handler modem_handler status_handler)
    if(TARGET ${daemon}_lib)
      list(APPEND libs ${daemon}_lib)
    endif()
  endforeach()
  set(${out} ${libs} PARENT_SCOPE)
endfunction()
