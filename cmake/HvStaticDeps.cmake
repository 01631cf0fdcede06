# Release programs carry their libraries inside: the daemon starts
# `havelo-machine status --json` every few seconds, and on such a short run
# the dynamic loader's work for each shared library (mapping, symbol lookup,
# relocation, the pages it dirties) is most of the cost. The C++ runtime and
# the libraries found with pkg-config are linked from their static archives
# when the system has them; libcurl and libcrypto stay shared and are opened
# only when first used. The sanitizer builds link the shared libraries, as
# the sanitizers' runtimes expect.
string(TOLOWER "${CMAKE_BUILD_TYPE}" _hv_build_type)
if(_hv_build_type STREQUAL "release")
  set(_hv_static_default ON)
else()
  set(_hv_static_default OFF)
endif()
option(HV_STATIC_DEPS "Link the C++ runtime and the pkg-config libraries statically" ${_hv_static_default})

# hv_link_static(TARGET ARCHIVE_NAME... [EXTRA lib...]): points an imported
# pkg-config target at the static archives when every one of them exists.
function(hv_link_static target)
  cmake_parse_arguments(A "" "" "ARCHIVES;EXTRA" ${ARGN})
  if(NOT HV_STATIC_DEPS OR NOT TARGET ${target})
    return()
  endif()
  set(paths)
  foreach(archive IN LISTS A_ARCHIVES)
    find_library(_hv_a_${archive} NAMES ${archive} NO_CACHE)
    if(NOT _hv_a_${archive})
      message(STATUS "${archive} not found: ${target} stays shared")
      return()
    endif()
    list(APPEND paths ${_hv_a_${archive}})
  endforeach()
  set_property(TARGET ${target} PROPERTY INTERFACE_LINK_LIBRARIES ${paths} ${A_EXTRA})
endfunction()

if(HV_STATIC_DEPS)
  add_link_options($<$<LINK_LANGUAGE:CXX>:-static-libstdc++> -static-libgcc)
endif()
