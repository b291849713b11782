# The JSON string escaper over arbitrary bytes.
nimbrel_fuzzer(NAME json_writer_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/json_writer_fuzz.cpp
  LIBS base)
