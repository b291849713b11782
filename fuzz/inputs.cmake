# Parsers of smaller pieces of outside input: the host's user agent, PEM text
# from the host configuration, AWS version strings, data-source HTTP settings
# and yamux frame headers from the host.
nimbrel_fuzzer(NAME user_agent_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/user_agent_fuzz.cpp
  LIBS runtime_useragent runtime_config)
nimbrel_fuzzer(NAME semver_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/semver_fuzz.cpp
  LIBS platform_semver)
nimbrel_fuzzer(NAME http_settings_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_settings_fuzz.cpp
  LIBS runtime_httpclient runtime_proxy)
nimbrel_fuzzer(NAME yamux_frame_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/yamux_frame_fuzz.cpp
  LIBS platform_yamux)
# What a SOCKS5 proxy answers, the host's handshake variables, and the
# profiling endpoint's environment and symbol lookups.
nimbrel_fuzzer(NAME socks5_reply_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/socks5_reply_fuzz.cpp
  LIBS runtime_proxy runtime_status)
nimbrel_fuzzer(NAME handshake_inputs_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/handshake_inputs_fuzz.cpp
  LIBS runtime_handshake)
nimbrel_fuzzer(NAME profiling_inputs_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/profiling_inputs_fuzz.cpp
  LIBS runtime_profiling)
# The requests of the profiling endpoint's HTTP clients.
nimbrel_fuzzer(NAME profiling_http_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/profiling_http_fuzz.cpp
  LIBS runtime_profiling)
# The host configuration map of every call and the feature toggle list.
nimbrel_fuzzer(NAME halvern_cfg_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/halvern_cfg_fuzz.cpp
  LIBS runtime_config)
