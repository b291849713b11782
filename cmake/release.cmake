# The release executable: one fully static, position-independent executable
# (static-pie) that needs nothing of the machine it runs on but a Linux
# kernel. Everything is linked from static archives: gRPC, protobuf, Abseil,
# re2, c-ares, pugixml, Boost.Context, OpenSSL, zlib, libcurl (built from
# Debian's source package by scripts/install-release-deps, found in
# NIMBREL_CURL_ROOT), the C++ runtime and the C library.
#
# Only nimbrel-app is built; the tests run against the ordinary build and,
# through the end-to-end harness, against this executable (scripts/release-check).
option(NIMBREL_RELEASE "Build the self-contained release executable" OFF)
set(NIMBREL_CURL_ROOT "" CACHE PATH "Prefix of the static libcurl the release links")

# Every build: each function and object in a section of its own, so that a
# static link keeps only what something calls. Kept the same in every build
# so that one compiler cache serves both.
add_compile_options(-ffunction-sections -fdata-sections)

if(NOT NIMBREL_RELEASE)
  return()
endif()
if(NIMBREL_SANITIZE OR NIMBREL_TSAN OR NIMBREL_FUZZ)
  message(FATAL_ERROR "NIMBREL_RELEASE builds without sanitizers or fuzzing")
endif()
if(NOT EXISTS "${NIMBREL_CURL_ROOT}/lib/libcurl.a")
  message(FATAL_ERROR "NIMBREL_RELEASE needs a static libcurl in NIMBREL_CURL_ROOT "
                      "(scripts/install-release-deps builds one); none at '${NIMBREL_CURL_ROOT}'")
endif()
set(NIMBREL_TESTS OFF CACHE BOOL "" FORCE)
set(NIMBREL_BENCH OFF CACHE BOOL "" FORCE)
set(NIMBREL_STATIC_DEPS ON CACHE BOOL "" FORCE)
# Libraries found by name are their static archives.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ZLIB_USE_STATIC_LIBS TRUE)
add_link_options(-static-pie -Wl,--gc-sections -Wl,--build-id=sha1)
# The hooks that record a throw's stack (base/throw_stack.cpp) and sample
# allocations (runtime/profiling/malloc_hooks.cpp) take the runtime's place
# through the linker: a static link has one definition per name and no dynamic
# symbols to look up.
# (NIMBREL_STATIC_EXECUTABLE is defined for those two files alone, so that
# every other object compiles as in the ordinary build and one compiler cache
# serves both.)
add_link_options(-Wl,--wrap=__cxa_throw -Wl,--wrap=malloc -Wl,--wrap=calloc -Wl,--wrap=realloc
                 -Wl,--wrap=free)
