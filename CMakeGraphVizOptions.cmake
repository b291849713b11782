# Read by `cmake --graphviz` (scripts/check-includes reads the whole graph):
# no file per target, since a link group's name makes too long a file name.
set(GRAPHVIZ_GENERATE_PER_TARGET FALSE)
set(GRAPHVIZ_GENERATE_DEPENDERS FALSE)
