# Metric updates on the per-call path and gathering for the diagnostics call.
nimbrel_bench(NAME metrics_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/metrics_bench.cpp
  LIBS platform_metrics)
