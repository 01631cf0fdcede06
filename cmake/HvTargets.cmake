# Every package and test program is written down as it is declared, in
# building order, for the layering test (tests/layering): a line
# "library <folder> <target> <deps...>" or "test <folder> <sources...> DEPS
# <deps...>". tests/layering adds every executable, plain add_executable ones
# too, as "program" lines once all are declared.
function(hv_note_layering what)
  file(RELATIVE_PATH folder ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  list(JOIN ARGN " " rest)
  set_property(GLOBAL APPEND PROPERTY HV_LAYERING "${what} ${folder} ${rest}")
endfunction()

# hv_library(NAME SOURCES ... DEPS ...): a package as a static library.
# Every header is included from the repository root
# ("base/json/json.h", "tools/havelo-machine/internal/audit/audit.h"), so
# two packages of one name in two trees never clash; the root and the
# generated settings folder are the only include directories.
function(hv_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  hv_note_layering(library ${name} ${A_DEPS})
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

# A package's units are compiled together, up to HV_UNITY_BATCH a unit
# (CMake's unity build): each of our units parses the same standard,
# JSON-record and GoogleTest headers and instantiates the same record
# codecs, so a batch pays for them once. Measured on the agent's test
# program, 301 CPU-seconds as 16 units, 71 as one. Names a unit keeps to
# itself (an anonymous namespace, a static) must therefore be unique in
# its package. HV_UNITY_BUILD=OFF compiles each file alone, which a
# developer may prefer while editing one file over and over.
# The release build never batches: the optimiser treats a batch as one
# unit and does worse on hot loops (measured, the JSON reader's string
# scan parsed 35-45% slower batched with its neighbours), and release is
# the build that people run and measure; its compile time is no one's wait.
option(HV_UNITY_BUILD "Compile each package's units in batches (never in the release build)" ON)
set(HV_UNITY_BATCH 16 CACHE STRING "Units a batch of the unity build holds")
string(TOLOWER "${CMAKE_BUILD_TYPE}" hv_build_type)
if(HV_UNITY_BUILD AND NOT hv_build_type STREQUAL "release")
  set(CMAKE_UNITY_BUILD ON)
else()
  set(CMAKE_UNITY_BUILD OFF)
endif()
set(CMAKE_UNITY_BUILD_BATCH_SIZE ${HV_UNITY_BATCH})

# Test programs' own units are compiled without optimisation in the sanitizer
# builds: they are assertions and fixtures, half the build's compile time at
# -O1, and the code under test keeps its optimisation level.
set(HV_TEST_FLAGS $<$<CONFIG:asan,tsan>:-O0>)

# No precompiled header: GCC's is a heap image of 100 MB that each unit
# loads, and its collector then walks it; measured on the test units, a
# header with only GoogleTest and the error header saved the small units
# half a second and cost the large ones (the agent's and the daemon's
# tests) three to ten seconds each.

# Tests are scheduled by what they spend their time on. scripts/test runs
# ctest with HV_TEST_SLOTS_PER_CORE slots a core; a test that computes takes
# that many slots (about one such test a core), a test declared WAITS (it
# spends most of its time waiting on programs, sockets and timers: measured
# under a full suite, its CPU time under half its wall time) takes one, so
# several run beside each other on a core. Most end-to-end tests compute:
# the sanitizer-built programs they start are CPU-bound.
set(HV_TEST_SLOTS_PER_CORE 3 CACHE INTERNAL "")

# Every test program runs in an environment of its own (testing/hermetic):
# nothing a person exported changes a result. A variable given to a test
# through ctest's ENVIRONMENT reaches it only when testing/hermetic lets it
# through (the sanitizers' and GoogleTest's do).
set(HV_HERMETIC ${CMAKE_SOURCE_DIR}/testing/hermetic CACHE INTERNAL "")

# hv_test(NAME SOURCES ... DEPS ... [LABELS unit|e2e|root ...] [TIMEOUT s]
#         [WAITS] [SHARDS n] [COST s])
# SHARDS runs the program as n tests, each with a share of its cases
# (GoogleTest's sharding), for a long program whose cases mostly wait.
# COST is about the seconds the program (each shard, with SHARDS) takes in
# a full run on two cores.
# ctest starts the costliest tests first; without a cost, and on a clean
# checkout without the cost data of an earlier run, it keeps the declared
# order, and a long test declared late runs on alone at the end.
function(hv_test name)
  if(NOT HV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "WAITS" "TIMEOUT;SHARDS;COST" "SOURCES;DEPS;LABELS" ${ARGN})
  hv_note_layering(test ${A_SOURCES} DEPS ${A_DEPS})
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set(slots ${HV_TEST_SLOTS_PER_CORE})
  if(A_WAITS)
    set(slots 1)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${HV_WARNINGS} ${HV_TEST_FLAGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  set(env "")
  if(CMAKE_BUILD_TYPE STREQUAL "tsan")
    # Also reaches the programs a test starts. halt_on_error=0 lists every
    # race of a run; exitcode makes any of them fail the test.
    list(APPEND env
      "TSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/testing/tsan.supp:halt_on_error=0:exitcode=66:second_deadlock_stack=1")
  endif()
  if(A_SHARDS)
    math(EXPR last "${A_SHARDS} - 1")
    foreach(i RANGE ${last})
      set(shardEnv ${env} "GTEST_TOTAL_SHARDS=${A_SHARDS}" "GTEST_SHARD_INDEX=${i}")
      add_test(NAME ${name}/${i} COMMAND ${HV_HERMETIC} $<TARGET_FILE:${name}>)
      set_tests_properties(${name}/${i} PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT} PROCESSORS ${slots}
        ENVIRONMENT "${shardEnv}")
      if(A_COST)
        set_tests_properties(${name}/${i} PROPERTIES COST ${A_COST})
      endif()
    endforeach()
  else()
    add_test(NAME ${name} COMMAND ${HV_HERMETIC} $<TARGET_FILE:${name}>)
    set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT} PROCESSORS ${slots})
    if(A_COST)
      set_tests_properties(${name} PROPERTIES COST ${A_COST})
    endif()
    if(env)
      set_tests_properties(${name} PROPERTIES ENVIRONMENT "${env}")
    endif()
  endif()
endfunction()

# hv_bench(NAME SOURCES ... DEPS ...): a Google Benchmark program, never a test.
function(hv_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  hv_note_layering(test ${A_SOURCES} DEPS ${A_DEPS})
  if(NOT HV_BUILD_BENCH)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark)
  # hv_benches builds every benchmark; scripts/bench runs what it lists.
  if(NOT TARGET hv_benches)
    add_custom_target(hv_benches)
  endif()
  add_dependencies(hv_benches ${name})
endfunction()

# hv_fuzz(NAME SOURCES ... DEPS ...): a libFuzzer target, built only with clang.
function(hv_fuzz name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  hv_note_layering(test ${A_SOURCES} DEPS ${A_DEPS})
  if(NOT HV_BUILD_FUZZ)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${A_DEPS})
endfunction()
