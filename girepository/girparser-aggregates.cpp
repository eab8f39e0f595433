/* GIR reader, aggregates: classes, interfaces, records, unions, boxed types, enumerations and
 * bitfields, with their fields, properties, constants and members. */
#include "girparser-private.h"

#include "girdebug.h"
#include "girnode.h"

#include <cstring>

namespace gir_reader
{

// Turns the start and end tags of type definitions into nodes and links them to the module or to
// the enclosing type. A start handler checks ctx->state, answers NOT_MINE where the element does
// not belong, then reads the attributes and builds the node. Definitions in the namespace and
// nested aggregates are also pushed on the node stack, which makes them CURRENT_NODE for the
// elements inside them; the end handlers pop them and set the state back. Pushes and pops must
// therefore pair up. The tables at the end connect element names and states with these functions.
void
attach_member (GIrNode *container, GIrNode *member)
{
  switch (container->type)
    {
    case G_IR_NODE_OBJECT:
    case G_IR_NODE_INTERFACE:
      static_cast<GIrNodeInterface *> (container)->members.push_back (member);
      break;
    case G_IR_NODE_BOXED:
      static_cast<GIrNodeBoxed *> (container)->members.push_back (member);
      break;
    case G_IR_NODE_STRUCT:
      static_cast<GIrNodeStruct *> (container)->members.push_back (member);
      break;
    case G_IR_NODE_UNION:
      static_cast<GIrNodeUnion *> (container)->members.push_back (member);
      break;
    case G_IR_NODE_ENUM:
    case G_IR_NODE_FLAGS: static_cast<GIrNodeEnum *> (container)->methods.push_back (member); break;
    default: g_assert_not_reached ();
    }
}

// Narrower than attach_member, which also accepts enumerations and stores what it is given as
// their methods. attach_aggregate asks here first, so a record or union cannot end up among those
// methods.
bool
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
start_glib_boxed (const StartTag &tag, ParseContext *ctx)
{
  if (ctx->state != STATE_NAMESPACE)
    return TagResult::NOT_MINE;
  // A false result means the element is done with and gets no node. Other definitions follow the
  // same pattern, except that start_field still builds its node and start_property records the
  // name.
  if (!introspectable_prelude (tag, ctx, STATE_BOXED))
    return TagResult::HANDLED;
  const char *name = tag.attr ("glib:name");
  const char *typename_ = tag.attr ("glib:type-name");
  const char *typeinit = tag.attr ("glib:get-type");
  const char *deprecated = tag.attr ("deprecated");
  // Required attributes are checked before the node is created, so a missing one leaves no
  // half-filled node on the stack or in the module.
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
  // Presence alone counts; the text of the attribute is not looked at.
  boxed->deprecated = deprecated != nullptr;
  push_node (ctx, boxed);
  ctx->current_module->entries.push_back (boxed);
  return TagResult::HANDLED;
}

// The state does two jobs here: it tells whether a field may appear at this point, and it selects
// a field state for each kind of container, so that simple_ends can lead back to the right one.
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
  // Unlike in the other handlers, a false result does not end the work. The field stays in the
  // member list, because leaving it out would shift the offsets of those after it.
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
  // An introspectable field is handed on through current_typed to receive its type later. Any
  // other field gets its type at once, a plain pointer, and current_typed is left as it was.
  if (introspectable)
    ctx->current_typed = field;
  else
    field->type = parse_type (ctx, "gpointer");

