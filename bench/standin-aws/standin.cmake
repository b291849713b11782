# The stand-in AWS server for the discovery benchmark and the fan-out limit
# test, built from Go's standard library with the system's Go tree: no module
# downloads, the build cache inside the build tree. Included from bench/ and
# tests/, whichever is configured; defined once.
include_guard(GLOBAL)
find_program(NIMBREL_GO_EXECUTABLE go)
if(NOT NIMBREL_GO_EXECUTABLE)
  message(STATUS "go not found: no stand-in AWS server, no discovery process benchmark")
  return()
endif()
set(NIMBREL_STANDIN_AWS ${CMAKE_BINARY_DIR}/bench/standin-aws/standin-aws)
set(NIMBREL_STANDIN_AWS ${NIMBREL_STANDIN_AWS} CACHE INTERNAL "the stand-in AWS server binary")
set(standin_dir ${CMAKE_CURRENT_LIST_DIR})
add_custom_command(
  OUTPUT ${NIMBREL_STANDIN_AWS}
  COMMAND ${CMAKE_COMMAND} -E env GOFLAGS=-mod=mod GOPROXY=off GO111MODULE=on
          GOCACHE=${CMAKE_BINARY_DIR}/go-cache GOPATH=${CMAKE_BINARY_DIR}/go-path
          ${NIMBREL_GO_EXECUTABLE} build -trimpath -o ${NIMBREL_STANDIN_AWS} .
  WORKING_DIRECTORY ${standin_dir}
  DEPENDS ${standin_dir}/main.go ${standin_dir}/tls.go ${standin_dir}/dns.go ${standin_dir}/go.mod
  COMMENT "Building the stand-in AWS server (Go)"
  VERBATIM)
add_custom_target(standin-aws ALL DEPENDS ${NIMBREL_STANDIN_AWS})
