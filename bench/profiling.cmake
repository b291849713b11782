# Cost of the allocation sampler on a hot allocation loop, against the C
# library's allocator called directly.
nimbrel_bench(NAME profiling_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/profiling_alloc_bench.cpp
  LIBS runtime_profiling)
