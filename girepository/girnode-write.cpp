/* The blobs each node writes into the typelib image: strings and complex types shared by
 * content, cross-references made for names of other namespaces, and every write checked against
 * the space reserved. */
#include "girnode.h"

#include "girdebug.h"
#include "girmodule.h"
#include "girnode-write.h"

#include <cstring>
#include <string>

/* Checked writes. */

static void
check_room (GIrTypelibBuild *build, guint32 at, gsize n)
{
  // Testing at first keeps the subtraction from wrapping, and no sum is formed that could
  // overflow. With 100 bytes reserved, 4 bytes at 98 fail because only 2 are left.
  if (at > build->data_size || n > build->data_size - at)
    _g_ir_module_fatal (build, 0,
                        "write of %" G_GSIZE_FORMAT " bytes at %u is outside the %u"
                        " bytes reserved for the typelib",
                        n, at, build->data_size);
}

// The other put functions go through here, so one bounds check covers them. Copying bytes also
// means that the target needs no particular alignment.
void
_g_ir_put_bytes (GIrTypelibBuild *build, guint32 at, const void *bytes, gsize n)
{
  check_room (build, at, n);
  memcpy (build->data + at, bytes, n);
}

void
_g_ir_put8 (GIrTypelibBuild *build, guint32 at, guint8 value)
{
  _g_ir_put_bytes (build, at, &value, 1);
}

// A wider argument is cut to its low 16 bits by the conversion, so counts and positions are passed
// through _g_ir_checked first.
void
_g_ir_put16 (GIrTypelibBuild *build, guint32 at, guint16 value)
{
  _g_ir_put_bytes (build, at, &value, 2);
}

void
_g_ir_put32 (GIrTypelibBuild *build, guint32 at, guint32 value)
{
  _g_ir_put_bytes (build, at, &value, 4);
}

// Returns the value if it fits in the given number of bits and otherwise ends the program, so
// callers need no error path. For 16 bits 65535 passes and 65536 does not. A negative number
// converted to guint32 becomes huge and is refused as well.
guint32
_g_ir_checked (GIrTypelibBuild *build, guint64 value, guint bits, const char *what)
{
  if (value >= (G_GUINT64_CONSTANT (1) << bits))
    _g_ir_module_fatal (build, 0, "%s %" G_GUINT64_FORMAT " does not fit in %u bits", what, value,
                        bits);
  return guint32 (value);
}

// Statistics for the writer: the plain counts grow with each request, the unique ones only when
// something new is written, so the difference shows what sharing saved. String sizes include the
// terminator but not the padding.
struct StringCounters
{
  gulong string_count = 0, unique_string_count = 0, string_size = 0, unique_string_size = 0;
  gulong types_count = 0, unique_types_count = 0;
};
// One set for the whole program, not one for each build, so the numbers run on across modules
// until they are reset.
static StringCounters counters;

void
_g_ir_node_reset_counters (void)
{
  counters = StringCounters ();
}

void
_g_ir_node_get_counters (gulong out[6])
{
  // The array needs six slots, and callers depend on this order: four string counters, then two
  // for types.
  out[0] = counters.string_count;
  out[1] = counters.unique_string_count;
  out[2] = counters.string_size;
  out[3] = counters.unique_string_size;
  out[4] = counters.types_count;
  out[5] = counters.unique_types_count;
}

// Returns the image offset of the string, writing it only on first use. A repeated string leaves
// *offset alone, which is one reason a node may use less than it reserved. str must not be null.
guint32
_g_ir_write_string (const char *str, GIrTypelibBuild *build, guint32 *offset)
{
  gsize len = strlen (str);
  counters.string_count++;
  counters.string_size += len + 1;
  auto it = build->strings.find (str);
  if (it != build->strings.end ())
    return it->second;
  counters.unique_string_count++;
  counters.unique_string_size += len + 1;
  guint32 start = *offset;
  // Written before the offset is remembered. Four characters at offset 100 take 5 bytes, and the
  // next free offset becomes 108.
  _g_ir_put_bytes (build, start, str, len + 1);
  *offset = ALIGN_VALUE (start + len + 1, 4);
  build->strings.emplace (str, start);
  return start;
}

guint32
_g_ir_write_opt_string (const std::string &s, GIrTypelibBuild *build, guint32 *offset2)
{
  // An offset of 0 stands for no string, so readers cannot tell a missing one from an empty one.
  return s.empty () ? 0 : _g_ir_write_string (s.c_str (), build, offset2);
}

