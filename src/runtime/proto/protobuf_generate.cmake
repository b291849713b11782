# nimbrel_protobuf_generate(SRCS_VAR var ROOT dir OUT_DIR dir PROTOS a.proto ... [GRPC])
#
# Generates C++ messages (and with GRPC the service stubs) at build time for
# each schema in PROTOS, given relative to ROOT. The import path is ROOT plus
# the well-known types shipped with protoc, so a schema's descriptor file name
# is its path below ROOT. Outputs land in OUT_DIR mirroring that path; the
# generated file names are appended to `var` in the caller's scope.
find_program(NIMBREL_PROTOC protoc REQUIRED)
find_program(NIMBREL_GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)
find_path(NIMBREL_PROTOBUF_WKT_DIR google/protobuf/any.proto REQUIRED)

function(nimbrel_protobuf_generate)
  cmake_parse_arguments(P "GRPC" "SRCS_VAR;ROOT;OUT_DIR" "PROTOS" ${ARGN})
  set(generated)
  foreach(rel IN LISTS P_PROTOS)
    string(REGEX REPLACE "\\.proto$" "" stem ${rel})
    set(outs ${P_OUT_DIR}/${stem}.pb.cc ${P_OUT_DIR}/${stem}.pb.h)
    set(args --cpp_out=${P_OUT_DIR})
    if(P_GRPC)
      list(APPEND outs ${P_OUT_DIR}/${stem}.grpc.pb.cc ${P_OUT_DIR}/${stem}.grpc.pb.h)
      list(APPEND args --grpc_out=${P_OUT_DIR}
                       --plugin=protoc-gen-grpc=${NIMBREL_GRPC_CPP_PLUGIN})
    endif()
    add_custom_command(
      OUTPUT ${outs}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${P_OUT_DIR}
      COMMAND ${NIMBREL_PROTOC} --proto_path=${P_ROOT} --proto_path=${NIMBREL_PROTOBUF_WKT_DIR}
              ${args} ${P_ROOT}/${rel}
      DEPENDS ${P_ROOT}/${rel} ${NIMBREL_PROTOC} ${NIMBREL_GRPC_CPP_PLUGIN}
      COMMENT "Generating C++ from ${rel}"
      VERBATIM)
    list(APPEND generated ${outs})
  endforeach()
  set(${P_SRCS_VAR} ${${P_SRCS_VAR}} ${generated} PARENT_SCOPE)
endfunction()
