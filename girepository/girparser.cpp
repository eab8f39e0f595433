/* GIR reader: the first pass collects aliases and record markers, the second builds the node
 * tree through a state machine over GMarkup events. Includes are parsed on the way. */
#include "girparser.h"

#include "girdebug.h"
#include "girnode.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/types.h>
#include <unistd.h>

#ifndef GIR_DATADIR
#define GIR_DATADIR "/usr/share"
#endif

enum ParseState
{
  STATE_NONE = 0,
  STATE_START = 1,
  STATE_END = 2,
  STATE_REPOSITORY = 3,
  STATE_INCLUDE = 4,
  STATE_C_INCLUDE = 5,
  STATE_PACKAGE = 6,
  STATE_NAMESPACE = 7,
  STATE_ENUM = 8,
  STATE_BITFIELD = 9,
  STATE_FUNCTION = 10,
  STATE_FUNCTION_RETURN = 11,
  STATE_FUNCTION_PARAMETERS = 12,
  STATE_FUNCTION_PARAMETER = 13,
  STATE_CLASS = 14,
  STATE_CLASS_FIELD = 15,
  STATE_CLASS_PROPERTY = 16,
  STATE_INTERFACE = 17,
  STATE_INTERFACE_PROPERTY = 18,
  STATE_INTERFACE_FIELD = 19,
  STATE_IMPLEMENTS = 20,
  STATE_PREREQUISITE = 21,
  STATE_BOXED = 22,
  STATE_BOXED_FIELD = 23,
  STATE_STRUCT = 24,
  STATE_STRUCT_FIELD = 25,
  STATE_UNION = 26,
  STATE_UNION_FIELD = 27,
  STATE_NAMESPACE_CONSTANT = 28,
  STATE_CLASS_CONSTANT = 29,
  STATE_INTERFACE_CONSTANT = 30,
  STATE_ALIAS = 31,
  STATE_TYPE = 32,
  STATE_ATTRIBUTE = 33,
  STATE_PASSTHROUGH = 34,
  STATE_DOC_FORMAT = 35,
};

using TypeList = std::vector<GIrNodeType *>;

struct ParseContext
{
  GIrParser *parser = nullptr;
  ParseState state = STATE_START;
  int unknown_depth = 0;
  ParseState prev_state = STATE_START;
  std::unique_ptr<GIrModule> module; /* this file's namespace, until the file is parsed whole */
  std::vector<GIrModule *> include_modules;
  std::vector<std::string> dependencies; /* newest first */
  std::unordered_map<std::string, std::string> aliases;
  std::set<std::string> disguised_structures;
  std::set<std::string> pointer_structures;
  const char *file_path = nullptr;
  const char *namespace_ = nullptr;
  GIrModule *current_module = nullptr;
  std::vector<GIrNode *> node_stack; /* top = back */
  std::string current_alias;
  GIrNode *current_typed = nullptr;
  std::vector<TypeList> type_stack;
  TypeList type_parameters;
  int type_depth = 0;
  int element_depth = 0; /* elements open, counted in the first pass */
  ParseState embedded_state = STATE_NONE;
};

#define CURRENT_NODE(ctx) ((ctx)->node_stack.empty () ? nullptr : (ctx)->node_stack.back ())

GIrParser *
_g_ir_parser_new (void)
{
  auto *parser = new GIrParser;
  if (const char *path = g_getenv ("GI_GIR_PATH"))
    {
      g_auto (GStrv) dirs = g_strsplit (path, G_SEARCHPATH_SEPARATOR_S, 0);
      for (char **d = dirs; *d; d++)
        parser->gi_gir_path.emplace_back (*d);
    }
  return parser;
}

void
_g_ir_parser_free (GIrParser *parser)
{
  delete parser;
}

void
_g_ir_parser_set_includes (GIrParser *parser, const char *const *includes)
{
  parser->includes.clear ();
  for (const char *const *i = includes; i && *i; i++)
    parser->includes.emplace_back (*i);
}

/* Include search. */

static bool
try_path (std::string &out, const std::string &dir, const char *girname, const char *how)
{
  g_autofree char *path = g_build_filename (dir.c_str (), girname, nullptr);
  GIR_DEBUG ("Trying %s from %s", path, how);
  if (g_file_test (path, G_FILE_TEST_EXISTS))
    {
      out = path;
      return true;
    }
  return false;
}

static std::string
installation_share_dir (void)
{
  g_autofree char *exe = g_file_read_link ("/proc/self/exe", nullptr);
  if (exe == nullptr)
    return "";
  g_autofree char *bindir = g_path_get_dirname (exe);
  g_autofree char *prefix = g_path_get_dirname (bindir);
  g_autofree char *share = g_build_filename (prefix, "share", "gir-1.0", nullptr);
  return share;
}

static std::string
locate_gir (GIrParser *parser, const char *girname)
{
  std::string path;
  GIR_DEBUG ("Looking for %s", girname);
  for (const std::string &dir : parser->includes)
    if (try_path (path, dir, girname, "includes"))
      return path;
  for (const std::string &dir : parser->gi_gir_path)
    if (!dir.empty () && try_path (path, dir, girname, "GI_GIR_PATH"))
      return path;
  g_autofree char *user = g_build_filename (g_get_user_data_dir (), "gir-1.0", nullptr);
  if (try_path (path, user, girname, "user data dir"))
    return path;
  for (const char *const *dir = g_get_system_data_dirs (); *dir; dir++)
    {
      g_autofree char *d = g_build_filename (*dir, "gir-1.0", nullptr);
      if (try_path (path, d, girname, "system data dirs"))
        return path;
    }
  std::string share = installation_share_dir ();
  if (!share.empty () && try_path (path, share, girname, "GIR_DIR"))
    return path;
  g_autofree char *datadir = g_build_filename (GIR_DATADIR, "gir-1.0", nullptr);
  if (try_path (path, datadir, girname, "DATADIR"))
    return path;
  GIR_DEBUG ("Did not find %s", girname);
  return "";
}

/* Attribute helpers. */

static const char *
find_attribute (const char *name, const char **attribute_names, const char **attribute_values)
{
  for (int i = 0; attribute_names[i] != nullptr; i++)
    if (strcmp (attribute_names[i], name) == 0)
      return attribute_values[i];
  return nullptr;
}

/* Integer attributes as C's atoi reads them, without its undefined overflow. */
static int
parse_int (const char *value)
{
  return int (CLAMP (g_ascii_strtoll (value, nullptr, 10), G_MININT, G_MAXINT));
}

static bool
is_one (const char *value)
{
  return value && strcmp (value, "1") == 0;
}

static bool
not_zero (const char *value)
{
  return value == nullptr || strcmp (value, "0") != 0;
}

static void
missing_attribute (GMarkupParseContext *context, GError **error, const char *element,
                   const char *attribute)
{
  int line, col;
  g_markup_parse_context_get_position (context, &line, &col);
  g_set_error (error, G_MARKUP_ERROR, G_MARKUP_ERROR_INVALID_CONTENT,
               "Line %d, character %d: The attribute '%s' on the element '%s' must be specified",
               line, col, attribute, element);
}

static void
state_switch (ParseContext *ctx, ParseState newstate)
{
  /* No element switches to the state it is already in; input that tried is refused earlier. */
  if (ctx->state == newstate)
    return;
  ctx->prev_state = ctx->state;
  ctx->state = newstate;
  if (ctx->state == STATE_PASSTHROUGH)
    ctx->unknown_depth = 1;
}

static GIrNode *
pop_node (ParseContext *ctx)
{
  g_assert (!ctx->node_stack.empty ());
  GIrNode *node = ctx->node_stack.back ();
  GIR_DEBUG ("popping node %d %s", node->type, node->name.c_str ());
  ctx->node_stack.pop_back ();
  return node;
}

static void
push_node (ParseContext *ctx, GIrNode *node)
{
  g_assert (node != nullptr);
  GIR_DEBUG ("pushing node %d %s", node->type, node->name.c_str ());
  ctx->node_stack.push_back (node);
}

/* Skips the element and its contents when it is marked not introspectable. */
static bool
introspectable_prelude (const char **attribute_names, const char **attribute_values,
                        ParseContext *ctx, ParseState new_state)
{
  const char *introspectable_arg = find_attribute ("introspectable", attribute_names,
                                                   attribute_values);
  const char *shadowed_by = find_attribute ("shadowed-by", attribute_names, attribute_values);
  bool introspectable = !(introspectable_arg && parse_int (introspectable_arg) == 0)
                        && shadowed_by == nullptr;
  if (introspectable)
    state_switch (ctx, new_state);
  else
    state_switch (ctx, STATE_PASSTHROUGH);
  return introspectable;
}

/* Type names. */

struct BasicTypeInfo
{
  const char *str;
  GITypeTag tag;
  bool pointer;
};

static const BasicTypeInfo basic_types[] = {
  {"none", GI_TYPE_TAG_VOID, false},       {"gpointer", GI_TYPE_TAG_VOID, true},
  {"gboolean", GI_TYPE_TAG_BOOLEAN, false}, {"gint8", GI_TYPE_TAG_INT8, false},
  {"guint8", GI_TYPE_TAG_UINT8, false},     {"gint16", GI_TYPE_TAG_INT16, false},
  {"guint16", GI_TYPE_TAG_UINT16, false},   {"gint32", GI_TYPE_TAG_INT32, false},
  {"guint32", GI_TYPE_TAG_UINT32, false},   {"gint64", GI_TYPE_TAG_INT64, false},
  {"guint64", GI_TYPE_TAG_UINT64, false},   {"gfloat", GI_TYPE_TAG_FLOAT, false},
  {"gdouble", GI_TYPE_TAG_DOUBLE, false},   {"GType", GI_TYPE_TAG_GTYPE, false},
  {"utf8", GI_TYPE_TAG_UTF8, true},         {"filename", GI_TYPE_TAG_FILENAME, true},
  {"gunichar", GI_TYPE_TAG_UNICHAR, false},
};

struct IntegerAliasInfo
{
  const char *str;
  gsize size;
  bool is_signed;
};

