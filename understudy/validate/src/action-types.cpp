/* Action types: the registry, their documentation, actions, and the built-in types that
 * scenarios use (set-state, wait, eos, stop, set-property). */
#include "private.h"

#include <cstring>
#include <map>

// One registered action type. GObject allocates and zero-fills the instance without running C++
// constructors, so the C++ members are held as pointers, which registration allocates and finalize
// deletes.
struct _MrwValidateActionType {
  GObject parent_instance;
  std::string *name, *implementer, *description;
  MrwValidateExecuteAction function;
  MrwValidateActionTypeFlags flags;
  // Plain structs whose text fields point into the strings vector below, so the two vectors must
  // live and die together.
  std::vector<MrwValidateActionParameter> *parameters;
  std::vector<std::string> *strings; // owns the parameters' texts
};

G_DEFINE_TYPE(MrwValidateActionType, mrw_validate_action_type, G_TYPE_OBJECT)

static void mrw_validate_action_type_finalize(GObject *obj) {
  // Deleting null is harmless, so this also copes with an instance whose pointers were not filled
  // in yet. The parent finalize comes last because it ends the life of the instance.
  MrwValidateActionType *t = MRW_VALIDATE_ACTION_TYPE(obj);
  delete t->name;
  delete t->implementer;
  delete t->description;
  delete t->parameters;
  delete t->strings;
  G_OBJECT_CLASS(mrw_validate_action_type_parent_class)->finalize(obj);
}

static void mrw_validate_action_type_class_init(MrwValidateActionTypeClass *klass) {
  G_OBJECT_CLASS(klass)->finalize = mrw_validate_action_type_finalize;
}

// Nothing to do: fields start zeroed, and mrw_validate_register_action_type fills them right after
// g_object_new.
static void mrw_validate_action_type_init(MrwValidateActionType *) {}

namespace {

// Maps a type name to the one reference the registry owns. The map is built on first use and never
// deleted, so it does not depend on the order of static constructors and destructors;
// mrw_validate_clear_action_types empties it instead.
std::map<std::string, MrwValidateActionType *> &registry() {
  static auto *map = new std::map<std::string, MrwValidateActionType *>;
  return *map;
}

} // namespace

// Builds a type from copies of the texts and parameters, so the caller's arrays may go away
// afterwards. The returned pointer is borrowed: the registry keeps the reference. A null or empty
// name is refused with null, while a null implementer or description is stored as empty text.
MrwValidateActionType *mrw_validate_register_action_type(const gchar *type_name, const gchar *implementer_name,
                                                         MrwValidateExecuteAction function,
                                                         const MrwValidateActionParameter *parameters,
                                                         const gchar *description, MrwValidateActionTypeFlags flags) {
  g_return_val_if_fail(type_name != nullptr && *type_name != '\0', nullptr);
  auto *t = MRW_VALIDATE_ACTION_TYPE(g_object_new(MRW_VALIDATE_TYPE_ACTION_TYPE, nullptr));
  t->name = new std::string(type_name);
  t->implementer = new std::string(implementer_name ? implementer_name : "");
  t->description = new std::string(description ? description : "");
  t->function = function;
  t->flags = flags;
  t->parameters = new std::vector<MrwValidateActionParameter>;
  t->strings = new std::vector<std::string>;
  // The parameter array ends at the first entry with a null name, and a null array counts as no
  // parameters. This first pass only counts, because the storage must be sized before any pointer
  // into it is taken.
  size_t count = 0;
  for (const MrwValidateActionParameter *p = parameters; p && p->name; ++p)
    ++count;
  // Five is the number of texts copied per parameter below: name, description, types, possible
  // variables and default. Three parameters reserve 15 slots. If a sixth text field is copied,
  // raise the factor too: growth would move the strings and leave the c_str() pointers taken
  // earlier dangling.
  t->strings->reserve(count * 5); // no reallocation: the parameters point into it
  // Stores a copy and returns a pointer to it. Null stays null and uses no slot, which lets
  // print_full leave out absent fields.
  auto keep = [t](const gchar *text) -> const gchar * {
    if (text == nullptr)
      return nullptr;
    t->strings->emplace_back(text);
    return t->strings->back().c_str();
  };
  for (const MrwValidateActionParameter *p = parameters; p && p->name; ++p) {
    // Value-initialised, so a member that is not copied below is zero rather than indeterminate.
    MrwValidateActionParameter copy = {};
    copy.name = keep(p->name);
    copy.description = keep(p->description);
    copy.mandatory = p->mandatory;
    copy.types = keep(p->types);
    copy.possible_variables = keep(p->possible_variables);
    copy.def = keep(p->def);
    t->parameters->push_back(copy);
  }
  // operator[] inserts a null slot for a new name, so a non-null slot means the name was
  // registered before. The later registration wins; the old type loses the registry's reference
  // but survives as long as an existing action holds it.
  MrwValidateActionType *&slot = registry()[type_name];
  if (slot != nullptr)
    g_object_unref(slot);
  slot = t;
  return t;
}

