/* The blobs of the kinds with member tables: records, unions, boxed types, enumerations,
 * objects and interfaces. */
#include "girnode-write.h"

#include "girmodule.h"

#include <string>

/* Builds every member of `kind`, returns how many were written. */
static guint16
build_members (GIrTypelibBuild *build, GIrNode *parent, const GIrNodeList &members,
               GIrNodeTypeId kind, guint32 *offset, guint32 *offset2, guint16 *count2)
{
  // Counted in 64 bits so that a list too long for the 16-bit field is reported rather than
  // wrapped.
  guint64 count = 0;
  for (GIrNode *m : members)
    if (m->type == kind && !_g_ir_node_is_nested_aggregate (m))
      {
        // Each call writes the member's fixed part at *offset and moves it on, so members of one
        // kind form an unbroken run. count2 is handed through for fields that hold callbacks.
        _g_ir_node_build_typelib (m, parent, build, offset, offset2, count2);
        count++;
      }
  // The range check comes after the members are written, as the count is known only then.
  return _g_ir_checked (build, count, 16, "member count");
}

/* What struct, boxed and union blobs share: type, flags, name, GType name and init (only for a
 * registered type), size, copy and free functions, then the fields and the methods. */
static void
write_aggregate (GIrNode *node, GIrTypelibBuild *build, guint32 blob, guint16 flags,
                 const std::string &gtype_name, const std::string &gtype_init,
                 const std::string *copy_func, const std::string *free_func, gint size,
                 guint32 fixed_size, const GIrNodeList &members, guint32 *offset, guint32 *offset2)
{
  // Strings go to *offset2, so writing them does not disturb the fixed part at blob.
  guint32 name = _g_ir_write_string (node->name.c_str (), build, offset2);
  // Both GType offsets stay 0 for an unregistered type, even if an init function is named.
  bool registered = !gtype_name.empty ();
  guint32 gtype_name_at = registered ? _g_ir_write_string (gtype_name.c_str (), build, offset2) : 0;
  guint32 gtype_init_at = registered ? _g_ir_write_opt_string (gtype_init, build, offset2) : 0;
  _g_ir_put16 (build, blob, node->type);
  _g_ir_put16 (build, blob + 2, flags);
  _g_ir_put32 (build, blob + 4, name);
  _g_ir_put32 (build, blob + 8, gtype_name_at);
  _g_ir_put32 (build, blob + 12, gtype_init_at);
  _g_ir_put32 (build, blob + 16, guint32 (size));
  // Boxed types pass null for both functions, and the fields at 24 and 28 are then not touched.
  if (copy_func)
    _g_ir_put32 (build, blob + 24, _g_ir_write_opt_string (*copy_func, build, offset2));
  if (free_func)
    _g_ir_put32 (build, blob + 28, _g_ir_write_opt_string (*free_func, build, offset2));
  *offset += fixed_size;
  // Building the members moves *offset, so the count is stored through blob, the saved start.
  // *offset must already be past the fixed part, or the first field would overwrite it.
  _g_ir_put16 (build, blob + 20,
               build_members (build, node, members, G_IR_NODE_FIELD, offset, offset2, nullptr));
  // Methods follow the fields directly, and the two counts are what tells where one run ends and
  // the next begins.
  _g_ir_put16 (build, blob + 22,
               build_members (build, node, members, G_IR_NODE_FUNCTION, offset, offset2, nullptr));
}

void
_g_ir_write_struct_blob (GIrNode *node, GIrTypelibBuild *build, guint32 *offset, guint32 *offset2)
{
  // Saved because write_aggregate moves *offset past the blob and its members.
  guint32 blob = *offset;
  auto *s = static_cast<GIrNodeStruct *> (node);
  // Bit 1 marks a type without a GType. The alignment takes six bits from bit 3, below the foreign
  // bit at 9: an unregistered struct aligned to 8 gets 2 | (8 << 3) = 66.
  guint16 flags = (s->deprecated ? 1 : 0) | (s->gtype_name.empty () ? 2 : 0)
                  | (s->is_gtype_struct ? 4 : 0) | ((guint16 (s->alignment) & 0x3f) << 3)
                  | (s->foreign ? 1 << 9 : 0);
  write_aggregate (node, build, blob, flags, s->gtype_name, s->gtype_init, &s->copy_func,
                   &s->free_func, s->size, 32, s->members, offset, offset2);
}