/* This platform's C integer types, mapped onto the fixed-size names above. */
static const IntegerAliasInfo integer_aliases[] = {
  {"gchar", sizeof (gchar), true},       {"guchar", sizeof (guchar), false},
  {"gshort", sizeof (gshort), true},     {"gushort", sizeof (gushort), false},
  {"gint", sizeof (gint), true},         {"guint", sizeof (guint), false},
  {"glong", sizeof (glong), true},       {"gulong", sizeof (gulong), false},
  {"gssize", sizeof (gssize), true},     {"gsize", sizeof (gsize), false},
  {"gintptr", sizeof (gintptr), true},   {"guintptr", sizeof (guintptr), false},
  {"off_t", sizeof (off_t), true},       {"time_t", sizeof (time_t), true},
};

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
        return parse_basic (target);
      }
  return nullptr;
}

static bool
is_basic_type_name (const char *str)
{
  return parse_basic (str) != nullptr;
}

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

  if (in_glib)
    {
      static const char *const glib_names[] = {"List", "SList", "HashTable", "Error"};
      for (const char *n : glib_names)
        {
          gsize len = strlen (n);
          if (name == n || (name.compare (0, len, n) == 0 && name.size () > len && name[len] == '<'))
            {
              name = "GLib." + name;
              break;
            }
        }
    }

  if (g_str_has_prefix (name.c_str (), "GLib.List") || g_str_has_prefix (name.c_str (), "GLib.SList"))
    {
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
      gsize len = 0;
      while (len < name.size ()
             && (g_ascii_isalnum (name[len]) || name[len] == '.' || name[len] == '-'
                 || name[len] == '_' || name[len] == ':'))
        len++;
      type->giinterface = name.substr (0, len);
    }
  return type;
}

static std::string
qualify (const char *namespace_, const char *name)
{
  if (strchr (name, '.') != nullptr)
    return name;
  return std::string (namespace_) + "." + name;
}

