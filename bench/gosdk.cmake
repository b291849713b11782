# The discovery benchmark's reference: the same AWS calls made by a Go program
# on AWS's SDK for Go (bench/gosdk-discovery), built with the system's Go from
# Debian's packaged SDK. Debian ships the SDK as one module whose requirement
# graph names a module it does not ship (go-jmespath's internal testify), so
# module mode cannot resolve it offline; the program is built in GOPATH mode
# against /usr/share/gocode instead, as Debian builds its own Go packages.
# Nothing is downloaded; the build cache stays inside the build tree. Only
# where Go and the SDK's STS and Prometheus ("amp") clients are installed.
include(${CMAKE_CURRENT_LIST_DIR}/standin-aws/standin.cmake)
find_path(NIMBREL_GO_AWS_SDK_DIR service/amp/api_client.go service/sts/api_client.go
          PATHS /usr/share/gocode/src/github.com/aws/aws-sdk-go-v2 NO_DEFAULT_PATH)
if(NOT NIMBREL_GO_EXECUTABLE OR NOT NIMBREL_GO_AWS_SDK_DIR)
  message(STATUS "go or golang-github-aws-aws-sdk-go-v2-dev not found: no gosdk-discovery")
  return()
endif()
set(gosdk_dir ${CMAKE_CURRENT_LIST_DIR}/gosdk-discovery)
set(gosdk_binary ${CMAKE_BINARY_DIR}/bench/gosdk-discovery/gosdk-discovery)
add_custom_command(
  OUTPUT ${gosdk_binary}
  COMMAND ${CMAKE_COMMAND} -E env GO111MODULE=off GOFLAGS= GOPROXY=off
          GOPATH=/usr/share/gocode GOCACHE=${CMAKE_BINARY_DIR}/go-cache
          ${NIMBREL_GO_EXECUTABLE} build -trimpath -o ${gosdk_binary} .
  WORKING_DIRECTORY ${gosdk_dir}
  DEPENDS ${gosdk_dir}/main.go
  COMMENT "Building gosdk-discovery (Go, AWS SDK)"
  VERBATIM)
add_custom_target(gosdk-discovery ALL DEPENDS ${gosdk_binary})

# Its calls and counts against the stand-in AWS over plain HTTP.
if(NIMBREL_TESTS AND NIMBREL_STANDIN_AWS)
  add_test(NAME gosdk_discovery_test
           COMMAND /usr/bin/python3 -m unittest -v test_gosdk_discovery
           WORKING_DIRECTORY ${gosdk_dir})
  set_tests_properties(gosdk_discovery_test PROPERTIES LABELS "bench" TIMEOUT 300)
  set_property(TEST gosdk_discovery_test APPEND PROPERTY ENVIRONMENT
               PYTHONDONTWRITEBYTECODE=1 NIMBREL_GOSDK_DISCOVERY=${gosdk_binary}
               NIMBREL_STANDIN_AWS=${NIMBREL_STANDIN_AWS})
endif()
