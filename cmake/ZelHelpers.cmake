# Helpers every component uses, so flags and test registration stay in one place.

set(ZEL_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion
    -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Woverloaded-virtual -Werror)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # The fuzzing build uses clang; GCC-only diagnostic pragmas are not errors there.
  list(APPEND ZEL_WARNINGS -Wno-unknown-warning-option)
endif()

# zel_library(NAME SOURCES a.cpp ... [DEPS lib ...] [PUBLIC_DEPS lib ...] [HEADER_ONLY])
function(zel_library name)
  cmake_parse_arguments(ARG "HEADER_ONLY" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  if(ARG_HEADER_ONLY)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/core ${PROJECT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${ARG_PUBLIC_DEPS} ${ARG_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/core ${PROJECT_SOURCE_DIR}/include)
  target_compile_options(${name} PRIVATE ${ZEL_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_DEPS})
endfunction()

# zel_simd_sources(LEVEL sse42|avx2|avx512 FILES a.cpp ...): per-file instruction-set flags.
# Each such file keeps its symbols internal or in a level-specific namespace.
function(zel_simd_sources)
  cmake_parse_arguments(ARG "" "LEVEL" "FILES" ${ARGN})
  if(ARG_LEVEL STREQUAL "sse42")
    set(flags "-msse4.2")
  elseif(ARG_LEVEL STREQUAL "avx2")
    set(flags "-mavx2;-mfma")
  elseif(ARG_LEVEL STREQUAL "avx512")
    set(flags "-mavx512f;-mavx2;-mfma")
  else()
    message(FATAL_ERROR "unknown SIMD level ${ARG_LEVEL}")
  endif()
  # Source properties are per directory: call this from the directory that defines the target.
  set_source_files_properties(${ARG_FILES} PROPERTIES COMPILE_OPTIONS "${flags}")
endfunction()

# The headers nearly every test file includes. One target per tree precompiles them, and every
# test executable reuses that: parsing them took a second or more of each test file's build.
set(ZEL_TEST_HEADERS <gtest/gtest.h> <algorithm> <atomic> <chrono> <cmath> <cstdint> <cstdlib>
    <cstring> <functional> <limits> <memory> <optional> <random> <string> <thread> <vector>)

# What every test executable is compiled and linked with.
function(zel_test_flags name)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/core ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/tests)
  # The code under test is the libraries, built as the tree says; a test's own code (GoogleTest's
  # machinery, tables, references) takes most of the build's time and none of its speed matters,
  # so a Release tree compiles it at -O1, which builds it about a fifth faster, and a sanitizer tree
  # at -O0, which builds it a third faster and still instruments every access. Both compute the
  # same floats (no fast-math, no contraction at any level).
  if(ZEL_SANITIZE)
    set(test_opt -O0)
  else()
    set(test_opt $<$<CONFIG:Release>:-O1>)
  endif()
  target_compile_options(${name} PRIVATE ${ZEL_WARNINGS} ${test_opt})
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main GTest::gmock)
endfunction()

# zel_test(NAME SOURCES a.cpp ... DEPS lib ... [LABELS l ...] [C]): one GoogleTest executable, one CTest entry.
# Label "threads" marks tests that the ThreadSanitizer build runs.
function(zel_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT TARGET zel_test_headers)
    add_executable(zel_test_headers EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/tests/support/test_headers.cpp)
    zel_test_flags(zel_test_headers)
    target_precompile_headers(zel_test_headers PRIVATE ${ZEL_TEST_HEADERS})
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  zel_test_flags(${name})
  target_precompile_headers(${name} REUSE_FROM zel_test_headers)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "cpp;${ARG_LABELS}"
    ENVIRONMENT "ZEL_FIXTURES=${ZEL_FIXTURES_ROOT};ZEL_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

# zel_bench(NAME SOURCES a.cpp ... DEPS lib ...): one Google Benchmark executable under bench/.
function(zel_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/core ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/bench)
  target_compile_options(${name} PRIVATE ${ZEL_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
  set_property(GLOBAL APPEND PROPERTY ZEL_BENCHMARKS ${name})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endfunction()

# zel_fixtures(NAME SCRIPT gen.py [ARGS ...] [DEPENDS ...]): runs a Python generator at build time
# as `python3 gen.py --out <build>/fixtures/NAME ARGS...`, with tools/ and tests/ on PYTHONPATH.
# Generated fixtures live in the build tree, never in git. Tests find them through $ZEL_FIXTURES.
# With ZEL_SHARED_FIXTURES set, another tree generated them: the target only keeps its name.
function(zel_fixtures name)
  cmake_parse_arguments(ARG "" "SCRIPT" "ARGS;DEPENDS" ${ARGN})
  if(ZEL_SHARED_FIXTURES)
    add_custom_target(fixtures_${name})
    return()
  endif()
  set(out ${PROJECT_BINARY_DIR}/fixtures/${name})
  set(stamp ${out}/.stamp)
  file(GLOB_RECURSE py_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tools/*.py ${PROJECT_SOURCE_DIR}/tests/reference/*.py)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out}
    COMMAND ${CMAKE_COMMAND} -E env PYTHONPATH=${PROJECT_SOURCE_DIR}/tools:${PROJECT_SOURCE_DIR}/tests
            ${ZEL_PYTHON} ${ARG_SCRIPT} --out ${out} ${ARG_ARGS}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${ARG_SCRIPT} ${py_sources} ${ARG_DEPENDS}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} VERBATIM)
  add_custom_target(fixtures_${name} ALL DEPENDS ${stamp})
endfunction()
