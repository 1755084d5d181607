# libprotobuf classes generated from proto/dataplane/v1, used by tests and benchmarks
# as an independent reader and writer of the data plane's bytes. Never linked into
# the product. protoc is called directly: the protobuf_generate of CMake 3.25 puts
# outputs relative to the calling folder, not to the import root.
function(vorn_proto_oracle)
  if(TARGET proto_oracle)
    return()
  endif()
  set(_out ${PROJECT_BINARY_DIR}/proto_oracle)
  set(_proto ${PROJECT_SOURCE_DIR}/proto/dataplane/v1/dataplane.proto)
  file(MAKE_DIRECTORY ${_out})
  add_custom_command(
    OUTPUT ${_out}/dataplane/v1/dataplane.pb.cc ${_out}/dataplane/v1/dataplane.pb.h
    COMMAND protobuf::protoc --cpp_out=${_out} -I ${PROJECT_SOURCE_DIR}/proto ${_proto}
    DEPENDS ${_proto}
    COMMENT "Generating the libprotobuf oracle classes")
  add_library(proto_oracle STATIC ${_out}/dataplane/v1/dataplane.pb.cc)
  target_include_directories(proto_oracle PUBLIC ${_out})
  target_link_libraries(proto_oracle PUBLIC protobuf::libprotobuf)
endfunction()
