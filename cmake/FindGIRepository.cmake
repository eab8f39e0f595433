# libgirepository 1.0: GIRepository::girepository.
include(MorwenFindLibrary)
find_package(GLib REQUIRED)
morwen_find_library(GIRepository TARGET GIRepository::girepository HEADER girepository.h
  PATH_SUFFIXES gobject-introspection-1.0 LIBRARY girepository-1.0 LINK GLib::gobject GLib::gmodule)