  GIrNode *top = CURRENT_NODE (ctx);
  attach_member (top, field);
  // A branch value becomes a constant named after the field and typed like the discriminator. The
  // discriminator type must already be known, so the <discriminator> element has to come before
  // the fields; without it the branch value is dropped.
  if (top->type == G_IR_NODE_UNION && branch)
    {
      auto *u = static_cast<GIrNodeUnion *> (top);
      if (u->discriminator_type)
        {
          auto *constant
              = _g_ir_node_new<GIrNodeConstant> (G_IR_NODE_CONSTANT, ctx->current_module);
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
  // An empty stack means the namespace itself is the holder. Otherwise the top of the stack is, so
  // the new node must not have been pushed yet.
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

// Shared by both elements, since state, nesting and naming rules are the same. A union returns
// early; the attributes read after that point are used for records only.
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
  // Read before this node is pushed, so it describes the surroundings. A nested aggregate may be
  // anonymous, as in C, and then gets an empty name; one in the namespace must have a name.
  bool nested = !ctx->node_stack.empty ();
  if (name == nullptr && !nested)
    return missing_attribute (tag, "name");

  if (is_union)
    {
      auto *u = _g_ir_node_new<GIrNodeUnion> (G_IR_NODE_UNION, ctx->current_module);
      u->set_name (name ? name : "");
      u->deprecated = deprecated != nullptr;
      // attr gives a null pointer for an absent attribute, and a std::string must not be assigned
      // from null. An empty string stands for absent here and in the other handlers.
      u->gtype_name = typename_ ? typename_ : "";
      u->gtype_init = typeinit ? typeinit : "";
      u->copy_func = copy_func ? copy_func : "";
      u->free_func = free_func ? free_func : "";
      u->nested = nested;
      // Attach first, push second. The other way round, the node would be its own CURRENT_NODE and
      // be attached to itself.
      attach_aggregate (ctx, u);
      push_node (ctx, u);
      return TagResult::HANDLED;
    }

  const char *disguised = tag.attr ("disguised");
  const char *pointer = tag.attr ("pointer");
  const char *gtype_struct = tag.attr ("glib:is-gtype-struct-for");
  const char *foreign = tag.attr ("foreign");
  const char *opaque = tag.attr ("opaque");
  // For a record, type name and get-type function come together or not at all. The one reported is
  // the one that is absent: with a type name present it is "glib:get-type".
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

// Serves both <enumeration> and <bitfield>. They differ only in the node type, taken from the tag
// name; the state is STATE_ENUM for both, which is why end_enum accepts either closing tag.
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

// Parsing stops at the first character that is not a digit, so "1<<4" first gives 1, and the part
// after the operator then makes it 16. A plain "7" has no operator and stays 7.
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

// The state stays STATE_ENUM, so the closing tag of a member reaches end_enum, which ignores it.
// The node is not pushed either, so the enumeration remains CURRENT_NODE for the next member.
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
  // A member without a value attribute is accepted and counts as 0.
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
  // The state is saved because introspectable_prelude receives the new one, while the choice below
  // depends on where the constant was found.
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
  // Lets the type that follows inside the element reach this constant, as in start_field.
  ctx->current_typed = constant;
  // Only a namespace constant is pushed, and end_constant pops only in that case. A constant of a
  // class or interface joins the members of the node on top, which stays there; both kinds are
  // GIrNodeInterface, so one cast fits.
  if (prev == STATE_NAMESPACE)
    {
      push_node (ctx, constant);
      ctx->current_module->entries.push_back (constant);
    }
  else
    static_cast<GIrNodeInterface *> (CURRENT_NODE (ctx))->members.push_back (constant);
  return TagResult::HANDLED;
}

// An interface must name its type and its get-type function; the type struct is optional and
// becomes an empty string when absent.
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
  // GObject itself is the one class allowed to lack a get-type function; its gtype_init is then
  // empty. For another class a missing one is an error.
  if (!typeinit && strcmp (typename_, "GObject") != 0)
    return missing_attribute (tag, "glib:get-type");

  // Classes and interfaces share the node class GIrNodeInterface and differ in the type tag given
  // here, which end_record_or_union and attach_member switch on.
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

// Classes and interfaces both take properties, but with separate target states, since the closing
// tag must return to the state the property came from.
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
      // No property node is made, but the name is kept with the class or interface, so it stays
      // known that the property exists and was left out. Without a name there is nothing to
      // record.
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
  // A property is readable unless the attribute says otherwise, while writable, construct and
  // construct-only have to be stated.
  property->readable = readable == nullptr || is_one (readable);
  property->writable = is_one (writable);
  property->construct = is_one (construct);
  property->construct_only = is_one (construct_only);
  property->setter = setter ? setter : "";
  property->getter = getter ? getter : "";

  GIrNode *top = CURRENT_NODE (ctx);
  // At most one flag is set. "container" sets shallow_transfer, "full" sets transfer, and a
  // missing value or "none" leaves both alone. An unknown value only causes a warning; the
  // property is still added.
  if (transfer == nullptr || strcmp (transfer, "none") == 0)
    ;
  else if (strcmp (transfer, "container") == 0)
    property->shallow_transfer = true;
  else if (strcmp (transfer, "full") == 0)
    property->transfer = true;
  else
    g_warning ("Unknown transfer-ownership value: '%s' for property '%s' in type '%s.%s'", transfer,
               name, ctx->namespace_, top->name.c_str ());

  static_cast<GIrNodeInterface *> (top)->members.push_back (property);
  return TagResult::HANDLED;
}

// Fills in the enclosing union and makes no node of its own. start_field looks at
// discriminator_type for each branch, so only fields that come later in the document get a
// discriminator constant.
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

/* <implements> of a class and <prerequisite> of an interface: the name goes to `list`. */
static TagResult
start_interface_name (const StartTag &tag, ParseContext *ctx, ParseState from, ParseState to,
                      std::vector<std::string> GIrNodeInterface::*list)
{
  // The pointer to member selects the list to extend, so the two callers share everything but
  // their states and the target list. The static cast is sound because both starting states have a
  // class or interface on top of the stack.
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

/* A class, interface or boxed type ends back in the namespace. */
static void
end_namespace_entry (const EndTag &tag, ParseContext *ctx, const char *element)
{
  // The pop matches the push in the start handler. If the closing tag is not the expected one,
  // stack and state are left as they are.
  if (require_end_element (tag, ctx, element))
    {
      pop_node (ctx);
      state_switch (ctx, STATE_NAMESPACE);
    }
}

static void
end_class (const EndTag &tag, ParseContext *ctx)
{
  end_namespace_entry (tag, ctx, "class");
}

static void
end_interface (const EndTag &tag, ParseContext *ctx)
{
  end_namespace_entry (tag, ctx, "interface");
}

static void
end_boxed (const EndTag &tag, ParseContext *ctx)
{
  end_namespace_entry (tag, ctx, "glib:boxed");
}

static void
end_enum (const EndTag &tag, ParseContext *ctx)
{
  // These end inside the enumeration and must not pop it.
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
  // The state still belongs to the aggregate being closed and tells which tag to expect, so this
  // check has to come before the pop and the state change.
  if (!require_end_element (tag, ctx, ctx->state == STATE_STRUCT ? "record" : "union"))
    return;
  pop_node (ctx);
  // After the pop the top of the stack is the holder, and its type gives the state to return to.
  // For a union in a record in a class, the first end leads to STATE_STRUCT and the second to
  // STATE_CLASS.
  if (ctx->node_stack.empty ())
    state_switch (ctx, STATE_NAMESPACE);
  else
    switch (CURRENT_NODE (ctx)->type)
      {
      case G_IR_NODE_STRUCT:
        // A record directly inside a record leaves the state as it already is, so there is nothing
        // to switch. The union case below works the same way.
        if (ctx->state != STATE_STRUCT)
          state_switch (ctx, STATE_STRUCT);
        break;
      case G_IR_NODE_UNION:
        if (ctx->state != STATE_UNION)
          state_switch (ctx, STATE_UNION);
        break;
      // A class is the only holder outside records and unions that start_record_or_union accepts,
      // so another node type here means an end tag out of place.
      case G_IR_NODE_OBJECT: state_switch (ctx, STATE_CLASS); break;
      default: unexpected_end (tag); break;
      }
}

static void
end_constant (const EndTag &tag, ParseContext *ctx)
{
  // The end of the type inside the constant arrives in the same state and is passed over; the
  // constant itself is still open.
  if (tag.is ("type") || !require_end_element (tag, ctx, "constant"))
    return;
  // The three constant states remember where the element was found. Only the namespace form was
  // pushed by start_constant; a pop for the others would remove the class or interface that holds
  // the constant.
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

// Looked up by element name, so a handler has to check the state itself. Two names may share a
// function, as <enumeration> and <bitfield> do.
static const StartEntry starts[] = {
  { "glib:boxed", start_glib_boxed }, { "enumeration", start_enum },
  { "bitfield", start_enum },         { "member", start_member },
  { "class", start_class },           { "interface", start_interface },
  { "constant", start_constant },     { "discriminator", start_discriminator },
  { "field", start_field },           { "property", start_property },
  { "implements", start_implements }, { "prerequisite", start_prerequisite },
  { "record", start_record },         { "union", start_union },
};

// For states whose end needs no more than a return to the container's state. Each row gives the
// state, the element that closes it and the state to go back to. None of these elements was pushed
// on the node stack, so a state that needs a pop belongs in ends instead.
static const SimpleEnd simple_ends[] = {
  { STATE_CLASS_FIELD, "field", "type", STATE_CLASS },
  { STATE_CLASS_PROPERTY, "property", "type", STATE_CLASS },
  { STATE_INTERFACE_FIELD, "field", "type", STATE_INTERFACE },
  { STATE_INTERFACE_PROPERTY, "property", "type", STATE_INTERFACE },
  { STATE_BOXED_FIELD, "field", "type", STATE_BOXED },
  { STATE_STRUCT_FIELD, "field", "type", STATE_STRUCT },
  { STATE_UNION_FIELD, "field", "type", STATE_UNION },
  { STATE_IMPLEMENTS, "implements", "interface", STATE_CLASS },
  { STATE_PREREQUISITE, "prerequisite", nullptr, STATE_INTERFACE },
};

// Keyed by state, not by element name. These ends need code of their own, because they pop a node
// or choose the next state from what is on the stack. A new state that pushes a node needs an
// entry here, or its node would stay on top.
static const EndEntry ends[] = {
  { STATE_CLASS, end_class },
  { STATE_INTERFACE, end_interface },
  { STATE_BOXED, end_boxed },
  { STATE_ENUM, end_enum },
  { STATE_STRUCT, end_record_or_union },
  { STATE_UNION, end_record_or_union },
  { STATE_NAMESPACE_CONSTANT, end_constant },
  { STATE_CLASS_CONSTANT, end_constant },
  { STATE_INTERFACE_CONSTANT, end_constant },
};

// constinit makes the compiler insist on constant initialization, so the group is complete before
// any code runs and does not depend on the order in which source files are initialized.
constinit const ElementGroup aggregate_elements = { starts, simple_ends, ends };

} // namespace gir_reader
