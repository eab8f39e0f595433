/* GIR reader: the first pass collects aliases and record markers, the second builds the node
 * tree through a state machine over GMarkup events. Includes are parsed on the way. */
#include "girparser.h"

#include "girdebug.h"
#include "girnode.h"

#include <climits>
#include <cstdarg>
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

/* A start tag as the element handlers see it. */
struct StartTag
{
  GMarkupParseContext *context;
  const char *name;
  const char **attribute_names;
  const char **attribute_values;
  GError **error;

  const char *attr (const char *attribute) const
  {
    return find_attribute (attribute, attribute_names, attribute_values);
  }
  bool is (const char *element) const { return strcmp (name, element) == 0; }
};

/* What an element handler made of a start tag. */
enum class TagResult
{
  NOT_MINE,       /* not an element this handler takes in the current state */
  HANDLED,        /* taken */
  FAILED,         /* taken, and the error is set; it is reported with the tag's position */
  INCLUDE_FAILED, /* an include could not be parsed: the error is set and already reported */
};

static TagResult
fail (const StartTag &tag, const char *format, ...) G_GNUC_PRINTF (2, 3);

/* Sets the error of a refused tag. */
static TagResult
fail (const StartTag &tag, const char *format, ...)
{
  va_list args;
  va_start (args, format);
  g_autofree char *message = g_strdup_vprintf (format, args);
  va_end (args);
  g_set_error_literal (tag.error, G_MARKUP_ERROR, G_MARKUP_ERROR_INVALID_CONTENT, message);
  return TagResult::FAILED;
}

