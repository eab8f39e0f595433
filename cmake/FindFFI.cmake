# libffi: FFI::ffi.
include(MorwenFindLibrary)
morwen_find_library(FFI TARGET FFI::ffi HEADER ffi.h
  PATH_SUFFIXES ${CMAKE_LIBRARY_ARCHITECTURE} LIBRARY ffi)