static const char *
resolve_aliases (ParseContext *ctx, const char *type)
{
  if (is_basic_type_name (type))
    return type;
  const auto &aliases = ctx->current_module->aliases;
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

static GIrNodeType *
parse_type (ParseContext *ctx, const char *type)
{
  type = resolve_aliases (ctx, type);
  bool in_glib = strcmp (ctx->namespace_, "GLib") == 0;
  bool in_gobject = strcmp (ctx->namespace_, "GObject") == 0;
  GIrNodeType *node = parse_type_internal (ctx->current_module, type, in_glib, in_gobject);
  GIR_DEBUG ("Parsed type: %s => %d", type, node->tag);
  return node;
}

/* Element handlers: each returns true when it handled the element (an error may be set). */

static bool
start_glib_boxed (GMarkupParseContext *context, const char *element_name,
                  const char **attribute_names, const char **attribute_values, ParseContext *ctx,
                  GError **error)
{
  if (strcmp (element_name, "glib:boxed") != 0 || ctx->state != STATE_NAMESPACE)
    return false;
  if (!introspectable_prelude (attribute_names, attribute_values, ctx, STATE_BOXED))
    return true;
  const char *name = find_attribute ("glib:name", attribute_names, attribute_values);
  const char *typename_ = find_attribute ("glib:type-name", attribute_names, attribute_values);
  const char *typeinit = find_attribute ("glib:get-type", attribute_names, attribute_values);
  const char *deprecated = find_attribute ("deprecated", attribute_names, attribute_values);
  if (!name)
    return missing_attribute (context, error, element_name, "glib:name"), true;
  if (!typename_)
    return missing_attribute (context, error, element_name, "glib:type-name"), true;
  if (!typeinit)
    return missing_attribute (context, error, element_name, "glib:get-type"), true;

  auto *boxed = _g_ir_node_new<GIrNodeBoxed> (G_IR_NODE_BOXED, ctx->current_module);
  boxed->set_name (name);
  boxed->gtype_name = typename_;
  boxed->gtype_init = typeinit;
  boxed->deprecated = deprecated != nullptr;
  push_node (ctx, boxed);
  ctx->current_module->entries.push_back (boxed);
  return true;
}

static void
attach_member (GIrNode *container, GIrNode *member)
{
  switch (container->type)
    {
    case G_IR_NODE_OBJECT:
    case G_IR_NODE_INTERFACE:
      static_cast<GIrNodeInterface *> (container)->members.push_back (member);
      break;
    case G_IR_NODE_BOXED: static_cast<GIrNodeBoxed *> (container)->members.push_back (member); break;
    case G_IR_NODE_STRUCT: static_cast<GIrNodeStruct *> (container)->members.push_back (member); break;
    case G_IR_NODE_UNION: static_cast<GIrNodeUnion *> (container)->members.push_back (member); break;
    case G_IR_NODE_ENUM:
    case G_IR_NODE_FLAGS: static_cast<GIrNodeEnum *> (container)->methods.push_back (member); break;
    default: g_assert_not_reached ();
    }
}

static bool
can_have_members (GIrNode *node)
{
  switch (node->type)
    {
    case G_IR_NODE_OBJECT:
    case G_IR_NODE_INTERFACE:
    case G_IR_NODE_BOXED:
    case G_IR_NODE_STRUCT:
    case G_IR_NODE_UNION: return true;
    default: return false;
    }
}

static bool
start_function (GMarkupParseContext *context, const char *element_name,
                const char **attribute_names, const char **attribute_values, ParseContext *ctx,
                GError **error)
{
  bool found = false;
  switch (ctx->state)
    {
    case STATE_NAMESPACE:
      found = strcmp (element_name, "function") == 0 || strcmp (element_name, "callback") == 0;
      break;
    case STATE_CLASS:
    case STATE_BOXED:
    case STATE_STRUCT:
    case STATE_UNION:
      found = strcmp (element_name, "constructor") == 0;
      G_GNUC_FALLTHROUGH;
    case STATE_INTERFACE:
      found = found || strcmp (element_name, "function") == 0 || strcmp (element_name, "method") == 0
              || strcmp (element_name, "callback") == 0;
      break;
    case STATE_ENUM: found = strcmp (element_name, "function") == 0; break;
    case STATE_CLASS_FIELD:
    case STATE_STRUCT_FIELD: found = strcmp (element_name, "callback") == 0; break;
    default: break;
    }
  if (!found)
    return false;

  ParseState entry_state = ctx->state;
  if (!introspectable_prelude (attribute_names, attribute_values, ctx, STATE_FUNCTION))
    {
      GIrNode *top = CURRENT_NODE (ctx);
      const char *skipped = find_attribute ("name", attribute_names, attribute_values);
      if (skipped && top && (top->type == G_IR_NODE_OBJECT || top->type == G_IR_NODE_INTERFACE))
        static_cast<GIrNodeInterface *> (top)->skipped_functions.insert (skipped);
      return true;
    }

  const char *name = find_attribute ("name", attribute_names, attribute_values);
  const char *shadows = find_attribute ("shadows", attribute_names, attribute_values);
  const char *symbol = find_attribute ("c:identifier", attribute_names, attribute_values);
  const char *deprecated = find_attribute ("deprecated", attribute_names, attribute_values);
  const char *throws = find_attribute ("throws", attribute_names, attribute_values);
  const char *set_property = find_attribute ("glib:set-property", attribute_names, attribute_values);
  const char *get_property = find_attribute ("glib:get-property", attribute_names, attribute_values);

  if (!name)
    return missing_attribute (context, error, element_name, "name"), true;
  bool callback = strcmp (element_name, "callback") == 0;
  if (!callback && !symbol)
    return missing_attribute (context, error, element_name, "c:identifier"), true;

  auto *function = _g_ir_node_new<GIrNodeFunction> (
      callback ? G_IR_NODE_CALLBACK : G_IR_NODE_FUNCTION, ctx->current_module);
  function->set_name (shadows ? shadows : name);
  if (shadows)
    function->gir_name = name;
  function->symbol = symbol ? symbol : "";
  function->deprecated = deprecated != nullptr;
  function->throws = is_one (throws);
  const bool is_method
      = strcmp (element_name, "method") == 0 || strcmp (element_name, "constructor") == 0;
  GIrNode *container = CURRENT_NODE (ctx);
  /* Only methods of classes and interfaces are property accessors in a typelib; elsewhere the
   * reader's validator refuses the accessor bits, so the attributes are dropped. */
  if (is_method && (set_property || get_property)
      && (container == nullptr
          || (container->type != G_IR_NODE_OBJECT && container->type != G_IR_NODE_INTERFACE)))
    {
      int line, col;
      g_markup_parse_context_get_position (context, &line, &col);
      g_printerr ("%s:%d:%d: warning: property accessor attribute on %s %s ignored: only methods "
                  "of classes and interfaces are accessors\n",
                  ctx->file_path, line, col, element_name, name);
      set_property = get_property = nullptr;
    }
  if (is_method)
    {
      function->is_method = true;
      function->is_constructor = strcmp (element_name, "constructor") == 0;
      if (set_property)
        {
          function->is_setter = true;
          function->property = set_property;
        }
      else if (get_property)
        {
          function->is_getter = true;
          function->property = get_property;
        }
    }

  if ((entry_state == STATE_CLASS_FIELD || entry_state == STATE_STRUCT_FIELD)
      && ctx->current_typed && ctx->current_typed->type == G_IR_NODE_FIELD)
    {
      auto *field = static_cast<GIrNodeField *> (ctx->current_typed);
      field->callback = function;
      ctx->current_typed = nullptr;
      ctx->embedded_state = entry_state;
    }
  else if (ctx->node_stack.empty ())
    ctx->current_module->entries.push_back (function);
  else
    {
      GIrNode *top = CURRENT_NODE (ctx);
      if (can_have_members (top) || top->type == G_IR_NODE_ENUM || top->type == G_IR_NODE_FLAGS)
        attach_member (top, function);
      else
        g_assert_not_reached ();
    }
  push_node (ctx, function);
  return true;
}

static bool
parse_transfer (GIrNode *node, bool *transfer, bool *shallow, const char *value, GError **error)
{
  (void) node;
  if (value == nullptr)
    {
      g_set_error (error, G_MARKUP_ERROR, G_MARKUP_ERROR_INVALID_CONTENT,
                   "required attribute 'transfer-ownership' missing");
      return false;
    }
  if (strcmp (value, "none") == 0)
    *transfer = *shallow = false;
  else if (strcmp (value, "container") == 0)
    {
      *transfer = false;
      *shallow = true;
    }
  else if (strcmp (value, "full") == 0)
    {
      *transfer = true;
      *shallow = false;
    }
  else
    {
      g_set_error (error, G_MARKUP_ERROR, G_MARKUP_ERROR_INVALID_CONTENT,
                   "invalid value for 'transfer-ownership': %s", value);
      return false;
    }
  return true;
}

static bool
parse_index (const char *value, int *out, const char *what, GError **error)
{
  if (value == nullptr)
    {
      *out = -1;
      return true;
    }
  char *end;
  gint64 v = g_ascii_strtoll (value, &end, 10);
  /* Closure and destroy indexes are stored in a signed byte. */
  if (v < -1 || v > G_MAXINT8)
    {
      g_set_error (error, G_MARKUP_ERROR, G_MARKUP_ERROR_INVALID_CONTENT,
                   "invalid value for '%s': %s", what, value);
      return false;
    }
  *out = int (v);
  return true;
}

static void
add_parameter (GIrNode *top, GIrNodeParam *param)
{
  switch (top->type)
    {
    case G_IR_NODE_FUNCTION:
    case G_IR_NODE_CALLBACK:
      static_cast<GIrNodeFunction *> (top)->parameters.push_back (param);
      break;
    case G_IR_NODE_SIGNAL: static_cast<GIrNodeSignal *> (top)->parameters.push_back (param); break;
    case G_IR_NODE_VFUNC: static_cast<GIrNodeVFunc *> (top)->parameters.push_back (param); break;
    default: g_assert_not_reached ();
    }
}

static bool
start_parameter (GMarkupParseContext *context, const char *element_name,
                 const char **attribute_names, const char **attribute_values, ParseContext *ctx,
                 GError **error)
{
  (void) context;
  if (strcmp (element_name, "parameter") != 0 || ctx->state != STATE_FUNCTION_PARAMETERS)
    return false;
  state_switch (ctx, STATE_FUNCTION_PARAMETER);

  const char *name = find_attribute ("name", attribute_names, attribute_values);
  const char *direction = find_attribute ("direction", attribute_names, attribute_values);
  const char *retval = find_attribute ("retval", attribute_names, attribute_values);
  const char *optional = find_attribute ("optional", attribute_names, attribute_values);
  const char *allow_none = find_attribute ("allow-none", attribute_names, attribute_values);
  const char *caller_allocates = find_attribute ("caller-allocates", attribute_names,
                                                 attribute_values);
  const char *transfer = find_attribute ("transfer-ownership", attribute_names, attribute_values);
  const char *scope = find_attribute ("scope", attribute_names, attribute_values);
  const char *closure = find_attribute ("closure", attribute_names, attribute_values);
  const char *destroy = find_attribute ("destroy", attribute_names, attribute_values);
  const char *skip = find_attribute ("skip", attribute_names, attribute_values);
  const char *nullable = find_attribute ("nullable", attribute_names, attribute_values);

  auto *param = _g_ir_node_new<GIrNodeParam> (G_IR_NODE_PARAM, ctx->current_module);
  param->set_name (name ? name : "unknown");
  ctx->current_typed = param;

  if (direction && strcmp (direction, "out") == 0)
    {
      param->out = true;
      param->caller_allocates = is_one (caller_allocates);
    }
  else if (direction && strcmp (direction, "inout") == 0)
    param->in = param->out = true;
  else
    param->in = true;

  param->retval = is_one (retval);
  param->optional = is_one (optional);
  param->nullable = is_one (nullable);
  if (is_one (allow_none))
    {
      if (param->out)
        param->optional = true;
      else
        param->nullable = true;
    }
  param->skip = is_one (skip);

  add_parameter (CURRENT_NODE (ctx), param);

  if (!parse_transfer (param, &param->transfer, &param->shallow_transfer, transfer, error))
    return true;

  if (scope == nullptr)
    param->scope = GI_SCOPE_TYPE_INVALID;
  else if (strcmp (scope, "call") == 0)
    param->scope = GI_SCOPE_TYPE_CALL;
  else if (strcmp (scope, "async") == 0)
    param->scope = GI_SCOPE_TYPE_ASYNC;
  else if (strcmp (scope, "notified") == 0)
    param->scope = GI_SCOPE_TYPE_NOTIFIED;
  else if (strcmp (scope, "forever") == 0)
    param->scope = GIScopeType (4);
  else
    param->scope = GI_SCOPE_TYPE_INVALID;

  if (!parse_index (closure, &param->closure, "closure", error))
    return true;
  parse_index (destroy, &param->destroy, "destroy", error);
  return true;
}

static bool
start_field (GMarkupParseContext *context, const char *element_name,
             const char **attribute_names, const char **attribute_values, ParseContext *ctx,
             GError **error)
{
  if (strcmp (element_name, "field") != 0)
    return false;
  ParseState target;
  switch (ctx->state)
    {
    case STATE_CLASS: target = STATE_CLASS_FIELD; break;
    case STATE_BOXED: target = STATE_BOXED_FIELD; break;
    case STATE_STRUCT: target = STATE_STRUCT_FIELD; break;
    case STATE_UNION: target = STATE_UNION_FIELD; break;
    case STATE_INTERFACE: target = STATE_INTERFACE_FIELD; break;
    default: return false;
    }
  bool introspectable = introspectable_prelude (attribute_names, attribute_values, ctx, target);

  const char *name = find_attribute ("name", attribute_names, attribute_values);
  const char *readable = find_attribute ("readable", attribute_names, attribute_values);
  const char *writable = find_attribute ("writable", attribute_names, attribute_values);
  const char *bits = find_attribute ("bits", attribute_names, attribute_values);
  const char *branch = find_attribute ("branch", attribute_names, attribute_values);
  if (!name)
    return missing_attribute (context, error, element_name, "name"), true;

  auto *field = _g_ir_node_new<GIrNodeField> (G_IR_NODE_FIELD, ctx->current_module);
  field->set_name (name);
  field->readable = not_zero (readable);
  field->writable = is_one (writable);
  /* Widths beyond any storage unit are kept as such; the layout refuses them. */
  field->bits = bits ? int (CLAMP (g_ascii_strtoll (bits, nullptr, 10), 0, 4096)) : 0;
  if (introspectable)
    ctx->current_typed = field;
  else
    field->type = parse_type (ctx, "gpointer");

  GIrNode *top = CURRENT_NODE (ctx);
  attach_member (top, field);
  if (top->type == G_IR_NODE_UNION && branch)
    {
      auto *u = static_cast<GIrNodeUnion *> (top);
      if (u->discriminator_type)
        {
          auto *constant = _g_ir_node_new<GIrNodeConstant> (G_IR_NODE_CONSTANT,
                                                            ctx->current_module);
          constant->set_name (name);
          constant->value = branch;
          constant->type = parse_type (ctx, u->discriminator_type->unparsed.c_str ());
          u->discriminators.push_back (constant);
        }
    }
  return true;
}

/* Records and unions inside another aggregate take part in its C layout. */
static void
attach_aggregate (ParseContext *ctx, GIrNode *node)
{
  if (ctx->node_stack.empty ())
    ctx->current_module->entries.push_back (node);
  else
    {
      GIrNode *top = CURRENT_NODE (ctx);
      if (can_have_members (top))
        attach_member (top, node);
      else
        g_assert_not_reached ();
    }
}

static bool
start_record_or_union (GMarkupParseContext *context, const char *element_name,
                       const char **attribute_names, const char **attribute_values,
                       ParseContext *ctx, GError **error, bool is_union)
{
  if (strcmp (element_name, is_union ? "union" : "record") != 0)
    return false;
  if (ctx->state != STATE_NAMESPACE && ctx->state != STATE_CLASS && ctx->state != STATE_STRUCT
      && ctx->state != STATE_UNION)
    return false;
  if (!introspectable_prelude (attribute_names, attribute_values, ctx,
                               is_union ? STATE_UNION : STATE_STRUCT))
    return true;

  const char *name = find_attribute ("name", attribute_names, attribute_values);
  const char *deprecated = find_attribute ("deprecated", attribute_names, attribute_values);
  const char *typename_ = find_attribute ("glib:type-name", attribute_names, attribute_values);
  const char *typeinit = find_attribute ("glib:get-type", attribute_names, attribute_values);
  const char *copy_func = find_attribute ("copy-function", attribute_names, attribute_values);
  const char *free_func = find_attribute ("free-function", attribute_names, attribute_values);
  bool nested = !ctx->node_stack.empty ();
  if (name == nullptr && !nested)
    return missing_attribute (context, error, element_name, "name"), true;

  if (is_union)
    {
      auto *u = _g_ir_node_new<GIrNodeUnion> (G_IR_NODE_UNION, ctx->current_module);
      u->set_name (name ? name : "");
      u->deprecated = deprecated != nullptr;
      u->gtype_name = typename_ ? typename_ : "";
      u->gtype_init = typeinit ? typeinit : "";
      u->copy_func = copy_func ? copy_func : "";
      u->free_func = free_func ? free_func : "";
      u->nested = nested;
      attach_aggregate (ctx, u);
      push_node (ctx, u);
      return true;
    }

  const char *disguised = find_attribute ("disguised", attribute_names, attribute_values);
  const char *pointer = find_attribute ("pointer", attribute_names, attribute_values);
  const char *gtype_struct = find_attribute ("glib:is-gtype-struct-for", attribute_names,
                                             attribute_values);
  const char *foreign = find_attribute ("foreign", attribute_names, attribute_values);
  const char *opaque = find_attribute ("opaque", attribute_names, attribute_values);
  if ((typename_ == nullptr) != (typeinit == nullptr))
    return missing_attribute (context, error, element_name,
                              typename_ ? "glib:get-type" : "glib:type-name"),
           true;

  auto *s = _g_ir_node_new<GIrNodeStruct> (G_IR_NODE_STRUCT, ctx->current_module);
  s->set_name (name ? name : "");
  s->deprecated = deprecated != nullptr;
  s->disguised = is_one (disguised);
  s->pointer = is_one (pointer);
  s->opaque = is_one (opaque);
  s->is_gtype_struct = gtype_struct != nullptr;
  s->gtype_name = typename_ ? typename_ : "";
  s->gtype_init = typeinit ? typeinit : "";
  s->foreign = is_one (foreign);
  s->copy_func = copy_func ? copy_func : "";
  s->free_func = free_func ? free_func : "";
  s->nested = nested;
  attach_aggregate (ctx, s);
  push_node (ctx, s);
  return true;
}

static bool
start_enum (GMarkupParseContext *context, const char *element_name,
            const char **attribute_names, const char **attribute_values, ParseContext *ctx,
            GError **error)
{
  bool is_enum = strcmp (element_name, "enumeration") == 0;
  if ((!is_enum && strcmp (element_name, "bitfield") != 0) || ctx->state != STATE_NAMESPACE)
    return false;
  if (!introspectable_prelude (attribute_names, attribute_values, ctx, STATE_ENUM))
    return true;
  const char *name = find_attribute ("name", attribute_names, attribute_values);
  const char *typename_ = find_attribute ("glib:type-name", attribute_names, attribute_values);
  const char *typeinit = find_attribute ("glib:get-type", attribute_names, attribute_values);
  const char *error_domain = find_attribute ("glib:error-domain", attribute_names, attribute_values);
  const char *deprecated = find_attribute ("deprecated", attribute_names, attribute_values);
  if (!name)
    return missing_attribute (context, error, element_name, "name"), true;

  auto *e = _g_ir_node_new<GIrNodeEnum> (is_enum ? G_IR_NODE_ENUM : G_IR_NODE_FLAGS,
                                         ctx->current_module);
  e->set_name (name);
  e->gtype_name = typename_ ? typename_ : "";
  e->gtype_init = typeinit ? typeinit : "";
  e->error_domain = error_domain ? error_domain : "";
  e->deprecated = deprecated != nullptr;
  push_node (ctx, e);
  ctx->current_module->entries.push_back (e);
  return true;
}

static gint64
parse_value (const char *str)
{
  gint64 value = g_ascii_strtoll (str, nullptr, 10);
  if (const char *shift_op = strstr (str, "<<"))
    {
      /* The count follows the operator with or without blanks: "1<<4" is "1 << 4". */
      gint64 shift = g_ascii_strtoll (shift_op + 2, nullptr, 10);
      /* A shift outside the 64-bit range has no defined result; it gives 0. */
      value = (shift >= 0 && shift < 64) ? gint64 (guint64 (value) << shift) : 0;
    }
  return value;
}

static bool
start_member (GMarkupParseContext *context, const char *element_name,
              const char **attribute_names, const char **attribute_values, ParseContext *ctx,
              GError **error)
{
  if (strcmp (element_name, "member") != 0 || ctx->state != STATE_ENUM)
    return false;
  const char *name = find_attribute ("name", attribute_names, attribute_values);
  const char *value = find_attribute ("value", attribute_names, attribute_values);
  const char *deprecated = find_attribute ("deprecated", attribute_names, attribute_values);
  const char *c_identifier = find_attribute ("c:identifier", attribute_names, attribute_values);
  if (!name)
    return missing_attribute (context, error, element_name, "name"), true;

  auto *v = _g_ir_node_new<GIrNodeValue> (G_IR_NODE_VALUE, ctx->current_module);
  v->set_name (name);
  v->value = value ? parse_value (value) : 0;
  v->deprecated = deprecated != nullptr;
  if (c_identifier)
    v->attributes["c:identifier"] = c_identifier;
  static_cast<GIrNodeEnum *> (CURRENT_NODE (ctx))->values.push_back (v);
  return true;
}

static bool
start_constant (GMarkupParseContext *context, const char *element_name,
                const char **attribute_names, const char **attribute_values, ParseContext *ctx,
                GError **error)
{
  if (strcmp (element_name, "constant") != 0)
    return false;
  ParseState prev = ctx->state, target;
  switch (ctx->state)
    {
    case STATE_NAMESPACE: target = STATE_NAMESPACE_CONSTANT; break;
    case STATE_CLASS: target = STATE_CLASS_CONSTANT; break;
    case STATE_INTERFACE: target = STATE_INTERFACE_CONSTANT; break;
    default: return false;
    }
  if (!introspectable_prelude (attribute_names, attribute_values, ctx, target))
    return true;
  const char *name = find_attribute ("name", attribute_names, attribute_values);
  const char *value = find_attribute ("value", attribute_names, attribute_values);
  const char *deprecated = find_attribute ("deprecated", attribute_names, attribute_values);
  if (!name)
    return missing_attribute (context, error, element_name, "name"), true;
  if (!value)
    return missing_attribute (context, error, element_name, "value"), true;

  auto *constant = _g_ir_node_new<GIrNodeConstant> (G_IR_NODE_CONSTANT, ctx->current_module);
  constant->set_name (name);
  constant->value = value;
  constant->deprecated = deprecated != nullptr;
  ctx->current_typed = constant;
  if (prev == STATE_NAMESPACE)
    {
      push_node (ctx, constant);
      ctx->current_module->entries.push_back (constant);
    }
  else
    static_cast<GIrNodeInterface *> (CURRENT_NODE (ctx))->members.push_back (constant);
  return true;
}

static bool
start_interface (GMarkupParseContext *context, const char *element_name,
                 const char **attribute_names, const char **attribute_values, ParseContext *ctx,
                 GError **error)
{
  if (strcmp (element_name, "interface") != 0 || ctx->state != STATE_NAMESPACE)
    return false;
  if (!introspectable_prelude (attribute_names, attribute_values, ctx, STATE_INTERFACE))
    return true;
  const char *name = find_attribute ("name", attribute_names, attribute_values);
  const char *typename_ = find_attribute ("glib:type-name", attribute_names, attribute_values);
  const char *typeinit = find_attribute ("glib:get-type", attribute_names, attribute_values);
  const char *type_struct = find_attribute ("glib:type-struct", attribute_names, attribute_values);
  const char *deprecated = find_attribute ("deprecated", attribute_names, attribute_values);
  if (!name)
    return missing_attribute (context, error, element_name, "name"), true;
  if (!typename_)
    return missing_attribute (context, error, element_name, "glib:type-name"), true;
  if (!typeinit)
    return missing_attribute (context, error, element_name, "glib:get-type"), true;

  auto *iface = _g_ir_node_new<GIrNodeInterface> (G_IR_NODE_INTERFACE, ctx->current_module);
  iface->set_name (name);
  iface->gtype_name = typename_;
  iface->gtype_init = typeinit;
  iface->glib_type_struct = type_struct ? type_struct : "";
  iface->deprecated = deprecated != nullptr;
  push_node (ctx, iface);
  ctx->current_module->entries.push_back (iface);
  return true;
}

static bool
start_class (GMarkupParseContext *context, const char *element_name,
             const char **attribute_names, const char **attribute_values, ParseContext *ctx,
             GError **error)
{
  if (strcmp (element_name, "class") != 0 || ctx->state != STATE_NAMESPACE)
    return false;
  if (!introspectable_prelude (attribute_names, attribute_values, ctx, STATE_CLASS))
    return true;
  const char *name = find_attribute ("name", attribute_names, attribute_values);
  const char *parent = find_attribute ("parent", attribute_names, attribute_values);
  const char *type_struct = find_attribute ("glib:type-struct", attribute_names, attribute_values);
  const char *typename_ = find_attribute ("glib:type-name", attribute_names, attribute_values);
  const char *typeinit = find_attribute ("glib:get-type", attribute_names, attribute_values);
  const char *deprecated = find_attribute ("deprecated", attribute_names, attribute_values);
  const char *abstract = find_attribute ("abstract", attribute_names, attribute_values);
  const char *final_ = find_attribute ("final", attribute_names, attribute_values);
  const char *fundamental = find_attribute ("glib:fundamental", attribute_names, attribute_values);
  const char *ref_func = find_attribute ("glib:ref-func", attribute_names, attribute_values);
  const char *unref_func = find_attribute ("glib:unref-func", attribute_names, attribute_values);
  const char *set_value_func = find_attribute ("glib:set-value-func", attribute_names,
                                               attribute_values);
  const char *get_value_func = find_attribute ("glib:get-value-func", attribute_names,
                                               attribute_values);
  if (!name)
    return missing_attribute (context, error, element_name, "name"), true;
  if (!typename_)
    return missing_attribute (context, error, element_name, "glib:type-name"), true;
  if (!typeinit && strcmp (typename_, "GObject") != 0)
    return missing_attribute (context, error, element_name, "glib:get-type"), true;

  auto *iface = _g_ir_node_new<GIrNodeInterface> (G_IR_NODE_OBJECT, ctx->current_module);
  iface->set_name (name);
  iface->gtype_name = typename_;
  iface->gtype_init = typeinit ? typeinit : "";
  iface->parent = parent ? parent : "";
  iface->glib_type_struct = type_struct ? type_struct : "";
  iface->deprecated = deprecated != nullptr;
  iface->abstract = is_one (abstract);
  iface->final_ = is_one (final_);
  iface->fundamental = fundamental != nullptr;
  iface->ref_func = ref_func ? ref_func : "";
  iface->unref_func = unref_func ? unref_func : "";
  iface->set_value_func = set_value_func ? set_value_func : "";
  iface->get_value_func = get_value_func ? get_value_func : "";
  push_node (ctx, iface);
  ctx->current_module->entries.push_back (iface);
  return true;
}

static bool
start_property (GMarkupParseContext *context, const char *element_name,
                const char **attribute_names, const char **attribute_values, ParseContext *ctx,
                GError **error)
{
  if (strcmp (element_name, "property") != 0)
    return false;
  ParseState target;
  if (ctx->state == STATE_CLASS)
    target = STATE_CLASS_PROPERTY;
  else if (ctx->state == STATE_INTERFACE)
    target = STATE_INTERFACE_PROPERTY;
  else
    return false;
  if (!introspectable_prelude (attribute_names, attribute_values, ctx, target))
    {
      if (const char *skipped = find_attribute ("name", attribute_names, attribute_values))
        static_cast<GIrNodeInterface *> (CURRENT_NODE (ctx))->skipped_properties.insert (skipped);
      return true;
    }

  const char *name = find_attribute ("name", attribute_names, attribute_values);
  const char *readable = find_attribute ("readable", attribute_names, attribute_values);
  const char *writable = find_attribute ("writable", attribute_names, attribute_values);
  const char *construct = find_attribute ("construct", attribute_names, attribute_values);
  const char *construct_only = find_attribute ("construct-only", attribute_names, attribute_values);
  const char *transfer = find_attribute ("transfer-ownership", attribute_names, attribute_values);
  const char *setter = find_attribute ("setter", attribute_names, attribute_values);
  const char *getter = find_attribute ("getter", attribute_names, attribute_values);
  if (!name)
    return missing_attribute (context, error, element_name, "name"), true;

  auto *property = _g_ir_node_new<GIrNodeProperty> (G_IR_NODE_PROPERTY, ctx->current_module);
  ctx->current_typed = property;
  property->set_name (name);
  property->readable = readable == nullptr || is_one (readable);
  property->writable = is_one (writable);
  property->construct = is_one (construct);
  property->construct_only = is_one (construct_only);
  property->setter = setter ? setter : "";
  property->getter = getter ? getter : "";

  GIrNode *top = CURRENT_NODE (ctx);
  if (transfer == nullptr || strcmp (transfer, "none") == 0)
    ;
  else if (strcmp (transfer, "container") == 0)
    property->shallow_transfer = true;
  else if (strcmp (transfer, "full") == 0)
    property->transfer = true;
  else
    g_warning ("Unknown transfer-ownership value: '%s' for property '%s' in type '%s.%s'",
               transfer, name, ctx->namespace_, top->name.c_str ());

  static_cast<GIrNodeInterface *> (top)->members.push_back (property);
  return true;
}

static bool
start_glib_signal (GMarkupParseContext *context, const char *element_name,
                   const char **attribute_names, const char **attribute_values, ParseContext *ctx,
                   GError **error)
{
  if (strcmp (element_name, "glib:signal") != 0
      || (ctx->state != STATE_CLASS && ctx->state != STATE_INTERFACE))
    return false;
  if (!introspectable_prelude (attribute_names, attribute_values, ctx, STATE_FUNCTION))
    return true;
  const char *name = find_attribute ("name", attribute_names, attribute_values);
  const char *when = find_attribute ("when", attribute_names, attribute_values);
  const char *no_recurse = find_attribute ("no-recurse", attribute_names, attribute_values);
  const char *detailed = find_attribute ("detailed", attribute_names, attribute_values);
  const char *action = find_attribute ("action", attribute_names, attribute_values);
  const char *no_hooks = find_attribute ("no-hooks", attribute_names, attribute_values);
  const char *has_class_closure = find_attribute ("has-class-closure", attribute_names,
                                                  attribute_values);
  const char *deprecated = find_attribute ("deprecated", attribute_names, attribute_values);
  if (!name)
    return missing_attribute (context, error, element_name, "name"), true;

  auto *signal = _g_ir_node_new<GIrNodeSignal> (G_IR_NODE_SIGNAL, ctx->current_module);
  signal->set_name (name);
  if (when == nullptr || g_ascii_strcasecmp (when, "LAST") == 0)
    signal->run_last = true;
  else if (g_ascii_strcasecmp (when, "FIRST") == 0)
    signal->run_first = true;
  else
    signal->run_cleanup = true;
  signal->no_recurse = is_one (no_recurse);
  signal->detailed = is_one (detailed);
  signal->action = is_one (action);
  signal->no_hooks = is_one (no_hooks);
  signal->has_class_closure = is_one (has_class_closure);
  signal->deprecated = is_one (deprecated);
  static_cast<GIrNodeInterface *> (CURRENT_NODE (ctx))->members.push_back (signal);
  push_node (ctx, signal);
  return true;
}

static bool
start_vfunc (GMarkupParseContext *context, const char *element_name,
             const char **attribute_names, const char **attribute_values, ParseContext *ctx,
             GError **error)
{
  if (strcmp (element_name, "virtual-method") != 0
      || (ctx->state != STATE_CLASS && ctx->state != STATE_INTERFACE))
    return false;
  if (!introspectable_prelude (attribute_names, attribute_values, ctx, STATE_FUNCTION))
    return true;
  const char *name = find_attribute ("name", attribute_names, attribute_values);
  const char *must_chain_up = find_attribute ("must-chain-up", attribute_names, attribute_values);
  const char *override = find_attribute ("override", attribute_names, attribute_values);
  const char *is_class_closure = find_attribute ("is-class-closure", attribute_names,
                                                 attribute_values);
  const char *offset = find_attribute ("offset", attribute_names, attribute_values);
  const char *invoker = find_attribute ("invoker", attribute_names, attribute_values);
  const char *throws = find_attribute ("throws", attribute_names, attribute_values);
  if (!name)
    return missing_attribute (context, error, element_name, "name"), true;

  auto *vfunc = _g_ir_node_new<GIrNodeVFunc> (G_IR_NODE_VFUNC, ctx->current_module);
  vfunc->set_name (name);
  vfunc->must_chain_up = is_one (must_chain_up);
  if (override && strcmp (override, "always") == 0)
    vfunc->must_be_implemented = true;
  else if (override && strcmp (override, "never") == 0)
    vfunc->must_not_be_implemented = true;
  vfunc->is_class_closure = is_one (is_class_closure);
  vfunc->throws = is_one (throws);
  vfunc->struct_offset = offset ? parse_int (offset) : 0xFFFF;
  vfunc->invoker = invoker ? invoker : "";
  static_cast<GIrNodeInterface *> (CURRENT_NODE (ctx))->members.push_back (vfunc);
  push_node (ctx, vfunc);
  return true;
}

static void
set_result (GIrNode *top, GIrNodeParam *result)
{
  GIrNodeParam **slot;
  switch (top->type)
    {
    case G_IR_NODE_FUNCTION:
    case G_IR_NODE_CALLBACK: slot = &static_cast<GIrNodeFunction *> (top)->result; break;
    case G_IR_NODE_SIGNAL: slot = &static_cast<GIrNodeSignal *> (top)->result; break;
    case G_IR_NODE_VFUNC: slot = &static_cast<GIrNodeVFunc *> (top)->result; break;
    default: g_assert_not_reached ();
    }
  *slot = result;
}

static bool
start_return_value (GMarkupParseContext *context, const char *element_name,
                    const char **attribute_names, const char **attribute_values,
                    ParseContext *ctx, GError **error)
{
  (void) context;
  if (strcmp (element_name, "return-value") != 0 || ctx->state != STATE_FUNCTION)
    return false;
  state_switch (ctx, STATE_FUNCTION_RETURN);
  const char *transfer = find_attribute ("transfer-ownership", attribute_names, attribute_values);
  const char *skip = find_attribute ("skip", attribute_names, attribute_values);
  const char *nullable = find_attribute ("nullable", attribute_names, attribute_values);

  auto *param = _g_ir_node_new<GIrNodeParam> (G_IR_NODE_PARAM, ctx->current_module);
  param->in = false;
  param->out = false;
  param->retval = true;
  ctx->current_typed = param;
  param->skip = is_one (skip);
  param->nullable = is_one (nullable);
  set_result (CURRENT_NODE (ctx), param);
  parse_transfer (param, &param->transfer, &param->shallow_transfer, transfer, error);
  return true;
}

static bool
start_instance_parameter (const char *element_name, const char **attribute_names,
                          const char **attribute_values, ParseContext *ctx, GError **error)
{
  if (strcmp (element_name, "instance-parameter") != 0 || ctx->state != STATE_FUNCTION_PARAMETERS)
    return false;
  const char *transfer = find_attribute ("transfer-ownership", attribute_names, attribute_values);
  state_switch (ctx, STATE_PASSTHROUGH);
  bool full;
  if (transfer && strcmp (transfer, "full") == 0)
    full = true;
  else if (transfer && strcmp (transfer, "none") == 0)
    full = false;
  else
    {
      g_set_error (error, G_MARKUP_ERROR, G_MARKUP_ERROR_INVALID_CONTENT,
                   "invalid value for 'transfer-ownership' for instance parameter: %s",
                   transfer ? transfer : "(null)");
      return true;
    }
  GIrNode *top = CURRENT_NODE (ctx);
  switch (top->type)
    {
    case G_IR_NODE_FUNCTION:
    case G_IR_NODE_CALLBACK:
      static_cast<GIrNodeFunction *> (top)->instance_transfer_full = full;
      break;
    case G_IR_NODE_SIGNAL: static_cast<GIrNodeSignal *> (top)->instance_transfer_full = full; break;
    case G_IR_NODE_VFUNC: static_cast<GIrNodeVFunc *> (top)->instance_transfer_full = full; break;
    default: g_assert_not_reached ();
    }
  return true;
}

static bool
start_attribute (GMarkupParseContext *context, const char *element_name,
                 const char **attribute_names, const char **attribute_values, ParseContext *ctx,
                 GError **error)
{
  if (strcmp (element_name, "attribute") != 0 || ctx->state == STATE_ATTRIBUTE
      || ctx->node_stack.empty ())
    return false;
  const char *name = find_attribute ("name", attribute_names, attribute_values);
  const char *value = find_attribute ("value", attribute_names, attribute_values);
  if (!name)
    return missing_attribute (context, error, element_name, "name"), true;
  if (!value)
    return missing_attribute (context, error, element_name, "value"), true;
  state_switch (ctx, STATE_ATTRIBUTE);
  GIrNode *target = ctx->current_typed && ctx->current_typed->type == G_IR_NODE_PARAM
                        ? ctx->current_typed : CURRENT_NODE (ctx);
  target->attributes[name] = value;
  return true;
}

static bool
start_discriminator (GMarkupParseContext *context, const char *element_name,
                     const char **attribute_names, const char **attribute_values,
                     ParseContext *ctx, GError **error)
{
  if (strcmp (element_name, "discriminator") != 0 || ctx->state != STATE_UNION)
    return false;
  const char *type = find_attribute ("type", attribute_names, attribute_values);
  const char *offset = find_attribute ("offset", attribute_names, attribute_values);
  if (!type)
    return missing_attribute (context, error, element_name, "type"), true;
  if (!offset)
    return missing_attribute (context, error, element_name, "offset"), true;
  auto *u = static_cast<GIrNodeUnion *> (CURRENT_NODE (ctx));
  u->discriminator_type = parse_type (ctx, type);
  u->discriminator_offset = parse_int (offset);
  return true;
}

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

static bool
start_type (GMarkupParseContext *context, const char *element_name,
            const char **attribute_names, const char **attribute_values, ParseContext *ctx,
            GError **error)
{
  bool is_array = strcmp (element_name, "array") == 0;
  bool is_varargs = strcmp (element_name, "varargs") == 0;
  if (!is_array && !is_varargs && strcmp (element_name, "type") != 0)
    return false;

  if (ctx->state == STATE_TYPE)
    {
      ctx->type_depth++;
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
    return false;

  if (ctx->prev_state == STATE_ALIAS || ctx->current_module == nullptr)
    return true;

  if (ctx->current_typed == nullptr)
    {
      g_set_error (error, G_MARKUP_ERROR, G_MARKUP_ERROR_INVALID_CONTENT,
                   "The element <type> is invalid here");
      return true;
    }

  if (is_varargs)
    return true;

  GIrNodeType *type;
  if (is_array)
    {
      type = _g_ir_node_new<GIrNodeType> (G_IR_NODE_TYPE, ctx->current_module);
      type->tag = GI_TYPE_TAG_ARRAY;
      type->is_pointer = true;
      type->is_array = true;
      const char *name = find_attribute ("name", attribute_names, attribute_values);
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
          const char *zero = find_attribute ("zero-terminated", attribute_names, attribute_values);
          const char *len = find_attribute ("length", attribute_names, attribute_values);
          const char *size = find_attribute ("fixed-size", attribute_names, attribute_values);
          type->has_length = len != nullptr;
          type->length = len ? parse_int (len) : -1;
          type->has_size = size != nullptr;
          type->size = size ? parse_int (size) : -1;
          if (zero)
            type->zero_terminated = is_one (zero);
          else
            type->zero_terminated = !(len || size);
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
      const char *name = find_attribute ("name", attribute_names, attribute_values);
      if (!name)
        return missing_attribute (context, error, element_name, "name"), true;

      int pointer_depth = 0;
      const char *ctype = find_attribute ("c:type", attribute_names, attribute_values);
      if (ctype)
        {
          gsize len = strlen (ctype);
          const char *cp = ctype + len - 1;
          while (cp > ctype && *cp-- == '*')
            pointer_depth++;
          if (g_str_has_prefix (ctype, "gpointer") || g_str_has_prefix (ctype, "gconstpointer"))
            pointer_depth++;
        }
      if (ctx->current_typed->type == G_IR_NODE_PARAM
          && static_cast<GIrNodeParam *> (ctx->current_typed)->out && pointer_depth > 0)
        pointer_depth--;

      type = parse_type (ctx, name);
      if (type->is_interface)
        {
          std::string key = qualify (ctx->namespace_, type->giinterface.c_str ());
          if (ctx->current_module->disguised_structures.count (key)
              || ctx->current_module->pointer_structures.count (key))
            pointer_depth++;
        }
      if (pointer_depth > 0)
        type->is_pointer = true;
    }
  ctx->type_parameters.push_back (type);
  return true;
}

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
    default:
      g_printerr ("current node is %d\n", typed->type);
      g_assert_not_reached ();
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
          if (parent->parameter_type1 == nullptr)
            slot = &parent->parameter_type1;
          else if (parent->parameter_type2 == nullptr)
            slot = &parent->parameter_type2;
        }
      /* Element types beyond what the container holds are dropped. */
      if (slot)
        *slot = child;
    }
  ctx->type_parameters = std::move (parent_list);
  ctx->type_depth--;
}

