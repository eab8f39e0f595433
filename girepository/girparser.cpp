/* GIR reader, its core: the first pass collects aliases and record markers, the second builds
 * the node tree through a state machine over GMarkup events, each tag handled by the element
 * group that takes it (girparser-*.cpp). Includes are parsed on the way. */
#include "girparser-private.h"

#include "girdebug.h"
#include "girnode.h"

#include <cstdarg>
#include <cstring>

namespace gir_reader
{

// Runs GMarkup twice over one buffer with a shared ParseContext. Aliases and record markers come
// first because a type may use a name that is defined further down. In the second run start tags
// are dispatched by element name and end tags by the current state; handlers move ctx->state, work
// on the node stack and answer with a TagResult, and whatever nobody takes is skipped by counting
// depth in STATE_PASSTHROUGH. A module that parses to the end passes to the GIrParser, which owns
// it from then on.
const char *
find_attribute (const char *name, const char **attribute_names, const char **attribute_values)
{
  // The two arrays run in parallel, and a null name ends both. A missing attribute gives null,
  // which callers must expect.
  for (int i = 0; attribute_names[i] != nullptr; i++)
    if (strcmp (attribute_names[i], name) == 0)
      return attribute_values[i];
  return nullptr;
}

/* Integer attributes as C's atoi reads them, without its undefined overflow. */
int
parse_int (const char *value)
{
  // Text after the digits is ignored and no digits give 0: "12abc" is 12, "" is 0, and
  // "99999999999" is held at G_MAXINT.
  return int (CLAMP (g_ascii_strtoll (value, nullptr, 10), G_MININT, G_MAXINT));
}

// Only the exact string "1" counts; a missing attribute and "true" are both false.
bool
is_one (const char *value)
{
  return value && strcmp (value, "1") == 0;
}

// For attributes that default to on: a missing value is true, and only the exact string "0" turns
// it off.
bool
not_zero (const char *value)
{
  return value == nullptr || strcmp (value, "0") != 0;
}

/* Sets the error of a refused tag. */
TagResult
fail (const StartTag &tag, const char *format, ...)
{
  va_list args;
  va_start (args, format);
  g_autofree char *message = g_strdup_vprintf (format, args);
  va_end (args);
  // The message is already formatted, so the literal variant is used; a '%' in an attribute value
  // must not be read as a format again.
  g_set_error_literal (tag.error, G_MARKUP_ERROR, G_MARKUP_ERROR_INVALID_CONTENT, message);
  return TagResult::FAILED;
}

/* Sets the error of a tag that lacks a required attribute. */
TagResult
missing_attribute (const StartTag &tag, const char *attribute)
{
  int line, col;
  g_markup_parse_context_get_position (tag.context, &line, &col);
  return fail (tag,
               "Line %d, character %d: The attribute '%s' on the element '%s' must be specified",
               line, col, attribute, tag.name);
}

// Callers change state only when this returns true. On a mismatch the error is set, which makes
// GMarkup stop the parse, and ctx is left as it was.
bool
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

void
unexpected_end (const EndTag &tag)
{
  int line, col;
  g_markup_parse_context_get_position (tag.context, &line, &col);
  g_set_error (tag.error, G_MARKUP_ERROR, G_MARKUP_ERROR_INVALID_CONTENT,
               "Unexpected end tag '%s' on line %d char %d", tag.name, line, col);
}

void
state_switch (ParseContext *ctx, ParseState newstate)
{
  /* No element switches to the state it is already in; input that tried is refused earlier. */
  if (ctx->state == newstate)
    return;
  // Only one earlier state is kept, so a further switch overwrites it. An element that returns
  // through prev_state relies on no other switch having come between.
  ctx->prev_state = ctx->state;
  ctx->state = newstate;
  // Counts the skipped element itself; its children are added by start_element_handler.
  if (ctx->state == STATE_PASSTHROUGH)
    ctx->unknown_depth = 1;
}

/* An element whose contents need no node: it only moves the state machine on. */
TagResult
enter_state (ParseContext *ctx, ParseState from, ParseState to)
{
  if (ctx->state != from)
    return TagResult::NOT_MINE;
  state_switch (ctx, to);
  return TagResult::HANDLED;
}

/* Skips the element and its contents when it is marked not introspectable. */
bool
introspectable_prelude (const StartTag &tag, ParseContext *ctx, ParseState new_state)
{
  const char *introspectable_arg = tag.attr ("introspectable");
  const char *shadowed_by = tag.attr ("shadowed-by");
  // Any shadowed-by value hides the element, and so does an introspectable value that parse_int
  // reads as 0. A missing introspectable attribute counts as yes.
  bool introspectable
      = !(introspectable_arg && parse_int (introspectable_arg) == 0) && shadowed_by == nullptr;
  if (introspectable)
    state_switch (ctx, new_state);
  else
    state_switch (ctx, STATE_PASSTHROUGH);
  // On false the state is already STATE_PASSTHROUGH, so the caller must not push a node: no end
  // handler of its own would run to pop it.
  return introspectable;
}

GIrNode *
pop_node (ParseContext *ctx)
{
  g_assert (!ctx->node_stack.empty ());
  GIrNode *node = ctx->node_stack.back ();
  GIR_DEBUG ("popping node %d %s", node->type, node->name.c_str ());
  ctx->node_stack.pop_back ();
  return node;
}

void
push_node (ParseContext *ctx, GIrNode *node)
{
  g_assert (node != nullptr);
  GIR_DEBUG ("pushing node %d %s", node->type, node->name.c_str ());
  ctx->node_stack.push_back (node);
}

/* Elements that may stand anywhere. */

static TagResult
start_attribute (const StartTag &tag, ParseContext *ctx)
{
  // Without a node there is nothing to attach to. NOT_MINE makes start_element_handler warn and
  // skip the element.
  if (ctx->state == STATE_ATTRIBUTE || ctx->node_stack.empty ())
    return TagResult::NOT_MINE;
  const char *name = tag.attr ("name");
  const char *value = tag.attr ("value");
  if (!name)
    return missing_attribute (tag, "name");
  if (!value)
    return missing_attribute (tag, "value");
  state_switch (ctx, STATE_ATTRIBUTE);
  // A parameter being parsed takes the attribute ahead of the node on top of the stack. If a name
  // occurs twice, the later value replaces the earlier one.
  GIrNode *target = ctx->current_typed && ctx->current_typed->type == G_IR_NODE_PARAM
                        ? ctx->current_typed
                        : CURRENT_NODE (ctx);
  target->attributes[name] = value;
  return TagResult::HANDLED;
}

/* Documentation and what the typelib does not hold: skipped with their contents. */
static TagResult
skip_element (const StartTag &, ParseContext *ctx)
{
  state_switch (ctx, STATE_PASSTHROUGH);
  return TagResult::HANDLED;
}

static void
end_attribute (const EndTag &tag, ParseContext *ctx)
{
  if (require_end_element (tag, ctx, "attribute"))
    state_switch (ctx, ctx->prev_state);
}

// Balances the count kept by start_element_handler: for <doc><b/></doc> it goes 1, 2, 1, 0. While
// skipping, nothing switches state, so prev_state still names the state in which the skipped
// element was met.
static void
end_passthrough (const EndTag &, ParseContext *ctx)
{
  ctx->unknown_depth--;
  g_assert (ctx->unknown_depth >= 0);
  if (ctx->unknown_depth == 0)
    state_switch (ctx, ctx->prev_state);
}

/* Before <repository> and after it, end tags change nothing. */
static void
end_nothing (const EndTag &, ParseContext *)
{
}

static const StartEntry starts[] = {
  { "attribute", start_attribute },   { "doc", skip_element },
  { "doc-deprecated", skip_element }, { "doc-stability", skip_element },
  { "doc-version", skip_element },    { "docsection", skip_element },
  { "function-macro", skip_element }, { "function-inline", skip_element },
  { "method-inline", skip_element },  { "source-position", skip_element },
};

static const EndEntry ends[] = {
  { STATE_START, end_nothing },
  { STATE_END, end_nothing },
  { STATE_ATTRIBUTE, end_attribute },
  { STATE_PASSTHROUGH, end_passthrough },
};

constinit const ElementGroup core_elements = { starts, {}, ends };

/* Dispatch. */

static const ElementGroup *const element_groups[] = {
  &core_elements, &namespace_elements, &type_elements, &callable_elements, &aggregate_elements,
};

/* Each element has one handler, in one group. */
static TagResult
start_tag (const StartTag &tag, ParseContext *ctx)
{
  // The first entry with a matching name decides, even if its handler answers NOT_MINE. A second
  // entry for the same element would never run, so one handler must cover every state the element
  // may appear in.
  for (const ElementGroup *group : element_groups)
    for (const StartEntry &entry : group->starts)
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
          // Moves the blank from the end of the list to its front, so an element without
          // attributes prints as <name>.
          g_string_insert_c (tags, 0, ' ');
          g_string_truncate (tags, tags->len - 1);
        }
      g_debug ("<%s%s>", element_name, tags->str);
    }

  // Must come before the dispatch: inside a skipped element even known tags are only counted, or
  // they would build nodes for content that was left out.
  if (ctx->state == STATE_PASSTHROUGH)
    {
      ctx->unknown_depth++;
      return;
    }

  StartTag tag = { context, element_name, attribute_names, attribute_values, error };
  TagResult result = start_tag (tag, ctx);
  // Returns ahead of the FAILED branch, so no message is printed here for this result.
  if (result == TagResult::INCLUDE_FAILED)
    return;

  if (result == TagResult::NOT_MINE)
    {
      // Elements with the c: prefix are skipped without a warning.
      if (!g_str_has_prefix (element_name, "c:"))
        {
          int line, col;
          g_markup_parse_context_get_position (context, &line, &col);
          g_printerr ("%s:%d:%d: warning: element %s from state %d is unknown, ignoring\n",
                      ctx->file_path, line, col, element_name, ctx->state);
        }
      state_switch (ctx, STATE_PASSTHROUGH);
    }

  // A handler that answers FAILED must have set the error, since its message is read here; fail
  // does both.
  if (result == TagResult::FAILED)
    {
      int line, col;
      g_markup_parse_context_get_position (context, &line, &col);
      g_printerr ("%s:%d:%d: error: %s\n", ctx->file_path, line, col, (*error)->message);
    }
}

