/* GIR reader, types: type names, aliases, and <type>, <array> and <varargs> nested to any depth
 * under the element they type. */
#include "girparser-private.h"

#include "girdebug.h"
#include "girnode.h"

#include <cstring>
#include <ctime>
#include <sys/types.h>

namespace gir_reader
{

// Turns type names and type elements into GIrNodeType nodes. A name first has its aliases
// followed, is then matched against the basic types, GLib containers and error type, and otherwise
// becomes an interface reference. start_type leaves the node it builds in ctx->type_parameters,
// after an inner element has put its parent's list on ctx->type_stack. The end handlers work back
// out: a finished child is hung in its parent, and the outermost node is stored in
// ctx->current_typed, which must therefore be set before the type element starts.
struct BasicTypeInfo
{
  const char *str;
  GITypeTag tag;
  // start_type only ever raises is_pointer for a named type, so true here holds whatever c:type
  // says.
  bool pointer;
};

// "none" and "gpointer" share the void tag; the pointer flag alone tells them apart.
static const BasicTypeInfo basic_types[] = {
  { "none", GI_TYPE_TAG_VOID, false },        { "gpointer", GI_TYPE_TAG_VOID, true },
  { "gboolean", GI_TYPE_TAG_BOOLEAN, false }, { "gint8", GI_TYPE_TAG_INT8, false },
  { "guint8", GI_TYPE_TAG_UINT8, false },     { "gint16", GI_TYPE_TAG_INT16, false },
  { "guint16", GI_TYPE_TAG_UINT16, false },   { "gint32", GI_TYPE_TAG_INT32, false },
  { "guint32", GI_TYPE_TAG_UINT32, false },   { "gint64", GI_TYPE_TAG_INT64, false },
  { "guint64", GI_TYPE_TAG_UINT64, false },   { "gfloat", GI_TYPE_TAG_FLOAT, false },
  { "gdouble", GI_TYPE_TAG_DOUBLE, false },   { "GType", GI_TYPE_TAG_GTYPE, false },
  { "utf8", GI_TYPE_TAG_UTF8, true },         { "filename", GI_TYPE_TAG_FILENAME, true },
  { "gunichar", GI_TYPE_TAG_UNICHAR, false },
};

// A C integer type whose width depends on the platform; size in bytes and sign together select the
// fixed-size name.
struct IntegerAliasInfo
{
  const char *str;
  gsize size;
  bool is_signed;
};

/* This platform's C integer types, mapped onto the fixed-size names above. */
static const IntegerAliasInfo integer_aliases[] = {
  { "gchar", sizeof (gchar), true },     { "guchar", sizeof (guchar), false },
  { "gshort", sizeof (gshort), true },   { "gushort", sizeof (gushort), false },
  { "gint", sizeof (gint), true },       { "guint", sizeof (guint), false },
  { "glong", sizeof (glong), true },     { "gulong", sizeof (gulong), false },
  { "gssize", sizeof (gssize), true },   { "gsize", sizeof (gsize), false },
  { "gintptr", sizeof (gintptr), true }, { "guintptr", sizeof (guintptr), false },
  { "off_t", sizeof (off_t), true },     { "time_t", sizeof (time_t), true },
};

// Tries the fixed names first, then the platform integers. Matching is exact, and a name found in
// neither table gives null. The result points into a static table and must not be freed.
static const BasicTypeInfo *
parse_basic (const char *str)
{
  for (const BasicTypeInfo &info : basic_types)
    if (strcmp (str, info.str) == 0)
      return &info;
  for (const IntegerAliasInfo &alias : integer_aliases)
    if (strcmp (str, alias.str) == 0)
      {
        const char *target;
        switch (alias.size)
          {
          case 1: target = alias.is_signed ? "gint8" : "guint8"; break;
          case 2: target = alias.is_signed ? "gint16" : "guint16"; break;
          case 4: target = alias.is_signed ? "gint32" : "guint32"; break;
          case 8: target = alias.is_signed ? "gint64" : "guint64"; break;
          default: g_assert_not_reached ();
          }
        // Recurses once at most, because the targets are all names in basic_types. With an 8-byte
        // glong, "glong" becomes "gint64" and gets GI_TYPE_TAG_INT64.
        return parse_basic (target);
      }
  return nullptr;
}

bool
is_basic_type_name (const char *str)
{
  return parse_basic (str) != nullptr;
}

// Classifies a name whose aliases are already resolved. A name that no test claims becomes an
// interface, so an unknown name is no error here. The two flags tell which namespace is being
// parsed, since its own names may come without a prefix.
static GIrNodeType *
parse_type_internal (GIrModule *module, const char *str, bool in_glib, bool in_gobject)
{
  auto *type = _g_ir_node_new<GIrNodeType> (G_IR_NODE_TYPE, module);
  type->unparsed = str;

  std::string name = str;
  if (in_gobject && name == "Type")
    name = "GLib.Type";

  if (const BasicTypeInfo *basic = parse_basic (name.c_str ()))
    {
      type->is_basic = true;
      type->tag = basic->tag;
      type->is_pointer = basic->pointer;
      return type;
    }

  // Inside GLib the prefix may be left out; adding it gives the tests below one spelling to
  // handle. "List<utf8>" becomes "GLib.List<utf8>", while "ListFoo" stays, as only '<' may follow
  // the name.
  if (in_glib)
    {
      static const char *const glib_names[] = { "List", "SList", "HashTable", "Error" };
      for (const char *n : glib_names)
        {
          gsize len = strlen (n);
          if (name == n
              || (name.compare (0, len, n) == 0 && name.size () > len && name[len] == '<'))
            {
              name = "GLib." + name;
              break;
            }
        }
    }

  if (g_str_has_prefix (name.c_str (), "GLib.List")
      || g_str_has_prefix (name.c_str (), "GLib.SList"))
    {
      // Offset 5 skips "GLib.", which the outer test has already matched.
      if (g_str_has_prefix (name.c_str () + 5, "List"))
        {
          type->tag = GI_TYPE_TAG_GLIST;
          type->is_glist = true;
        }
      else
        {
          type->tag = GI_TYPE_TAG_GSLIST;
          type->is_gslist = true;
        }
      type->is_pointer = true;
    }
  else if (g_str_has_prefix (name.c_str (), "GLib.HashTable"))
    {
      type->tag = GI_TYPE_TAG_GHASH;
      type->is_ghashtable = true;
      type->is_pointer = true;
    }
  else if (g_str_has_prefix (name.c_str (), "GLib.Error"))
    {
      type->tag = GI_TYPE_TAG_ERROR;
      type->is_error = true;
      type->is_pointer = true;
      // Error domains may follow in angle brackets: "GLib.Error<A,B>" stores "A" and "B". With no
      // closing bracket, the rest of the string is taken.
      const char *rest = name.c_str () + strlen ("GLib.Error");
      if (*rest == '<')
        {
          const char *end = strchr (rest, '>');
          std::string inner (rest + 1, end ? end : rest + strlen (rest));
          g_auto (GStrv) domains = g_strsplit (inner.c_str (), ",", 0);
          type->has_errors = true;
          for (char **d = domains; *d; d++)
            type->errors.emplace_back (*d);
        }
    }
  else
    {
      type->tag = GI_TYPE_TAG_INTERFACE;
      type->is_interface = true;
      // Keeps the leading run of name characters, so "Gtk.Widget*" gives "Gtk.Widget". The result
      // may still lack a namespace.
      gsize len = 0;
      while (len < name.size ()
             && (g_ascii_isalnum (name[len]) || name[len] == '.' || name[len] == '-'
                 || name[len] == '_' || name[len] == ':'))
        len++;
      type->giinterface = name.substr (0, len);
    }
  return type;
}

// A dot marks a name as already qualified: in namespace Foo, "Bar" gives "Foo.Bar" and "Gio.File"
// stays as it is.
std::string
qualify (const char *namespace_, const char *name)
{
  if (strchr (name, '.') != nullptr)
    return name;
  return std::string (namespace_) + "." + name;
}

// Follows alias to alias until a name has no entry: with Foo.A => Foo.B and Foo.B => gint, "A"
// gives "gint". The result is either the argument itself, still unqualified, or a string inside
// the module's alias map, so it is valid only as long as that entry.
static const char *
resolve_aliases (ParseContext *ctx, const char *type)
{
  if (is_basic_type_name (type))
    return type;
  const auto &aliases = ctx->current_module->aliases;
  // Targets already visited. With Foo.A => Foo.B and Foo.B => Foo.A, the third lookup meets Foo.B
  // again and stops; without the set the loop would not end.
  std::set<std::string> seen;
  std::string lookup = qualify (ctx->namespace_, type);
  const std::string *last = nullptr;
  for (;;)
    {
      auto it = aliases.find (lookup);
      if (it == aliases.end () || seen.count (it->second))
        break;
      seen.insert (it->second);
      GIR_DEBUG ("Resolved: %s => %s\n", lookup.c_str (), it->second.c_str ());
      last = &it->second;
      lookup = it->second;
    }
  return last ? last->c_str () : type;
}

// Needs ctx->current_module, for the alias map as well as for the new node. Pointer depth and
// element types are not known from the name and are added by the callers.
GIrNodeType *
parse_type (ParseContext *ctx, const char *type)
{
  type = resolve_aliases (ctx, type);
  bool in_glib = strcmp (ctx->namespace_, "GLib") == 0;
  bool in_gobject = strcmp (ctx->namespace_, "GObject") == 0;
  GIrNodeType *node = parse_type_internal (ctx->current_module, type, in_glib, in_gobject);
  GIR_DEBUG ("Parsed type: %s => %d", type, node->tag);
  return node;
}

// States in which a type element opens an outermost type. Nested ones arrive in STATE_TYPE, which
// start_type tests first.
static bool
is_type_state (ParseState state)
{
  switch (state)
    {
    case STATE_FUNCTION_PARAMETER:
    case STATE_FUNCTION_RETURN:
    case STATE_STRUCT_FIELD:
    case STATE_UNION_FIELD:
    case STATE_CLASS_PROPERTY:
    case STATE_CLASS_FIELD:
    case STATE_INTERFACE_FIELD:
    case STATE_INTERFACE_PROPERTY:
    case STATE_BOXED_FIELD:
    case STATE_NAMESPACE_CONSTANT:
    case STATE_CLASS_CONSTANT:
    case STATE_INTERFACE_CONSTANT:
    case STATE_ALIAS: return true;
    default: return false;
    }
}

// Depth and stack are updated before the early returns that accept an element, so that its end tag
// finds the level it opened even when no node was built.
static TagResult
start_type (const StartTag &tag, ParseContext *ctx)
{
  bool is_array = tag.is ("array");
  bool is_varargs = tag.is ("varargs");

  if (ctx->state == STATE_TYPE)
    {
      ctx->type_depth++;
      // Puts the parent's list aside so this element starts with an empty one. The clear is needed
      // because a moved-from container has no guaranteed content.
      ctx->type_stack.push_back (std::move (ctx->type_parameters));
      ctx->type_parameters.clear ();
    }
  else if (is_type_state (ctx->state))
    {
      state_switch (ctx, STATE_TYPE);
      ctx->type_depth = 1;
      ctx->type_stack.clear ();
      ctx->type_parameters.clear ();
    }
  else
    return TagResult::NOT_MINE;

  // The first pass has already recorded alias targets, and without a module no node can be made.
  // The list stays empty, which the end handlers accept.
  if (ctx->prev_state == STATE_ALIAS || ctx->current_module == nullptr)
    return TagResult::HANDLED;

  // end_type_top clears current_typed, so a second type under the same element is refused here
  // too.
  if (ctx->current_typed == nullptr)
    return fail (tag, "The element <type> is invalid here");

  // With no node in the list, end_type_top leaves the type field of the parameter untouched.
  if (is_varargs)
    return TagResult::HANDLED;

  GIrNodeType *type;
  if (is_array)
    {
      type = _g_ir_node_new<GIrNodeType> (G_IR_NODE_TYPE, ctx->current_module);
      type->tag = GI_TYPE_TAG_ARRAY;
      type->is_pointer = true;
      type->is_array = true;
      const char *name = tag.attr ("name");
      if (name && strcmp (name, "GLib.Array") == 0)
        type->array_type = GI_ARRAY_TYPE_ARRAY;
      else if (name && strcmp (name, "GLib.ByteArray") == 0)
        type->array_type = GI_ARRAY_TYPE_BYTE_ARRAY;
      else if (name && strcmp (name, "GLib.PtrArray") == 0)
        type->array_type = GI_ARRAY_TYPE_PTR_ARRAY;
      else
        type->array_type = GI_ARRAY_TYPE_C;

      if (type->array_type == GI_ARRAY_TYPE_C)
        {
          const char *zero = tag.attr ("zero-terminated");
          const char *len = tag.attr ("length");
          const char *size = tag.attr ("fixed-size");
          type->has_length = len != nullptr;
          type->length = len ? parse_int (len) : -1;
          type->has_size = size != nullptr;
          type->size = size ? parse_int (size) : -1;
          // An explicit attribute wins. Otherwise the array counts as terminated only when it has
          // neither length nor fixed size: a bare <array> gives true, length="2" gives false.
          if (zero)
            type->zero_terminated = is_one (zero);
          else
            type->zero_terminated = !(len || size);
          // A fixed-size array in a field is stored inside the struct itself, whereas C passes an
          // array parameter as a pointer.
          if (type->has_size && ctx->current_typed->type == G_IR_NODE_FIELD)
            type->is_pointer = false;
        }
      else
        {
          type->zero_terminated = type->has_length = type->has_size = false;
          type->length = type->size = -1;
        }
    }
  else
    {
      const char *name = tag.attr ("name");
      if (!name)
        return missing_attribute (tag, "name");

      // Counts the stars at the end of c:type, scanning backwards: "GObject**" gives 2.
      int pointer_depth = 0;
      const char *ctype = tag.attr ("c:type");
      if (ctype)
        {
          gsize len = strlen (ctype);
          const char *cp = ctype + len - 1;
          while (cp > ctype && *cp-- == '*')
            pointer_depth++;
          if (g_str_has_prefix (ctype, "gpointer") || g_str_has_prefix (ctype, "gconstpointer"))
            pointer_depth++;
        }
      // One level of an out parameter belongs to the way it is passed, not to its type: "gint*"
      // drops to 0 and "GObject**" to 1.
      if (ctx->current_typed->type == G_IR_NODE_PARAM
          && static_cast<GIrNodeParam *> (ctx->current_typed)->out && pointer_depth > 0)
        pointer_depth--;

      type = parse_type (ctx, name);
      // The typedef of such a record hides its pointer, so c:type shows no star for it. Adding the
      // level after the out adjustment keeps an out "Handle*" a pointer: 1, then 0, then 1 again.
      if (type->is_interface)
        {
          std::string key = qualify (ctx->namespace_, type->giinterface.c_str ());
          if (ctx->current_module->disguised_structures.count (key)
              || ctx->current_module->pointer_structures.count (key))
            pointer_depth++;
        }
      // Never clears the flag: utf8 stays a pointer even when the depth is 0.
      if (pointer_depth > 0)
        type->is_pointer = true;
    }
  ctx->type_parameters.push_back (type);
  return TagResult::HANDLED;
}

// Each kind of typed node has its own type field, so the node's kind picks the cast. Any other
// kind in current_typed is a programming error and ends in the assertion.
static void
set_typed_type (GIrNode *typed, GIrNodeType *type)
{
  GIrNodeType **slot;
  switch (typed->type)
    {
    case G_IR_NODE_PARAM: slot = &static_cast<GIrNodeParam *> (typed)->type; break;
    case G_IR_NODE_FIELD: slot = &static_cast<GIrNodeField *> (typed)->type; break;
    case G_IR_NODE_PROPERTY: slot = &static_cast<GIrNodeProperty *> (typed)->type; break;
    case G_IR_NODE_CONSTANT: slot = &static_cast<GIrNodeConstant *> (typed)->type; break;
    default: g_printerr ("current node is %d\n", typed->type); g_assert_not_reached ();
    }
  *slot = type;
}

static void
end_type_top (ParseContext *ctx, GIrParser *parser)
{
  (void) parser;
  if (!ctx->type_parameters.empty () && ctx->current_typed)
    {
      GIrNodeType *type = ctx->type_parameters.front ();
      ctx->type_parameters.erase (ctx->type_parameters.begin ());
      // Element types left open default to gpointer: a bare GLib.HashTable gets it for both key
      // and value, one with a single child for the value only.
      if ((type->tag == GI_TYPE_TAG_ARRAY || type->tag == GI_TYPE_TAG_GLIST
           || type->tag == GI_TYPE_TAG_GSLIST)
          && type->parameter_type1 == nullptr)
        type->parameter_type1 = parse_type (ctx, "gpointer");
      else if (type->tag == GI_TYPE_TAG_GHASH)
        {
          if (type->parameter_type1 == nullptr)
            type->parameter_type1 = parse_type (ctx, "gpointer");
          if (type->parameter_type2 == nullptr)
            type->parameter_type2 = parse_type (ctx, "gpointer");
        }
      set_typed_type (ctx->current_typed, type);
    }
  ctx->type_parameters.clear ();
  ctx->type_depth = 0;
  ctx->current_typed = nullptr;
  state_switch (ctx, ctx->prev_state);
}

// Ends a nested type. start_type pushed one list for each level beyond the first, so the stack is
// not empty here. Parent or child may be null, since <varargs> builds no node.
static void
end_type_recurse (ParseContext *ctx)
{
  TypeList parent_list = std::move (ctx->type_stack.back ());
  ctx->type_stack.pop_back ();
  GIrNodeType *parent = parent_list.empty () ? nullptr : parent_list.front ();
  GIrNodeType *child = ctx->type_parameters.empty () ? nullptr : ctx->type_parameters.front ();
  if (child)
    ctx->type_parameters.erase (ctx->type_parameters.begin ());

  if (parent && child)
    {
      GIrNodeType **slot = nullptr;
      if (parent->tag == GI_TYPE_TAG_ARRAY || parent->tag == GI_TYPE_TAG_GLIST
          || parent->tag == GI_TYPE_TAG_GSLIST)
        {
          if (parent->parameter_type1 == nullptr)
            slot = &parent->parameter_type1;
        }
      else if (parent->tag == GI_TYPE_TAG_GHASH)
        {
          // Children end in document order, so the first becomes the key type and the second the
          // value type.
          if (parent->parameter_type1 == nullptr)
            slot = &parent->parameter_type1;
          else if (parent->parameter_type2 == nullptr)
            slot = &parent->parameter_type2;
        }
      /* Element types beyond what the container holds are dropped. */
      if (slot)
        *slot = child;
    }
  // Puts the parent back at the front, where its next child or its own end tag expects it.
  ctx->type_parameters = std::move (parent_list);
  ctx->type_depth--;
}

// Every level shares STATE_TYPE, so only type_depth tells the outermost end tag from a nested one.
static void
end_type (ParseContext *ctx, GIrParser *parser)
{
  if (ctx->type_depth == 1)
    end_type_top (ctx, parser);
  else
    end_type_recurse (ctx);
}

static void
end_type_element (const EndTag &tag, ParseContext *ctx)
{
  if (tag.is ("type") || tag.is ("array") || tag.is ("varargs"))
    end_type (ctx, ctx->parser);
}

static const StartEntry starts[] = {
  { "type", start_type },
  { "array", start_type },
  { "varargs", start_type },
};

static const EndEntry ends[] = {
  { STATE_TYPE, end_type_element },
};

// constinit fills this in before any dynamic initialization, so the dispatch table can refer to it
// whatever the order of the source files.
constinit const ElementGroup type_elements = { starts, {}, ends };

} // namespace gir_reader
