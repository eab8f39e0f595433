/* Blob sizes: the fixed part a node writes where its container puts it, and the full size it
 * takes with its strings, types and members, which the image is allocated from. */
#include "girnode.h"

#include "girdebug.h"

#include <string>

/* Records and unions nested in another one write no blob of their own: they take no space. */
static guint32
members_size (const GIrNodeList &list, bool full)
{
  // Leaves out the same nested records and unions that build_members skips when it writes, so the
  // space counted and the blobs written stay in step.
  guint32 size = 0;
  for (GIrNode *m : list)
    if (!_g_ir_node_is_nested_aggregate (m))
      size += full ? _g_ir_node_get_full_size (m) : _g_ir_node_get_size (m);
  return size;
}

// Adds up the node's own fixed blob and, for containers, the fixed parts of the members that
// follow it directly. Strings, signatures and the blobs of complex types are counted only by
// _g_ir_node_get_full_size. The numbers must match how far the writers move *offset for the same
// kind.
guint32
_g_ir_node_get_size (GIrNode *node)
{
  guint32 size;
  switch (node->type)
    {
    // The 20 bytes hold only the offset of the signature; the signature itself lies with the
    // variable data.
    case G_IR_NODE_FUNCTION:
    case G_IR_NODE_VFUNC: size = 20; break;
    case G_IR_NODE_CALLBACK:
    case G_IR_NODE_PARAM:
    case G_IR_NODE_VALUE: size = 12; break;
    case G_IR_NODE_STRUCT:
      // A struct with two plain fields and no methods takes 32 + 2 * 16 = 64 bytes.
      size = 32 + members_size (static_cast<GIrNodeStruct *> (node)->members, false);
      break;
    case G_IR_NODE_BOXED:
      size = 32 + members_size (static_cast<GIrNodeBoxed *> (node)->members, false);
      break;
    case G_IR_NODE_ENUM:
    case G_IR_NODE_FLAGS:
      {
        auto *e = static_cast<GIrNodeEnum *> (node);
        size = 24 + members_size (e->values, false) + members_size (e->methods, false);
        break;
      }
    case G_IR_NODE_OBJECT:
    case G_IR_NODE_INTERFACE:
      {
        auto *iface = static_cast<GIrNodeInterface *> (node);
        // Objects list the interfaces they implement and interfaces list their prerequisites; both
        // go out as 2-byte directory positions.
        gsize n = node->type == G_IR_NODE_OBJECT ? iface->interfaces.size ()
                                                 : iface->prerequisites.size ();
        // The position list is padded to an even count so that the members start on a 4-byte
        // boundary: 3 interfaces take 2 * (3 + 1) = 8 bytes, giving an object 68 bytes before its
        // members.
        size = (node->type == G_IR_NODE_OBJECT ? 60 : 40) + 2 * (n + (n % 2))
               + members_size (iface->members, false);
        break;
      }
    case G_IR_NODE_CONSTANT: size = 24; break;
    case G_IR_NODE_UNION:
      {
        auto *u = static_cast<GIrNodeUnion *> (node);
        size = 40 + members_size (u->members, false) + members_size (u->discriminators, false);
        break;
      }
    case G_IR_NODE_TYPE: size = 4; break;
    case G_IR_NODE_FIELD:
      {
        auto *field = static_cast<GIrNodeField *> (node);
        // A callback held by a field is written straight after it, so such a field spans 16 + 12 =
        // 28 bytes.
        size = 16 + (field->callback ? _g_ir_node_get_size (field->callback) : 0);
        break;
      }
    case G_IR_NODE_PROPERTY:
    case G_IR_NODE_SIGNAL: size = 16; break;
    // A cross-reference has no blob of its own, only the two strings that the full size counts.
    case G_IR_NODE_XREF: size = 0; break;
    default: g_error ("Unhandled node type '%s'\n", _g_ir_node_type_to_string (node->type));
    }
  GIR_DEBUG ("node %p type '%s' size %d", (void *) node, _g_ir_node_type_to_string (node->type),
             size);
  return size;
}

// Space for a string with its terminator, rounded up to 4 bytes as _g_ir_write_string advances:
// "abc" takes 4 bytes, "abcd" takes 8. An empty string still takes 4.
static guint32
text_size (const std::string &s)
{
  return ALIGN_VALUE (s.size () + 1, 4);
}

// Counterpart of _g_ir_write_opt_string, which writes nothing for an empty string.
static guint32
opt_text_size (const std::string &s)
{
  return s.empty () ? 0 : text_size (s);
}

// For children that a node must have: a null one ends the program with the parent's name instead
// of being dereferenced.
static guint32
child_full_size (GIrNode *child, GIrNode *parent)
{
  if (child == nullptr)
    g_error ("Caught NULL node, parent=%s", parent->name.c_str ());
  return _g_ir_node_get_full_size (child);
}