// The end of an inner element, which has no state of its own, is ignored. The end of the outer
// element moves on to the fixed next state instead of to prev_state.
static void
end_simple (const EndTag &tag, ParseContext *ctx, const SimpleEnd &end)
{
  if (end.inner && tag.is (end.inner))
    return;
  if (require_end_element (tag, ctx, end.element))
    state_switch (ctx, end.next);
}

static void
end_element_handler (GMarkupParseContext *context, const char *element_name, gpointer user_data,
                     GError **error)
{
  auto *ctx = static_cast<ParseContext *> (user_data);
  GIR_DEBUG ("</%s>", element_name);

  EndTag tag = { context, element_name, error };
  // Within a group the simple ends are tried before the handlers, and the first entry for the
  // state wins. The tag name is checked only afterwards, by the entry itself.
  for (const ElementGroup *group : element_groups)
    {
      for (const SimpleEnd &end : group->simple_ends)
        if (end.state == ctx->state)
          return end_simple (tag, ctx, end);
      for (const EndEntry &end : group->ends)
        if (end.state == ctx->state)
          return end.end (tag, ctx);
    }
  // g_error aborts the program, so each state that can be current at an end tag needs an entry in
  // one of the groups.
  g_error ("Unhandled state %d in end_element_handler\n", ctx->state);
}

