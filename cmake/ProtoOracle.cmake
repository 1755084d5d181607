# libprotobuf classes generated from the schemas in proto/ (the data plane and the
# three control-plane packages), used by tests and benchmarks as an independent
# reader and writer of our bytes. Never linked into the product. protoc is called
# directly: the protobuf_generate of CMake 3.25 puts outputs relative to the
# calling folder, not to the import root. google/protobuf/struct.proto comes from
# protoc's own include folder, its classes from libprotobuf.
function(vorn_proto_oracle)
  if(TARGET proto_oracle)
    return()
  endif()
  set(_out ${PROJECT_BINARY_DIR}/proto_oracle)
  set(_schemas dataplane/v1/dataplane controller/v1/controller controlplane/v1/controlplane
               channel_manager/v1/channel_manager)
  set(_protos "")
  set(_outputs "")
  set(_sources "")
  foreach(_s IN LISTS _schemas)
    list(APPEND _protos ${PROJECT_SOURCE_DIR}/proto/${_s}.proto)
    list(APPEND _outputs ${_out}/${_s}.pb.cc ${_out}/${_s}.pb.h)
    list(APPEND _sources ${_out}/${_s}.pb.cc)
  endforeach()
  file(MAKE_DIRECTORY ${_out})
  add_custom_command(
    OUTPUT ${_outputs}
    COMMAND protobuf::protoc --cpp_out=${_out} -I ${PROJECT_SOURCE_DIR}/proto ${_protos}
    DEPENDS ${_protos}
    COMMENT "Generating the libprotobuf oracle classes")
  add_library(proto_oracle STATIC ${_sources})
  target_include_directories(proto_oracle PUBLIC ${_out})
  target_link_libraries(proto_oracle PUBLIC protobuf::libprotobuf)
endfunction()
