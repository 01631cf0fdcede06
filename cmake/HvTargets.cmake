# hv_library(NAME SOURCES ... DEPS ...): a package as a static library.
# Every header is included from the repository root
# ("base/json/json.h", "tools/havelo-machine/internal/audit/audit.h"), so
# two packages of one name in two trees never clash; the root and the
# generated settings folder are the only include directories.
function(hv_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(A_SOURCES)
    add_library(${name} STATIC ${A_SOURCES})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_compile_options(${name} PRIVATE ${HV_WARNINGS})
    target_link_libraries(${name} PUBLIC ${A_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  endif()
endfunction()

# Test programs' own units are compiled without optimisation in the sanitizer
# builds: they are assertions and fixtures, half the build's compile time at
# -O1, and the code under test keeps its optimisation level.
set(HV_TEST_FLAGS $<$<CONFIG:asan,tsan>:-O0>)

# Precompiled headers (GCC) for the tests: GoogleTest and the error header
# that every test includes are compiled once and reused by every test target
# from a donor compiled with the same flags. No source relies on them (each
# includes what it uses; -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON builds without
# them). Kept this small on purpose: a GCC precompiled header is a heap image
# of 100 MB and more, and loading a larger one (GoogleMock, the standard
# containers, the JSON records) cost the small units more than it saved; the
# libraries' units are small and go without. Headers are named as written in
# the code, so the generated header is the same in every clone and the
# compiler cache can share it.
set(HV_PCH_TEST <gtest/gtest.h> [["base/error/error.h"]])

# hv_precompiled_headers(): the donor target; call once GoogleTest is found
# and before any package is declared.
function(hv_precompiled_headers)
  if(NOT HV_BUILD_TESTS OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU" OR HV_BUILD_FUZZ
     OR CMAKE_DISABLE_PRECOMPILE_HEADERS)
    return()
  endif()
  set(anchor ${CMAKE_BINARY_DIR}/generated/pch_anchor.cpp)
  file(CONFIGURE OUTPUT ${anchor} CONTENT "// The unit that carries the tests' precompiled headers.\n")
  add_library(hv_pch_test OBJECT ${anchor})
  target_include_directories(hv_pch_test PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(hv_pch_test PRIVATE ${HV_WARNINGS} ${HV_TEST_FLAGS})
  target_link_libraries(hv_pch_test PRIVATE tl::expected GTest::gtest)
  target_precompile_headers(hv_pch_test PRIVATE ${HV_PCH_TEST})
endfunction()

# hv_test(NAME SOURCES ... DEPS ... [LABELS unit|e2e|root ...] [TIMEOUT s])
function(hv_test name)
  if(NOT HV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${HV_WARNINGS} ${HV_TEST_FLAGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(TARGET hv_pch_test)
    target_precompile_headers(${name} REUSE_FROM hv_pch_test)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT})
endfunction()

# hv_bench(NAME SOURCES ... DEPS ...): a Google Benchmark program, never a test.
function(hv_bench name)
  if(NOT HV_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark)
endfunction()

# hv_fuzz(NAME SOURCES ... DEPS ...): a libFuzzer target, built only with clang.
function(hv_fuzz name)
  if(NOT HV_BUILD_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${A_DEPS})
endfunction()
