/* GIR reader, callables: functions, methods, constructors, callbacks, signals and virtual
 * methods, with their parameters and return values. */
#include "girparser-private.h"

#include "girdebug.h"
#include "girnode.h"

#include <cstring>

namespace gir_reader
{

// Decides from the current state whether the tag is a callable allowed there, builds one
// GIrNodeFunction for it and links it to its container. The node then stays on top of the stack,
// where start_parameter, start_instance_parameter and start_return_value find it, until
// end_function pops it.
static TagResult
start_function (const StartTag &tag, ParseContext *ctx)
{
  bool found = false;
  // The aggregate states accept a superset of what interfaces do: they test for a constructor,
  // then fall through to the shared list. The found || there keeps a constructor match from being
  // overwritten, while an interface arrives with found still false and so refuses constructors.
  switch (ctx->state)
    {
    case STATE_NAMESPACE: found = tag.is ("function") || tag.is ("callback"); break;
    case STATE_CLASS:
    case STATE_BOXED:
    case STATE_STRUCT:
    case STATE_UNION: found = tag.is ("constructor"); G_GNUC_FALLTHROUGH;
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

  // The prelude is handed STATE_FUNCTION as the new state, so the state the tag was met in is
  // saved first. The field test further down depends on it.
  ParseState entry_state = ctx->state;
  if (!introspectable_prelude (tag, ctx, STATE_FUNCTION))
    {
      // A callable the prelude turns down gets no node, but a class or interface remembers its
      // name in skipped_functions. The tag still counts as handled, so the dispatcher sees no
      // error.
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
  // A callback describes a function type, not an exported function, so it alone may come without a
  // C symbol.
  if (!callback && !symbol)
    return missing_attribute (tag, "c:identifier");

  // Callbacks and functions share one node class and differ only in the type value. That is why
  // the switches below cast both kinds to GIrNodeFunction.
  auto *function = _g_ir_node_new<GIrNodeFunction> (
      callback ? G_IR_NODE_CALLBACK : G_IR_NODE_FUNCTION, ctx->current_module);
  // A shadowing function takes over the other's name and keeps its own in gir_name:
  // name="add_full" with shadows="add" gives the name "add" and the gir_name "add_full".
  function->set_name (shadows ? shadows : name);
  if (shadows)
    function->gir_name = name;
  function->symbol = symbol ? symbol : "";
  function->deprecated = deprecated != nullptr;
  function->throws = is_one (throws);
  const bool is_method = tag.is ("method") || tag.is ("constructor");
  // Read before the new node is pushed, so this is the enclosing node, or null at namespace level.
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
      // Clearing both makes the branches below leave the function an ordinary method, with neither
      // the setter nor the getter flag and no property name.
      set_property = get_property = nullptr;
    }
  if (is_method)
    {
      // Constructors set is_method as well, so code that wants instance methods alone has to test
      // is_constructor too. If both accessor attributes are present, the setter wins and the
      // getter is dropped.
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

  // A callback written inside a field is the type of that field, so it hangs on the field node and
  // not in the container's member list. embedded_state records the field state for end_function,
  // because the node stack holds the class or struct but not the field.
  if ((entry_state == STATE_CLASS_FIELD || entry_state == STATE_STRUCT_FIELD) && ctx->current_typed
      && ctx->current_typed->type == G_IR_NODE_FIELD)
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
      // Past this point the stack is not empty, so top is not null. Enums and flags are named
      // separately from can_have_members, since they take functions too.
      GIrNode *top = CURRENT_NODE (ctx);
      if (can_have_members (top) || top->type == G_IR_NODE_ENUM || top->type == G_IR_NODE_FLAGS)
        attach_member (top, function);
      else
        g_assert_not_reached ();
    }
  // Pushing must come after the linking above, which needs the container on top of the stack.
  push_node (ctx, function);
  return TagResult::HANDLED;
}

// Turns the attribute into two flags: "none" clears both, "container" sets only shallow, "full"
// sets only transfer, so the two are not true together. A missing or unknown value sets the error,
// returns false and leaves the outputs as they were.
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

// Reads the position of a related parameter. A missing attribute is not an error but gives -1, the
// value for no such parameter; on failure the output is not written.
static bool
parse_index (const char *value, int *out, const char *what, GError **error)
{
  if (value == nullptr)
    {
      *out = -1;
      return true;
    }
  char *end;
  // Parsed in 64 bits so that the range test sees large numbers before the narrowing to int: "127"
  // passes, "128" is refused. Text too large even for 64 bits saturates and is refused as well.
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

// Appends to the list of whichever callable is open, so parameters keep their document order. The
// three node classes each have their own list, hence a cast for each; a new kind of callable needs
// a case here, in set_result and in start_instance_parameter.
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

// The state entered here is the one start_parameter and start_instance_parameter insist on, which
// ties both to an enclosing parameter list.
static TagResult
start_parameters (const StartTag &, ParseContext *ctx)
{
  return enter_state (ctx, STATE_FUNCTION, STATE_FUNCTION_PARAMETERS);
}

// Builds the node for one parameter from its attributes and appends it to the open callable. Its
// type comes later, from a child element, and the end tag leads back to the list state so that the
// next parameter is accepted.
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
  // Marks this parameter as the node being typed while its child type element is read.
  ctx->current_typed = param;

  // The caller-allocates attribute is looked at only for "out". A missing direction, "in" and any
  // unknown text all mean an input parameter.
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
      // The older attribute has two meanings, told apart by direction, so this must run after in
      // and out are set. With "out" or "inout" it makes the parameter optional, otherwise
      // nullable. It only ever adds a flag; one set from the explicit attributes stays.
      if (param->out)
        param->optional = true;
      else
        param->nullable = true;
    }
  param->skip = is_one (skip);

  // The parameter joins the callable before the checks that may fail, so a FAILED result leaves it
  // already in the list.
  add_parameter (CURRENT_NODE (ctx), param);

  if (!parse_transfer (param, &param->transfer, &param->shallow_transfer, transfer, tag.error))
    return TagResult::FAILED;

  // An unknown scope is treated like a missing one and raises no error, unlike an unknown transfer
  // value.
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

  // The destroy index is read only if the closure index was good, so at most one error is set.
  if (!parse_index (closure, &param->closure, "closure", tag.error)
      || !parse_index (destroy, &param->destroy, "destroy", tag.error))
    return TagResult::FAILED;
  return TagResult::HANDLED;
}

// The instance parameter gets no node and no place in the parameter list; all that is kept of it
// is one transfer flag on the callable. Parameter positions therefore do not count it.
static TagResult
start_instance_parameter (const StartTag &tag, ParseContext *ctx)
{
  if (ctx->state != STATE_FUNCTION_PARAMETERS)
    return TagResult::NOT_MINE;
  const char *transfer = tag.attr ("transfer-ownership");
  state_switch (ctx, STATE_PASSTHROUGH);
  // Assigned in both accepted branches; the remaining one returns. An instance is passed either
  // whole or not at all, so "container", which start_parameter allows, is refused here, as is a
  // missing attribute.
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

// Picks the address of the result field by node kind and then stores once. The callable classes
// each declare their own result, so there is no common field to assign through.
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

// Describes the return value with the same node class as a parameter, but stores it in the
// callable's result and not in its parameter list.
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
  // Both directions are cleared and retval is set, which is how this node differs from an out
  // parameter. It is given no name either.
  param->in = false;
  param->out = false;
  param->retval = true;
  ctx->current_typed = param;
  param->skip = is_one (skip);
  param->nullable = is_one (nullable);
  // Linked before the transfer check, as parameters are, so a bad transfer value leaves the result
  // in place.
  set_result (CURRENT_NODE (ctx), param);
  if (!parse_transfer (param, &param->transfer, &param->shallow_transfer, transfer, tag.error))
    return TagResult::FAILED;
  return TagResult::HANDLED;
}

// Signals belong to classes and interfaces alone. After the prelude the node takes the same path
// as a function: it is pushed, collects parameters and a result, and is closed by end_function.
static TagResult
start_glib_signal (const StartTag &tag, ParseContext *ctx)
{
  if (ctx->state != STATE_CLASS && ctx->state != STATE_INTERFACE)
    return TagResult::NOT_MINE;
  // A signal turned down here is dropped without a record; only start_function notes skipped
  // names.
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
  // Sets exactly one of the three run flags, ignoring case. A missing value means last, and any
  // text other than "last" or "first" ends up as cleanup.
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
  // The state check above admits only classes and interfaces, and both are held as
  // GIrNodeInterface, so the cast fits and attach_member is not needed.
  static_cast<GIrNodeInterface *> (CURRENT_NODE (ctx))->members.push_back (signal);
  push_node (ctx, signal);
  return TagResult::HANDLED;
}

// Works like start_glib_signal, with a node of its own kind; the shared STATE_FUNCTION lets the
// same parameter and return-value handlers fill it.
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
  // With any other value, or none, both flags stay unset and overriding is left open.
  if (override && strcmp (override, "always") == 0)
    vfunc->must_be_implemented = true;
  else if (override && strcmp (override, "never") == 0)
    vfunc->must_not_be_implemented = true;
  vfunc->is_class_closure = is_one (is_class_closure);
  vfunc->throws = is_one (throws);
  // A missing offset is stored as 0xFFFF and not as 0, so it can be told from an offset given as
  // 0.
  vfunc->struct_offset = offset ? parse_int (offset) : 0xFFFF;
  vfunc->invoker = invoker ? invoker : "";
  static_cast<GIrNodeInterface *> (CURRENT_NODE (ctx))->members.push_back (vfunc);
  push_node (ctx, vfunc);
  return TagResult::HANDLED;
}

