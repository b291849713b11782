# Router dispatch through the app's route table.
nimbrel_bench(NAME router_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/router_bench.cpp
  LIBS platform_http)
