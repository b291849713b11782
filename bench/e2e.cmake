# Whole-process benchmarks of the plugin (bench/run-e2e-bench): the bare gRPC
# server that gives the round-trip floor.
add_executable(e2e_baseline_server baseline_server.cpp)
target_link_libraries(e2e_baseline_server PRIVATE runtime_proto)