/* Directory lookup; a qualified name that is not an entry yet becomes a cross-reference. */
static GIrNode *
find_entry_node (GIrTypelibBuild *build, const char *name, guint16 *idx)
{
  GIrModule *module = build->module;
  if (name == nullptr || *name == '\0')
    _g_ir_module_fatal (build, 0, "empty type reference");
  // Splits "Gdk.Window" into namespace and name; a plain name stays one part. The array is freed
  // on return, and the new node below gets its strings through assignments to its own fields.
  g_auto (GStrv) names = g_strsplit (name, ".", 0);
  guint n_names = g_strv_length (names);
  if (n_names > 2)
    g_error ("Too many name parts");

  // Positions count from 1, which leaves 0 free to mean no entry in the blobs.
  guint i = 1;
  for (GIrNode *node : module->entries)
    {
      // A qualified name is compared only with cross-references, so a local entry of the same name
      // does not match.
      if (n_names > 1)
        {
          if (node->type == G_IR_NODE_XREF
              && static_cast<GIrNodeXRef *> (node)->namespace_ == names[0]
              && node->name == names[1])
            {
              if (idx)
                *idx = _g_ir_checked (build, i, 16, "directory position");
              return node;
            }
        }
      else if (node->name == names[0])
        {
          if (idx)
            *idx = _g_ir_checked (build, i, 16, "directory position");
          return node;
        }
      i++;
    }

  // Only a qualified name may be missing, since it can refer to another namespace. An unknown
  // local name has nothing to point to and ends the build.
  if (n_names == 1)
    _g_ir_module_fatal (build, -1, "type reference '%s' not found", name);

  // The module owns the node through its node list, and the entry list holds a plain pointer.
  auto *xref = _g_ir_node_new<GIrNodeXRef> (G_IR_NODE_XREF, module);
  xref->set_name (names[1]);
  xref->namespace_ = names[0];
  // The entry list can therefore grow while blobs are being written, and a loop over it must not
  // keep iterators or an old length across a lookup.
  module->entries.push_back (xref);
  // The new entry is last, so the list's size is its position: after seven entries it gets 8.
  if (idx)
    *idx = _g_ir_checked (build, module->entries.size (), 16, "directory position");
  GIR_DEBUG ("Creating XREF: %s %s", names[0], names[1]);
  return xref;
}

guint16
_g_ir_find_entry (GIrTypelibBuild *build, const char *name)
{
  // Either set by the lookup or never returned, because a failed lookup does not come back.
  guint16 idx = 0;
  find_entry_node (build, name, &idx);
  return idx;
}

static bool
is_simple_type (const GIrNodeType *type)
{
  // Such types are stored in the container's 4-byte slot and never get a key. type_full_size makes
  // the same test.
  return type->tag < GI_TYPE_TAG_ARRAY || type->tag == GI_TYPE_TAG_UNICHAR;
}

/* The element types that a type's canonical text shows, in the order it shows them. */
static int
shown_element_types (const GIrNodeType *type, GIrNodeType *out[2])
{
  // Returns how many slots of out it filled and leaves the others unset. A filled slot may still
  // be null, so callers check it.
  switch (type->tag)
    {
    case GI_TYPE_TAG_ARRAY:
      if (type->array_type == GI_ARRAY_TYPE_BYTE_ARRAY)
        return 0;
      out[0] = type->parameter_type1;
      return 1;
    case GI_TYPE_TAG_GLIST:
    case GI_TYPE_TAG_GSLIST: out[0] = type->parameter_type1; return 1;
    case GI_TYPE_TAG_GHASH:
      out[0] = type->parameter_type1;
      out[1] = type->parameter_type2;
      return 2;
    default: return 0;
    }
}

/* An element type inside a key: a simple type by its tag, a complex one by its key's number. */
static void
append_element_key (GIrTypelibBuild *build, GString *key, const GIrNodeType *element)
{
  // Each form ends in a semicolon, so that a number cannot run into the text after it. A pointer
  // to the simple type with tag 5 gives "s5*;".
  if (element == nullptr)
    g_string_append (key, "0;");
  else if (is_simple_type (element))
    g_string_append_printf (key, "s%d%s;", element->tag, element->is_pointer ? "*" : "");
  else
    g_string_append_printf (key, "#%u;", build->type_keys.at (element));
}

/* The key of a complex type whose complex element types have theirs: exactly what its canonical
 * text shows (for an array with both a length and a fixed size, only the length), written so
 * that no two different texts give one key. */
static void
add_type_key (GIrTypelibBuild *build, GIrNodeType *type)
{
  // Two types with the same key share one blob in the image, so a property that must keep types
  // apart has to show up in the key.
  g_autoptr (GString) key = g_string_new (nullptr);
  switch (type->tag)
    {
    case GI_TYPE_TAG_ARRAY:
      if (type->array_type == GI_ARRAY_TYPE_C)
        {
          // For example, a pointer to a C array of simple type 5, with its length in argument 2
          // and no terminator, gives "Cs5;l2;01".
          g_string_append (key, "C");
          append_element_key (build, key, type->parameter_type1);
          if (type->has_length)
            g_string_append_printf (key, "l%d", type->length);
          else if (type->has_size)
            g_string_append_printf (key, "s%d", type->size);
          g_string_append_printf (key, ";%d%d", type->zero_terminated, type->is_pointer);
        }
      else if (type->array_type == GI_ARRAY_TYPE_BYTE_ARRAY)
        g_string_append (key, "B");
      else
        {
          g_string_append (key, type->array_type == GI_ARRAY_TYPE_ARRAY ? "A" : "P");
          if (type->parameter_type1)
            append_element_key (build, key, type->parameter_type1);
        }
      break;
    case GI_TYPE_TAG_INTERFACE:
      {
        // No position is needed here, but the lookup may still append a cross-reference, so the
        // order in which keys are made decides the order of those entries.
        GIrNode *iface = find_entry_node (build, type->giinterface.c_str (), nullptr);
        const std::string ns
            = iface->type == G_IR_NODE_XREF ? static_cast<GIrNodeXRef *> (iface)->namespace_ : "";
        // The lengths in front of the names keep their borders clear. A pointer to Gdk.Window
        // gives "I1;4;Gdk6;Window", a pointer to a local Window "I1;0;6;Window". The 1 added for a
        // cross-reference tells it from a local entry even if its namespace were empty.
        g_string_append_printf (key, "I%d;%zu;%s%zu;%s", type->is_pointer,
                                ns.size () + (iface->type == G_IR_NODE_XREF ? 1 : 0), ns.c_str (),
                                iface->name.size (), iface->name.c_str ());
        break;
      }
    case GI_TYPE_TAG_GLIST:
    case GI_TYPE_TAG_GSLIST:
      g_string_append (key, type->tag == GI_TYPE_TAG_GLIST ? "L" : "S");
      if (type->parameter_type1)
        append_element_key (build, key, type->parameter_type1);
      break;
    case GI_TYPE_TAG_GHASH:
      g_string_append (key, "H");
      if (type->parameter_type1)
        {
          append_element_key (build, key, type->parameter_type1);
          append_element_key (build, key, type->parameter_type2);
        }
      break;
    // The closing semicolon separates an error with an empty domain list, "E;", from one without a
    // list, "E".
    case GI_TYPE_TAG_ERROR:
      g_string_append (key, "E");
      if (type->has_errors)
        for (const std::string &domain : type->errors)
          g_string_append_printf (key, "%zu;%s", domain.size (), domain.c_str ());
      g_string_append (key, type->has_errors ? ";" : "");
      break;
    default: g_string_append_printf (key, "?%d", type->tag); break;
    }
  // Numbers start at 1 and follow the order of first use. emplace keeps an existing entry, so an
  // equal key yields the number given earlier and next is dropped.
  guint32 next = build->type_key_numbers.size () + 1;
  guint32 number = build->type_key_numbers.emplace (key->str, next).first->second;
  // Remembered by node address, so the type must stay alive and unchanged for the rest of the
  // build.
  build->type_keys.emplace (type, number);
}

