/* Node kinds by name, and the lookups the layout and the writer share: members of a container
 * and definitions across the included namespaces. */
#include "girnode.h"

#include "girmodule.h"

#include <cstring>
#include <string>

// Read-only queries on the node tree: the label of a kind, whether a record is nested, the
// position of a member and the definition behind a name. Member lookup stays within one container
// and counts only members of the requested kind. Definition lookup picks a module first, then
// scans its entries, and both give the first match in list order.
gboolean _g_ir_debug_enabled = FALSE;

const char *
_g_ir_node_type_to_string (GIrNodeTypeId type)
{
  switch (type)
    {
    case G_IR_NODE_FUNCTION: return "function";
    case G_IR_NODE_CALLBACK: return "callback";
    case G_IR_NODE_PARAM: return "param";
    case G_IR_NODE_TYPE: return "type";
    case G_IR_NODE_OBJECT: return "object";
    case G_IR_NODE_INTERFACE: return "interface";
    case G_IR_NODE_SIGNAL: return "signal";
    case G_IR_NODE_PROPERTY: return "property";
    case G_IR_NODE_VFUNC: return "vfunc";
    case G_IR_NODE_FIELD: return "field";
    case G_IR_NODE_ENUM: return "enum";
    case G_IR_NODE_FLAGS: return "flags";
    case G_IR_NODE_BOXED: return "boxed";
    case G_IR_NODE_STRUCT: return "struct";
    case G_IR_NODE_VALUE: return "value";
    case G_IR_NODE_CONSTANT: return "constant";
    case G_IR_NODE_XREF: return "xref";
    case G_IR_NODE_UNION: return "union";
    default: return "unknown";
    }
}

bool
_g_ir_node_is_nested_aggregate (const GIrNode *node)
{
  if (node->type == G_IR_NODE_STRUCT)
    return static_cast<const GIrNodeStruct *> (node)->nested;
  if (node->type == G_IR_NODE_UNION)
    return static_cast<const GIrNodeUnion *> (node)->nested;
  return false;
}

// The result is a position among members of the same kind, not in the whole list: with field a,
// function f, field b, looking up field b gives 1. A miss also returns 0, so callers must test
// found to tell it from the first member.
guint16
_g_ir_node_find_member_index (GIrNode *container, GIrNodeTypeId type, const char *name,
                              gboolean *found)
{
  *found = FALSE;
  const GIrNodeList *members = nullptr;
  // A null container takes the default branch, as do kinds without a members list such as enums,
  // and ends as not found.
  switch (container ? container->type : G_IR_NODE_INVALID)
    {
    case G_IR_NODE_OBJECT:
    case G_IR_NODE_INTERFACE:
      members = &static_cast<GIrNodeInterface *> (container)->members;
      break;
    case G_IR_NODE_STRUCT: members = &static_cast<GIrNodeStruct *> (container)->members; break;
    case G_IR_NODE_BOXED: members = &static_cast<GIrNodeBoxed *> (container)->members; break;
    case G_IR_NODE_UNION: members = &static_cast<GIrNodeUnion *> (container)->members; break;
    default: return 0;
    }
  guint16 index = 0;
  for (GIrNode *m : *members)
    {
      if (m->type != type)
        continue;
      if (m->name == name)
        {
          *found = TRUE;
          return index;
        }
      index++;
    }
  /* A function that shadows another is stored under the shadowed name, while invokers and
   * accessors may still name it by its own GIR name. */
  if (type == G_IR_NODE_FUNCTION)
    {
      // Counting restarts because the first pass has already counted every function. Running this
      // pass only after that one fails lets a stored name win over another function's GIR name.
      index = 0;
      for (GIrNode *m : *members)
        {
          if (m->type != type)
            continue;
          if (static_cast<GIrNodeFunction *> (m)->gir_name == name)
            {
              *found = TRUE;
              return index;
            }
          index++;
        }
    }
  return 0;
}

static GIrModule *
find_namespace (GIrModule *module, const char *ns)
{
  // Depth first: the module itself, then each include followed by everything below it, before the
  // next include.
  if (module->name == ns)
    return module;
  for (GIrModule *include : module->include_modules)
    {
      if (include->name == ns)
        return include;
      if (GIrModule *found = find_namespace (include, ns))
        return found;
    }
  return nullptr;
}

GIrNode *
_g_ir_find_node (GIrTypelibBuild *build, GIrModule *src_module, const char *name)
{
  GIrModule *target = src_module;
  const char *local = name;
  std::string ns;
  if (const char *dot = strchr (name, '.'))
    {
      // "Gio.File" splits into namespace "Gio" and local name "File". The namespace is searched
      // from the module being built, not from src_module, which serves only names without a dot.
      ns.assign (name, dot - name);
      local = dot + 1;
      target = find_namespace (build->module, ns.c_str ());
    }
  if (target == nullptr)
    return nullptr;
  /* Layouts need definitions: cross-references stand for entries of other namespaces. */
  for (GIrNode *node : target->entries)
    if (node->type != G_IR_NODE_XREF && node->name == local)
      return node;
  return nullptr;
}
