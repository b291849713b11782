# Parsers of outside input in platform/http: URLs, query strings and the router.
nimbrel_fuzzer(NAME http_url_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_url_fuzz.cpp
  LIBS platform_http)
nimbrel_fuzzer(NAME http_query_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_query_fuzz.cpp
  LIBS platform_http)
nimbrel_fuzzer(NAME http_router_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_router_fuzz.cpp
  LIBS platform_http)
nimbrel_fuzzer(NAME http_sniff_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_sniff_fuzz.cpp
  LIBS platform_http)