/* The number of a complex type's key, made first for the complex types it shows, deepest first
 * and in the order of its text, without recursion. Interface names are looked up in that same
 * order (a lookup may add a cross-reference entry). */
static guint32
type_key_number (GIrTypelibBuild *build, GIrNodeType *top)
{
  // Elements got their numbers along with the type that shows them, so building them later ends
  // here.
  auto known = build->type_keys.find (top);
  if (known != build->type_keys.end ())
    return known->second;
  // Each type is visited twice: first to queue its elements, then, once they have numbers, to make
  // its own key. For a list of hash tables the table gets its number first, and the list's key
  // then refers to that number.
  std::vector<std::pair<GIrNodeType *, bool>> pending = { { top, false } };
  while (!pending.empty ())
    {
      auto &[type, elements_done] = pending.back ();
      if (elements_done)
        {
          add_type_key (build, type);
          pending.pop_back ();
          continue;
        }
      // Set before anything is pushed: push_back may move the vector's storage, after which both
      // references into it are dangling.
      elements_done = true;
      GIrNodeType *elements[2];
      int n = shown_element_types (type, elements);
      // Pushed last to first, so that the first element is on top and is handled first. Elements
      // that already have a number are left out.
      for (int i = n - 1; i >= 0; i--)
        if (elements[i] && !is_simple_type (elements[i]) && !build->type_keys.count (elements[i]))
          pending.push_back ({ elements[i], false });
    }
  return build->type_keys.at (top);
}

// Needed up front because types, signatures and fields build their children through it, while it
// calls their writers in turn.
static void build_node (GIrNode *node, GIrNode *parent, GIrTypelibBuild *build, guint32 *offset,
                        guint32 *offset2, guint16 *count2);

// Writes the type's 4-byte slot at *offset and moves it on by 4; a complex type also takes space
// at *offset2. A missing type ends the program with the parent's name.
static void
build_type (GIrNodeType *type, GIrNode *parent, GIrTypelibBuild *build, guint32 *offset,
            guint32 *offset2)
{
  if (type == nullptr)
    g_error ("Caught NULL node, parent=%s", parent->name.c_str ());
  build_node (type, parent, build, offset, offset2, nullptr);
}

