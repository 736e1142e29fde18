# The build steps every library and test executable shares.
#
# Headers are reached as "<name>/<path>.hpp": the build tree holds a link
# include/<name> -> the library's src directory.
set(MEKLO_INCLUDE_ROOT ${CMAKE_BINARY_DIR}/include)
file(MAKE_DIRECTORY ${MEKLO_INCLUDE_ROOT})

set(MEKLO_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)
# g++ 12 at -O3 reports string concatenation as overlapping copies (its bug 105329).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND MEKLO_WARNINGS -Wno-restrict)
endif()
set(MEKLO_SANITIZE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)

# Line tables name the file and line of every frame of a failure or a
# sanitizer report; full debug info costs about a quarter of the compile time.
# Kept full in the libraries of a normal build, which ./dev run debugs.
option(MEKLO_FULL_DEBUG_INFO "Full debug info in tests and sanitizer builds too" OFF)
if(CMAKE_BUILD_TYPE MATCHES "^(Debug|RelWithDebInfo)$" AND NOT MEKLO_FULL_DEBUG_INFO)
  set(MEKLO_LIGHT_DEBUG_INFO -g1)
endif()

# Executables link with gold, in threads: the test executables are hundreds
# of megabytes, which the default linker takes twice as long over. A
# position-independent executable under the sanitizers carries millions of
# relative relocations (their per-check data), which the loader applies at
# every start: seconds per test process. Sanitizer builds link fixed-address
# executables instead.
function(meklo_compile_options target)
  target_compile_options(${target} PRIVATE ${MEKLO_WARNINGS})
  # In a unity file every source is an included one, so a class of a source
  # that holds a type from its anonymous namespace reads as a header's.
  if(MEKLO_UNITY)
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_link_options(${target} PRIVATE -fuse-ld=gold -Wl,--threads)
  endif()
  if(MEKLO_ASAN)
    target_compile_options(${target} PRIVATE ${MEKLO_SANITIZE} ${MEKLO_LIGHT_DEBUG_INFO})
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
    if(type STREQUAL "EXECUTABLE")
      target_link_options(${target} PRIVATE -no-pie)
    endif()
  endif()
endfunction()

# Headers that nearly every file includes, parsed once per target instead of
# once per file. Only outside headers: ours change too often. Off by default
# in optimised builds: g++ 12 then reports the standard library's own
# array-bounds false positives from a precompiled header as if they were ours.
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  option(MEKLO_PCH "Precompile the common outside headers" ON)
else()
  option(MEKLO_PCH "Precompile the common outside headers" OFF)
endif()
set(MEKLO_PCH_HEADERS
  <cstdint> <string> <string_view> <vector> <map> <optional> <memory> <functional>
  <utility> <expected> <chrono> <filesystem> <nlohmann/json.hpp> <fmt/format.h>)
set(MEKLO_TEST_PCH_HEADERS ${MEKLO_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)

# meklo_precompile(<target> [TESTS]): a precompiled header for a target of
# several files (for one file it would cost more than it saves).
function(meklo_precompile target)
  cmake_parse_arguments(PCH "TESTS" "" "" ${ARGN})
  get_target_property(sources ${target} SOURCES)
  list(LENGTH sources count)
  if(NOT MEKLO_PCH OR count LESS 3)
    return()
  endif()
  if(PCH_TESTS)
    target_precompile_headers(${target} PRIVATE ${MEKLO_TEST_PCH_HEADERS})
  else()
    target_precompile_headers(${target} PRIVATE ${MEKLO_PCH_HEADERS})
  endif()
  # ccache caches a file compiled against a precompiled header only with this.
  if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -fpch-preprocess)
  endif()
endfunction()

function(meklo_link_include name dir)
  if(NOT EXISTS ${MEKLO_INCLUDE_ROOT}/${name})
    file(CREATE_LINK ${dir} ${MEKLO_INCLUDE_ROOT}/${name} SYMBOLIC)
  endif()
endfunction()

# meklo_tests(<target> SOURCES <files>... DEPS <targets>... [LABELS <label>]
#             [RESOURCE_LOCK <name>] [REAL_KEYS] [SYSTEM]): tests holding one
# lock never run together. Test processes key their stores with a short
# derivation, unless REAL_KEYS: their stores are shared with the built program
# or the server, which derive the key in full. SYSTEM tests run whole programs
# or the development tooling (MEKLO_TEST_SET picks which kind a tree builds).
function(meklo_tests target)
  cmake_parse_arguments(T "REAL_KEYS;SYSTEM" "RESOURCE_LOCK" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT MEKLO_TESTS OR NOT T_SOURCES)
    return()
  endif()
  if(T_SYSTEM AND MEKLO_TEST_SET STREQUAL "unit")
    return()
  endif()
  if(NOT T_SYSTEM AND MEKLO_TEST_SET STREQUAL "system")
    return()
  endif()
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  add_executable(${target} ${T_SOURCES})
  # support_testing is defined after the first packages; names resolve at generation.
  target_link_libraries(${target} PRIVATE ${T_DEPS} support_testing GTest::gmock GTest::gtest_main)
  if(NOT T_REAL_KEYS)
    target_link_libraries(${target} PRIVATE sqlite_testing_cheap_keys)
  endif()
  meklo_compile_options(${target})
  target_compile_options(${target} PRIVATE ${MEKLO_LIGHT_DEBUG_INFO})
  meklo_precompile(${target} TESTS)
  set(lock)
  if(T_RESOURCE_LOCK)
    set(lock RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
  # One label only: test discovery splits a list of them, reading the second
  # as a property name.
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${T_LABELS}" ENVIRONMENT "MEKLO_TEST_MODE=1" ${lock})
endfunction()

# meklo_library(<name> <dir> [DEPS <targets>...] [EXCLUDE <files>...]) builds
# <dir>/src as one static library, its headers reached as "<name>/<path>.hpp".
function(meklo_library name dir)
  cmake_parse_arguments(L "" "" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/src/*.cpp)
  if(L_EXCLUDE)
    list(REMOVE_ITEM sources ${L_EXCLUDE})
  endif()
  add_library(${name} STATIC ${sources})
  meklo_link_include(${name} ${dir}/src)
  target_include_directories(${name} PUBLIC ${MEKLO_INCLUDE_ROOT} ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${L_DEPS})
  meklo_compile_options(${name})
  meklo_precompile(${name})
  if(MEKLO_ASAN)
    target_compile_options(${name} PUBLIC ${MEKLO_SANITIZE})
    target_link_options(${name} PUBLIC -fsanitize=address,undefined)
  endif()
endfunction()

# meklo_package(<name> [DEPS <targets>...] [TEST_DEPS <targets>...]): the
# library, its unit tests (tests/*.cpp outside tests/support) as one
# executable, and the tests of tests/slow, labelled slow, as another.
function(meklo_package name)
  cmake_parse_arguments(P "" "" "DEPS;TEST_DEPS" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  meklo_library(${name} ${dir} DEPS ${P_DEPS})

  file(GLOB_RECURSE unit_tests CONFIGURE_DEPENDS ${dir}/tests/*.cpp)
  list(FILTER unit_tests EXCLUDE REGEX "/tests/(support|process|slow)/")
  meklo_tests(${name}_tests SOURCES ${unit_tests} DEPS ${name} ${P_TEST_DEPS})
  file(GLOB_RECURSE slow_tests CONFIGURE_DEPENDS ${dir}/tests/slow/*.cpp)
  meklo_tests(${name}_slow_tests SOURCES ${slow_tests} DEPS ${name} ${P_TEST_DEPS} LABELS slow)
endfunction()

include(GoogleTest)