/* Sets the error of a tag that lacks a required attribute. */
static TagResult
missing_attribute (const StartTag &tag, const char *attribute)
{
  int line, col;
  g_markup_parse_context_get_position (tag.context, &line, &col);
  return fail (tag, "Line %d, character %d: The attribute '%s' on the element '%s' must be specified",
               line, col, attribute, tag.name);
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
introspectable_prelude (const StartTag &tag, ParseContext *ctx, ParseState new_state)
{
  const char *introspectable_arg = tag.attr ("introspectable");
  const char *shadowed_by = tag.attr ("shadowed-by");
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

/* Start-tag handlers, one an element; tag_handlers below names which takes which. */

static TagResult
start_glib_boxed (const StartTag &tag, ParseContext *ctx)
{
  if (ctx->state != STATE_NAMESPACE)
    return TagResult::NOT_MINE;
  if (!introspectable_prelude (tag, ctx, STATE_BOXED))
    return TagResult::HANDLED;
  const char *name = tag.attr ("glib:name");
  const char *typename_ = tag.attr ("glib:type-name");
  const char *typeinit = tag.attr ("glib:get-type");
  const char *deprecated = tag.attr ("deprecated");
  if (!name)
    return missing_attribute (tag, "glib:name");
  if (!typename_)
    return missing_attribute (tag, "glib:type-name");
  if (!typeinit)
    return missing_attribute (tag, "glib:get-type");

  auto *boxed = _g_ir_node_new<GIrNodeBoxed> (G_IR_NODE_BOXED, ctx->current_module);
  boxed->set_name (name);
  boxed->gtype_name = typename_;
  boxed->gtype_init = typeinit;
  boxed->deprecated = deprecated != nullptr;
  push_node (ctx, boxed);
  ctx->current_module->entries.push_back (boxed);
  return TagResult::HANDLED;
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

static TagResult
start_function (const StartTag &tag, ParseContext *ctx)
{
  bool found = false;
  switch (ctx->state)
    {
    case STATE_NAMESPACE:
      found = tag.is ("function") || tag.is ("callback");
      break;
    case STATE_CLASS:
    case STATE_BOXED:
    case STATE_STRUCT:
    case STATE_UNION:
      found = tag.is ("constructor");
      G_GNUC_FALLTHROUGH;
    case STATE_INTERFACE:
      found = found || tag.is ("function") || tag.is ("method") || tag.is ("callback");
      break;
    case STATE_ENUM: found = tag.is ("function"); break;
    case STATE_CLASS_FIELD:
    case STATE_STRUCT_FIELD: found = tag.is ("callback"); break;
    default: break;
    }
  if (!found)
    return TagResult::NOT_MINE;

  ParseState entry_state = ctx->state;
  if (!introspectable_prelude (tag, ctx, STATE_FUNCTION))
    {
      GIrNode *top = CURRENT_NODE (ctx);
      const char *skipped = tag.attr ("name");
      if (skipped && top && (top->type == G_IR_NODE_OBJECT || top->type == G_IR_NODE_INTERFACE))
        static_cast<GIrNodeInterface *> (top)->skipped_functions.insert (skipped);
      return TagResult::HANDLED;
    }

  const char *name = tag.attr ("name");
  const char *shadows = tag.attr ("shadows");
  const char *symbol = tag.attr ("c:identifier");
  const char *deprecated = tag.attr ("deprecated");
  const char *throws = tag.attr ("throws");
  const char *set_property = tag.attr ("glib:set-property");
  const char *get_property = tag.attr ("glib:get-property");

  if (!name)
    return missing_attribute (tag, "name");
  bool callback = tag.is ("callback");
  if (!callback && !symbol)
    return missing_attribute (tag, "c:identifier");

  auto *function = _g_ir_node_new<GIrNodeFunction> (
      callback ? G_IR_NODE_CALLBACK : G_IR_NODE_FUNCTION, ctx->current_module);
  function->set_name (shadows ? shadows : name);
  if (shadows)
    function->gir_name = name;
  function->symbol = symbol ? symbol : "";
  function->deprecated = deprecated != nullptr;
  function->throws = is_one (throws);
  const bool is_method
      = tag.is ("method") || tag.is ("constructor");
  GIrNode *container = CURRENT_NODE (ctx);
  /* Only methods of classes and interfaces are property accessors in a typelib; elsewhere the
   * reader's validator refuses the accessor bits, so the attributes are dropped. */
  if (is_method && (set_property || get_property)
      && (container == nullptr
          || (container->type != G_IR_NODE_OBJECT && container->type != G_IR_NODE_INTERFACE)))
    {
      int line, col;
      g_markup_parse_context_get_position (tag.context, &line, &col);
      g_printerr ("%s:%d:%d: warning: property accessor attribute on %s %s ignored: only methods "
                  "of classes and interfaces are accessors\n",
                  ctx->file_path, line, col, tag.name, name);
      set_property = get_property = nullptr;
    }
  if (is_method)
    {
      function->is_method = true;
      function->is_constructor = tag.is ("constructor");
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
  return TagResult::HANDLED;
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

static TagResult
start_parameter (const StartTag &tag, ParseContext *ctx)
{
  if (ctx->state != STATE_FUNCTION_PARAMETERS)
    return TagResult::NOT_MINE;
  state_switch (ctx, STATE_FUNCTION_PARAMETER);

  const char *name = tag.attr ("name");
  const char *direction = tag.attr ("direction");
  const char *retval = tag.attr ("retval");
  const char *optional = tag.attr ("optional");
  const char *allow_none = tag.attr ("allow-none");
  const char *caller_allocates = tag.attr ("caller-allocates");
  const char *transfer = tag.attr ("transfer-ownership");
  const char *scope = tag.attr ("scope");
  const char *closure = tag.attr ("closure");
  const char *destroy = tag.attr ("destroy");
  const char *skip = tag.attr ("skip");
  const char *nullable = tag.attr ("nullable");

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

  if (!parse_transfer (param, &param->transfer, &param->shallow_transfer, transfer, tag.error))
    return TagResult::FAILED;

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

  if (!parse_index (closure, &param->closure, "closure", tag.error)
      || !parse_index (destroy, &param->destroy, "destroy", tag.error))
    return TagResult::FAILED;
  return TagResult::HANDLED;
}

static TagResult
start_field (const StartTag &tag, ParseContext *ctx)
{
  ParseState target;
  switch (ctx->state)
    {
    case STATE_CLASS: target = STATE_CLASS_FIELD; break;
    case STATE_BOXED: target = STATE_BOXED_FIELD; break;
    case STATE_STRUCT: target = STATE_STRUCT_FIELD; break;
    case STATE_UNION: target = STATE_UNION_FIELD; break;
    case STATE_INTERFACE: target = STATE_INTERFACE_FIELD; break;
    default: return TagResult::NOT_MINE;
    }
  bool introspectable = introspectable_prelude (tag, ctx, target);

  const char *name = tag.attr ("name");
  const char *readable = tag.attr ("readable");
  const char *writable = tag.attr ("writable");
  const char *bits = tag.attr ("bits");
  const char *branch = tag.attr ("branch");
  if (!name)
    return missing_attribute (tag, "name");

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
  return TagResult::HANDLED;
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

static TagResult
start_record_or_union (const StartTag &tag, ParseContext *ctx, bool is_union)
{
  if (ctx->state != STATE_NAMESPACE && ctx->state != STATE_CLASS && ctx->state != STATE_STRUCT
      && ctx->state != STATE_UNION)
    return TagResult::NOT_MINE;
  if (!introspectable_prelude (tag, ctx, is_union ? STATE_UNION : STATE_STRUCT))
    return TagResult::HANDLED;

  const char *name = tag.attr ("name");
  const char *deprecated = tag.attr ("deprecated");
  const char *typename_ = tag.attr ("glib:type-name");
  const char *typeinit = tag.attr ("glib:get-type");
  const char *copy_func = tag.attr ("copy-function");
  const char *free_func = tag.attr ("free-function");
  bool nested = !ctx->node_stack.empty ();
  if (name == nullptr && !nested)
    return missing_attribute (tag, "name");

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
      return TagResult::HANDLED;
    }

  const char *disguised = tag.attr ("disguised");
  const char *pointer = tag.attr ("pointer");
  const char *gtype_struct = tag.attr ("glib:is-gtype-struct-for");
  const char *foreign = tag.attr ("foreign");
  const char *opaque = tag.attr ("opaque");
  if ((typename_ == nullptr) != (typeinit == nullptr))
    return missing_attribute (tag, typename_ ? "glib:get-type" : "glib:type-name");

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
  return TagResult::HANDLED;
}

static TagResult
start_record (const StartTag &tag, ParseContext *ctx)
{
  return start_record_or_union (tag, ctx, false);
}

static TagResult
start_union (const StartTag &tag, ParseContext *ctx)
{
  return start_record_or_union (tag, ctx, true);
}

static TagResult
start_enum (const StartTag &tag, ParseContext *ctx)
{
  bool is_enum = tag.is ("enumeration");
  if (ctx->state != STATE_NAMESPACE)
    return TagResult::NOT_MINE;
  if (!introspectable_prelude (tag, ctx, STATE_ENUM))
    return TagResult::HANDLED;
  const char *name = tag.attr ("name");
  const char *typename_ = tag.attr ("glib:type-name");
  const char *typeinit = tag.attr ("glib:get-type");
  const char *error_domain = tag.attr ("glib:error-domain");
  const char *deprecated = tag.attr ("deprecated");
  if (!name)
    return missing_attribute (tag, "name");

  auto *e = _g_ir_node_new<GIrNodeEnum> (is_enum ? G_IR_NODE_ENUM : G_IR_NODE_FLAGS,
                                         ctx->current_module);
  e->set_name (name);
  e->gtype_name = typename_ ? typename_ : "";
  e->gtype_init = typeinit ? typeinit : "";
  e->error_domain = error_domain ? error_domain : "";
  e->deprecated = deprecated != nullptr;
  push_node (ctx, e);
  ctx->current_module->entries.push_back (e);
  return TagResult::HANDLED;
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

static TagResult
start_member (const StartTag &tag, ParseContext *ctx)
{
  if (ctx->state != STATE_ENUM)
    return TagResult::NOT_MINE;
  const char *name = tag.attr ("name");
  const char *value = tag.attr ("value");
  const char *deprecated = tag.attr ("deprecated");
  const char *c_identifier = tag.attr ("c:identifier");
  if (!name)
    return missing_attribute (tag, "name");

  auto *v = _g_ir_node_new<GIrNodeValue> (G_IR_NODE_VALUE, ctx->current_module);
  v->set_name (name);
  v->value = value ? parse_value (value) : 0;
  v->deprecated = deprecated != nullptr;
  if (c_identifier)
    v->attributes["c:identifier"] = c_identifier;
  static_cast<GIrNodeEnum *> (CURRENT_NODE (ctx))->values.push_back (v);
  return TagResult::HANDLED;
}

static TagResult
start_constant (const StartTag &tag, ParseContext *ctx)
{
  ParseState prev = ctx->state, target;
  switch (ctx->state)
    {
    case STATE_NAMESPACE: target = STATE_NAMESPACE_CONSTANT; break;
    case STATE_CLASS: target = STATE_CLASS_CONSTANT; break;
    case STATE_INTERFACE: target = STATE_INTERFACE_CONSTANT; break;
    default: return TagResult::NOT_MINE;
    }
  if (!introspectable_prelude (tag, ctx, target))
    return TagResult::HANDLED;
  const char *name = tag.attr ("name");
  const char *value = tag.attr ("value");
  const char *deprecated = tag.attr ("deprecated");
  if (!name)
    return missing_attribute (tag, "name");
  if (!value)
    return missing_attribute (tag, "value");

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
  return TagResult::HANDLED;
}

static TagResult
start_interface (const StartTag &tag, ParseContext *ctx)
{
  if (ctx->state != STATE_NAMESPACE)
    return TagResult::NOT_MINE;
  if (!introspectable_prelude (tag, ctx, STATE_INTERFACE))
    return TagResult::HANDLED;
  const char *name = tag.attr ("name");
  const char *typename_ = tag.attr ("glib:type-name");
  const char *typeinit = tag.attr ("glib:get-type");
  const char *type_struct = tag.attr ("glib:type-struct");
  const char *deprecated = tag.attr ("deprecated");
  if (!name)
    return missing_attribute (tag, "name");
  if (!typename_)
    return missing_attribute (tag, "glib:type-name");
  if (!typeinit)
    return missing_attribute (tag, "glib:get-type");

  auto *iface = _g_ir_node_new<GIrNodeInterface> (G_IR_NODE_INTERFACE, ctx->current_module);
  iface->set_name (name);
  iface->gtype_name = typename_;
  iface->gtype_init = typeinit;
  iface->glib_type_struct = type_struct ? type_struct : "";
  iface->deprecated = deprecated != nullptr;
  push_node (ctx, iface);
  ctx->current_module->entries.push_back (iface);
  return TagResult::HANDLED;
}

static TagResult
start_class (const StartTag &tag, ParseContext *ctx)
{
  if (ctx->state != STATE_NAMESPACE)
    return TagResult::NOT_MINE;
  if (!introspectable_prelude (tag, ctx, STATE_CLASS))
    return TagResult::HANDLED;
  const char *name = tag.attr ("name");
  const char *parent = tag.attr ("parent");
  const char *type_struct = tag.attr ("glib:type-struct");
  const char *typename_ = tag.attr ("glib:type-name");
  const char *typeinit = tag.attr ("glib:get-type");
  const char *deprecated = tag.attr ("deprecated");
  const char *abstract = tag.attr ("abstract");
  const char *final_ = tag.attr ("final");
  const char *fundamental = tag.attr ("glib:fundamental");
  const char *ref_func = tag.attr ("glib:ref-func");
  const char *unref_func = tag.attr ("glib:unref-func");
  const char *set_value_func = tag.attr ("glib:set-value-func");
  const char *get_value_func = tag.attr ("glib:get-value-func");
  if (!name)
    return missing_attribute (tag, "name");
  if (!typename_)
    return missing_attribute (tag, "glib:type-name");
  if (!typeinit && strcmp (typename_, "GObject") != 0)
    return missing_attribute (tag, "glib:get-type");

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
  return TagResult::HANDLED;
}

static TagResult
start_property (const StartTag &tag, ParseContext *ctx)
{
  ParseState target;
  if (ctx->state == STATE_CLASS)
    target = STATE_CLASS_PROPERTY;
  else if (ctx->state == STATE_INTERFACE)
    target = STATE_INTERFACE_PROPERTY;
  else
    return TagResult::NOT_MINE;
  if (!introspectable_prelude (tag, ctx, target))
    {
      if (const char *skipped = tag.attr ("name"))
        static_cast<GIrNodeInterface *> (CURRENT_NODE (ctx))->skipped_properties.insert (skipped);
      return TagResult::HANDLED;
    }

  const char *name = tag.attr ("name");
  const char *readable = tag.attr ("readable");
  const char *writable = tag.attr ("writable");
  const char *construct = tag.attr ("construct");
  const char *construct_only = tag.attr ("construct-only");
  const char *transfer = tag.attr ("transfer-ownership");
  const char *setter = tag.attr ("setter");
  const char *getter = tag.attr ("getter");
  if (!name)
    return missing_attribute (tag, "name");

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
  return TagResult::HANDLED;
}

static TagResult
start_glib_signal (const StartTag &tag, ParseContext *ctx)
{
  if (ctx->state != STATE_CLASS && ctx->state != STATE_INTERFACE)
    return TagResult::NOT_MINE;
  if (!introspectable_prelude (tag, ctx, STATE_FUNCTION))
    return TagResult::HANDLED;
  const char *name = tag.attr ("name");
  const char *when = tag.attr ("when");
  const char *no_recurse = tag.attr ("no-recurse");
  const char *detailed = tag.attr ("detailed");
  const char *action = tag.attr ("action");
  const char *no_hooks = tag.attr ("no-hooks");
  const char *has_class_closure = tag.attr ("has-class-closure");
  const char *deprecated = tag.attr ("deprecated");
  if (!name)
    return missing_attribute (tag, "name");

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
  return TagResult::HANDLED;
}

static TagResult
start_vfunc (const StartTag &tag, ParseContext *ctx)
{
  if (ctx->state != STATE_CLASS && ctx->state != STATE_INTERFACE)
    return TagResult::NOT_MINE;
  if (!introspectable_prelude (tag, ctx, STATE_FUNCTION))
    return TagResult::HANDLED;
  const char *name = tag.attr ("name");
  const char *must_chain_up = tag.attr ("must-chain-up");
  const char *override = tag.attr ("override");
  const char *is_class_closure = tag.attr ("is-class-closure");
  const char *offset = tag.attr ("offset");
  const char *invoker = tag.attr ("invoker");
  const char *throws = tag.attr ("throws");
  if (!name)
    return missing_attribute (tag, "name");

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
  return TagResult::HANDLED;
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

static TagResult
start_return_value (const StartTag &tag, ParseContext *ctx)
{
  if (ctx->state != STATE_FUNCTION)
    return TagResult::NOT_MINE;
  state_switch (ctx, STATE_FUNCTION_RETURN);
  const char *transfer = tag.attr ("transfer-ownership");
  const char *skip = tag.attr ("skip");
  const char *nullable = tag.attr ("nullable");

  auto *param = _g_ir_node_new<GIrNodeParam> (G_IR_NODE_PARAM, ctx->current_module);
  param->in = false;
  param->out = false;
  param->retval = true;
  ctx->current_typed = param;
  param->skip = is_one (skip);
  param->nullable = is_one (nullable);
  set_result (CURRENT_NODE (ctx), param);
  if (!parse_transfer (param, &param->transfer, &param->shallow_transfer, transfer, tag.error))
    return TagResult::FAILED;
  return TagResult::HANDLED;
}

static TagResult
start_instance_parameter (const StartTag &tag, ParseContext *ctx)
{
  if (ctx->state != STATE_FUNCTION_PARAMETERS)
    return TagResult::NOT_MINE;
  const char *transfer = tag.attr ("transfer-ownership");
  state_switch (ctx, STATE_PASSTHROUGH);
  bool full;
  if (transfer && strcmp (transfer, "full") == 0)
    full = true;
  else if (transfer && strcmp (transfer, "none") == 0)
    full = false;
  else
    return fail (tag, "invalid value for 'transfer-ownership' for instance parameter: %s",
                 transfer ? transfer : "(null)");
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
  return TagResult::HANDLED;
}

static TagResult
start_attribute (const StartTag &tag, ParseContext *ctx)
{
  if (ctx->state == STATE_ATTRIBUTE || ctx->node_stack.empty ())
    return TagResult::NOT_MINE;
  const char *name = tag.attr ("name");
  const char *value = tag.attr ("value");
  if (!name)
    return missing_attribute (tag, "name");
  if (!value)
    return missing_attribute (tag, "value");
  state_switch (ctx, STATE_ATTRIBUTE);
  GIrNode *target = ctx->current_typed && ctx->current_typed->type == G_IR_NODE_PARAM
                        ? ctx->current_typed : CURRENT_NODE (ctx);
  target->attributes[name] = value;
  return TagResult::HANDLED;
}

static TagResult
start_discriminator (const StartTag &tag, ParseContext *ctx)
{
  if (ctx->state != STATE_UNION)
    return TagResult::NOT_MINE;
  const char *type = tag.attr ("type");
  const char *offset = tag.attr ("offset");
  if (!type)
    return missing_attribute (tag, "type");
  if (!offset)
    return missing_attribute (tag, "offset");
  auto *u = static_cast<GIrNodeUnion *> (CURRENT_NODE (ctx));
  u->discriminator_type = parse_type (ctx, type);
  u->discriminator_offset = parse_int (offset);
  return TagResult::HANDLED;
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

static TagResult
start_type (const StartTag &tag, ParseContext *ctx)
{
  bool is_array = tag.is ("array");
  bool is_varargs = tag.is ("varargs");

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
    return TagResult::NOT_MINE;

  if (ctx->prev_state == STATE_ALIAS || ctx->current_module == nullptr)
    return TagResult::HANDLED;

  if (ctx->current_typed == nullptr)
    return fail (tag, "The element <type> is invalid here");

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
      const char *name = tag.attr ("name");
      if (!name)
        return missing_attribute (tag, "name");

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
  return TagResult::HANDLED;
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

static TagResult
start_include (const StartTag &tag, ParseContext *ctx)
{
  if (ctx->state != STATE_REPOSITORY)
    return TagResult::NOT_MINE;
  const char *name = tag.attr ("name");
  const char *version = tag.attr ("version");
  if (!name)
    return missing_attribute (tag, "name");
  if (!version)
    return missing_attribute (tag, "version");

  if (!parse_include (tag.context, ctx, name, version))
    {
      fail (tag, "Failed to parse included gir %s-%s", name, version);
      return TagResult::INCLUDE_FAILED;
    }
  ctx->dependencies.insert (ctx->dependencies.begin (), std::string (name) + "-" + version);
  state_switch (ctx, STATE_INCLUDE);
  return TagResult::HANDLED;
}

static TagResult
start_namespace (const StartTag &tag, ParseContext *ctx)
{
  if (ctx->state != STATE_REPOSITORY)
    return TagResult::NOT_MINE;
  if (ctx->module)
    return fail (tag, "Only one <namespace/> element is currently allowed per <repository/>");
  const char *name = tag.attr ("name");
  const char *version = tag.attr ("version");
  const char *shared_library = tag.attr ("shared-library");
  const char *cprefix = tag.attr ("c:identifier-prefixes");
  if (cprefix == nullptr)
    cprefix = tag.attr ("c:prefix");
  if (!name)
    return missing_attribute (tag, "name");
  if (!version)
    return missing_attribute (tag, "version");
  if (strcmp (name, ctx->namespace_) != 0)
    return fail (tag, "<namespace/> name element '%s' doesn't match file name '%s'", name,
                 ctx->namespace_);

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
  return TagResult::HANDLED;
}

static TagResult
start_repository (const StartTag &tag, ParseContext *ctx)
{
  if (ctx->state != STATE_START)
    return TagResult::NOT_MINE;
  const char *version = tag.attr ("version");
  if (!version)
    return missing_attribute (tag, "version");
  if (strcmp (version, "1.2") != 0)
    return fail (tag, "Unsupported version '%s'", version);
  state_switch (ctx, STATE_REPOSITORY);
  return TagResult::HANDLED;
}

/* An element whose contents need no node: it only moves the state machine on. */
static TagResult
enter_state (ParseContext *ctx, ParseState from, ParseState to)
{
  if (ctx->state != from)
    return TagResult::NOT_MINE;
  state_switch (ctx, to);
  return TagResult::HANDLED;
}

static TagResult
start_package (const StartTag &, ParseContext *ctx)
{
  return enter_state (ctx, STATE_REPOSITORY, STATE_PACKAGE);
}

static TagResult
start_alias (const StartTag &, ParseContext *ctx)
{
  return enter_state (ctx, STATE_NAMESPACE, STATE_ALIAS);
}

static TagResult
start_parameters (const StartTag &, ParseContext *ctx)
{
  return enter_state (ctx, STATE_FUNCTION, STATE_FUNCTION_PARAMETERS);
}

static TagResult
start_doc_format (const StartTag &, ParseContext *ctx)
{
  if (ctx->state == STATE_DOC_FORMAT)
    return TagResult::NOT_MINE;
  state_switch (ctx, STATE_DOC_FORMAT);
  return TagResult::HANDLED;
}

/* <implements> of a class and <prerequisite> of an interface: the name goes to `list`. */
static TagResult
start_interface_name (const StartTag &tag, ParseContext *ctx, ParseState from, ParseState to,
                      std::vector<std::string> GIrNodeInterface::*list)
{
  if (ctx->state != from)
    return TagResult::NOT_MINE;
  state_switch (ctx, to);
  const char *name = tag.attr ("name");
  if (!name)
    return missing_attribute (tag, "name");
  (static_cast<GIrNodeInterface *> (CURRENT_NODE (ctx))->*list).emplace_back (name);
  return TagResult::HANDLED;
}

static TagResult
start_implements (const StartTag &tag, ParseContext *ctx)
{
  return start_interface_name (tag, ctx, STATE_CLASS, STATE_IMPLEMENTS,
                               &GIrNodeInterface::interfaces);
}

static TagResult
start_prerequisite (const StartTag &tag, ParseContext *ctx)
{
  return start_interface_name (tag, ctx, STATE_INTERFACE, STATE_PREREQUISITE,
                               &GIrNodeInterface::prerequisites);
}

/* Documentation and what the typelib does not hold: skipped with their contents. */
static TagResult
skip_element (const StartTag &, ParseContext *ctx)
{
  state_switch (ctx, STATE_PASSTHROUGH);
  return TagResult::HANDLED;
}

using TagHandler = TagResult (*) (const StartTag &tag, ParseContext *ctx);

struct TagHandlerEntry
{
  const char *element;
  TagHandler start;
};

static const TagHandlerEntry tag_handlers[] = {
  {"repository", start_repository},
  {"package", start_package},
  {"alias", start_alias},
  {"doc:format", start_doc_format},
  {"parameters", start_parameters},
  {"implements", start_implements},
  {"prerequisite", start_prerequisite},
  {"doc", skip_element},
  {"doc-deprecated", skip_element},
  {"doc-stability", skip_element},
  {"doc-version", skip_element},
  {"docsection", skip_element},
  {"function-macro", skip_element},
  {"function-inline", skip_element},
  {"method-inline", skip_element},
  {"source-position", skip_element},
  {"include", start_include},
  {"namespace", start_namespace},
  {"attribute", start_attribute},
  {"type", start_type},
  {"array", start_type},
  {"varargs", start_type},
  {"glib:boxed", start_glib_boxed},
  {"enumeration", start_enum},
  {"bitfield", start_enum},
  {"member", start_member},
  {"function", start_function},
  {"callback", start_function},
  {"constructor", start_function},
  {"method", start_function},
  {"class", start_class},
  {"interface", start_interface},
  {"constant", start_constant},
  {"discriminator", start_discriminator},
  {"field", start_field},
  {"glib:signal", start_glib_signal},
  {"virtual-method", start_vfunc},
  {"property", start_property},
  {"parameter", start_parameter},
  {"instance-parameter", start_instance_parameter},
  {"return-value", start_return_value},
  {"record", start_record},
  {"union", start_union},
};

static TagResult
start_tag (const StartTag &tag, ParseContext *ctx)
{
  for (const TagHandlerEntry &entry : tag_handlers)
    if (tag.is (entry.element))
      return entry.start (tag, ctx);
  return TagResult::NOT_MINE;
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

  StartTag tag = {context, element_name, attribute_names, attribute_values, error};
  TagResult result = start_tag (tag, ctx);
  if (result == TagResult::INCLUDE_FAILED)
    return;

  if (result == TagResult::NOT_MINE)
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

  if (result == TagResult::FAILED)
    {
      int line, col;
      g_markup_parse_context_get_position (context, &line, &col);
      g_printerr ("%s:%d:%d: error: %s\n", ctx->file_path, line, col, (*error)->message);
    }
}

/* An end tag as the state handlers see it. */
struct EndTag
{
  GMarkupParseContext *context;
  const char *name;
  GError **error;

  bool is (const char *element) const { return strcmp (name, element) == 0; }
};

static bool
require_end_element (const EndTag &tag, ParseContext *ctx, const char *expected)
{
  if (tag.is (expected))
    return true;
  int line, col;
  g_markup_parse_context_get_position (tag.context, &line, &col);
  g_set_error (tag.error, G_MARKUP_ERROR, G_MARKUP_ERROR_INVALID_CONTENT,
               "Unexpected end tag '%s' on line %d char %d; current state=%d (prev=%d)", tag.name,
               line, col, ctx->state, ctx->prev_state);
  return false;
}

static void
unexpected_end (const EndTag &tag)
{
  int line, col;
  g_markup_parse_context_get_position (tag.context, &line, &col);
  g_set_error (tag.error, G_MARKUP_ERROR, G_MARKUP_ERROR_INVALID_CONTENT,
               "Unexpected end tag '%s' on line %d char %d", tag.name, line, col);
}

/* States left by their element's end tag for a fixed state. The end tag of the one kind of
 * element such a state may hold inside it (`inner`) leaves the state as it is. */
struct SimpleEnd
{
  ParseState state;
  const char *element;
  const char *inner;
  ParseState next;
};

static const SimpleEnd simple_ends[] = {
  {STATE_INCLUDE, "include", nullptr, STATE_REPOSITORY},
  {STATE_C_INCLUDE, "c:include", nullptr, STATE_REPOSITORY},
  {STATE_PACKAGE, "package", nullptr, STATE_REPOSITORY},
  {STATE_DOC_FORMAT, "doc:format", nullptr, STATE_REPOSITORY},
  {STATE_FUNCTION_RETURN, "return-value", "type", STATE_FUNCTION},
  {STATE_FUNCTION_PARAMETERS, "parameters", nullptr, STATE_FUNCTION},
  {STATE_FUNCTION_PARAMETER, "parameter", "type", STATE_FUNCTION_PARAMETERS},
  {STATE_CLASS_FIELD, "field", "type", STATE_CLASS},
  {STATE_CLASS_PROPERTY, "property", "type", STATE_CLASS},
  {STATE_INTERFACE_FIELD, "field", "type", STATE_INTERFACE},
  {STATE_INTERFACE_PROPERTY, "property", "type", STATE_INTERFACE},
  {STATE_BOXED_FIELD, "field", "type", STATE_BOXED},
  {STATE_STRUCT_FIELD, "field", "type", STATE_STRUCT},
  {STATE_UNION_FIELD, "field", "type", STATE_UNION},
  {STATE_IMPLEMENTS, "implements", "interface", STATE_CLASS},
  {STATE_PREREQUISITE, "prerequisite", nullptr, STATE_INTERFACE},
};

static const SimpleEnd *
find_simple_end (ParseState state)
{
  for (const SimpleEnd &end : simple_ends)
    if (end.state == state)
      return &end;
  return nullptr;
}

static void
end_simple (const EndTag &tag, ParseContext *ctx, const SimpleEnd &end)
{
  if (end.inner && tag.is (end.inner))
    return;
  if (require_end_element (tag, ctx, end.element))
    state_switch (ctx, end.next);
}

static void
end_namespace (const EndTag &tag, ParseContext *ctx)
{
  if (require_end_element (tag, ctx, "namespace"))
    {
      ctx->current_module = nullptr;
      state_switch (ctx, STATE_REPOSITORY);
    }
}

static void
end_alias (const EndTag &tag, ParseContext *ctx)
{
  if (require_end_element (tag, ctx, "alias"))
    {
      ctx->current_alias.clear ();
      state_switch (ctx, STATE_NAMESPACE);
    }
}

/* A function, callback, signal or virtual method ends back in whatever holds it. */
static void
end_function (const EndTag &tag, ParseContext *ctx)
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
        default: unexpected_end (tag); break;
        }
    }
}

/* A class, interface or boxed type ends back in the namespace. */
static void
end_namespace_entry (const EndTag &tag, ParseContext *ctx, const char *element)
{
  if (require_end_element (tag, ctx, element))
    {
      pop_node (ctx);
      state_switch (ctx, STATE_NAMESPACE);
    }
}

static void
end_enum (const EndTag &tag, ParseContext *ctx)
{
  if (tag.is ("member") || tag.is ("function"))
    return;
  if (tag.is ("enumeration") || tag.is ("bitfield"))
    {
      pop_node (ctx);
      state_switch (ctx, STATE_NAMESPACE);
    }
  else
    require_end_element (tag, ctx, "enumeration");
}

/* A record or union ends in the namespace or in the aggregate that holds it. */
static void
end_record_or_union (const EndTag &tag, ParseContext *ctx)
{
  if (!require_end_element (tag, ctx, ctx->state == STATE_STRUCT ? "record" : "union"))
    return;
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
      default: unexpected_end (tag); break;
      }
}

static void
end_constant (const EndTag &tag, ParseContext *ctx)
{
  if (tag.is ("type") || !require_end_element (tag, ctx, "constant"))
    return;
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

static void
end_type_element (const EndTag &tag, ParseContext *ctx)
{
  if (tag.is ("type") || tag.is ("array") || tag.is ("varargs"))
    end_type (ctx, ctx->parser);
}

static void
end_attribute (const EndTag &tag, ParseContext *ctx)
{
  if (require_end_element (tag, ctx, "attribute"))
    state_switch (ctx, ctx->prev_state);
}

static void
end_passthrough (ParseContext *ctx)
{
  ctx->unknown_depth--;
  g_assert (ctx->unknown_depth >= 0);
  if (ctx->unknown_depth == 0)
    state_switch (ctx, ctx->prev_state);
}

static void
end_element_handler (GMarkupParseContext *context, const char *element_name, gpointer user_data,
                     GError **error)
{
  auto *ctx = static_cast<ParseContext *> (user_data);
  GIR_DEBUG ("</%s>", element_name);

  EndTag tag = {context, element_name, error};
  if (const SimpleEnd *end = find_simple_end (ctx->state))
    {
      end_simple (tag, ctx, *end);
      return;
    }
  switch (ctx->state)
    {
    case STATE_START:
    case STATE_END: break;
    case STATE_REPOSITORY: state_switch (ctx, STATE_END); break;
    case STATE_NAMESPACE: end_namespace (tag, ctx); break;
    case STATE_ALIAS: end_alias (tag, ctx); break;
    case STATE_FUNCTION: end_function (tag, ctx); break;
    case STATE_CLASS: end_namespace_entry (tag, ctx, "class"); break;
    case STATE_INTERFACE: end_namespace_entry (tag, ctx, "interface"); break;
    case STATE_BOXED: end_namespace_entry (tag, ctx, "glib:boxed"); break;
    case STATE_ENUM: end_enum (tag, ctx); break;
    case STATE_STRUCT:
    case STATE_UNION: end_record_or_union (tag, ctx); break;
    case STATE_NAMESPACE_CONSTANT:
    case STATE_CLASS_CONSTANT:
    case STATE_INTERFACE_CONSTANT: end_constant (tag, ctx); break;
    case STATE_TYPE: end_type_element (tag, ctx); break;
    case STATE_ATTRIBUTE: end_attribute (tag, ctx); break;
    case STATE_PASSTHROUGH: end_passthrough (ctx); break;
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
  StartTag tag = {context, element_name, attribute_names, attribute_values, error};
  if (tag.is ("alias"))
    {
      const char *name = tag.attr ("name");
      if (!name)
        {
          missing_attribute (tag, "name");
          return;
        }
      if (ctx->state == STATE_ALIAS)
        {
          int line, col;
          g_markup_parse_context_get_position (context, &line, &col);
          fail (tag, "Line %d, character %d: <alias> cannot be nested", line, col);
          return;
        }
      state_switch (ctx, STATE_ALIAS);
      ctx->current_alias = name;
    }
  else if (tag.is ("type") && ctx->state == STATE_ALIAS)
    {
      const char *name = tag.attr ("name");
      if (!name)
        {
          missing_attribute (tag, "name");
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
  else if (tag.is ("record"))
    {
      const char *name = tag.attr ("name");
      const char *disguised = tag.attr ("disguised");
      const char *pointer = tag.attr ("pointer");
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
