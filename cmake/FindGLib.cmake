# GLib, GObject, GModule and GIO: GLib::glib, GLib::gobject, GLib::gmodule, GLib::gio.
include(MorwenFindLibrary)
morwen_find_library(GLib TARGET GLib::glib HEADER glib.h PATH_SUFFIXES glib-2.0 LIBRARY glib-2.0
  EXTRA_INCLUDE_HEADER glibconfig.h EXTRA_PATH_SUFFIXES glib-2.0/include)
if(GLib_FOUND)
  morwen_find_library(GObject TARGET GLib::gobject HEADER glib-object.h PATH_SUFFIXES glib-2.0
    LIBRARY gobject-2.0 LINK GLib::glib)
  morwen_find_library(GModule TARGET GLib::gmodule HEADER gmodule.h PATH_SUFFIXES glib-2.0
    LIBRARY gmodule-2.0 LINK GLib::glib)
  morwen_find_library(GIO TARGET GLib::gio HEADER gio/gio.h PATH_SUFFIXES glib-2.0
    LIBRARY gio-2.0 LINK GLib::gobject)
endif()
