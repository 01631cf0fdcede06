# The linker: lld links a sanitizer test program (about 100 MB) in a fraction
# of GNU ld's time; the compiler's default linker where it is not installed.
set(HV_LINKER lld CACHE STRING "Linker passed as -fuse-ld= (lld, mold, gold); empty for the default")
if(HV_LINKER)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=${HV_LINKER} HV_HAVE_LINKER_${HV_LINKER})
  if(HV_HAVE_LINKER_${HV_LINKER})
    add_link_options(-fuse-ld=${HV_LINKER})
  else()
    message(STATUS "Linker ${HV_LINKER} not found: using the default linker")
  endif()
endif()