static void
end_type (ParseContext *ctx, GIrParser *parser)
{
  if (ctx->type_depth == 1)
    end_type_top (ctx, parser);
  else
    end_type_recurse (ctx);
}

/* Includes. */

static bool parse_include (GMarkupParseContext *context, ParseContext *ctx, const char *name,
                           const char *version);

static bool
start_include (GMarkupParseContext *context, const char *element_name,
               const char **attribute_names, const char **attribute_values, ParseContext *ctx,
               GError **error, bool *include_failed)
{
  if (strcmp (element_name, "include") != 0 || ctx->state != STATE_REPOSITORY)
    return false;
  const char *name = find_attribute ("name", attribute_names, attribute_values);
  const char *version = find_attribute ("version", attribute_names, attribute_values);
  if (!name)
    return missing_attribute (context, error, element_name, "name"), true;
  if (!version)
    return missing_attribute (context, error, element_name, "version"), true;

  if (!parse_include (context, ctx, name, version))
    {
      g_set_error (error, G_MARKUP_ERROR, G_MARKUP_ERROR_INVALID_CONTENT,
                   "Failed to parse included gir %s-%s", name, version);
      *include_failed = true;
      return true;
    }
  ctx->dependencies.insert (ctx->dependencies.begin (), std::string (name) + "-" + version);
  state_switch (ctx, STATE_INCLUDE);
  return true;
}

