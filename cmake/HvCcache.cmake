# The compiler cache. Every compile goes through ccache when it is installed
# (or named as the launcher), set so that a fresh clone in another folder hits
# what the developer's own build stored:
# - paths under the clone are hashed relative to the build folder;
# - the build folder itself is not hashed: debug information and __FILE__
#   hold paths relative to the clone (-ffile-prefix-map in HvBuildTypes);
# - a header written a moment ago (the generated settings) is not refused
#   (time_macros, include_file_mtime, include_file_ctime).
# The cache's size is the user's ccache setting (scripts/test bounds it).
# -DHV_CCACHE=OFF or CCACHE_DISABLE=1 compiles without it.
option(HV_CCACHE "Compile through ccache when it is installed" ON)

if(HV_CCACHE)
  set(hv_ccache "")
  if(CMAKE_CXX_COMPILER_LAUNCHER)
    list(GET CMAKE_CXX_COMPILER_LAUNCHER 0 hv_first)
    get_filename_component(hv_first_name "${hv_first}" NAME)
    list(LENGTH CMAKE_CXX_COMPILER_LAUNCHER hv_count)
    if(hv_first_name STREQUAL "ccache" AND hv_count EQUAL 1)
      set(hv_ccache "${hv_first}")
    endif()
  else()
    find_program(HV_CCACHE_PROGRAM ccache)
    if(HV_CCACHE_PROGRAM)
      set(hv_ccache "${HV_CCACHE_PROGRAM}")
    endif()
  endif()
  if(hv_ccache)
    set(hv_launcher ${CMAKE_COMMAND} -E env
      CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}
      CCACHE_NOHASHDIR=true
      CCACHE_SLOPPINESS=time_macros,include_file_mtime,include_file_ctime
      ${hv_ccache})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${hv_launcher})
    set(CMAKE_C_COMPILER_LAUNCHER ${hv_launcher})
    message(STATUS "Compiler cache: ${hv_ccache}")
  endif()
endif()
