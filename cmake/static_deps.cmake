# How the libraries Debian ships are linked.
#
# gRPC, protobuf, Abseil, re2, c-ares, upb, pugixml and Boost.Context are
# linked from their static archives: the plugin then maps and relocates ten
# shared objects at start instead of sixty, and holds only the parts of them
# it calls (about 4 MiB less resident at idle). OpenSSL and zlib stay shared:
# libcurl, opened on the first AWS call, loads them anyway. Sanitizer and
# fuzzing builds keep the shared libraries, which the ThreadSanitizer
# suppressions name (tests/tsan.supp).
option(NIMBREL_STATIC_DEPS "Link gRPC, protobuf, Abseil, re2 and others from static archives" ON)
set(NIMBREL_LINK_STATIC ${NIMBREL_STATIC_DEPS})
if(NIMBREL_SANITIZE OR NIMBREL_TSAN OR NIMBREL_FUZZ)
  set(NIMBREL_LINK_STATIC OFF)
endif()

# Linked by name (shared, or static in the release executable, which links
# everything statically) however the rest is: the C and C++ runtimes', and
# OpenSSL and zlib.
set(NIMBREL_ALWAYS_SHARED ssl crypto z dl rt m atomic pthread)

# nimbrel_find_archive(VAR name): the static archive lib<name>.a, or the name
# itself (linked shared) where there is none.
function(nimbrel_find_archive var name)
  string(MAKE_C_IDENTIFIER "NIMBREL_ARCHIVE_${name}" cache_var)
  find_library(${cache_var} NAMES lib${name}.a)
  if(${cache_var})
    set(${var} ${${cache_var}} PARENT_SCOPE)
  else()
    set(${var} ${name} PARENT_SCOPE)
  endif()
endfunction()

# nimbrel_pkg_library(TARGET name PKG prefix [EXCLUDE lib ...] [LINKS target ...])
# An interface target for a pkg-config package found by
# pkg_check_modules(<prefix> IMPORTED_TARGET ...): its shared libraries, or with
# static linking its archives (in one group, resolved in any order) and what
# they need. EXCLUDE leaves out libraries another target brings (LINKS).
function(nimbrel_pkg_library)
  cmake_parse_arguments(A "" "TARGET;PKG" "EXCLUDE;LINKS" ${ARGN})
  add_library(${A_TARGET} INTERFACE)
  if(NOT NIMBREL_LINK_STATIC)
    target_link_libraries(${A_TARGET} INTERFACE PkgConfig::${A_PKG} ${A_LINKS})
    return()
  endif()
  set(archives)
  set(shared)
  foreach(name IN LISTS ${A_PKG}_STATIC_LIBRARIES)
    if(name IN_LIST A_EXCLUDE)
      continue()
    elseif(name IN_LIST NIMBREL_ALWAYS_SHARED)
      list(APPEND shared ${name})
      continue()
    endif()
    nimbrel_find_archive(lib ${name})
    if(lib MATCHES "\\.a$")
      list(APPEND archives ${lib})
    else()
      list(APPEND shared ${lib})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES archives)
  list(REMOVE_DUPLICATES shared)
  target_include_directories(${A_TARGET} SYSTEM INTERFACE ${${A_PKG}_STATIC_INCLUDE_DIRS})
  target_compile_options(${A_TARGET} INTERFACE ${${A_PKG}_STATIC_CFLAGS_OTHER})
  list(LENGTH archives count)
  if(count GREATER 1)
    target_link_libraries(${A_TARGET} INTERFACE "$<LINK_GROUP:RESCAN,${archives}>")
  else()
    target_link_libraries(${A_TARGET} INTERFACE ${archives})
  endif()
  target_link_libraries(${A_TARGET} INTERFACE ${A_LINKS} ${shared} Threads::Threads)
endfunction()