static bool
start_namespace (GMarkupParseContext *context, const char *element_name,
                 const char **attribute_names, const char **attribute_values, ParseContext *ctx,
                 GError **error)
{
  if (strcmp (element_name, "namespace") != 0 || ctx->state != STATE_REPOSITORY)
    return false;
  if (ctx->module)
    {
      g_set_error (error, G_MARKUP_ERROR, G_MARKUP_ERROR_INVALID_CONTENT,
                   "Only one <namespace/> element is currently allowed per <repository/>");
      return true;
    }
  const char *name = find_attribute ("name", attribute_names, attribute_values);
  const char *version = find_attribute ("version", attribute_names, attribute_values);
  const char *shared_library = find_attribute ("shared-library", attribute_names, attribute_values);
  const char *cprefix = find_attribute ("c:identifier-prefixes", attribute_names, attribute_values);
  if (cprefix == nullptr)
    cprefix = find_attribute ("c:prefix", attribute_names, attribute_values);
  if (!name)
    return missing_attribute (context, error, element_name, "name"), true;
  if (!version)
    return missing_attribute (context, error, element_name, "version"), true;
  if (strcmp (name, ctx->namespace_) != 0)
    {
      g_set_error (error, G_MARKUP_ERROR, G_MARKUP_ERROR_INVALID_CONTENT,
                   "<namespace/> name element '%s' doesn't match file name '%s'", name,
                   ctx->namespace_);
      return true;
    }

  std::unique_ptr<GIrModule> module = _g_ir_module_new (name, version, shared_library, cprefix);
  module->aliases = std::move (ctx->aliases);
  module->disguised_structures = std::move (ctx->disguised_structures);
  module->pointer_structures = std::move (ctx->pointer_structures);
  for (GIrModule *include : ctx->include_modules)
    _g_ir_module_add_include_module (module.get (), include);
  module->dependencies = ctx->dependencies;
  ctx->current_module = module.get ();
  ctx->module = std::move (module);
  state_switch (ctx, STATE_NAMESPACE);
  return true;
}

