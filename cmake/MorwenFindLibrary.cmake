# morwen_find_library(<Package> TARGET <ns::name> HEADER <file> [PATH_SUFFIXES ...]
#                     LIBRARY <name> [EXTRA_INCLUDE_HEADER <file> EXTRA_PATH_SUFFIXES ...])
# Locates a C library by its header and its library file only (find_path/find_library) and
# defines an imported target for it.
include_guard(GLOBAL)
function(morwen_find_library package)
  cmake_parse_arguments(ARG "" "TARGET;HEADER;LIBRARY;EXTRA_INCLUDE_HEADER"
    "PATH_SUFFIXES;EXTRA_PATH_SUFFIXES;HINTS;LINK" ${ARGN})
  string(MAKE_C_IDENTIFIER "${ARG_TARGET}" var)
  find_path(${var}_INCLUDE_DIR ${ARG_HEADER} PATH_SUFFIXES ${ARG_PATH_SUFFIXES})
  find_library(${var}_LIBRARY NAMES ${ARG_LIBRARY})
  set(includes ${${var}_INCLUDE_DIR})
  set(required ${var}_INCLUDE_DIR ${var}_LIBRARY)
  if(ARG_EXTRA_INCLUDE_HEADER)
    find_path(${var}_EXTRA_INCLUDE_DIR ${ARG_EXTRA_INCLUDE_HEADER}
      PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE} /usr/lib /usr/local/lib
      PATH_SUFFIXES ${ARG_EXTRA_PATH_SUFFIXES} NO_DEFAULT_PATH)
    list(APPEND includes ${${var}_EXTRA_INCLUDE_DIR})
    list(APPEND required ${var}_EXTRA_INCLUDE_DIR)
  endif()
  include(FindPackageHandleStandardArgs)
  find_package_handle_standard_args(${package} REQUIRED_VARS ${required} NAME_MISMATCHED)
  if(${package}_FOUND AND NOT TARGET ${ARG_TARGET})
    add_library(${ARG_TARGET} UNKNOWN IMPORTED)
    set_target_properties(${ARG_TARGET} PROPERTIES
      IMPORTED_LOCATION "${${var}_LIBRARY}"
      INTERFACE_INCLUDE_DIRECTORIES "${includes}")
    if(ARG_LINK)
      set_property(TARGET ${ARG_TARGET} PROPERTY INTERFACE_LINK_LIBRARIES ${ARG_LINK})
    endif()
  endif()
  set(${package}_FOUND ${${package}_FOUND} PARENT_SCOPE)
endfunction()