void
_g_ir_write_boxed_blob (GIrNode *node, GIrTypelibBuild *build, guint32 *offset, guint32 *offset2)
{
  guint32 blob = *offset;
  auto *b = static_cast<GIrNodeBoxed *> (node);
  // The alignment sits at the same bits as in a struct, but no bit tells that the type is
  // unregistered; only the zero GType offsets do.
  guint16 flags = (b->deprecated ? 1 : 0) | ((guint16 (b->alignment) & 0x3f) << 3);
  write_aggregate (node, build, blob, flags, b->gtype_name, b->gtype_init, nullptr, nullptr,
                   b->size, 32, b->members, offset, offset2);
}

void
_g_ir_write_union_blob (GIrNode *node, GIrTypelibBuild *build, guint32 *offset, guint32 *offset2)
{
  guint32 blob = *offset;
  auto *u = static_cast<GIrNodeUnion *> (node);
  guint16 flags = (u->deprecated ? 1 : 0) | (u->gtype_name.empty () ? 2 : 0)
                  | ((guint16 (u->alignment) & 0x3f) << 3);
  // Lies in the 8 bytes that a union has beyond the 32 shared ones, which is why 40 is passed as
  // the fixed size below.
  _g_ir_put32 (build, blob + 32, guint32 (u->discriminator_offset));
  write_aggregate (node, build, blob, flags, u->gtype_name, u->gtype_init, &u->copy_func,
                   &u->free_func, u->size, 40, u->members, offset, offset2);
  // Discriminators come last, after fields and methods, and only when the union has a
  // discriminator type.
  if (u->discriminator_type)
    for (GIrNode *d : u->discriminators)
      _g_ir_node_build_typelib (d, node, build, offset, offset2, nullptr);
}

void
_g_ir_write_enum_blob (GIrNode *node, GIrTypelibBuild *build, guint32 *offset, guint32 *offset2)
{
  // Taken before *offset moves past the fixed 24 bytes to where the values will go.
  guint32 blob = *offset;
  auto *e = static_cast<GIrNodeEnum *> (node);
  *offset += 24;
  guint32 name = _g_ir_write_string (node->name.c_str (), build, offset2);
  bool unregistered = e->gtype_name.empty ();
  guint32 gtype_name
      = unregistered ? 0 : _g_ir_write_string (e->gtype_name.c_str (), build, offset2);
  guint32 gtype_init = unregistered ? 0 : _g_ir_write_opt_string (e->gtype_init, build, offset2);
  guint32 error_domain = _g_ir_write_opt_string (e->error_domain, build, offset2);
  _g_ir_put16 (build, blob, node->type);
  // The storage type fills five bits from bit 2: a tag of 7 adds 7 << 2 = 28.
  _g_ir_put16 (build, blob + 2,
               (e->deprecated ? 1 : 0) | (unregistered ? 2 : 0)
                   | ((guint16 (e->storage_type) & 0x1f) << 2));
  _g_ir_put32 (build, blob + 4, name);
  _g_ir_put32 (build, blob + 8, gtype_name);
  _g_ir_put32 (build, blob + 12, gtype_init);
  _g_ir_put32 (build, blob + 20, error_domain);
  // Values are written before methods, matching the order of their counts at 16 and 18.
  _g_ir_put16 (build, blob + 16,
               build_members (build, node, e->values, G_IR_NODE_VALUE, offset, offset2, nullptr));
  _g_ir_put16 (
      build, blob + 18,
      build_members (build, node, e->methods, G_IR_NODE_FUNCTION, offset, offset2, nullptr));
}

