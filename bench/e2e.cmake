# Whole-process benchmarks of the plugin (bench/run-e2e-bench): the bare gRPC
# server that gives the round-trip floor.
add_executable(e2e_baseline_server baseline_server.cpp)
target_link_libraries(e2e_baseline_server PRIVATE runtime_proto)

# The plugin's side of a multiplexed connection in front of the bare server,
# so both can be driven through plugin-host's relay.
add_executable(e2e_mux_front mux_front.cpp)
target_link_libraries(e2e_mux_front PRIVATE base platform_yamux)
