nimbrel_bench(NAME app_bench SOURCES app_bench.cpp
  LIBS app_application app_client_inmem app_api app_models platform_http base)
