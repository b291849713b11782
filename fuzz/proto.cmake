# Request messages from the host: arbitrary bytes decoded as each request
# message and converted into the runtime's records.
nimbrel_fuzzer(NAME proto_convert_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/proto_convert_fuzz.cpp
  LIBS runtime_backend)