static bool
start_simple (const char *element_name, const char **attribute_names,
              const char **attribute_values, ParseContext *ctx, GMarkupParseContext *context,
              GError **error)
{
  if (strcmp (element_name, "repository") == 0 && ctx->state == STATE_START)
    {
      const char *version = find_attribute ("version", attribute_names, attribute_values);
      if (!version)
        return missing_attribute (context, error, element_name, "version"), true;
      if (strcmp (version, "1.2") != 0)
        {
          g_set_error (error, G_MARKUP_ERROR, G_MARKUP_ERROR_INVALID_CONTENT,
                       "Unsupported version '%s'", version);
          return true;
        }
      state_switch (ctx, STATE_REPOSITORY);
      return true;
    }
  if (strcmp (element_name, "package") == 0 && ctx->state == STATE_REPOSITORY)
    {
      state_switch (ctx, STATE_PACKAGE);
      return true;
    }
  if (strcmp (element_name, "alias") == 0 && ctx->state == STATE_NAMESPACE)
    {
      state_switch (ctx, STATE_ALIAS);
      return true;
    }
  if (strcmp (element_name, "doc:format") == 0 && ctx->state != STATE_DOC_FORMAT)
    {
      state_switch (ctx, STATE_DOC_FORMAT);
      return true;
    }
  if (strcmp (element_name, "parameters") == 0 && ctx->state == STATE_FUNCTION)
    {
      state_switch (ctx, STATE_FUNCTION_PARAMETERS);
      return true;
    }
  if (strcmp (element_name, "implements") == 0 && ctx->state == STATE_CLASS)
    {
      state_switch (ctx, STATE_IMPLEMENTS);
      const char *name = find_attribute ("name", attribute_names, attribute_values);
      if (!name)
        return missing_attribute (context, error, element_name, "name"), true;
      static_cast<GIrNodeInterface *> (CURRENT_NODE (ctx))->interfaces.emplace_back (name);
      return true;
    }
  if (strcmp (element_name, "prerequisite") == 0 && ctx->state == STATE_INTERFACE)
    {
      state_switch (ctx, STATE_PREREQUISITE);
      const char *name = find_attribute ("name", attribute_names, attribute_values);
      if (!name)
        return missing_attribute (context, error, element_name, "name"), true;
      static_cast<GIrNodeInterface *> (CURRENT_NODE (ctx))->prerequisites.emplace_back (name);
      return true;
    }
  static const char *const skipped[] = {"doc",           "doc-deprecated", "doc-stability",
                                        "doc-version",   "docsection",     "function-macro",
                                        "function-inline", "method-inline", "source-position"};
  for (const char *s : skipped)
    if (strcmp (element_name, s) == 0)
      {
        state_switch (ctx, STATE_PASSTHROUGH);
        return true;
      }
  return false;
}