// No term stands for the 8-byte signature header, because the result pays for it: a result node
// counts at least 12 + 4 = 16 bytes as a parameter, while only the header is written for it. Each
// parameter's 16-byte slot is covered by its own full size.
static guint32
callable_full_size (GIrNode *node, guint32 fixed, const GIrNodeList &params, GIrNode *result)
{
  guint32 size = fixed + text_size (node->name);
  for (GIrNode *p : params)
    size += _g_ir_node_get_full_size (p);
  return size + child_full_size (result, node);
}

static guint32
function_full_size (GIrNode *node)
{
  auto *f = static_cast<GIrNodeFunction *> (node);
  return callable_full_size (node, 20, f->parameters, f->result) + text_size (f->symbol);
}

// Callbacks use the function record but write no symbol, so none is counted.
static guint32
callback_full_size (GIrNode *node)
{
  auto *f = static_cast<GIrNodeFunction *> (node);
  return callable_full_size (node, 12, f->parameters, f->result);
}

static guint32
signal_full_size (GIrNode *node)
{
  auto *s = static_cast<GIrNodeSignal *> (node);
  return callable_full_size (node, 16, s->parameters, s->result);
}

static guint32
vfunc_full_size (GIrNode *node)
{
  auto *v = static_cast<GIrNodeVFunc *> (node);
  return callable_full_size (node, 20, v->parameters, v->result);
}

static guint32
struct_full_size (GIrNode *node)
{
  auto *s = static_cast<GIrNodeStruct *> (node);
  return 32 + text_size (node->name) + opt_text_size (s->gtype_name) + opt_text_size (s->gtype_init)
         + opt_text_size (s->copy_func) + opt_text_size (s->free_func)
         + members_size (s->members, true);
}

static guint32
boxed_full_size (GIrNode *node)
{
  auto *b = static_cast<GIrNodeBoxed *> (node);
  guint32 size = 32 + text_size (node->name);
  // An unregistered boxed type writes neither of the two strings, whatever gtype_init holds.
  if (!b->gtype_name.empty ())
    size += text_size (b->gtype_name) + text_size (b->gtype_init);
  size += members_size (b->members, true);
  return size;
}

static guint32
enum_full_size (GIrNode *node)
{
  auto *e = static_cast<GIrNodeEnum *> (node);
  guint32 size = 24 + text_size (node->name);
  if (!e->gtype_name.empty ())
    size += text_size (e->gtype_name) + text_size (e->gtype_init);
  size += opt_text_size (e->error_domain);
  size += members_size (e->values, true) + members_size (e->methods, true);
  return size;
}

static guint32
interface_full_size (GIrNode *node)
{
  auto *iface = static_cast<GIrNodeInterface *> (node);
  bool object = node->type == G_IR_NODE_OBJECT;
  gsize n = object ? iface->interfaces.size () : iface->prerequisites.size ();
  // These strings are counted even when empty, since the interface writer stores them without the
  // optional variant.
  guint32 size = (object ? 60 : 40) + text_size (node->name) + text_size (iface->gtype_name)
                 + text_size (iface->gtype_init);
  if (object)
    size += opt_text_size (iface->parent) + opt_text_size (iface->glib_type_struct)
            + opt_text_size (iface->ref_func) + opt_text_size (iface->unref_func)
            + opt_text_size (iface->set_value_func) + opt_text_size (iface->get_value_func);
  size += 2 * (n + (n % 2)) + members_size (iface->members, true);
  return size;
}

// The value's text also has to cover its binary form. A 64-bit constant "5" writes 8 bytes but its
// text counts only 4; the other 4 come from the type, whose slot already lies inside the fixed 24
// bytes.
static guint32
constant_full_size (GIrNode *node)
{
  auto *c = static_cast<GIrNodeConstant *> (node);
  return 24 + text_size (node->name) + text_size (c->value) + child_full_size (c->type, node);
}

// Discriminators are counted whether or not the union has a discriminator type, so the reservation
// is enough in both cases.
static guint32
union_full_size (GIrNode *node)
{
  auto *u = static_cast<GIrNodeUnion *> (node);
  return 40 + text_size (node->name) + opt_text_size (u->gtype_name) + opt_text_size (u->gtype_init)
         + opt_text_size (u->copy_func) + opt_text_size (u->free_func)
         + members_size (u->members, true) + members_size (u->discriminators, true);
}

static guint32
property_full_size (GIrNode *node)
{
  auto *p = static_cast<GIrNodeProperty *> (node);
  return 16 + text_size (node->name) + child_full_size (p->type, node);
}

// The 16 bytes already include the type slot, which the type's full size counts again, so a plain
// field reserves 4 bytes more than it uses.
static guint32
field_full_size (GIrNode *node)
{
  auto *f = static_cast<GIrNodeField *> (node);
  return 16 + text_size (node->name)
         + (f->callback ? _g_ir_node_get_full_size (f->callback) : child_full_size (f->type, node));
}