/* First pass: aliases and the records that are always handled through a pointer. */

/* Counts the element in; beyond G_IR_MAX_DEPTH open elements the file is refused. The first
 * pass does it, before the second builds anything whose cost grows with the nesting. */
static bool
enter_element (GMarkupParseContext *context, const char *element_name, ParseContext *ctx,
               GError **error)
{
  // Exactly G_IR_MAX_DEPTH open elements are still accepted. As both passes read the same buffer,
  // the limit holds for the second one too.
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
  StartTag tag = { context, element_name, attribute_names, attribute_values, error };
  if (tag.is ("alias"))
    {
      const char *name = tag.attr ("name");
      if (!name)
        {
          missing_attribute (tag, "name");
          return;
        }
      // A nested alias would overwrite current_alias and record the outer target under the wrong
      // name.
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
      // Keys and targets are stored in the qualified form that resolve_aliases looks up. In
      // namespace Foo, alias "Id" of "guint" gives Foo.Id => guint, and of "Bar" gives Foo.Id =>
      // Foo.Bar.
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
      // Unlike an alias, a record without a name is passed over here and raises no error.
      if (name == nullptr)
        return;
      std::string key = std::string (ctx->namespace_) + "." + name;
      // With both markers set, only the pointer set gets the record; start_type treats the two
      // sets alike.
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
      // This pass follows no state besides the alias, so it names STATE_NAMESPACE outright. That
      // is also why the state is reset before the second pass.
      state_switch (ctx, STATE_NAMESPACE);
      ctx->current_alias.clear ();
    }
}

