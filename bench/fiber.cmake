# The fiber core's own costs: starting and joining tasks, a park and a wake,
# and a wide fan-out whose tasks all wait at once.
nimbrel_bench(NAME fiber_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/fiber_bench.cpp LIBS base)
