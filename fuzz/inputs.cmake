# Parsers of smaller pieces of outside input: the host's user agent, PEM text
# from the host configuration, AWS version strings, data-source HTTP settings
# and yamux frame headers from the host.
nimbrel_fuzzer(NAME user_agent_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/user_agent_fuzz.cpp
  LIBS runtime_useragent runtime_config)
nimbrel_fuzzer(NAME semver_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/semver_fuzz.cpp
  LIBS platform_semver)
nimbrel_fuzzer(NAME http_settings_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_settings_fuzz.cpp
  LIBS runtime_httpclient)
nimbrel_fuzzer(NAME yamux_frame_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/yamux_frame_fuzz.cpp
  LIBS platform_yamux)
