# Build types: asan (the CI build: AddressSanitizer + UndefinedBehaviorSanitizer)
# and release (benchmarks). tsan is for local ThreadSanitizer runs.
set(HV_WARNINGS -Wall -Wextra -Wno-missing-field-initializers -Wnon-virtual-dtor)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND HV_WARNINGS -Wshadow=local)
else()
  list(APPEND HV_WARNINGS -Wno-gnu-statement-expression)
endif()
set(HV_SAN_FLAGS "-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer")
set(CMAKE_CXX_FLAGS_ASAN "-O1 -g ${HV_SAN_FLAGS}" CACHE STRING "" FORCE)
set(CMAKE_C_FLAGS_ASAN "-O1 -g ${HV_SAN_FLAGS}" CACHE STRING "" FORCE)
set(CMAKE_EXE_LINKER_FLAGS_ASAN "${HV_SAN_FLAGS}" CACHE STRING "" FORCE)
set(CMAKE_SHARED_LINKER_FLAGS_ASAN "${HV_SAN_FLAGS}" CACHE STRING "" FORCE)

set(HV_TSAN_FLAGS "-fsanitize=thread -fno-omit-frame-pointer")
set(CMAKE_CXX_FLAGS_TSAN "-O1 -g ${HV_TSAN_FLAGS}" CACHE STRING "" FORCE)
set(CMAKE_C_FLAGS_TSAN "-O1 -g ${HV_TSAN_FLAGS}" CACHE STRING "" FORCE)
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
# it, so that all share one set of flags and so one precompiled header.
add_compile_options(-pthread)
