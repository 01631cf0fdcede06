# Every source of the programs compiled on its own, for syntax only.
# The unity build compiles a package's units in batches, where a unit that
# misses an include compiles all the same when a unit before it in its batch
# included the header; the release build, which never batches, then fails.
# hv_alone (part of `all` whenever units are batched) checks each source of
# base/, wire/, tools/ and apps/ but tests, benchmarks and fuzz targets with
# -fsyntax-only: no code is generated, Ninja checks a source again only when
# it or a header it includes changed, and the compiler cache keeps the
# answers. A target's only source is compiled alone by the build itself and
# is left out. HV_CHECK_ALONE=OFF leaves the whole check out.
option(HV_CHECK_ALONE "Compile each program source alone for syntax when the build batches units" ON)

# The production targets of `dir` and the folders below it.
function(hv_alone_targets dir out)
  set(found "")
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    hv_alone_targets(${sub} below)
    list(APPEND found ${below})
  endforeach()
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "STATIC_LIBRARY" OR (type STREQUAL "EXECUTABLE" AND NOT target MATCHES "_(test|bench|fuzz)$"))
      list(APPEND found ${target})
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(hv_check_alone)
  if(NOT HV_CHECK_ALONE OR NOT CMAKE_UNITY_BUILD)
    return()
  endif()
  set(stamps "")
  if(CMAKE_CXX_EXTENSIONS)
    set(std -std=gnu++${CMAKE_CXX_STANDARD})
  else()
    set(std -std=c++${CMAKE_CXX_STANDARD})
  endif()
  hv_alone_targets(${CMAKE_SOURCE_DIR} targets)
  foreach(target IN LISTS targets)
    get_target_property(dir ${target} SOURCE_DIR)
    file(RELATIVE_PATH folder ${CMAKE_SOURCE_DIR} ${dir})
    if(NOT folder MATCHES "^(base|wire|tools|apps)(/|$)")
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.cpp$")
    list(FILTER sources EXCLUDE REGEX "_(test|bench|fuzz)\\.cpp$")
    list(LENGTH sources count)
    if(count LESS 2)
      continue()
    endif()
    set(defs "$<TARGET_PROPERTY:${target},COMPILE_DEFINITIONS>")
    # The system's own folder stays last, where the compiler puts it.
    set(incs "$<FILTER:$<REMOVE_DUPLICATES:$<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>>,EXCLUDE,^/usr/include$>")
    foreach(source IN LISTS sources)
      get_filename_component(path ${source} ABSOLUTE BASE_DIR ${dir})
      file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${path})
      set(stamp ${CMAKE_BINARY_DIR}/alone/${rel}.ok)
      if(stamp IN_LIST stamps)
        continue()
      endif()
      add_custom_command(OUTPUT ${stamp}
        COMMAND ${CMAKE_CXX_COMPILER_LAUNCHER} ${CMAKE_CXX_COMPILER} ${std} -fsyntax-only -c
                "$<$<BOOL:${defs}>:-D$<JOIN:${defs},;-D>>" "$<$<BOOL:${incs}>:-I$<JOIN:${incs},;-I>>"
                -MD -MF ${stamp}.d -MT ${stamp} ${path}
        COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
        DEPENDS ${path}
        DEPFILE ${stamp}.d
        COMMENT "Compiling ${rel} alone"
        COMMAND_EXPAND_LISTS
        VERBATIM)
      list(APPEND stamps ${stamp})
    endforeach()
  endforeach()
  add_custom_target(hv_alone ALL DEPENDS ${stamps})
endfunction()
