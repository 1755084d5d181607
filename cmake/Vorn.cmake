# Helpers that give every component, test and benchmark the same shape.

set(VORN_WARNINGS -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
# g++ 12 pairs an Asio coroutine frame's sized operator delete with the global
# operator new it cannot see past, and reports every awaitable as a mismatch. The
# frame allocates and frees through the same class, so the warning is false; it
# is off for g++ only, here once rather than file by file.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND VORN_WARNINGS -Wno-mismatched-new-delete)
endif()

# libstdc++ 12 offers std::expected only when __cpp_concepts reports C++20 concepts
# in full. clang 16 implements what <expected> needs (conditionally trivial special
# members) but still reports 201907, so raise the macro for it; older clang cannot
# compile <expected> at all.
set(VORN_EXPECTED_WORKAROUND "")
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 16)
  set(VORN_EXPECTED_WORKAROUND -Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L)
  add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:${VORN_EXPECTED_WORKAROUND}>")
endif()

# A compiler that cannot build std::expected cannot build any of our code, so a
# fuzz tree on it stops here instead of configuring a fuzz build without targets.
# The probe compiles with the same workaround flags as the real code.
if(VORN_FUZZ)
  include(CheckCXXSourceCompiles)
  list(JOIN VORN_EXPECTED_WORKAROUND " " CMAKE_REQUIRED_FLAGS)
  check_cxx_source_compiles("#include <expected>\nint main() { std::expected<int, int> e(1); return *e - 1; }"
                            VORN_STD_EXPECTED_COMPILES)
  unset(CMAKE_REQUIRED_FLAGS)
  if(NOT VORN_STD_EXPECTED_COMPILES)
    message(FATAL_ERROR "${CMAKE_CXX_COMPILER} (${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}) "
                        "cannot compile std::expected; fuzz with clang 16 or later (make fuzz picks clang++-16)")
  endif()
endif()

