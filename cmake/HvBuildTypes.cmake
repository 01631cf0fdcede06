# Build types: asan (the CI build: AddressSanitizer + UndefinedBehaviorSanitizer)
# and release (benchmarks). tsan is for local ThreadSanitizer runs.
set(HV_WARNINGS -Wall -Wextra -Wno-missing-field-initializers -Wnon-virtual-dtor)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND HV_WARNINGS -Wshadow=local)
else()
  list(APPEND HV_WARNINGS -Wno-gnu-statement-expression)
endif()
# Debug information of the sanitizer builds: line tables and function
# names (-g1) are what a sanitizer report and a backtrace need, at a fraction
# of full -g's compile time and size (the agent's test program shrinks from
# 243 MB). A developer who wants locals in a debugger configures with
# -DHV_DEBUG_INFO=-g.
set(HV_DEBUG_INFO "-g1" CACHE STRING "Debug information flag of the asan and tsan builds (-g1, -g)")
set(HV_SAN_FLAGS "-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer")
set(CMAKE_CXX_FLAGS_ASAN "-O1 ${HV_DEBUG_INFO} ${HV_SAN_FLAGS}" CACHE STRING "" FORCE)
set(CMAKE_C_FLAGS_ASAN "-O1 ${HV_DEBUG_INFO} ${HV_SAN_FLAGS}" CACHE STRING "" FORCE)
# Programs of the sanitizer builds are linked at a fixed address: a
# position-independent program of this size spends most of its start
# applying relocations (a third of `havelo-machine --help`'s CPU), and the
# tests start these programs thousands of times. Every library is static.
# (ThreadSanitizer keeps the default: its memory layout expects a
# position-independent program.)
set(HV_SAN_EXE_FLAGS "-no-pie")
set(CMAKE_EXE_LINKER_FLAGS_ASAN "${HV_SAN_FLAGS} ${HV_SAN_EXE_FLAGS}" CACHE STRING "" FORCE)
set(CMAKE_SHARED_LINKER_FLAGS_ASAN "${HV_SAN_FLAGS}" CACHE STRING "" FORCE)

set(HV_TSAN_FLAGS "-fsanitize=thread -fno-omit-frame-pointer")
set(CMAKE_CXX_FLAGS_TSAN "-O1 ${HV_DEBUG_INFO} ${HV_TSAN_FLAGS}" CACHE STRING "" FORCE)
set(CMAKE_C_FLAGS_TSAN "-O1 ${HV_DEBUG_INFO} ${HV_TSAN_FLAGS}" CACHE STRING "" FORCE)
set(CMAKE_EXE_LINKER_FLAGS_TSAN "${HV_TSAN_FLAGS}" CACHE STRING "" FORCE)

set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "" FORCE)

if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE asan CACHE STRING "asan, tsan, release or Debug" FORCE)
endif()

# Paths in debug information and __FILE__ are relative to the clone, so an
# object built in one folder is the same as one built in another (and the
# compiler cache can hand it over).
add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}/=)

# Every unit is compiled for threads, not only those whose libraries ask for
# it, so that all share one set of flags.
add_compile_options(-pthread)
