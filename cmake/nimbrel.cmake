# Project helpers shared by every folder's CMakeLists.txt.

# Adds each listed sub-folder that has a CMakeLists.txt. Folders are listed up
# front so that the layout is visible in one place; a folder that does not
# exist yet is simply skipped.
# NIMBREL_SKIP_DIRS (a list of folder paths relative to src/ or tests/) leaves
# folders out, for working on one part while another is mid-change.
set(NIMBREL_SKIP_DIRS "" CACHE STRING "Folders to leave out of the build")
function(nimbrel_add_subdirs)
  foreach(dir IN LISTS ARGN)
    if(dir IN_LIST NIMBREL_SKIP_DIRS)
      continue()
    endif()
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

# nimbrel_test(NAME name SOURCES a.cpp ... LIBS lib ... [LABELS l ...])
# A GoogleTest executable registered with CTest as one test.
function(nimbrel_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
  find_package(GTest REQUIRED)
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest GTest::gtest_main)
  add_test(NAME ${T_NAME} COMMAND ${T_NAME} --gtest_brief=1)
  if(T_LABELS)
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()