# A fuzz build instruments every library for coverage; the fuzz targets themselves
# add -fsanitize=fuzzer for libFuzzer's main.
if(VORN_FUZZ AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

if(VORN_SANITIZE)
  add_compile_options(-fsanitize=${VORN_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${VORN_SANITIZE})
  # GCC warns that ThreadSanitizer does not model atomic_thread_fence, which
  # asio's headers use; a warning we cannot act on would fail a build with
  # warnings as errors. What it leads to at run time is suppressed, with its
  # reason, in tests/tsan.supp.
  if(VORN_SANITIZE MATCHES "thread")
    add_compile_options(-Wno-tsan)
  endif()
  # Every sanitizer's instrumentation (thread, address, and undefined on its
  # own too) leads g++ 12's flow analysis to report reads of uninitialised
  # storage that the code does not make. Each report is on the branch of a
  # std::optional, std::expected or std::variant (or std::regex's state) that
  # the held alternative rules out: an empty optional assigned to or emplaced
  # into, a default-made expected or optional that Asio's channel moves into a
  # message when it is closed or cancelled. With warnings as errors that fails
  # the CI build of code the normal build passes; the normal build keeps the
  # warning, so a read of storage that is truly uninitialised is still caught.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND VORN_SANITIZE MATCHES "thread|address|undefined")
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
endif()

# vorn_component(NAME <name> [DEPS <targets...>] [PRIVATE_DEPS <targets...>])
# Builds src/<name>/**/*.cpp into the static library vorn_<name>; headers are
# included as "<name>/<file>.h" from src/.
function(vorn_component)
  cmake_parse_arguments(ARG "" "NAME" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(vorn_${ARG_NAME} STATIC ${_srcs})
  target_include_directories(vorn_${ARG_NAME} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(vorn_${ARG_NAME} PRIVATE ${VORN_WARNINGS})
  target_link_libraries(vorn_${ARG_NAME} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# vorn_test(NAME <name> [SOURCES <files...>] [LIBS <targets...>])
# One GoogleTest binary per component, registered with CTest as one test.
# Without SOURCES every *_test.cpp in the current folder is compiled.
function(vorn_test)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_include_directories(${ARG_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_compile_options(${ARG_NAME} PRIVATE ${VORN_WARNINGS})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  add_test(NAME ${ARG_NAME} COMMAND ${ARG_NAME} --gtest_brief=1)
  # A sanitizer runs the same binary several times slower: under the address
  # sanitizer e2e_tests passes every case it runs in a little over five
  # minutes. A sanitizer tree gives each binary three times as long, so a run
  # that is only slower is not ended as a hang.
  if(VORN_SANITIZE)
    set_tests_properties(${ARG_NAME} PROPERTIES TIMEOUT 900)
  else()
    set_tests_properties(${ARG_NAME} PROPERTIES TIMEOUT 300)
  endif()
endfunction()

# vorn_bench(NAME <name> SOURCES <files...> [LIBS <targets...>])
function(vorn_bench)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_include_directories(${ARG_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/bench)
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBS} benchmark::benchmark benchmark::benchmark_main)
  set_property(GLOBAL APPEND PROPERTY VORN_BENCHES ${ARG_NAME})
endfunction()

# vorn_fuzz(NAME <name> SOURCES <files...> LIBS <targets...>)
# With clang a libFuzzer target; with another compiler the same entry point is
# linked to the small mutation driver in fuzz/, so the target still runs under the
# sanitizers. Seeds live in fuzz/corpus/<name>/. Every target is listed in
# <build>/fuzz_targets.txt, which `make fuzz` runs one by one, so a target that is
# not built fails the run instead of dropping out of it.
function(vorn_fuzz)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_executable(${ARG_NAME} ${ARG_SOURCES})
    target_compile_options(${ARG_NAME} PRIVATE -fsanitize=fuzzer)
    target_link_options(${ARG_NAME} PRIVATE -fsanitize=fuzzer)
  else()
    add_executable(${ARG_NAME} ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/fuzz/rpc/standalone_driver.cpp)
  endif()
  target_include_directories(${ARG_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/fuzz)
  target_compile_options(${ARG_NAME} PRIVATE ${VORN_WARNINGS})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBS})
  set_property(GLOBAL APPEND PROPERTY VORN_FUZZERS ${ARG_NAME})
endfunction()

# Writes <build>/fuzz_targets.txt: "<name> <path>" per line. Called once, after
# every fuzz folder is added.
function(vorn_write_fuzz_list)
  get_property(_names GLOBAL PROPERTY VORN_FUZZERS)
  set(_content "")
  foreach(_name IN LISTS _names)
    string(APPEND _content "${_name} $<TARGET_FILE:${_name}>\n")
  endforeach()
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz_targets.txt CONTENT "${_content}")
endfunction()

# Subfolders that carry a CMakeLists.txt, in name order; link names resolve at
# generate time, so the order carries no meaning. The glob is re-checked at build
# time so a component added on another branch is picked up without a fresh tree.
function(vorn_add_subfolders)
  file(GLOB _lists RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  list(SORT _lists)
  foreach(_list IN LISTS _lists)
    get_filename_component(_child ${_list} DIRECTORY)
    add_subdirectory(${_child})
  endforeach()
endfunction()

# vorn_node_peers(<target>)
# Lets a test or benchmark run the Node.js peers in tests/interop: defines
# VORN_NODE_EXECUTABLE (empty when node is not installed, so the cases can skip)
# and VORN_INTEROP_DIR.
function(vorn_node_peers target)
  find_program(VORN_NODE_PROGRAM node)
  set(_node "${VORN_NODE_PROGRAM}")
  if(NOT _node)
    set(_node "")
  endif()
  target_compile_definitions(${target} PRIVATE
    VORN_NODE_EXECUTABLE="${_node}"
    VORN_INTEROP_DIR="${PROJECT_SOURCE_DIR}/tests/interop")
endfunction()
