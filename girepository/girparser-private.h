/* What the files of the GIR reader share: the states of its machine, the parse context, the
 * tags as handlers see them, and the table each element group gives the dispatcher. */
#pragma once

#include "girparser.h"

#include <glib.h>

#include <cstring>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace gir_reader
{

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

const char *find_attribute (const char *name, const char **attribute_names,
                            const char **attribute_values);

/* A start tag as the element handlers see it. */
struct StartTag
{
  GMarkupParseContext *context;
  const char *name;
  const char **attribute_names;
  const char **attribute_values;
  GError **error;

  const char *
  attr (const char *attribute) const
  {
    return find_attribute (attribute, attribute_names, attribute_values);
  }
  bool
  is (const char *element) const
  {
    return strcmp (name, element) == 0;
  }
};

/* An end tag as the state handlers see it. */
struct EndTag
{
  GMarkupParseContext *context;
  const char *name;
  GError **error;

  bool
  is (const char *element) const
  {
    return strcmp (name, element) == 0;
  }
};

/* What an element handler made of a start tag. */
enum class TagResult
{
  NOT_MINE,       /* not an element this handler takes in the current state */
  HANDLED,        /* taken */
  FAILED,         /* taken, and the error is set; it is reported with the tag's position */
  INCLUDE_FAILED, /* an include could not be parsed: the error is set and already reported */
};

using StartHandler = TagResult (*) (const StartTag &tag, ParseContext *ctx);
using EndHandler = void (*) (const EndTag &tag, ParseContext *ctx);

struct StartEntry
{
  const char *element;
  StartHandler start;
};

/* A state left by its element's end tag for a fixed state. The end tag of the one kind of
 * element such a state may hold inside it (`inner`) leaves the state as it is. */
struct SimpleEnd
{
  ParseState state;
  const char *element;
  const char *inner;
  ParseState next;
};

struct EndEntry
{
  ParseState state;
  EndHandler end;
};

/* The elements one file of the reader takes: the handlers of their start tags, and how the
 * states they enter end. */
struct ElementGroup
{
  std::span<const StartEntry> starts;
  std::span<const SimpleEnd> simple_ends;
  std::span<const EndEntry> ends;
};

extern const ElementGroup core_elements;      /* girparser.cpp */
extern const ElementGroup namespace_elements; /* girparser-namespace.cpp */
extern const ElementGroup type_elements;      /* girparser-types.cpp */
extern const ElementGroup callable_elements;  /* girparser-callables.cpp */
extern const ElementGroup aggregate_elements; /* girparser-aggregates.cpp */

/* Attribute values. */
int parse_int (const char *value);
bool is_one (const char *value);
bool not_zero (const char *value);

/* Errors of start and end tags. */
TagResult fail (const StartTag &tag, const char *format, ...) G_GNUC_PRINTF (2, 3);
TagResult missing_attribute (const StartTag &tag, const char *attribute);
bool require_end_element (const EndTag &tag, ParseContext *ctx, const char *expected);
void unexpected_end (const EndTag &tag);

/* The state machine and the stack of open nodes. */
void state_switch (ParseContext *ctx, ParseState newstate);
TagResult enter_state (ParseContext *ctx, ParseState from, ParseState to);
bool introspectable_prelude (const StartTag &tag, ParseContext *ctx, ParseState new_state);
GIrNode *pop_node (ParseContext *ctx);
void push_node (ParseContext *ctx, GIrNode *node);

/* Types (girparser-types.cpp). */
bool is_basic_type_name (const char *str);
std::string qualify (const char *namespace_, const char *name);
GIrNodeType *parse_type (ParseContext *ctx, const char *type);

/* Members of aggregates (girparser-aggregates.cpp). */
bool can_have_members (GIrNode *node);
void attach_member (GIrNode *container, GIrNode *member);

} // namespace gir_reader