static void
start_element_handler (GMarkupParseContext *context, const char *element_name,
                       const char **attribute_names, const char **attribute_values,
                       gpointer user_data, GError **error)
{
  auto *ctx = static_cast<ParseContext *> (user_data);

  if (_g_ir_debug_enabled)
    {
      g_autoptr (GString) tags = g_string_new ("");
      for (int i = 0; attribute_names[i]; i++)
        g_string_append_printf (tags, "%s=\"%s\" ", attribute_names[i], attribute_values[i]);
      if (tags->len > 0)
        {
          g_string_insert_c (tags, 0, ' ');
          g_string_truncate (tags, tags->len - 1);
        }
      g_debug ("<%s%s>", element_name, tags->str);
    }

  if (ctx->state == STATE_PASSTHROUGH)
    {
      ctx->unknown_depth++;
      return;
    }

  bool include_failed = false;
  bool handled
      = start_simple (element_name, attribute_names, attribute_values, ctx, context, error)
        || start_include (context, element_name, attribute_names, attribute_values, ctx, error,
                          &include_failed)
        || start_namespace (context, element_name, attribute_names, attribute_values, ctx, error)
        || start_attribute (context, element_name, attribute_names, attribute_values, ctx, error)
        || start_type (context, element_name, attribute_names, attribute_values, ctx, error)
        || start_glib_boxed (context, element_name, attribute_names, attribute_values, ctx, error)
        || start_enum (context, element_name, attribute_names, attribute_values, ctx, error)
        || start_member (context, element_name, attribute_names, attribute_values, ctx, error)
        || start_function (context, element_name, attribute_names, attribute_values, ctx, error)
        || start_class (context, element_name, attribute_names, attribute_values, ctx, error)
        || start_interface (context, element_name, attribute_names, attribute_values, ctx, error)
        || start_constant (context, element_name, attribute_names, attribute_values, ctx, error)
        || start_discriminator (context, element_name, attribute_names, attribute_values, ctx,
                                error)
        || start_field (context, element_name, attribute_names, attribute_values, ctx, error)
        || start_glib_signal (context, element_name, attribute_names, attribute_values, ctx,
                              error)
        || start_vfunc (context, element_name, attribute_names, attribute_values, ctx, error)
        || start_property (context, element_name, attribute_names, attribute_values, ctx, error)
        || start_parameter (context, element_name, attribute_names, attribute_values, ctx, error)
        || start_instance_parameter (element_name, attribute_names, attribute_values, ctx, error)
        || start_return_value (context, element_name, attribute_names, attribute_values, ctx,
                               error)
        || start_record_or_union (context, element_name, attribute_names, attribute_values, ctx,
                                  error, false)
        || start_record_or_union (context, element_name, attribute_names, attribute_values, ctx,
                                  error, true);

  if (include_failed)
    return;

  if (!handled && (error == nullptr || *error == nullptr))
    {
      if (!g_str_has_prefix (element_name, "c:"))
        {
          int line, col;
          g_markup_parse_context_get_position (context, &line, &col);
          g_printerr ("%s:%d:%d: warning: element %s from state %d is unknown, ignoring\n",
                      ctx->file_path, line, col, element_name, ctx->state);
        }
      state_switch (ctx, STATE_PASSTHROUGH);
    }

  if (error && *error)
    {
      int line, col;
      g_markup_parse_context_get_position (context, &line, &col);
      g_printerr ("%s:%d:%d: error: %s\n", ctx->file_path, line, col, (*error)->message);
    }
}

static bool
require_end_element (GMarkupParseContext *context, ParseContext *ctx, const char *expected,
                     const char *actual, GError **error)
{
  if (strcmp (expected, actual) == 0)
    return true;
  int line, col;
  g_markup_parse_context_get_position (context, &line, &col);
  g_set_error (error, G_MARKUP_ERROR, G_MARKUP_ERROR_INVALID_CONTENT,
               "Unexpected end tag '%s' on line %d char %d; current state=%d (prev=%d)", actual,
               line, col, ctx->state, ctx->prev_state);
  return false;
}

static void
unexpected_end (GMarkupParseContext *context, const char *element_name, GError **error)
{
  int line, col;
  g_markup_parse_context_get_position (context, &line, &col);
  g_set_error (error, G_MARKUP_ERROR, G_MARKUP_ERROR_INVALID_CONTENT,
               "Unexpected end tag '%s' on line %d char %d", element_name, line, col);
}

static void
end_element_handler (GMarkupParseContext *context, const char *element_name, gpointer user_data,
                     GError **error)
{
  auto *ctx = static_cast<ParseContext *> (user_data);
  GIR_DEBUG ("</%s>", element_name);

  switch (ctx->state)
    {
    case STATE_START:
    case STATE_END: break;
    case STATE_REPOSITORY: state_switch (ctx, STATE_END); break;
    case STATE_INCLUDE:
      if (require_end_element (context, ctx, "include", element_name, error))
        state_switch (ctx, STATE_REPOSITORY);
      break;
    case STATE_C_INCLUDE:
      if (require_end_element (context, ctx, "c:include", element_name, error))
        state_switch (ctx, STATE_REPOSITORY);
      break;
    case STATE_PACKAGE:
      if (require_end_element (context, ctx, "package", element_name, error))
        state_switch (ctx, STATE_REPOSITORY);
      break;
    case STATE_NAMESPACE:
      if (require_end_element (context, ctx, "namespace", element_name, error))
        {
          ctx->current_module = nullptr;
          state_switch (ctx, STATE_REPOSITORY);
        }
      break;
    case STATE_ALIAS:
      if (require_end_element (context, ctx, "alias", element_name, error))
        {
          ctx->current_alias.clear ();
          state_switch (ctx, STATE_NAMESPACE);
        }
      break;
    case STATE_FUNCTION_RETURN:
      if (strcmp ("type", element_name) == 0)
        break;
      if (require_end_element (context, ctx, "return-value", element_name, error))
        state_switch (ctx, STATE_FUNCTION);
      break;
    case STATE_FUNCTION_PARAMETERS:
      if (require_end_element (context, ctx, "parameters", element_name, error))
        state_switch (ctx, STATE_FUNCTION);
      break;
    case STATE_FUNCTION_PARAMETER:
      if (strcmp ("type", element_name) == 0)
        break;
      if (require_end_element (context, ctx, "parameter", element_name, error))
        state_switch (ctx, STATE_FUNCTION_PARAMETERS);
      break;
    case STATE_FUNCTION:
      {
        pop_node (ctx);
        if (ctx->node_stack.empty ())
          state_switch (ctx, STATE_NAMESPACE);
        else if (ctx->embedded_state != STATE_NONE)
          {
            state_switch (ctx, ctx->embedded_state);
            ctx->embedded_state = STATE_NONE;
          }
        else
          {
            switch (CURRENT_NODE (ctx)->type)
              {
              case G_IR_NODE_INTERFACE: state_switch (ctx, STATE_INTERFACE); break;
              case G_IR_NODE_OBJECT: state_switch (ctx, STATE_CLASS); break;
              case G_IR_NODE_BOXED: state_switch (ctx, STATE_BOXED); break;
              case G_IR_NODE_STRUCT: state_switch (ctx, STATE_STRUCT); break;
              case G_IR_NODE_UNION: state_switch (ctx, STATE_UNION); break;
              case G_IR_NODE_ENUM:
              case G_IR_NODE_FLAGS: state_switch (ctx, STATE_ENUM); break;
              default: unexpected_end (context, element_name, error); break;
              }
          }
        break;
      }
    case STATE_CLASS_FIELD:
      if (strcmp ("type", element_name) == 0)
        break;
      if (require_end_element (context, ctx, "field", element_name, error))
        state_switch (ctx, STATE_CLASS);
      break;
    case STATE_CLASS_PROPERTY:
      if (strcmp ("type", element_name) == 0)
        break;
      if (require_end_element (context, ctx, "property", element_name, error))
        state_switch (ctx, STATE_CLASS);
      break;
    case STATE_CLASS:
      if (require_end_element (context, ctx, "class", element_name, error))
        {
          pop_node (ctx);
          state_switch (ctx, STATE_NAMESPACE);
        }
      break;
    case STATE_INTERFACE_PROPERTY:
      if (strcmp ("type", element_name) == 0)
        break;
      if (require_end_element (context, ctx, "property", element_name, error))
        state_switch (ctx, STATE_INTERFACE);
      break;
    case STATE_INTERFACE_FIELD:
      if (strcmp ("type", element_name) == 0)
        break;
      if (require_end_element (context, ctx, "field", element_name, error))
        state_switch (ctx, STATE_INTERFACE);
      break;
    case STATE_INTERFACE:
      if (require_end_element (context, ctx, "interface", element_name, error))
        {
          pop_node (ctx);
          state_switch (ctx, STATE_NAMESPACE);
        }
      break;
    case STATE_ENUM:
      if (strcmp ("member", element_name) == 0 || strcmp ("function", element_name) == 0)
        break;
      if (strcmp ("enumeration", element_name) == 0 || strcmp ("bitfield", element_name) == 0)
        {
          pop_node (ctx);
          state_switch (ctx, STATE_NAMESPACE);
        }
      else
        require_end_element (context, ctx, "enumeration", element_name, error);
      break;
    case STATE_BOXED:
      if (require_end_element (context, ctx, "glib:boxed", element_name, error))
        {
          pop_node (ctx);
          state_switch (ctx, STATE_NAMESPACE);
        }
      break;
    case STATE_BOXED_FIELD:
      if (strcmp ("type", element_name) == 0)
        break;
      if (require_end_element (context, ctx, "field", element_name, error))
        state_switch (ctx, STATE_BOXED);
      break;
    case STATE_STRUCT_FIELD:
      if (strcmp ("type", element_name) == 0)
        break;
      if (require_end_element (context, ctx, "field", element_name, error))
        state_switch (ctx, STATE_STRUCT);
      break;
    case STATE_STRUCT:
    case STATE_UNION:
      if (require_end_element (context, ctx, ctx->state == STATE_STRUCT ? "record" : "union",
                               element_name, error))
        {
          pop_node (ctx);
          if (ctx->node_stack.empty ())
            state_switch (ctx, STATE_NAMESPACE);
          else
            switch (CURRENT_NODE (ctx)->type)
              {
              case G_IR_NODE_STRUCT:
                if (ctx->state != STATE_STRUCT)
                  state_switch (ctx, STATE_STRUCT);
                break;
              case G_IR_NODE_UNION:
                if (ctx->state != STATE_UNION)
                  state_switch (ctx, STATE_UNION);
                break;
              case G_IR_NODE_OBJECT: state_switch (ctx, STATE_CLASS); break;
              default: unexpected_end (context, element_name, error); break;
              }
        }
      break;
    case STATE_UNION_FIELD:
      if (strcmp ("type", element_name) == 0)
        break;
      if (require_end_element (context, ctx, "field", element_name, error))
        state_switch (ctx, STATE_UNION);
      break;
    case STATE_IMPLEMENTS:
      if (strcmp ("interface", element_name) == 0)
        break;
      if (require_end_element (context, ctx, "implements", element_name, error))
        state_switch (ctx, STATE_CLASS);
      break;
    case STATE_PREREQUISITE:
      if (require_end_element (context, ctx, "prerequisite", element_name, error))
        state_switch (ctx, STATE_INTERFACE);
      break;
    case STATE_NAMESPACE_CONSTANT:
    case STATE_CLASS_CONSTANT:
    case STATE_INTERFACE_CONSTANT:
      if (strcmp ("type", element_name) == 0)
        break;
      if (require_end_element (context, ctx, "constant", element_name, error))
        {
          if (ctx->state == STATE_NAMESPACE_CONSTANT)
            {
              pop_node (ctx);
              state_switch (ctx, STATE_NAMESPACE);
            }
          else if (ctx->state == STATE_CLASS_CONSTANT)
            state_switch (ctx, STATE_CLASS);
          else
            state_switch (ctx, STATE_INTERFACE);
        }
      break;
    case STATE_TYPE:
      if (strcmp ("type", element_name) == 0 || strcmp ("array", element_name) == 0
          || strcmp ("varargs", element_name) == 0)
        end_type (ctx, ctx->parser);
      break;
    case STATE_ATTRIBUTE:
      if (require_end_element (context, ctx, "attribute", element_name, error))
        state_switch (ctx, ctx->prev_state);
      break;
    case STATE_DOC_FORMAT:
      if (require_end_element (context, ctx, "doc:format", element_name, error))
        state_switch (ctx, STATE_REPOSITORY);
      break;
    case STATE_PASSTHROUGH:
      ctx->unknown_depth--;
      g_assert (ctx->unknown_depth >= 0);
      if (ctx->unknown_depth == 0)
        state_switch (ctx, ctx->prev_state);
      break;
    default: g_error ("Unhandled state %d in end_element_handler\n", ctx->state);
    }
}