static void
write_type (GIrNodeType *type, GIrTypelibBuild *build, guint32 *offset, guint32 *offset2)
{
  guint32 blob_at = *offset;
  *offset += 4;
  if (is_simple_type (type))
    {
      // The tag takes the top five bits and the pointer mark is bit 24: a pointer with tag 2 gives
      // 0x11000000.
      _g_ir_put32 (build, blob_at, (guint32 (type->tag) << 27) | (type->is_pointer ? 1u << 24 : 0));
      return;
    }

  guint32 key = type_key_number (build, type);
  counters.types_count++;
  auto found = build->types.find (key);
  // An equal type was written before, so the slot just gets its offset and *offset2 stays where it
  // is.
  if (found != build->types.end ())
    {
      _g_ir_put32 (build, blob_at, found->second);
      return;
    }
  counters.unique_types_count++;
  // From here on *offset2 has to be moved past the new blob before an element is built, because a
  // complex element writes its own blob there.
  guint32 blob = *offset2;
  build->types.emplace (key, blob);
  _g_ir_put32 (build, blob_at, blob);

  switch (type->tag)
    {
    case GI_TYPE_TAG_ARRAY:
      {
        // The tag sits at bits 3 to 7, the three array marks at 8 to 10 and the kind of array from
        // bit 11.
        guint16 flags = (type->is_pointer ? 1 : 0) | (GI_TYPE_TAG_ARRAY << 3)
                        | (type->zero_terminated ? 1 << 8 : 0) | (type->has_length ? 1 << 9 : 0)
                        | (type->has_size ? 1 << 10 : 0) | (guint16 (type->array_type) << 11);
        // Stands for neither a length argument nor a fixed size. If the array has both, the length
        // argument wins, as it does in the key.
        guint32 dimension = 0xFFFF;
        if (type->has_length)
          dimension = _g_ir_checked (build, guint32 (type->length), 16, "array length index");
        else if (type->has_size)
          dimension = _g_ir_checked (build, guint32 (type->size), 16, "array fixed size");
        _g_ir_put16 (build, blob, flags);
        _g_ir_put16 (build, blob + 2, dimension);
        *offset2 += 8;
        // The element's slot lies inside this blob, so a local position is used and the
        // container's *offset is not moved.
        guint32 pos = blob + 4;
        build_type (type->parameter_type1, type, build, &pos, offset2);
        break;
      }
    case GI_TYPE_TAG_INTERFACE:
      _g_ir_put8 (build, blob, (GI_TYPE_TAG_INTERFACE << 3) | (type->is_pointer ? 1 : 0));
      // The interface is stored as its directory position, so this blob has no element slot.
      _g_ir_put16 (build, blob + 2, _g_ir_find_entry (build, type->giinterface.c_str ()));
      *offset2 += 4;
      break;
    case GI_TYPE_TAG_GLIST:
    case GI_TYPE_TAG_GSLIST:
      {
        _g_ir_put8 (build, blob, (type->tag << 3) | 1);
        // The number of element slots that follow the 4-byte header: one for lists, two for hash
        // tables.
        _g_ir_put16 (build, blob + 2, 1);
        *offset2 += 8;
        guint32 pos = blob + 4;
        build_type (type->parameter_type1, type, build, &pos, offset2);
        break;
      }
    case GI_TYPE_TAG_GHASH:
      {
        _g_ir_put8 (build, blob, (GI_TYPE_TAG_GHASH << 3) | 1);
        _g_ir_put16 (build, blob + 2, 2);
        *offset2 += 12;
        // The first call moves pos by 4, so the key type lands at blob + 4 and the value type at
        // blob + 8, filling the 12 bytes.
        guint32 pos = blob + 4;
        build_type (type->parameter_type1, type, build, &pos, offset2);
        build_type (type->parameter_type2, type, build, &pos, offset2);
        break;
      }
    case GI_TYPE_TAG_ERROR:
      _g_ir_put8 (build, blob, (GI_TYPE_TAG_ERROR << 3) | 1);
      _g_ir_put16 (build, blob + 2, 0);
      *offset2 += 4;
      break;
    default: g_error ("Unknown type tag %d\n", type->tag);
    }
}

/* Places the return value's attributes at the signature, where readers look for them. */
static void
register_result (GIrTypelibBuild *build, GIrNodeParam *result, guint32 signature)
{
  // Results do not pass through build_node, so this does its bookkeeping for them. A nonzero
  // offset would mean that the same result was registered twice.
  g_assert (result->offset == 0);
  result->offset = signature;
  build->nodes_with_attributes.push_back (result);
  build->n_attributes += result->attributes.size ();
}

static void
write_signature (GIrNode *node, GIrTypelibBuild *build, guint32 signature, guint32 *offset2,
                 GIrNodeParam *result, const GIrNodeList &params, guint16 flags)
{
  if (result == nullptr)
    g_error ("Caught NULL node, parent=%s", node->name.c_str ());
  // The result is not written as a parameter blob: its type takes the first 4 bytes of the
  // signature and its transfer and null marks join the flags.
  guint32 pos = signature;
  build_type (result->type, node, build, &pos, offset2);
  // Bits 0 to 2 come from the result; callers pass the higher ones for skip, instance transfer and
  // throws.
  flags |= (result->nullable ? 1 : 0) | (result->transfer ? 2 : 0)
           | (result->shallow_transfer ? 4 : 0);
  _g_ir_put16 (build, signature + 4, flags);
  _g_ir_put16 (build, signature + 6, _g_ir_checked (build, params.size (), 16, "parameter count"));
  for (gsize i = 0; i < params.size (); i++)
    {
      // Worked out anew for each parameter: 12 bytes of blob and a 4-byte type slot make 16. With
      // the signature at 100, the third parameter starts at 100 + 8 + 32 = 140.
      pos = signature + 8 + 16 * i;
      build_node (params[i], node, build, &pos, offset2, nullptr);
    }
}

// Callers do this before writing strings or types, so that the header and the parameters stay in
// one piece while variable data collects behind them. Two parameters take 8 + 2 * 16 = 40 bytes.
static guint32
reserve_signature (GIrTypelibBuild *build, guint32 *offset2, gsize n_params)
{
  guint32 signature = *offset2;
  *offset2 += 8 + 16 * _g_ir_checked (build, n_params, 16, "parameter count");
  return signature;
}