// Neither parser has a text callback, so character data is ignored in both passes.
static const GMarkupParser firstpass_parser = {
  firstpass_start_element_handler, firstpass_end_element_handler, nullptr, nullptr, nullptr,
};

static const GMarkupParser markup_parser = {
  start_element_handler, end_element_handler, nullptr, nullptr, nullptr,
};

} // namespace gir_reader

using namespace gir_reader;

GIrParser *
_g_ir_parser_new (void)
{
  auto *parser = new GIrParser;
  // Directories are kept in the order given, split at the platform's search path separator. An
  // empty variable adds none.
  if (const char *path = g_getenv ("GI_GIR_PATH"))
    {
      g_auto (GStrv) dirs = g_strsplit (path, G_SEARCHPATH_SEPARATOR_S, 0);
      for (char **d = dirs; *d; d++)
        parser->gi_gir_path.emplace_back (*d);
    }
  return parser;
}

// Also destroys every module in parser->modules, so pointers returned by the parse functions must
// not be used after this.
void
_g_ir_parser_free (GIrParser *parser)
{
  delete parser;
}

// Replaces the former list and copies the strings; null leaves the list empty.
void
_g_ir_parser_set_includes (GIrParser *parser, const char *const *includes)
{
  parser->includes.clear ();
  for (const char *const *i = includes; i && *i; i++)
    parser->includes.emplace_back (*i);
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

  // Stays in place through both passes, so an include met on the way can see that this namespace
  // is still open.
  parser->in_progress.emplace_back (namespace_);
  bool ok;
  {
    GMarkupParseContext *context
        = g_markup_parse_context_new (&firstpass_parser, GMarkupParseFlags (0), &ctx, nullptr);
    // end_parse runs only if the text itself parsed, and it is what reports elements left open at
    // the end of the buffer.
    ok = g_markup_parse_context_parse (context, buffer, length, error)
         && g_markup_parse_context_end_parse (context, error);
    g_markup_parse_context_free (context);
  }
  if (ok)
    {
      ctx.state = STATE_START;
      GMarkupParseContext *context
          = g_markup_parse_context_new (&markup_parser, GMarkupParseFlags (0), &ctx, nullptr);
      ok = g_markup_parse_context_parse (context, buffer, length, error)
           && g_markup_parse_context_end_parse (context, error);
      g_markup_parse_context_free (context);
      if (!ok)
        {
          // Drops the half-built module and then the raw pointer to it, which would otherwise
          // dangle.
          ctx.module.reset ();
          ctx.current_module = nullptr;
        }
    }
  // Comes before the returns below, so failure also removes the entry. Parses nest strictly, which
  // makes the last entry the one added above.
  parser->in_progress.pop_back ();

  if (!ok)
    return nullptr;
  // Well-formed XML can still hold no namespace, and then no module was made.
  if (!ctx.module)
    {
      g_set_error (error, G_MARKUP_ERROR, G_MARKUP_ERROR_INVALID_CONTENT,
                   "Expected namespace element in the gir file");
      return nullptr;
    }
  // Taken before the move, which leaves ctx.module empty. The caller gets a borrowed pointer.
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
  // The suffix test above guarantees the four characters removed here. "Gtk-4.0.gir" becomes
  // "Gtk-4.0" and then, cut at the first dash, "Gtk"; a name without a dash is kept whole.
  std::string namespace_ (base, strlen (base) - 4);
  gsize dash = namespace_.find ('-');
  if (dash != std::string::npos)
    namespace_.resize (dash);

  g_autofree char *buffer = nullptr;
  gsize length;
  if (!g_file_get_contents (filename, &buffer, &length, error))
    return nullptr;
  // The buffer and the namespace string live only until this returns, so nothing kept in the
  // module may point into them.
  return _g_ir_parser_parse_string (parser, namespace_.c_str (), filename, buffer, length, error);
}
