/* Sizes, alignments and field offsets of records, unions, boxed types, objects and interfaces,
 * computed from the libffi descriptors of their field types the way the C compiler lays them out.
 */
#include "girmodule.h"
#include "girnode.h"

#include <ffi.h>
#include <girffi.h>

#include <algorithm>

// Works out how many bytes a type takes and where its fields sit, and stores the results in the
// nodes. compute_offsets picks a struct or union layout by node type; the layout asks for the
// sizes of its members, and a member held by value leads back into compute_offsets. The alignment
// kept in a node doubles as its progress mark: 0 is not computed, -2 is in progress, -1 is failed,
// and a positive value is done. This way a layout runs once and a type that contains itself is
// noticed. Pointers end the recursion, since their size does not depend on their target.
static void compute_offsets (GIrTypelibBuild *build, GIrNode *node);

// Signed and unsigned tags of one width share a descriptor because only size and alignment are
// read from it. The storage type has to be settled first: GI_TYPE_TAG_VOID would land in the
// default branch, where g_error aborts the program. compute_offsets turns VOID into INT32, so it
// must run on the enum before this.
static gboolean
get_enum_size_alignment (GIrNodeEnum *enum_node, gint *size, gint *alignment)
{
  ffi_type *type_ffi;
  switch (enum_node->storage_type)
    {
    case GI_TYPE_TAG_INT8:
    case GI_TYPE_TAG_UINT8: type_ffi = &ffi_type_uint8; break;
    case GI_TYPE_TAG_INT16:
    case GI_TYPE_TAG_UINT16: type_ffi = &ffi_type_uint16; break;
    case GI_TYPE_TAG_INT32:
    case GI_TYPE_TAG_UINT32: type_ffi = &ffi_type_uint32; break;
    case GI_TYPE_TAG_INT64:
    case GI_TYPE_TAG_UINT64: type_ffi = &ffi_type_uint64; break;
    default:
      g_error ("Unexpected enum storage type %s",
               g_type_tag_to_string (GITypeTag (enum_node->storage_type)));
    }
  *size = type_ffi->size;
  *alignment = type_ffi->alignment;
  return TRUE;
}

static gboolean get_type_size_alignment (GIrTypelibBuild *build, GIrNodeType *type, gint *size,
                                         gint *alignment, const char *who);

// Measures a named type held by value by copying the layout stored in its node. An alignment of -1
// or -2 gives FALSE, so a failed or still running layout of the named type makes the layout that
// asked for it fail too.
static gboolean
get_interface_size_alignment (GIrTypelibBuild *build, GIrNodeType *type, gint *size,
                              gint *alignment, const char *who)
{
  GIrNode *iface = _g_ir_find_node (build, type->module, type->giinterface.c_str ());
  if (iface == nullptr)
    _g_ir_module_fatal (build, 0, "Can't resolve type '%s' for %s", type->giinterface.c_str (),
                        who);

  // Must come before the switch: it fills in the size and alignment read below and gives an enum
  // without a storage type its default.
  compute_offsets (build, iface);

  switch (iface->type)
    {
    case G_IR_NODE_BOXED:
      *size = static_cast<GIrNodeBoxed *> (iface)->size;
      *alignment = static_cast<GIrNodeBoxed *> (iface)->alignment;
      break;
    case G_IR_NODE_STRUCT:
      *size = static_cast<GIrNodeStruct *> (iface)->size;
      *alignment = static_cast<GIrNodeStruct *> (iface)->alignment;
      break;
    case G_IR_NODE_OBJECT:
    case G_IR_NODE_INTERFACE:
      *size = static_cast<GIrNodeInterface *> (iface)->size;
      *alignment = static_cast<GIrNodeInterface *> (iface)->alignment;
      break;
    case G_IR_NODE_UNION:
      *size = static_cast<GIrNodeUnion *> (iface)->size;
      *alignment = static_cast<GIrNodeUnion *> (iface)->alignment;
      break;
    case G_IR_NODE_ENUM:
    case G_IR_NODE_FLAGS:
      return get_enum_size_alignment (static_cast<GIrNodeEnum *> (iface), size, alignment);
    // A callback type is a function pointer in C even when the field is not marked as a pointer.
    case G_IR_NODE_CALLBACK:
      *size = ffi_type_pointer.size;
      *alignment = ffi_type_pointer.alignment;
      break;
    default:
      g_warning ("%s has is not a pointer and is of type %s", who,
                 _g_ir_node_type_to_string (iface->type));
      *size = -1;
      *alignment = -1;
      break;
    }
  return *alignment > 0;
}