void
_g_ir_write_interface_blob (GIrNode *node, GIrTypelibBuild *build, guint32 *offset,
                            guint32 *offset2)
{
  guint32 blob = *offset;
  auto *iface = static_cast<GIrNodeInterface *> (node);
  bool object = node->type == G_IR_NODE_OBJECT;
  guint32 name = _g_ir_write_string (node->name.c_str (), build, offset2);
  // Written without the optional variant: an empty name still gets a real offset to an empty
  // string, and interface_full_size reserves room for it.
  guint32 gtype_name = _g_ir_write_string (iface->gtype_name.c_str (), build, offset2);
  guint32 gtype_init = _g_ir_write_string (iface->gtype_init.c_str (), build, offset2);
  _g_ir_put16 (build, blob, node->type);
  _g_ir_put32 (build, blob + 4, name);
  _g_ir_put32 (build, blob + 8, gtype_name);
  _g_ir_put32 (build, blob + 12, gtype_init);
  // A directory position, where 0 means none because positions start at 1. The lookup may append a
  // cross-reference to the module's entries, or end the program if an unqualified name is unknown.
  guint16 gtype_struct = iface->glib_type_struct.empty ()
                             ? 0
                             : _g_ir_find_entry (build, iface->glib_type_struct.c_str ());
  const std::vector<std::string> &refs = object ? iface->interfaces : iface->prerequisites;
  guint16 n_refs = _g_ir_checked (build, refs.size (), 16, "interface count");
  const GIrNodeList &m = iface->members;
  if (object)
    {
      // The flags, the four function names and the parent exist only for objects; an interface has
      // just the deprecated bit and a blob 20 bytes shorter.
      _g_ir_put16 (build, blob + 2,
                   (iface->deprecated ? 1 : 0) | (iface->abstract ? 2 : 0)
                       | (iface->fundamental ? 4 : 0) | (iface->final_ ? 8 : 0));
      _g_ir_put32 (build, blob + 36, _g_ir_write_opt_string (iface->ref_func, build, offset2));
      _g_ir_put32 (build, blob + 40, _g_ir_write_opt_string (iface->unref_func, build, offset2));
      _g_ir_put32 (build, blob + 44,
                   _g_ir_write_opt_string (iface->set_value_func, build, offset2));
      _g_ir_put32 (build, blob + 48,
                   _g_ir_write_opt_string (iface->get_value_func, build, offset2));
      _g_ir_put16 (build, blob + 16,
                   iface->parent.empty () ? 0 : _g_ir_find_entry (build, iface->parent.c_str ()));
      _g_ir_put16 (build, blob + 18, gtype_struct);
      _g_ir_put16 (build, blob + 20, n_refs);
      *offset += 60;
    }
  else
    {
      _g_ir_put16 (build, blob + 2, iface->deprecated ? 1 : 0);
      _g_ir_put16 (build, blob + 16, gtype_struct);
      _g_ir_put16 (build, blob + 18, n_refs);
      *offset += 40;
    }
  // The positions follow the fixed part directly, 2 bytes each. With three of them *offset moves
  // by 6 and is then aligned by 2 more, the 8 bytes that _g_ir_node_get_size counts.
  for (const std::string &ref : refs)
    {
      _g_ir_put16 (build, *offset, _g_ir_find_entry (build, ref.c_str ()));
      *offset += 2;
    }
  *offset = ALIGN_VALUE (*offset, 4);
  // The member counts lie side by side, and this is where they start: 22 for objects, which begin
  // with the field count, and 20 for interfaces, which have none.
  guint32 counts = object ? blob + 22 : blob + 20;
  if (object)
    {
      // Filled in by write_field_blob, one for each field that embeds a callback. It is stored at
      // 34, after the last of the six counts at 22 to 32.
      guint16 n_field_callbacks = 0;
      _g_ir_put16 (
          build, counts,
          build_members (build, node, m, G_IR_NODE_FIELD, offset, offset2, &n_field_callbacks));
      _g_ir_put16 (build, blob + 34, n_field_callbacks);
      counts += 2;
      *offset = ALIGN_VALUE (*offset, 4);
    }
  // This order fixes both which count goes in which slot and how the member runs follow each
  // other, so changing it changes the image format. For an object the property count lands at 24
  // and the constant count at 32.
  static const GIrNodeTypeId groups[] = { G_IR_NODE_PROPERTY, G_IR_NODE_FUNCTION, G_IR_NODE_SIGNAL,
                                          G_IR_NODE_VFUNC, G_IR_NODE_CONSTANT };
  for (GIrNodeTypeId kind : groups)
    {
      _g_ir_put16 (build, counts, build_members (build, node, m, kind, offset, offset2, nullptr));
      counts += 2;
      *offset = ALIGN_VALUE (*offset, 4);
    }
}