// Turns the constant's text into its binary form, writes it at the given offset and reports its
// length through size. It does not move the caller's offset, which has to be advanced by the
// padded length.
static void
write_constant_value (GIrNodeConstant *constant, GIrTypelibBuild *build, guint32 *size, guint32 at)
{
  const char *v = constant->value.c_str ();
  GITypeTag tag = constant->type ? constant->type->tag : GI_TYPE_TAG_VOID;
  // Starts as zero over its full 8 bytes. Numeric cases fill one member, and the shared write at
  // the end copies only as many bytes as the type has.
  union
  {
    gint64 i64;
    guint64 u64;
    gdouble d;
    gfloat f;
    guint32 b;
  } value{};
  switch (tag)
    {
    case GI_TYPE_TAG_BOOLEAN:
      // Accepts true and false in any letter case; other text counts as a number, where nonzero
      // means true.
      if (g_ascii_strcasecmp (v, "TRUE") == 0)
        value.b = 1;
      else if (g_ascii_strcasecmp (v, "FALSE") == 0)
        value.b = 0;
      else
        value.b = g_ascii_strtoll (v, nullptr, 0) != 0;
      *size = 4;
      break;
    case GI_TYPE_TAG_INT8:
    case GI_TYPE_TAG_INT16:
    case GI_TYPE_TAG_INT32:
    case GI_TYPE_TAG_INT64:
      // Base 0 also takes hexadecimal and octal text, so "0x10" is 16. There is no range check for
      // the narrow types: only the low bytes are kept, and "300" as an 8-bit value becomes 44.
      value.i64 = g_ascii_strtoll (v, nullptr, 0);
      *size = tag == GI_TYPE_TAG_INT8    ? 1
              : tag == GI_TYPE_TAG_INT16 ? 2
              : tag == GI_TYPE_TAG_INT32 ? 4
                                         : 8;
      break;
    case GI_TYPE_TAG_UINT8:
    case GI_TYPE_TAG_UINT16:
    case GI_TYPE_TAG_UINT32:
    case GI_TYPE_TAG_UINT64:
      value.u64 = g_ascii_strtoull (v, nullptr, 0);
      *size = tag == GI_TYPE_TAG_UINT8    ? 1
              : tag == GI_TYPE_TAG_UINT16 ? 2
              : tag == GI_TYPE_TAG_UINT32 ? 4
                                          : 8;
      break;
    case GI_TYPE_TAG_FLOAT:
      value.f = gfloat (g_ascii_strtod (v, nullptr));
      *size = 4;
      break;
    case GI_TYPE_TAG_DOUBLE:
      value.d = g_ascii_strtod (v, nullptr);
      *size = 8;
      break;
    case GI_TYPE_TAG_UTF8:
    case GI_TYPE_TAG_FILENAME:
      *size = strlen (v) + 1;
      // Strings are stored with their terminator directly from the text and skip the numeric write
      // below.
      _g_ir_put_bytes (build, at, v, *size);
      return;
    // A type without a stored form gives size 0 and writes nothing.
    default: *size = 0; return;
    }
  /* Little-endian: the low bytes of the 64-bit value come first. */
  _g_ir_put_bytes (build, at, &value, *size);
}

/* Member index of a property's setter or getter; 0x3FF when it has none in the typelib. */
static guint32
accessor_index (GIrTypelibBuild *build, GIrNode *parent, GIrNode *property,
                const std::string &accessor, const char *what)
{
  // A property without an accessor gets the same mark as one whose accessor was left out.
  if (accessor.empty ())
    return 0x3ff;
  gboolean found;
  guint32 index
      = _g_ir_node_find_member_index (parent, G_IR_NODE_FUNCTION, accessor.c_str (), &found);
  // The caller packs this into a 10-bit field, so a larger index would spill into neighbouring
  // bits.
  if (found)
    return _g_ir_checked (build, index, 10, what);
  /* An accessor that the GIR marks not introspectable is simply not in the typelib. */
  if ((parent->type == G_IR_NODE_OBJECT || parent->type == G_IR_NODE_INTERFACE)
      && static_cast<GIrNodeInterface *> (parent)->skipped_functions.count (accessor))
    return 0x3ff;
  // what is compared here as well as printed, so callers must pass exactly "setter" or "getter".
  // Both branches end the program.
  if (strcmp (what, "setter") == 0)
    g_error ("Unknown setter %s for property %s:%s", accessor.c_str (), parent->name.c_str (),
             property->name.c_str ());
  g_error ("Unknown getter %s for property %s:%s", accessor.c_str (), parent->name.c_str (),
           property->name.c_str ());
}