// The pointer test comes first, so a pointer to a record, even to the one being laid out, is
// settled without looking at its target. On FALSE the two results may be left unset, so callers
// must not read them.
static gboolean
get_type_size_alignment (GIrTypelibBuild *build, GIrNodeType *type, gint *size, gint *alignment,
                         const char *who)
{
  if (type->is_pointer)
    {
      *size = ffi_type_pointer.size;
      *alignment = ffi_type_pointer.alignment;
      return TRUE;
    }
  if (type->tag == GI_TYPE_TAG_ARRAY)
    {
      gint elem_size, elem_alignment;
      // An array held by value needs a known length. Three elements of 4 bytes give size 12 and
      // alignment 4, and length 0 gives size 0. The product is taken in 64 bits and checked before
      // it is narrowed; the limit of G_MAXINT32 / 8 keeps the size in bits within 32 bits as well.
      if (type->has_size && type->size >= 0 && type->parameter_type1
          && get_type_size_alignment (build, type->parameter_type1, &elem_size, &elem_alignment,
                                      who)
          && gint64 (elem_size) * type->size <= G_MAXINT32 / 8)
        {
          *size = elem_size * type->size;
          *alignment = elem_alignment;
          return TRUE;
        }
      *size = -1;
      *alignment = -1;
      return FALSE;
    }
  if (type->tag == GI_TYPE_TAG_INTERFACE)
    return get_interface_size_alignment (build, type, size, alignment, who);

  // FALSE asks for the descriptor of the bare type. Descriptors are libffi globals, so comparing
  // addresses tells them apart. A tag that maps to the pointer descriptor, such as a string,
  // should have been marked as a pointer and is refused below.
  ffi_type *type_ffi = gi_type_tag_get_ffi_type (type->tag, FALSE);
  if (type_ffi == &ffi_type_void)
    {
      g_warning ("%s has void type", who);
      return FALSE;
    }
  if (type_ffi == &ffi_type_pointer)
    {
      g_warning ("%s has is not a pointer and is of type %s", who,
                 g_type_tag_to_string (type->tag));
      return FALSE;
    }
  *size = type_ffi->size;
  *alignment = type_ffi->alignment;
  return TRUE;
}

static gboolean
get_field_size_alignment (GIrTypelibBuild *build, GIrNodeField *field, GIrNode *parent_node,
                          gint *size, gint *alignment)
{
  g_autofree char *who = g_strdup_printf ("field %s.%s.%s", build->module->name.c_str (),
                                          parent_node->name.c_str (), field->name.c_str ());
  // Settled before the type is looked at, because a callback field is a function pointer whatever
  // its signature and needs no type here.
  if (field->callback)
    {
      *size = ffi_type_pointer.size;
      *alignment = ffi_type_pointer.alignment;
      return TRUE;
    }
  if (field->type == nullptr)
    return FALSE;
  return get_type_size_alignment (build, field->type, size, alignment, who);
}

/* A record or union nested by value: its own layout, computed first. */
static gboolean
get_nested_size_alignment (GIrTypelibBuild *build, GIrNode *member, gint *size, gint *alignment)
{
  // Does nothing if the member was laid out earlier; the stored values are then simply read. The
  // else branch below takes whatever is not a struct for a union, so callers check with
  // _g_ir_node_is_nested_aggregate first.
  compute_offsets (build, member);
  if (member->type == G_IR_NODE_STRUCT)
    {
      *size = static_cast<GIrNodeStruct *> (member)->size;
      *alignment = static_cast<GIrNodeStruct *> (member)->alignment;
    }
  else
    {
      *size = static_cast<GIrNodeUnion *> (member)->size;
      *alignment = static_cast<GIrNodeUnion *> (member)->alignment;
    }
  return *alignment > 0;
}

/* Lays members out one after the other. Consecutive bitfields share a storage unit of their
 * declared type as long as they fit in it, as the C compiler places them; positions are kept
 * in bits for that reason. */