// The type's full size brings the 4-byte slot that completes the 16 bytes of a parameter entry. A
// parameter without a name writes offset 0 and needs no string.
static guint32
param_full_size (GIrNode *node)
{
  auto *p = static_cast<GIrNodeParam *> (node);
  return 12 + (node->has_name ? text_size (node->name) : 0) + child_full_size (p->type, node);
}

static guint32
type_full_size (GIrNode *node)
{
  auto *t = static_cast<GIrNodeType *> (node);
  // These types fit in the 4-byte slot of their container. The test must agree with is_simple_type
  // in the writer.
  if (t->tag < GI_TYPE_TAG_ARRAY || t->tag == GI_TYPE_TAG_UNICHAR)
    return 4;
  switch (t->tag)
    {
    case GI_TYPE_TAG_ARRAY:
    case GI_TYPE_TAG_GLIST:
    case GI_TYPE_TAG_GSLIST:
      // The 8 bytes are the slot in the container and the blob's header; the element adds its own
      // slot and whatever lies beyond it. A list of a simple type thus takes 8 + 4 = 12 bytes.
      return 8 + (t->parameter_type1 ? _g_ir_node_get_full_size (t->parameter_type1) : 4);
    case GI_TYPE_TAG_GHASH:
      // Both element slots are counted on top of the 12 bytes, so simple key and value types give
      // 12 + 4 + 4 = 20, an upper bound for the 16 bytes written.
      return 12 + (t->parameter_type1 ? _g_ir_node_get_full_size (t->parameter_type1) : 4)
             + (t->parameter_type2 ? _g_ir_node_get_full_size (t->parameter_type2) : 4);
    // A 4-byte slot and a 4-byte blob, with no element types.
    case GI_TYPE_TAG_INTERFACE:
    case GI_TYPE_TAG_ERROR: return 8;
    default:
      GIR_DEBUG ("node %p type tag '%s'", (void *) node, g_type_tag_to_string (t->tag));
      g_error ("Unknown type tag %d\n", t->tag);
    }
}

// An upper bound, not the exact use: strings and types that are shared in the image are counted
// again for each node that refers to them. build_node ends the program if a node uses more than
// this.
guint32
_g_ir_node_get_full_size (GIrNode *node)
{
  if (node->type == G_IR_NODE_TYPE && static_cast<GIrNodeType *> (node)->full_size != 0)
    return static_cast<GIrNodeType *> (node)->full_size;
  guint32 size = 0;
  switch (node->type)
    {
    case G_IR_NODE_FUNCTION: size = function_full_size (node); break;
    case G_IR_NODE_CALLBACK: size = callback_full_size (node); break;
    case G_IR_NODE_SIGNAL: size = signal_full_size (node); break;
    case G_IR_NODE_VFUNC: size = vfunc_full_size (node); break;
    case G_IR_NODE_STRUCT: size = struct_full_size (node); break;
    case G_IR_NODE_BOXED: size = boxed_full_size (node); break;
    case G_IR_NODE_ENUM:
    case G_IR_NODE_FLAGS: size = enum_full_size (node); break;
    case G_IR_NODE_OBJECT:
    case G_IR_NODE_INTERFACE: size = interface_full_size (node); break;
    case G_IR_NODE_CONSTANT: size = constant_full_size (node); break;
    case G_IR_NODE_UNION: size = union_full_size (node); break;
    case G_IR_NODE_PROPERTY: size = property_full_size (node); break;
    case G_IR_NODE_FIELD: size = field_full_size (node); break;
    case G_IR_NODE_PARAM: size = param_full_size (node); break;
    case G_IR_NODE_VALUE: size = 12 + text_size (node->name); break;
    case G_IR_NODE_XREF:
      size = text_size (node->name) + text_size (static_cast<GIrNodeXRef *> (node)->namespace_);
      break;
    case G_IR_NODE_TYPE: size = type_full_size (node); break;
    default: g_error ("Unhandled node type '%s'\n", _g_ir_node_type_to_string (node->type));
    }

  // Each attribute takes a 12-byte entry and its two strings.
  for (const auto &[key, value] : node->attributes)
    size += 12 + text_size (key) + text_size (value);

  GIR_DEBUG ("node %s%s%s%p type '%s' full size %d", node->name.c_str (),
             node->name.empty () ? "" : " ", "", (void *) node,
             _g_ir_node_type_to_string (node->type), size);
  // Only type nodes keep their size, attributes included, so one must not be changed after it was
  // first measured. Zero means not measured yet.
  if (node->type == G_IR_NODE_TYPE)
    static_cast<GIrNodeType *> (node)->full_size = size;
  return size;
}