// Returns a borrowed pointer, or null for an unknown name. Null input is replaced first because a
// std::string key cannot be built from it. A caller that keeps the type must take its own
// reference, as mrw_validate_action_new does.
MrwValidateActionType *mrw_validate_get_action_type(const gchar *type_name) {
  auto it = registry().find(type_name ? type_name : "");
  return it == registry().end() ? nullptr : it->second;
}

const gchar *mrw_validate_action_type_get_name(MrwValidateActionType *type) { return type->name->c_str(); }
MrwValidateExecuteAction mrw_validate_action_type_get_function(MrwValidateActionType *type) { return type->function; }
MrwValidateActionTypeFlags mrw_validate_action_type_get_flags(MrwValidateActionType *type) { return type->flags; }

// Returns the first mandatory parameter, in declaration order, that the structure lacks, or null
// when none is missing. A set-property structure holding just target-element-name gives
// "property-name". Presence alone is tested; the value's type is left to the execute functions.
// The returned text belongs to the type.
const gchar *mrw_validate_action_type_missing_parameter(MrwValidateActionType *type, const MrwStructure *s) {
  for (const MrwValidateActionParameter &p : *type->parameters)
    if (p.mandatory && mrw_structure_get_value(s, p.name) == nullptr)
      return p.name;
  return nullptr;
}

// Drops the registry's references before emptying the map. Types still used by an action stay
// alive until that action is finalized, and the empty map can be filled again.
void mrw_validate_clear_action_types(void) {
  for (auto &kv : registry())
    g_object_unref(kv.second);
  registry().clear();
}

static void print_full(MrwValidateActionType *t) {
  // Each flag name brings its own leading space, which is why the format below has none after the
  // colon: both flags print as "Flags: config async".
  std::string flags;
  if (t->flags & MRW_VALIDATE_ACTION_TYPE_CONFIG)
    flags += " config";
  if (t->flags & MRW_VALIDATE_ACTION_TYPE_ASYNC)
    flags += " async";
  mrw_validate_printf(nullptr, "\nAction type: %s\n  Implementer: %s\n", t->name->c_str(), t->implementer->c_str());
  if (!flags.empty())
    mrw_validate_printf(nullptr, "  Flags:%s\n", flags.c_str());
  // Splitting and rejoining indents the continuation lines of a description: "a\nb" becomes "a",
  // then "b" on a new line behind four spaces, level with the first line.
  g_auto(GStrv) lines = g_strsplit(t->description->c_str(), "\n", -1);
  g_autofree gchar *description = g_strjoinv("\n    ", lines);
  mrw_validate_printf(nullptr, "  Description:\n    %s\n", description);
  if (t->parameters->empty()) {
    mrw_validate_printf(nullptr, "  Parameters: none\n");
    return;
  }
  mrw_validate_printf(nullptr, "  Parameters:\n");
  for (const MrwValidateActionParameter &p : *t->parameters) {
    mrw_validate_printf(nullptr, "    %s (%s)\n", p.name, p.mandatory ? "mandatory" : "optional");
    if (p.description)
      mrw_validate_printf(nullptr, "      %s\n", p.description);
    if (p.types)
      mrw_validate_printf(nullptr, "      Possible types: %s\n", p.types);
    if (p.possible_variables)
      mrw_validate_printf(nullptr, "      Possible variables: %s\n", p.possible_variables);
    if (p.def)
      mrw_validate_printf(nullptr, "      Default: %s\n", p.def);
  }
}