static void
write_function_blob (GIrNode *node, GIrNode *parent, GIrTypelibBuild *build, guint32 *offset,
                     guint32 *offset2)
{
  guint32 blob = *offset;
  auto *f = static_cast<GIrNodeFunction *> (node);
  *offset += 20;
  // Reserved ahead of the two strings, so the signature starts where *offset2 stood on entry.
  guint32 signature = reserve_signature (build, offset2, f->parameters.size ());
  guint32 name = _g_ir_write_string (node->name.c_str (), build, offset2);
  guint32 symbol = _g_ir_write_string (f->symbol.c_str (), build, offset2);
  guint32 index = 0;
  // Only accessors of objects and interfaces are tied to a property; other functions keep index 0.
  if ((f->is_setter || f->is_getter) && parent
      && (parent->type == G_IR_NODE_OBJECT || parent->type == G_IR_NODE_INTERFACE))
    {
      gboolean found;
      index
          = _g_ir_node_find_member_index (parent, G_IR_NODE_PROPERTY, f->property.c_str (), &found);
      /* A property left out as not introspectable leaves its accessor a plain method. */
      if (!found
          && static_cast<GIrNodeInterface *> (parent)->skipped_properties.count (f->property))
        {
          // Changes the node itself and has to happen before the flags are put together, so that
          // neither accessor bit is set.
          f->is_setter = f->is_getter = false;
          found = TRUE;
        }
      if (!found)
        g_error ("Unknown property %s:%s for accessor %s", parent->name.c_str (),
                 f->property.c_str (), f->symbol.c_str ());
    }
  // The property index fills bits 6 to 15. A getter for property 5 gets 4 | (5 << 6) = 324,
  // besides its other bits.
  guint16 flags = (f->deprecated ? 1 : 0) | (f->is_setter ? 2 : 0) | (f->is_getter ? 4 : 0)
                  | (f->is_constructor ? 8 : 0) | (f->wraps_vfunc ? 16 : 0) | (f->throws ? 32 : 0)
                  | (_g_ir_checked (build, index, 10, "property index") << 6);
  _g_ir_put16 (build, blob, G_IR_NODE_FUNCTION);
  _g_ir_put16 (build, blob + 2, flags);
  _g_ir_put32 (build, blob + 4, name);
  _g_ir_put32 (build, blob + 8, symbol);
  _g_ir_put32 (build, blob + 12, signature);
  // The bit is set for functions that take no instance, the opposite of is_method.
  _g_ir_put16 (build, blob + 16, f->is_method ? 0 : 1);
  // Checked here because register_result uses the result before write_signature makes its own
  // check.
  if (f->result == nullptr)
    g_error ("Caught NULL node, parent=%s", node->name.c_str ());
  register_result (build, f->result, signature);
  GIR_DEBUG ("building function '%s'", f->symbol.c_str ());
  write_signature (node, build, signature, offset2, f->result, f->parameters,
                   (f->result->skip ? 8 : 0) | (f->instance_transfer_full ? 16 : 0)
                       | (f->throws ? 32 : 0));
}

static void
write_callback_blob (GIrNode *node, GIrTypelibBuild *build, guint32 *offset, guint32 *offset2)
{
  guint32 blob = *offset;
  auto *f = static_cast<GIrNodeFunction *> (node);
  *offset += 12;
  guint32 signature = reserve_signature (build, offset2, f->parameters.size ());
  _g_ir_put16 (build, blob, G_IR_NODE_CALLBACK);
  _g_ir_put16 (build, blob + 2, f->deprecated ? 1 : 0);
  // The string is written while the arguments are evaluated and lands behind the reserved
  // signature.
  _g_ir_put32 (build, blob + 4, _g_ir_write_string (node->name.c_str (), build, offset2));
  _g_ir_put32 (build, blob + 8, signature);
  // A missing result is caught inside write_signature, since nothing before it touches the result.
  write_signature (node, build, signature, offset2, f->result, f->parameters, f->throws ? 32 : 0);
}

static void
write_signal_blob (GIrNode *node, GIrTypelibBuild *build, guint32 *offset, guint32 *offset2)
{
  guint32 blob = *offset;
  auto *s = static_cast<GIrNodeSignal *> (node);
  *offset += 16;
  guint32 signature = reserve_signature (build, offset2, s->parameters.size ());
  // Bits 1 to 3 give the emission stages and the next four the remaining signal options;
  // deprecated is bit 0 as in the other blobs.
  guint16 flags = (s->deprecated ? 1 : 0) | (s->run_first ? 2 : 0) | (s->run_last ? 4 : 0)
                  | (s->run_cleanup ? 8 : 0) | (s->no_recurse ? 16 : 0) | (s->detailed ? 32 : 0)
                  | (s->action ? 64 : 0) | (s->no_hooks ? 128 : 0);
  _g_ir_put16 (build, blob, flags);
  _g_ir_put32 (build, blob + 4, _g_ir_write_string (node->name.c_str (), build, offset2));
  _g_ir_put32 (build, blob + 12, signature);
  if (s->result == nullptr)
    g_error ("Caught NULL node, parent=%s", node->name.c_str ());
  register_result (build, s->result, signature);
  write_signature (node, build, signature, offset2, s->result, s->parameters,
                   s->instance_transfer_full ? 16 : 0);
}

static void
write_vfunc_blob (GIrNode *node, GIrNode *parent, GIrTypelibBuild *build, guint32 *offset,
                  guint32 *offset2)
{
  guint32 blob = *offset;
  auto *v = static_cast<GIrNodeVFunc *> (node);
  *offset += 20;
  guint32 signature = reserve_signature (build, offset2, v->parameters.size ());
  _g_ir_put32 (build, blob, _g_ir_write_string (node->name.c_str (), build, offset2));
  // Stays in place when the vfunc names no invoker.
  guint32 invoker = 0x3ff;
  if (!v->invoker.empty ())
    {
      gboolean found;
      invoker
          = _g_ir_node_find_member_index (parent, G_IR_NODE_FUNCTION, v->invoker.c_str (), &found);
      // An invoker left out of the typelib on purpose counts as none; any other unknown name is an
      // error that ends the program.
      if (!found && (parent->type == G_IR_NODE_OBJECT || parent->type == G_IR_NODE_INTERFACE)
          && static_cast<GIrNodeInterface *> (parent)->skipped_functions.count (v->invoker))
        {
          invoker = 0x3ff;
          found = TRUE;
        }
      if (!found)
        g_error ("Unknown member function %s for vfunc %s", v->invoker.c_str (),
                 node->name.c_str ());
      // Called only for its range check; the value stored below is the unchanged index.
      _g_ir_checked (build, invoker, 10, "invoker index");
    }
  _g_ir_put16 (build, blob + 4, v->throws ? 16 : 0);
  // A negative offset converts to a huge number and ends the build here.
  _g_ir_put16 (build, blob + 8,
               _g_ir_checked (build, guint32 (v->struct_offset), 16, "vfunc struct offset"));
  _g_ir_put16 (build, blob + 10, invoker);
  _g_ir_put32 (build, blob + 16, signature);
  write_signature (node, build, signature, offset2, v->result, v->parameters,
                   (v->instance_transfer_full ? 16 : 0) | (v->throws ? 32 : 0));
}