/* First pass: aliases and the records that are always handled through a pointer. */

/* Counts the element in; beyond G_IR_MAX_DEPTH open elements the file is refused. The first
 * pass does it, before the second builds anything whose cost grows with the nesting. */
static bool
enter_element (GMarkupParseContext *context, const char *element_name, ParseContext *ctx,
               GError **error)
{
  if (++ctx->element_depth <= G_IR_MAX_DEPTH)
    return true;
  int line, col;
  g_markup_parse_context_get_position (context, &line, &col);
  g_set_error (error, G_MARKUP_ERROR, G_MARKUP_ERROR_INVALID_CONTENT,
               "Line %d, character %d: <%s> is nested more than %d elements deep", line, col,
               element_name, G_IR_MAX_DEPTH);
  return false;
}

static void
firstpass_start_element_handler (GMarkupParseContext *context, const char *element_name,
                                 const char **attribute_names, const char **attribute_values,
                                 gpointer user_data, GError **error)
{
  auto *ctx = static_cast<ParseContext *> (user_data);
  if (!enter_element (context, element_name, ctx, error))
    return;
  if (strcmp (element_name, "alias") == 0)
    {
      const char *name = find_attribute ("name", attribute_names, attribute_values);
      if (!name)
        {
          missing_attribute (context, error, element_name, "name");
          return;
        }
      if (ctx->state == STATE_ALIAS)
        {
          int line, col;
          g_markup_parse_context_get_position (context, &line, &col);
          g_set_error (error, G_MARKUP_ERROR, G_MARKUP_ERROR_INVALID_CONTENT,
                       "Line %d, character %d: <alias> cannot be nested", line, col);
          return;
        }
      state_switch (ctx, STATE_ALIAS);
      ctx->current_alias = name;
    }
  else if (strcmp (element_name, "type") == 0 && ctx->state == STATE_ALIAS)
    {
      const char *name = find_attribute ("name", attribute_names, attribute_values);
      if (!name)
        {
          missing_attribute (context, error, element_name, "name");
          return;
        }
      std::string key = std::string (ctx->namespace_) + "." + ctx->current_alias;
      std::string value;
      if (strchr (name, '.') || is_basic_type_name (name))
        value = name;
      else
        value = std::string (ctx->namespace_) + "." + name;
      ctx->aliases[key] = value;
    }
  else if (strcmp (element_name, "record") == 0)
    {
      const char *name = find_attribute ("name", attribute_names, attribute_values);
      const char *disguised = find_attribute ("disguised", attribute_names, attribute_values);
      const char *pointer = find_attribute ("pointer", attribute_names, attribute_values);
      if (name == nullptr)
        return;
      std::string key = std::string (ctx->namespace_) + "." + name;
      if (is_one (pointer))
        ctx->pointer_structures.insert (key);
      else if (is_one (disguised))
        ctx->disguised_structures.insert (key);
    }
}

static void
firstpass_end_element_handler (GMarkupParseContext *context, const char *element_name,
                               gpointer user_data, GError **error)
{
  (void) context;
  (void) error;
  auto *ctx = static_cast<ParseContext *> (user_data);
  ctx->element_depth--;
  if (strcmp (element_name, "alias") == 0 && ctx->state == STATE_ALIAS)
    {
      state_switch (ctx, STATE_NAMESPACE);
      ctx->current_alias.clear ();
    }
}

static const GMarkupParser firstpass_parser = {
  firstpass_start_element_handler, firstpass_end_element_handler, nullptr, nullptr, nullptr,
};

static const GMarkupParser markup_parser = {
  start_element_handler, end_element_handler, nullptr, nullptr, nullptr,
};

static GIrModule *find_parsed (GIrParser *parser, const char *name)
{
  for (GIrModule *m : parser->parsed_modules)
    if (m->name == name)
      return m;
  return nullptr;
}

static bool
parse_include (GMarkupParseContext *context, ParseContext *ctx, const char *name,
               const char *version)
{
  GIrParser *parser = ctx->parser;

  if (GIrModule *m = find_parsed (parser, name))
    {
      if (m->version != version)
        {
          g_printerr ("Module '%s' imported with conflicting versions '%s' and '%s'\n", name,
                      m->version.c_str (), version);
          return false;
        }
      ctx->include_modules.insert (ctx->include_modules.begin (), m);
      return true;
    }

  std::string girname = std::string (name) + "-" + version + ".gir";
  /* The include names a file inside the search directories, never a path. */
  if (strchr (girname.c_str (), G_DIR_SEPARATOR) != nullptr)
    {
      g_printerr ("Invalid include name '%s'\n", girname.c_str ());
      return false;
    }
  for (const std::string &busy : parser->in_progress)
    if (busy == name)
      {
        g_printerr ("%s: include cycle: '%s' includes itself\n", ctx->file_path, girname.c_str ());
        return false;
      }

  std::string path = locate_gir (parser, girname.c_str ());
  if (path.empty ())
    {
      g_printerr ("Could not find GIR file '%s'; check XDG_DATA_DIRS or use --includedir\n",
                  girname.c_str ());
      return false;
    }
  GIR_DEBUG ("Parsing include %s\n", path.c_str ());

  g_autofree char *buffer = nullptr;
  gsize length;
  g_autoptr (GError) error = nullptr;
  if (!g_file_get_contents (path.c_str (), &buffer, &length, &error))
    {
      g_printerr ("%s: %s\n", path.c_str (), error->message);
      return false;
    }
  GIrModule *module = _g_ir_parser_parse_string (parser, name, path.c_str (), buffer, length,
                                                 &error);
  if (module == nullptr)
    {
      int line, col;
      g_markup_parse_context_get_position (context, &line, &col);
      g_printerr ("%s:%d:%d: error: %s\n", path.c_str (), line, col, error->message);
      return false;
    }
  ctx->include_modules.push_back (module);
  return true;
}

GIrModule *
_g_ir_parser_parse_string (GIrParser *parser, const char *namespace_, const char *filename,
                           const char *buffer, gssize length, GError **error)
{
  ParseContext ctx;
  ctx.parser = parser;
  ctx.state = STATE_START;
  ctx.file_path = filename;
  ctx.namespace_ = namespace_;

  parser->in_progress.emplace_back (namespace_);
  bool ok;
  {
    GMarkupParseContext *context = g_markup_parse_context_new (&firstpass_parser,
                                                               GMarkupParseFlags (0), &ctx, nullptr);
    ok = g_markup_parse_context_parse (context, buffer, length, error)
         && g_markup_parse_context_end_parse (context, error);
    g_markup_parse_context_free (context);
  }
  if (ok)
    {
      ctx.state = STATE_START;
      GMarkupParseContext *context = g_markup_parse_context_new (&markup_parser,
                                                                 GMarkupParseFlags (0), &ctx,
                                                                 nullptr);
      ok = g_markup_parse_context_parse (context, buffer, length, error)
           && g_markup_parse_context_end_parse (context, error);
      g_markup_parse_context_free (context);
      if (!ok)
        {
          ctx.module.reset ();
          ctx.current_module = nullptr;
        }
    }
  parser->in_progress.pop_back ();

  if (!ok)
    return nullptr;
  if (!ctx.module)
    {
      g_set_error (error, G_MARKUP_ERROR, G_MARKUP_ERROR_INVALID_CONTENT,
                   "Expected namespace element in the gir file");
      return nullptr;
    }
  GIrModule *module = ctx.module.get ();
  parser->modules.push_back (std::move (ctx.module));
  parser->parsed_modules.insert (parser->parsed_modules.begin (), module);
  return module;
}

GIrModule *
_g_ir_parser_parse_file (GIrParser *parser, const char *filename, GError **error)
{
  if (!g_str_has_suffix (filename, ".gir"))
    {
      g_set_error (error, G_MARKUP_ERROR, G_MARKUP_ERROR_INVALID_CONTENT,
                   "Expected filename to end with '.gir'");
      return nullptr;
    }
  GIR_DEBUG ("[parsing] filename %s", filename);

  g_autofree char *base = g_path_get_basename (filename);
  std::string namespace_ (base, strlen (base) - 4);
  gsize dash = namespace_.find ('-');
  if (dash != std::string::npos)
    namespace_.resize (dash);

  g_autofree char *buffer = nullptr;
  gsize length;
  if (!g_file_get_contents (filename, &buffer, &length, error))
    return nullptr;
  return _g_ir_parser_parse_string (parser, namespace_.c_str (), filename, buffer, length, error);
}