static gboolean
compute_struct_field_offsets (GIrTypelibBuild *build, GIrNode *node, GIrNodeList &members,
                              gint *size_out, gint *alignment_out)
{
  // Bits used so far. Members that are not bitfields round it up to whole bytes: after 3 bits, (3
  // + 7) / 8 is 1, so a one-byte field that follows gets offset 1.
  gint64 bit_pos = 0;
  gint alignment = 1;
  gboolean have_error = FALSE;

  *alignment_out = -2;

  for (GIrNode *member : members)
    {
      if (member->type == G_IR_NODE_FIELD)
        {
          auto *field = static_cast<GIrNodeField *> (member);
          gint member_size, member_alignment;
          if (have_error
              || !get_field_size_alignment (build, field, node, &member_size, &member_alignment))
            {
              // Past a member of unknown size no position can be known, so this field and the
              // later ones get -1, while earlier fields keep their offsets. The loop goes on only
              // to mark them.
              field->field_offset = -1;
              have_error = TRUE;
              continue;
            }
          if (field->bits > 0 && field->callback == nullptr)
            {
              gint64 unit = gint64 (member_size) * 8;
              // Besides widths that do not fit the declared type, this rejects a type of size 0,
              // whose unit would be 0 in the divisions below.
              if (field->bits > unit)
                {
                  field->field_offset = -1;
                  have_error = TRUE;
                  continue;
                }
              // The first and last bit must fall in the same unit. With a 32-bit type and 3 bits
              // used, a 30-bit field would span bits 3 to 32; 3 / 32 is 0 but 32 / 32 is 1, so
              // bit_pos moves up to 32. A 5-bit field would span bits 3 to 7 and stay.
              if (bit_pos / unit != (bit_pos + field->bits - 1) / unit)
                bit_pos = ALIGN_VALUE (bit_pos, unit);
              // This is the offset of the storage unit, not of the byte where the bits start, so
              // neighbours in one unit share it. The 30-bit field above gets 4. A 4-bit field of a
              // 32-bit type after a one-byte member gets 0, since its unit begins before bit 8.
              field->field_offset = gint ((bit_pos / unit) * member_size);
              bit_pos += field->bits;
            }
          else
            {
              // For a 4-byte field after a 1-byte one, bit_pos is 8, byte 1 rounds up to 4, and
              // bit_pos becomes 64.
              gint64 byte_pos = ALIGN_VALUE ((bit_pos + 7) / 8, gint64 (member_alignment));
              field->field_offset = gint (byte_pos);
              bit_pos = (byte_pos + member_size) * 8;
            }
          alignment = MAX (alignment, member_alignment);
        }
      else if (member->type == G_IR_NODE_CALLBACK)
        {
          gint64 byte_pos = ALIGN_VALUE ((bit_pos + 7) / 8, gint64 (ffi_type_pointer.alignment));
          bit_pos = (byte_pos + ffi_type_pointer.size) * 8;
          alignment = MAX (alignment, gint (ffi_type_pointer.alignment));
        }
      else if (_g_ir_node_is_nested_aggregate (member) && !have_error)
        {
          // The nested aggregate moves what follows it, but its own position is not stored; its
          // fields hold offsets counted from its own start.
          gint member_size, member_alignment;
          if (!get_nested_size_alignment (build, member, &member_size, &member_alignment))
            {
              have_error = TRUE;
              continue;
            }
          gint64 byte_pos = ALIGN_VALUE ((bit_pos + 7) / 8, gint64 (member_alignment));
          bit_pos = (byte_pos + member_size) * 8;
          alignment = MAX (alignment, member_alignment);
        }
    }

  // The size is rounded up to the strictest member alignment so that array elements stay aligned:
  // 4 + 1 bytes at alignment 4 give 8. A node without members gets size 0 and alignment 1, which
  // still counts as done.
  if (have_error)
    {
      *size_out = -1;
      *alignment_out = -1;
    }
  else
    {
      *size_out = gint (ALIGN_VALUE ((bit_pos + 7) / 8, gint64 (alignment)));
      *alignment_out = alignment;
    }
  return !have_error;
}