static void
write_param_blob (GIrNode *node, GIrTypelibBuild *build, guint32 *offset, guint32 *offset2)
{
  guint32 blob = *offset;
  auto *p = static_cast<GIrNodeParam *> (node);
  *offset += 12;
  // -1 means that there is no such argument, and it is the only negative value let through.
  if (p->closure < -1 || p->destroy < -1)
    _g_ir_module_fatal (build, 0, "closure or destroy index out of range");
  _g_ir_put32 (build, blob,
               node->has_name ? _g_ir_write_string (node->name.c_str (), build, offset2) : 0);
  // The scope starts at bit 8 and has three bits before the skip mark at bit 11.
  guint32 flags = (p->in ? 1 : 0) | (p->out ? 2 : 0) | (p->caller_allocates ? 4 : 0)
                  | (p->nullable ? 8 : 0) | (p->optional ? 16 : 0) | (p->transfer ? 32 : 0)
                  | (p->shallow_transfer ? 64 : 0) | (p->retval ? 128 : 0)
                  | (guint32 (p->scope) << 8) | (p->skip ? 1 << 11 : 0);
  _g_ir_put32 (build, blob + 4, flags);
  // An index of -1 becomes 255 in the unsigned byte.
  _g_ir_put8 (build, blob + 8, guint8 (p->closure));
  _g_ir_put8 (build, blob + 9, guint8 (p->destroy));
  // *offset is already 12 bytes further, so the type slot completes the 16-byte entry that
  // write_signature steps by.
  build_type (p->type, node, build, offset, offset2);
}

static void
write_property_blob (GIrNode *node, GIrNode *parent, GIrTypelibBuild *build, guint32 *offset,
                     guint32 *offset2)
{
  guint32 blob = *offset;
  auto *p = static_cast<GIrNodeProperty *> (node);
  *offset += 12;
  _g_ir_put32 (build, blob, _g_ir_write_string (node->name.c_str (), build, offset2));
  // The lookup goes through the parent's functions by name, so it does not matter that they are
  // written after the properties.
  guint32 setter = accessor_index (build, parent, node, p->setter, "setter");
  guint32 getter = accessor_index (build, parent, node, p->getter, "getter");
  // The setter index takes bits 7 to 16 and the getter index bits 17 to 26. A setter with index 3
  // adds 3 << 7 = 384; a missing one fills its ten bits with ones.
  guint32 flags = (p->readable ? 2 : 0) | (p->writable ? 4 : 0) | (p->construct ? 8 : 0)
                  | (p->construct_only ? 16 : 0) | (p->transfer ? 32 : 0)
                  | (p->shallow_transfer ? 64 : 0) | (setter << 7) | (getter << 17);
  _g_ir_put32 (build, blob + 4, flags);
  build_type (p->type, node, build, offset, offset2);
}

static void
write_field_blob (GIrNode *node, GIrTypelibBuild *build, guint32 *offset, guint32 *offset2,
                  guint16 *count2)
{
  guint32 blob = *offset;
  auto *f = static_cast<GIrNodeField *> (node);
  _g_ir_put32 (build, blob, _g_ir_write_string (node->name.c_str (), build, offset2));
  guint8 flags = (f->readable ? 1 : 0) | (f->writable ? 2 : 0) | (f->callback ? 4 : 0);
  _g_ir_put8 (build, blob + 4, flags);
  // Means that the offset is not known, which a negative field_offset stands for in the node.
  guint32 field_offset = 0xffff;
  if (f->field_offset >= 0)
    {
      // 65535 itself is refused too, because it would read as an unknown offset.
      if (f->field_offset >= 0xffff)
        _g_ir_module_fatal (build, 0, "field offset %d does not fit in 16 bits", f->field_offset);
      field_offset = f->field_offset;
    }
  _g_ir_put16 (build, blob + 6, field_offset);
  if (f->callback)
    {
      _g_ir_put32 (build, blob + 12, 2);
      *offset += 16;
      // The callback's blob follows the field's 16 bytes directly, which is why
      // _g_ir_node_get_size adds its size to the field's.
      build_node (f->callback, node, build, offset, offset2, nullptr);
      // Only the object writer passes a counter; for records and unions it is null.
      if (count2)
        (*count2)++;
    }
  else
    {
      *offset += 12;
      build_type (f->type, node, build, offset, offset2);
    }
}

static void
write_value_blob (GIrNode *node, GIrTypelibBuild *build, guint32 *offset, guint32 *offset2)
{
  guint32 blob = *offset;
  auto *v = static_cast<GIrNodeValue *> (node);
  *offset += 12;
  // Bit 1 tells how to read the 32 stored bits: -1 is stored as 0xFFFFFFFF with the bit clear, so
  // a large unsigned value with the same bits can be told apart.
  _g_ir_put32 (build, blob, (v->deprecated ? 1 : 0) | (v->value >= 0 ? 2 : 0));
  _g_ir_put32 (build, blob + 4, _g_ir_write_string (node->name.c_str (), build, offset2));
  _g_ir_put32 (build, blob + 8, guint32 (v->value));
}

