# Every outside library the build uses, found once; components link the imported targets.
find_package(Threads REQUIRED)
find_package(Boost 1.81 CONFIG REQUIRED COMPONENTS url system)
find_package(OpenSSL 3.0 REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)

# The node's allocator. A message is decoded on the thread of the link it came
# in on and freed on the thread of the link it left by; glibc serialises such
# cross-thread frees on its arena locks, jemalloc hands them back per thread.
# Sanitizer and fuzz builds keep the allocator their runtime brings.
option(VORN_JEMALLOC "Link vornctl with jemalloc" ON)
if(VORN_JEMALLOC AND NOT VORN_SANITIZE AND NOT VORN_FUZZ)
  pkg_check_modules(JEMALLOC REQUIRED IMPORTED_TARGET jemalloc)
endif()

if(VORN_BUILD_TESTS OR VORN_BUILD_BENCH)
  find_package(GTest REQUIRED)
  find_package(Protobuf REQUIRED)
  pkg_check_modules(GRPCPP IMPORTED_TARGET grpc++)
endif()
if(VORN_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