// Members all start at 0, so the size is that of the largest, rounded up to the strictest
// alignment: a 5-byte array beside a 4-byte integer gives 8. The first failure ends the loop and
// fails the whole union, though fields seen before it keep offset 0.
static gboolean
compute_union_field_offsets (GIrTypelibBuild *build, GIrNode *node, GIrNodeList &members,
                             gint *size_out, gint *alignment_out)
{
  gint size = 0, alignment = 1;
  gboolean have_error = FALSE;

  *alignment_out = -2;

  for (GIrNode *member : members)
    {
      if (have_error)
        break;
      gint member_size, member_alignment;
      if (member->type == G_IR_NODE_FIELD)
        {
          auto *field = static_cast<GIrNodeField *> (member);
          if (!get_field_size_alignment (build, field, node, &member_size, &member_alignment))
            {
              have_error = TRUE;
              break;
            }
          field->field_offset = 0;
        }
      else if (_g_ir_node_is_nested_aggregate (member))
        {
          if (!get_nested_size_alignment (build, member, &member_size, &member_alignment))
            {
              have_error = TRUE;
              break;
            }
        }
      else
        continue;
      size = MAX (size, member_size);
      alignment = MAX (alignment, member_alignment);
    }

  if (have_error)
    {
      *size_out = -1;
      *alignment_out = -1;
    }
  else
    {
      *size_out = ALIGN_VALUE (size, alignment);
      *alignment_out = alignment;
    }
  return !have_error;
}

// If A holds B by value and B holds A, the second visit to A finds -2 and warns; B then fails with
// -1 and A after it, so the recursion ends. The depth limit is tested only for nodes not yet
// computed, since others go no deeper.
static gboolean
check_needs_computation (GIrTypelibBuild *build, GIrNode *node, gint alignment)
{
  if (alignment == -2)
    g_warning ("Recursion encountered when computing the size of %s.%s",
               build->module->name.c_str (), node->name.c_str ());
  /* A layout waits for those of the records it holds by value, each on the stack. */
  if (alignment == 0 && build->layout_depth > G_IR_MAX_DEPTH)
    _g_ir_module_fatal (build, 0, "records hold one another by value more than %d deep",
                        G_IR_MAX_DEPTH);
  return alignment == 0;
}

static void
compute_offsets (GIrTypelibBuild *build, GIrNode *node)
{
  // The node stays on the stack while its members are measured. If the caller already has it on
  // top it is not added again, and the flag keeps the caller's entry from being popped below.
  bool pushed = build->stack.empty () || build->stack.back () != node;
  if (pushed)
    build->stack.push_back (node);
  build->layout_depth++;

  switch (node->type)
    {
    case G_IR_NODE_BOXED:
      {
        auto *b = static_cast<GIrNodeBoxed *> (node);
        if (check_needs_computation (build, node, b->alignment))
          compute_struct_field_offsets (build, node, b->members, &b->size, &b->alignment);
        break;
      }
    case G_IR_NODE_STRUCT:
      {
        auto *s = static_cast<GIrNodeStruct *> (node);
        if (check_needs_computation (build, node, s->alignment))
          compute_struct_field_offsets (build, node, s->members, &s->size, &s->alignment);
        break;
      }
    case G_IR_NODE_OBJECT:
    case G_IR_NODE_INTERFACE:
      {
        auto *iface = static_cast<GIrNodeInterface *> (node);
        if (check_needs_computation (build, node, iface->alignment))
          compute_struct_field_offsets (build, node, iface->members, &iface->size,
                                        &iface->alignment);
        break;
      }
    case G_IR_NODE_UNION:
      {
        auto *u = static_cast<GIrNodeUnion *> (node);
        if (check_needs_computation (build, node, u->alignment))
          compute_union_field_offsets (build, node, u->members, &u->size, &u->alignment);
        break;
      }
    case G_IR_NODE_ENUM:
    case G_IR_NODE_FLAGS:
      {
        auto *e = static_cast<GIrNodeEnum *> (node);
        // An enum with no storage type yet is taken as a 4-byte integer; one set earlier is kept.
        if (e->storage_type == GI_TYPE_TAG_VOID)
          e->storage_type = GI_TYPE_TAG_INT32;
        break;
      }
    default: break;
    }

  build->layout_depth--;
  if (pushed)
    build->stack.pop_back ();
}

// May be called for a node already laid out as part of another: a nonzero alignment stops a second
// run. A failed layout is therefore not tried again either.
void
_g_ir_node_compute_offsets (GIrTypelibBuild *build, GIrNode *node)
{
  compute_offsets (build, node);
}