static void
write_constant_blob (GIrNode *node, GIrTypelibBuild *build, guint32 *offset, guint32 *offset2)
{
  guint32 blob = *offset;
  auto *c = static_cast<GIrNodeConstant *> (node);
  *offset += 24;
  _g_ir_put16 (build, blob, G_IR_NODE_CONSTANT);
  _g_ir_put16 (build, blob + 2, c->deprecated ? 1 : 0);
  _g_ir_put32 (build, blob + 4, _g_ir_write_string (node->name.c_str (), build, offset2));
  // Read after the name has been written, since that may move *offset2.
  guint32 value_at = *offset2, size = 0;
  write_constant_value (c, build, &size, value_at);
  _g_ir_put32 (build, blob + 12, size);
  _g_ir_put32 (build, blob + 16, value_at);
  *offset2 += ALIGN_VALUE (size, 4);
  // The type slot lies inside the fixed part at 8. The type is built last because a complex one
  // writes its blob at *offset2, which must already be past the padded value.
  guint32 pos = blob + 8;
  build_type (c->type, node, build, &pos, offset2);
}

static void
build_node (GIrNode *node, GIrNode *parent, GIrTypelibBuild *build, guint32 *offset,
            guint32 *offset2, guint16 *count2)
{
  // The node may already be on top of the stack if the caller put it there; it is then left for
  // the caller to remove.
  bool pushed = build->stack.empty () || build->stack.back () != node;
  if (pushed)
    build->stack.push_back (node);
  GIR_DEBUG ("build_typelib: %s%s(%s)", node->name.c_str (), node->name.empty () ? "" : " ",
             _g_ir_node_type_to_string (node->type));

  // Kept to measure at the end how far the writer moved both offsets.
  guint32 old_offset = *offset, old_offset2 = *offset2;
  // Done before the writers run, as they read sizes, alignments and field offsets from the node.
  _g_ir_node_compute_offsets (build, node);
  // Zero marks a node that has not been built, so one node cannot be written in two places.
  g_assert (node->offset == 0);
  // Recorded before a writer moves *offset, so it names the start of the node's blob, or of the
  // slot for a type.
  node->offset = *offset;
  build->nodes_with_attributes.push_back (node);
  build->n_attributes += node->attributes.size ();

  switch (node->type)
    {
    case G_IR_NODE_TYPE:
      write_type (static_cast<GIrNodeType *> (node), build, offset, offset2);
      break;
    case G_IR_NODE_FUNCTION: write_function_blob (node, parent, build, offset, offset2); break;
    case G_IR_NODE_CALLBACK: write_callback_blob (node, build, offset, offset2); break;
    case G_IR_NODE_SIGNAL: write_signal_blob (node, build, offset, offset2); break;
    case G_IR_NODE_VFUNC: write_vfunc_blob (node, parent, build, offset, offset2); break;
    case G_IR_NODE_PARAM: write_param_blob (node, build, offset, offset2); break;
    case G_IR_NODE_PROPERTY: write_property_blob (node, parent, build, offset, offset2); break;
    case G_IR_NODE_FIELD: write_field_blob (node, build, offset, offset2, count2); break;
    case G_IR_NODE_VALUE: write_value_blob (node, build, offset, offset2); break;
    case G_IR_NODE_CONSTANT: write_constant_blob (node, build, offset, offset2); break;
    case G_IR_NODE_STRUCT: _g_ir_write_struct_blob (node, build, offset, offset2); break;
    case G_IR_NODE_BOXED: _g_ir_write_boxed_blob (node, build, offset, offset2); break;
    case G_IR_NODE_UNION: _g_ir_write_union_blob (node, build, offset, offset2); break;
    case G_IR_NODE_ENUM:
    case G_IR_NODE_FLAGS: _g_ir_write_enum_blob (node, build, offset, offset2); break;
    case G_IR_NODE_OBJECT:
    case G_IR_NODE_INTERFACE: _g_ir_write_interface_blob (node, build, offset, offset2); break;
    default: g_error ("Unhandled node type '%s'\n", _g_ir_node_type_to_string (node->type));
    }

  GIR_DEBUG ("node %s%s%s%p type '%s', offset %d -> %d, offset2 %d -> %d", node->name.c_str (),
             node->name.empty () ? "" : " ", "", (void *) node,
             _g_ir_node_type_to_string (node->type), old_offset, *offset, old_offset2, *offset2);

  // Both movements together must stay within the reservation. A nameless parameter of a simple
  // type moves *offset by 12 + 4 = 16, exactly its full size; shared strings and types make the
  // use smaller than reserved. Failing here names the node at fault, long before a write would
  // leave the image.
  guint32 full = _g_ir_node_get_full_size (node);
  if (*offset2 - old_offset2 + *offset - old_offset > full)
    g_error ("exceeding space reservation; offset: %d (prev %d) offset2: %d (prev %d) nodesize: %d",
             *offset, old_offset, *offset2, old_offset2, full);

  if (pushed)
    build->stack.pop_back ();
}

void
_g_ir_node_build_typelib (GIrNode *node, GIrNode *parent, GIrTypelibBuild *build, guint32 *offset,
                          guint32 *offset2, guint16 *count2)
{
  // The aggregate writers come back through this entry for their members, so members get the same
  // bookkeeping and size check as top-level nodes.
  build_node (node, parent, build, offset, offset2, count2);
}