/* A function, callback, signal or virtual method ends back in whatever holds it. */
static void
end_function (const EndTag &tag, ParseContext *ctx)
{
  // Popped first, so that the tests below look at the container and not at the callable that has
  // just ended.
  pop_node (ctx);
  if (ctx->node_stack.empty ())
    state_switch (ctx, STATE_NAMESPACE);
  else if (ctx->embedded_state != STATE_NONE)
    {
      // For a callback in a class field the top node is the class, which would lead to STATE_CLASS
      // while the field is still open. The saved state leads back into the field, and is cleared
      // so that the next method of the class ends normally.
      state_switch (ctx, ctx->embedded_state);
      ctx->embedded_state = STATE_NONE;
    }
  else
    {
      // The state is rebuilt from the container's node type, so each type that start_function can
      // attach to needs a case here. Enums and flags share one state.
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

// Four elements lead to start_function, which tells them apart by the tag name.
static const StartEntry starts[] = {
  { "function", start_function },
  { "callback", start_function },
  { "constructor", start_function },
  { "method", start_function },
  { "parameters", start_parameters },
  { "parameter", start_parameter },
  { "instance-parameter", start_instance_parameter },
  { "return-value", start_return_value },
  { "glib:signal", start_glib_signal },
  { "virtual-method", start_vfunc },
};

// These states have one fixed successor. For example, a closing type tag inside a parameter
// changes nothing, and the closing parameter tag returns to the list.
static const SimpleEnd simple_ends[] = {
  { STATE_FUNCTION_RETURN, "return-value", "type", STATE_FUNCTION },
  { STATE_FUNCTION_PARAMETERS, "parameters", nullptr, STATE_FUNCTION },
  { STATE_FUNCTION_PARAMETER, "parameter", "type", STATE_FUNCTION_PARAMETERS },
};

// STATE_FUNCTION needs a handler because its successor depends on what holds the callable.
static const EndEntry ends[] = {
  { STATE_FUNCTION, end_function },
};

// constinit has the table built at compile time, so other source files can use it whatever the
// order of static initialisation.
constinit const ElementGroup callable_elements = { starts, simple_ends, ends };

} // namespace gir_reader
