# The stand-in AWS server of the whole-process discovery benchmark
# (bench/run-discovery-bench).
include(${CMAKE_CURRENT_LIST_DIR}/standin-aws/standin.cmake)
