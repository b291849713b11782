# One resources request fanned out over many regions and accounts against the
# fake AWS server with every call answered after 100 ms.
nimbrel_bench(NAME discovery_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/discovery_bench.cpp
  LIBS app_application app_client_aws platform_aws app_models base)
target_include_directories(discovery_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_compile_definitions(discovery_bench PRIVATE NIMBREL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")

# The transport's own cost per AWS call (libcurl alone against the stand-in),
# the floor under the plugin's CPU per call in discovery_process.py.
find_package(CURL REQUIRED)
add_executable(http_floor ${CMAKE_CURRENT_LIST_DIR}/http_floor.cpp)
target_link_libraries(http_floor PRIVATE CURL::libcurl)