// Without names it lists each type on one line, in the map's alphabetical order; with names it
// prints the full documentation. The result is FALSE if at least one name was unknown.
gboolean mrw_validate_print_action_types(const gchar **wanted, gint num_wanted) {
  mrw_validate_ensure_init();
  if (num_wanted <= 0 || wanted == nullptr) {
    mrw_validate_printf(nullptr, "Available action types:\n");
    for (auto &kv : registry())
      mrw_validate_printf(nullptr, "  %s (from %s)\n", kv.first.c_str(), kv.second->implementer->c_str());
    return TRUE;
  }
  gboolean all_found = TRUE;
  for (gint i = 0; i < num_wanted; ++i) {
    // "all" is tested before the lookup, so it acts as a keyword here even if a type were
    // registered under that name.
    if (!g_strcmp0(wanted[i], "all")) {
      for (auto &kv : registry())
        print_full(kv.second);
    } else if (MrwValidateActionType *t = mrw_validate_get_action_type(wanted[i])) {
      print_full(t);
    } else {
      // An unknown name goes to stderr and the loop carries on, so the remaining names are still
      // printed.
      g_printerr("No action type named '%s'\n", wanted[i]);
      all_found = FALSE;
    }
  }
  return all_found;
}

/* ---- actions ---- */

struct _MrwValidateAction {
  GObject parent_instance;
  MrwValidateActionType *type;
  MrwStructure *structure;
  MrwValidateScenario *scenario; // weak
};

G_DEFINE_TYPE(MrwValidateAction, mrw_validate_action, G_TYPE_OBJECT)

static void mrw_validate_action_finalize(GObject *obj) {
  MrwValidateAction *a = MRW_VALIDATE_ACTION(obj);
  // Unregisters the address of this field. Otherwise the scenario, when it goes away later, would
  // write null into the freed action. A null field means the scenario went first and there is
  // nothing left to unregister.
  if (a->scenario != nullptr)
    g_object_remove_weak_pointer(G_OBJECT(a->scenario), reinterpret_cast<gpointer *>(&a->scenario));
  g_clear_object(&a->type);
  mrw_structure_free(a->structure);
  G_OBJECT_CLASS(mrw_validate_action_parent_class)->finalize(obj);
}

static void mrw_validate_action_class_init(MrwValidateActionClass *klass) {
  G_OBJECT_CLASS(klass)->finalize = mrw_validate_action_finalize;
}

static void mrw_validate_action_init(MrwValidateAction *) {}

// Takes ownership of the structure, which finalize frees, so the caller must not free it. The type
// gets an extra reference, which keeps it valid even if the registry replaces or drops it. The
// scenario must not be null, since a weak pointer is registered on it.
MrwValidateAction *mrw_validate_action_new(MrwValidateScenario *scenario, MrwValidateActionType *type,
                                           MrwStructure *structure) {
  auto *a = MRW_VALIDATE_ACTION(g_object_new(MRW_VALIDATE_TYPE_ACTION, nullptr));
  a->type = MRW_VALIDATE_ACTION_TYPE(g_object_ref(type));
  a->structure = structure;
  a->scenario = scenario;
  g_object_add_weak_pointer(G_OBJECT(scenario), reinterpret_cast<gpointer *>(&a->scenario));
  return a;
}

