# Project helpers shared by every folder's CMakeLists.txt.

# Adds each listed sub-folder. Folders are listed up front so that the layout
# is visible in one place. A listed folder without a CMakeLists.txt stops the
# configuration: a misspelt or removed folder would otherwise drop its
# library or tests without a word.
# NIMBREL_SKIP_DIRS (a list of folder paths relative to src/ or tests/) leaves
# folders out, for working on one part while another is mid-change.
set(NIMBREL_SKIP_DIRS "" CACHE STRING "Folders to leave out of the build")
function(nimbrel_add_subdirs)
  foreach(dir IN LISTS ARGN)
    if(dir IN_LIST NIMBREL_SKIP_DIRS)
      continue()
    endif()
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      message(FATAL_ERROR "nimbrel_add_subdirs: ${CMAKE_CURRENT_SOURCE_DIR}/${dir} has no "
                          "CMakeLists.txt; fix the folder's name in the list, or leave it out "
                          "with NIMBREL_SKIP_DIRS")
    endif()
    add_subdirectory(${dir})
  endforeach()
endfunction()

# The runtime options of the sanitizer a build uses, for every test and for
# the processes tests start (the plugin under the end-to-end harness too).
# ThreadSanitizer is told to ignore what happens inside the system's own
# gRPC, protobuf and Abseil libraries, which are not instrumented (see
# tests/tsan.supp); every report that involves our code still counts.
set(NIMBREL_SANITIZER_ENV "")
if(NIMBREL_SANITIZE)
  list(APPEND NIMBREL_SANITIZER_ENV
    "ASAN_OPTIONS=detect_leaks=1:strict_init_order=1"
    "UBSAN_OPTIONS=print_stacktrace=1")
endif()
set(NIMBREL_TSAN_OPTIONS "suppressions=${PROJECT_SOURCE_DIR}/tests/tsan.supp:second_deadlock_stack=1")
if(NIMBREL_TSAN)
  list(APPEND NIMBREL_SANITIZER_ENV "TSAN_OPTIONS=${NIMBREL_TSAN_OPTIONS}")
endif()

# nimbrel_test_environment(test VAR=VALUE ...)
# Adds variables to a test's environment, together with the sanitizer options.
function(nimbrel_test_environment test)
  set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT ${NIMBREL_SANITIZER_ENV} ${ARGN})
endfunction()

# nimbrel_test(NAME name SOURCES a.cpp ... LIBS lib ... [LABELS l ...])
# A GoogleTest executable registered with CTest as one test.
# The label "concurrency" marks the suites where threads meet; they are the
# ones run under the sanitizers in CI (target concurrency_suites builds them).
function(nimbrel_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
  find_package(GTest REQUIRED)
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest GTest::gtest_main)
  add_test(NAME ${T_NAME} COMMAND ${T_NAME} --gtest_brief=1)
  if(T_LABELS)
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}")
  endif()
  if("concurrency" IN_LIST T_LABELS)
    nimbrel_concurrency_targets(${T_NAME})
  endif()
  if(NIMBREL_SANITIZER_ENV)
    nimbrel_test_environment(${T_NAME})
  endif()
endfunction()

# nimbrel_concurrency_targets(target ...)
# Targets that the "concurrency" tests need built.
function(nimbrel_concurrency_targets)
  set_property(GLOBAL APPEND PROPERTY NIMBREL_CONCURRENCY_TARGETS ${ARGN})
endfunction()
