// The descriptor that every test plugin of the front ends exports: the same version, licence and
// origin for all of them, only the name, description and init function differ.
#pragma once

#include <mrw/mrw.h>

#include <gmodule.h>

constexpr MrwPluginDesc test_plugin_desc(const gchar *name, const gchar *description, MrwPluginInitFunc init) {
  return {1,        29,     name,           description,    init,
          "1.29.2", "LGPL", "morwen-tests", "Morwen tests", "https://morwen.example/",
          nullptr,  {}};
}