const gchar *mrw_validate_action_get_type_name(MrwValidateAction *a) { return a->type->name->c_str(); }
const MrwStructure *mrw_validate_action_get_structure(MrwValidateAction *a) { return a->structure; }
// Null once the scenario has been destroyed, because the weak pointer is then cleared.
MrwValidateScenario *mrw_validate_action_get_scenario(MrwValidateAction *a) { return a->scenario; }
MrwValidateActionType *mrw_validate_action_get_action_type(MrwValidateAction *a) { return a->type; }

// Tells the scenario that the action has finished. It does nothing if the scenario is already
// gone, so a late completion is harmless.
void mrw_validate_action_set_done(MrwValidateAction *a) {
  if (a->scenario != nullptr)
    mrw_validate_scenario_action_done(a->scenario, a);
}

/* ---- built-in action types ---- */

namespace {

MrwValidateReporter *as_reporter(MrwValidateScenario *scenario) { return MRW_VALIDATE_REPORTER(scenario); }
MrwValidateIssueId execution_error() { return MRW_VALIDATE_ISSUE_ID("scenario::execution-error"); }

// Null means either that the field is absent or that it is not a string, which is why callers
// print "(not a text)" in their messages. The text belongs to the action's structure and must not
// be freed.
const gchar *string_field(MrwValidateAction *action, const gchar *field) {
  const GValue *v = mrw_structure_get_value(mrw_validate_action_get_structure(action), field);
  return v && G_VALUE_HOLDS_STRING(v) ? g_value_get_string(v) : nullptr;
}

// The pipeline (new reference), or NULL with the issue reported.
MrwElement *pipeline_or_report(MrwValidateScenario *scenario, MrwValidateAction *action) {
  MrwElement *pipeline = mrw_validate_scenario_get_pipeline(scenario);
  if (pipeline == nullptr)
    mrw_validate_report(as_reporter(scenario), execution_error(),
                        "Can't execute a '%s' action after the pipeline has been destroyed.",
                        mrw_validate_action_get_type_name(action));
  return pipeline;
}

// The pipeline reference is released by g_autoptr on each return path. Failures are reported here,
// and ERROR_REPORTED tells the caller so.
gint execute_set_state(MrwValidateScenario *scenario, MrwValidateAction *action) {
  g_autoptr(MrwElement) pipeline = pipeline_or_report(scenario, action);
  if (pipeline == nullptr)
    return MRW_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED;
  const gchar *name = string_field(action, "state");
  // VOID_PENDING serves as the "no match" marker, as it is not among the states tried below. Case
  // is ignored, so "Playing" and "playing" both match; a null name matches nothing and ends in the
  // error.
  MrwState state = MRW_STATE_VOID_PENDING;
  for (MrwState s : {MRW_STATE_NULL, MRW_STATE_READY, MRW_STATE_PAUSED, MRW_STATE_PLAYING})
    if (name != nullptr && !g_ascii_strcasecmp(name, mrw_state_get_name(s)))
      state = s;
  if (state == MRW_STATE_VOID_PENDING) {
    mrw_validate_report(as_reporter(scenario), execution_error(), "'%s' is not a state (null, ready, paused, playing)",
                        name ? name : "(not a text)");
    return MRW_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED;
  }
  mrw_validate_printf(action, "Setting state to %s\n", mrw_state_get_name(state));
  // The target is recorded before the change starts, so whatever runs during mrw_element_set_state
  // already sees the new target.
  mrw_validate_scenario_set_target_state(scenario, state);
  if (mrw_element_set_state(pipeline, state) == MRW_STATE_CHANGE_FAILURE) {
    mrw_validate_report(as_reporter(scenario), execution_error(), "Failed to set the pipeline to %s",
                        mrw_state_get_name(state));
    return MRW_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED;
  }
  return MRW_VALIDATE_EXECUTE_ACTION_OK;
}

// Finds the type by comparing against the library's own names, case-sensitively. A type missing
// from this list comes back as UNKNOWN, and execute_wait rejects it, so a new waitable type must
// be added here.
MrwMessageType message_type_from_name(const gchar *name) {
  for (MrwMessageType t : {MRW_MESSAGE_EOS, MRW_MESSAGE_ERROR, MRW_MESSAGE_WARNING, MRW_MESSAGE_INFO, MRW_MESSAGE_TAG,
                           MRW_MESSAGE_BUFFERING, MRW_MESSAGE_STATE_CHANGED, MRW_MESSAGE_ELEMENT,
                           MRW_MESSAGE_APPLICATION, MRW_MESSAGE_PROGRESS})
    if (!g_strcmp0(name, mrw_message_type_get_name(t)))
      return t;
  return MRW_MESSAGE_UNKNOWN;
}

// Arranges the wait and returns ASYNC at once; the scenario, which receives the action, deals with
// the end of it. A text in on-message takes precedence, and the duration is then ignored.
gint execute_wait(MrwValidateScenario *scenario, MrwValidateAction *action) {
  const MrwStructure *s = mrw_validate_action_get_structure(action);
  const GValue *duration = mrw_structure_get_value(s, "duration");
  const gchar *on_message = string_field(action, "on-message");
  if (on_message != nullptr) {
    MrwMessageType type = message_type_from_name(on_message);
    if (type == MRW_MESSAGE_UNKNOWN) {
      mrw_validate_report(as_reporter(scenario), execution_error(), "'%s' is not a message type", on_message);
      return MRW_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED;
    }
    mrw_validate_printf(action, "Waiting for a '%s' message\n", on_message);
    mrw_validate_scenario_wait_for_message(scenario, action, type);
    return MRW_VALIDATE_EXECUTE_ACTION_ASYNC;
  }
  // Stays at -1, which the range check refuses, when the duration is absent or neither double nor
  // int.
  gdouble seconds = -1;
  if (duration != nullptr && G_VALUE_HOLDS_DOUBLE(duration))
    seconds = g_value_get_double(duration);
  else if (duration != nullptr && G_VALUE_HOLDS_INT(duration))
    seconds = g_value_get_int(duration);
  // Written as a negated range so that NaN, for which both comparisons are false, is refused too.
  // The upper bound of one day also keeps the milliseconds, at most 86,400,000, well within a
  // guint.
  if (!(seconds >= 0 && seconds <= 24 * 3600)) {
    mrw_validate_report(as_reporter(scenario), execution_error(),
                        "'wait' needs a 'duration' from 0 to 86400 seconds or an 'on-message'");
    return MRW_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED;
  }
  mrw_validate_printf(action, "Waiting %.3f seconds\n", seconds);
  // Adding 0.5 rounds to the nearest millisecond, where the cast alone would cut off: 0.0016
  // seconds gives 2.1 and so 2 ms, not 1.
  mrw_validate_scenario_add_timeout(scenario, action, (guint)(seconds * 1000 + 0.5));
  return MRW_VALIDATE_EXECUTE_ACTION_ASYNC;
}

// Success means the pipeline accepted the event, not that the stream has ended. A scenario that
// needs the end can follow with a wait on the eos message.
gint execute_eos(MrwValidateScenario *scenario, MrwValidateAction *action) {
  g_autoptr(MrwElement) pipeline = pipeline_or_report(scenario, action);
  if (pipeline == nullptr)
    return MRW_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED;
  mrw_validate_printf(action, "Sending end of stream\n");
  if (!mrw_element_send_event(pipeline, mrw_event_new_eos())) {
    mrw_validate_report(as_reporter(scenario), execution_error(),
                        "The pipeline did not handle the end-of-stream event");
    return MRW_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED;
  }
  return MRW_VALIDATE_EXECUTE_ACTION_OK;
}

// Needs no pipeline, so unlike the other pipeline actions it does not fail once the pipeline is
// gone.
gint execute_stop(MrwValidateScenario *scenario, MrwValidateAction *action) {
  mrw_validate_printf(action, "Stopping\n");
  mrw_validate_scenario_request_stop(scenario);
  return MRW_VALIDATE_EXECUTE_ACTION_OK;
}

// Depth-first search that tests the element itself before its children, which is how the
// pipeline's own name can be a target. With duplicate names the first one met wins. The result is
// a new reference, taken at the match and handed up unchanged through the recursion; null means
// not found.
MrwElement *find_element(MrwElement *element, const gchar *name) {
  if (!g_strcmp0(mrw_object_get_name(MRW_OBJECT(element)), name))
    return MRW_ELEMENT(g_object_ref(element));
  if (!MRW_IS_BIN(element))
    return nullptr;
  for (const GList *l = mrw_bin_get_children(MRW_BIN(element)); l; l = l->next)
    if (MrwElement *found = find_element(MRW_ELEMENT(l->data), name))
      return found;
  return nullptr;
}

// Checks in order the pipeline, the element, the property and the value, and touches the element
// only after these pass, so a reported error leaves the property as it was.
gint execute_set_property(MrwValidateScenario *scenario, MrwValidateAction *action) {
  g_autoptr(MrwElement) pipeline = pipeline_or_report(scenario, action);
  if (pipeline == nullptr)
    return MRW_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED;
  const gchar *target = string_field(action, "target-element-name");
  const gchar *property = string_field(action, "property-name");
  const GValue *given = mrw_structure_get_value(mrw_validate_action_get_structure(action), "property-value");
  // A target that is absent or not a string skips the search and shares the error for an element
  // that was not found.
  g_autoptr(MrwElement) element = target ? find_element(pipeline, target) : nullptr;
  if (element == nullptr) {
    mrw_validate_report(as_reporter(scenario), execution_error(), "No element named '%s' in the pipeline",
                        target ? target : "(not a text)");
    return MRW_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED;
  }
  GParamSpec *pspec = property ? g_object_class_find_property(G_OBJECT_GET_CLASS(element), property) : nullptr;
  if (pspec == nullptr || !(pspec->flags & G_PARAM_WRITABLE)) {
    mrw_validate_report(as_reporter(scenario), execution_error(), "Element '%s' has no writable property '%s'", target,
                        property ? property : "(not a text)");
    return MRW_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED;
  }
  GValue value = G_VALUE_INIT;
  g_value_init(&value, pspec->value_type);
  // Text for a non-string property is parsed into the property's type, so "5" can serve an integer
  // property. Other values go through GLib's transformation, such as int 3 to double 3.0, which
  // fails if no conversion between the two types exists.
  gboolean ok = G_VALUE_HOLDS_STRING(given) && pspec->value_type != G_TYPE_STRING
                    ? mrw_value_deserialize(&value, g_value_get_string(given))
                    : g_value_transform(given, &value);
  // g_param_value_validate returns TRUE when it had to alter the value: with a range of 0 to 10,
  // 20 is clamped to 10. Such a value is refused here because g_object_set_property returns
  // nothing from which a failure could be reported.
  if (ok && g_param_value_validate(pspec, &value))
    ok = FALSE; // out of the property's range
  if (!ok) {
    g_autofree gchar *text = g_strdup_value_contents(given);
    mrw_validate_report(as_reporter(scenario), execution_error(), "Could not set %s.%s to %s", target, property, text);
    // The value may own memory, such as a string, and has no automatic cleanup, so both exits
    // after g_value_init must unset it.
    g_value_unset(&value);
    return MRW_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED;
  }
  mrw_validate_printf(action, "Setting %s.%s\n", target, property);
  g_object_set_property(G_OBJECT(element), property, &value);
  g_value_unset(&value);
  return MRW_VALIDATE_EXECUTE_ACTION_OK;
}

} // namespace

