/* A parsed GIR namespace and the typelib writer that turns it into an image. */
#pragma once

#include "girnode.h"

#include <glib.h>

#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

struct GIrModule
{
  std::string name, version;
  std::string shared_library; /* comma-separated, empty for none */
  std::string c_prefix;
  std::vector<std::string> dependencies;
  GIrNodeList entries;
  /* Every node of the module's tree, entries or not, lives as long as the module. */
  std::vector<std::unique_ptr<GIrNode>> nodes;
  std::vector<GIrModule *> include_modules;
  std::unordered_map<std::string, std::string> aliases;
  std::set<std::string> disguised_structures;
  std::set<std::string> pointer_structures;
};

/* A new node of `type` (whose record is T), owned by the module. */
template <typename T>
T *
_g_ir_node_new (GIrNodeTypeId type, GIrModule *module)
{
  auto node = std::make_unique<T> (type, module);
  T *created = node.get ();
  module->nodes.push_back (std::move (node));
  return created;
}

std::unique_ptr<GIrModule> _g_ir_module_new (const char *name, const char *version,
                                             const char *shared_library, const char *c_prefix);
void _g_ir_module_add_include_module (GIrModule *module, GIrModule *include_module);
/* The typelib owns the image; data and len describe it for writing out. */
GITypelib *_g_ir_module_build_typelib (GIrModule *module, const guint8 **data, gsize *len);

/* Prints the build error in its context and ends the program with status 1. */
[[noreturn]] void _g_ir_module_fatal (GIrTypelibBuild *build, guint line, const char *msg, ...)
    G_GNUC_PRINTF (3, 4);