// Registers the built-in types under the implementer "core". Each parameter table must end with
// the row of nulls, since registration reads until a null name. Calling this again replaces the
// entries rather than duplicating them.
void mrw_validate_register_builtin_action_types(void) {
  static const MrwValidateActionParameter description_params[] = {
      {"summary", "What the scenario does", FALSE, "string", nullptr, nullptr, {}},
      {"is-config",
       "A config scenario: its actions are applied when the pipeline is monitored, before it runs",
       FALSE,
       "boolean",
       nullptr,
       "false",
       {}},
      {"handles-states", "The scenario sets the pipeline's states itself", FALSE, "boolean", nullptr, "false", {}},
      {nullptr, nullptr, FALSE, nullptr, nullptr, nullptr, {}}};
  // Has no execute function, so mrw_validate_action_type_get_function returns null for it; a
  // caller must check before calling. The entry gives the line documentation and parameter names
  // like a real action type.
  mrw_validate_register_action_type(
      "description", "core", nullptr, description_params,
      "Not an action: the first line of a scenario file, which says what the scenario is.",
      MRW_VALIDATE_ACTION_TYPE_CONFIG);

  static const MrwValidateActionParameter set_state_params[] = {
      {"state",
       "The state to set the pipeline to",
       TRUE,
       "string: null, ready, paused or playing",
       nullptr,
       nullptr,
       {}},
      {nullptr, nullptr, FALSE, nullptr, nullptr, nullptr, {}}};
  mrw_validate_register_action_type("set-state", "core", execute_set_state, set_state_params,
                                    "Changes the state of the pipeline.", MRW_VALIDATE_ACTION_TYPE_NONE);

  // Both parameters are optional because either one is enough. A wait with neither therefore
  // passes mrw_validate_action_type_missing_parameter, and execute_wait reports the error instead.
  static const MrwValidateActionParameter wait_params[] = {
      {"duration", "How long to wait, in seconds", FALSE, "double or int", nullptr, nullptr, {}},
      {"on-message",
       "Wait until a message of this type reaches the bus instead",
       FALSE,
       "string: a message type name (eos, error, warning, state-changed, ...)",
       nullptr,
       nullptr,
       {}},
      {nullptr, nullptr, FALSE, nullptr, nullptr, nullptr, {}}};
  // The ASYNC flag matches execute_wait, which returns ASYNC on both of its successful paths; keep
  // the two in step.
  mrw_validate_register_action_type("wait", "core", execute_wait, wait_params,
                                    "Waits for some time or for a bus message before the next action.",
                                    MRW_VALIDATE_ACTION_TYPE_ASYNC);

  // A null table means no parameters, and print_full then shows "Parameters: none".
  mrw_validate_register_action_type("eos", "core", execute_eos, nullptr,
                                    "Sends an end-of-stream event to the pipeline.", MRW_VALIDATE_ACTION_TYPE_NONE);
  mrw_validate_register_action_type("stop", "core", execute_stop, nullptr,
                                    "Stops the test: asks the program to set the pipeline to NULL and quit.",
                                    MRW_VALIDATE_ACTION_TYPE_NONE);

  static const MrwValidateActionParameter set_property_params[] = {
      {"target-element-name",
       "The name of the element (the pipeline's own name included)",
       TRUE,
       "string",
       nullptr,
       nullptr,
       {}},
      {"property-name", "The property to set", TRUE, "string", nullptr, nullptr, {}},
      {"property-value", "The value, converted to the property's type", TRUE, "any", nullptr, nullptr, {}},
      {nullptr, nullptr, FALSE, nullptr, nullptr, nullptr, {}}};
  mrw_validate_register_action_type("set-property", "core", execute_set_property, set_property_params,
                                    "Sets a property of an element of the pipeline.", MRW_VALIDATE_ACTION_TYPE_CONFIG);
}
