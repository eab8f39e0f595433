/* Scenarios: finding and reading scenario files, listing them, and running their actions on the
 * pipeline from the main loop. */
#include "private.h"

#include <algorithm>
#include <cstring>
#include <set>

// State of one run. Actions before next have been handed out and those from next on are waiting,
// while current holds an extra reference on the one in progress. The flags go one way from started
// to finished or stopped; executing is set only while an action's function is on the stack.
struct _MrwValidateScenario {
  MrwObject parent_instance;
  GWeakRef pipeline;
  MrwValidateRunner *runner;
  std::string *name;
  MrwStructure *description;
  std::vector<MrwValidateAction *> *actions;
  size_t next;
  MrwValidateAction *current; // an action that returned ASYNC
  // MRW_MESSAGE_UNKNOWN means that no message is awaited.
  MrwMessageType waiting_type;
  // GLib source ids, 0 when there is no such source. The sources carry the scenario as a plain
  // pointer, so they must be removed before it dies.
  guint timeout_id, idle_id;
  MrwState target_state;
  bool started, finished, stopped, executing, saw_eos, saw_error;
};

enum { SCENARIO_PROP_0, SCENARIO_PROP_PIPELINE };
static guint done_signal = 0;

// The caller frees the result, as mrw_validate_report does.
static gchar *scenario_reporting_name(MrwValidateReporter *reporter) {
  return g_strdup_printf("scenario %s", MRW_VALIDATE_SCENARIO(reporter)->name->c_str());
}

static MrwValidateRunner *scenario_runner(MrwValidateReporter *reporter) {
  return MRW_VALIDATE_SCENARIO(reporter)->runner;
}

static void scenario_reporter_init(MrwValidateReporterInterface *iface) {
  iface->get_reporting_name = scenario_reporting_name;
  iface->get_runner = scenario_runner;
}

G_DEFINE_TYPE_WITH_CODE(MrwValidateScenario, mrw_validate_scenario, MRW_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(MRW_VALIDATE_TYPE_REPORTER, scenario_reporter_init))

static void cancel_sources(MrwValidateScenario *s) {
  // The ids are zeroed afterwards because g_source_remove complains about a source that no longer
  // exists. That also makes a second call harmless.
  if (s->timeout_id != 0)
    g_source_remove(s->timeout_id);
  if (s->idle_id != 0)
    g_source_remove(s->idle_id);
  s->timeout_id = s->idle_id = 0;
  s->waiting_type = MRW_MESSAGE_UNKNOWN;
}

// GObject may run dispose more than once, so each step leaves an empty state behind: ids at 0,
// pointers NULL, the vector cleared. The vector itself is deleted in finalize.
static void mrw_validate_scenario_dispose(GObject *obj) {
  MrwValidateScenario *s = MRW_VALIDATE_SCENARIO(obj);
  cancel_sources(s);
  g_clear_object(&s->current);
  for (MrwValidateAction *a : *s->actions)
    g_object_unref(a);
  s->actions->clear();
  g_clear_object(&s->runner);
  G_OBJECT_CLASS(mrw_validate_scenario_parent_class)->dispose(obj);
}

static void mrw_validate_scenario_finalize(GObject *obj) {
  MrwValidateScenario *s = MRW_VALIDATE_SCENARIO(obj);
  g_weak_ref_clear(&s->pipeline);
  delete s->name;
  delete s->actions;
  mrw_structure_free(s->description);
  G_OBJECT_CLASS(mrw_validate_scenario_parent_class)->finalize(obj);
}

static void mrw_validate_scenario_get_property(GObject *obj, guint id, GValue *value, GParamSpec *pspec) {
  // g_weak_ref_get returns a new reference or NULL, and the value takes that reference over, so
  // none is left to release here.
  if (id == SCENARIO_PROP_PIPELINE)
    g_value_take_object(value, g_weak_ref_get(&MRW_VALIDATE_SCENARIO(obj)->pipeline));
  else
    G_OBJECT_WARN_INVALID_PROPERTY_ID(obj, id, pspec);
}

static void mrw_validate_scenario_class_init(MrwValidateScenarioClass *klass) {
  GObjectClass *oc = G_OBJECT_CLASS(klass);
  oc->dispose = mrw_validate_scenario_dispose;
  oc->finalize = mrw_validate_scenario_finalize;
  oc->get_property = mrw_validate_scenario_get_property;
  g_object_class_install_property(
      oc, SCENARIO_PROP_PIPELINE,
      g_param_spec_object("pipeline", "Pipeline", "The pipeline the scenario runs on", MRW_TYPE_ELEMENT,
                          static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));
  done_signal =
      g_signal_new("done", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 0);
}

static void mrw_validate_scenario_init(MrwValidateScenario *s) {
  g_weak_ref_init(&s->pipeline, nullptr);
  s->name = new std::string;
  s->actions = new std::vector<MrwValidateAction *>;
  s->target_state = MRW_STATE_PAUSED;
}

// Returns a new reference that the caller must release, or NULL once the pipeline is gone. The
// scenario holds the pipeline weakly and so does not keep it alive.
MrwElement *mrw_validate_scenario_get_pipeline(MrwValidateScenario *s) {
  return static_cast<MrwElement *>(g_weak_ref_get(&s->pipeline));
}

const MrwStructure *mrw_validate_scenario_get_description(MrwValidateScenario *s) { return s->description; }
MrwState mrw_validate_scenario_get_target_state(MrwValidateScenario *s) { return s->target_state; }
void mrw_validate_scenario_set_target_state(MrwValidateScenario *s, MrwState state) { s->target_state = state; }

// A missing description, a missing field and a field that is not a boolean all read as false.
static gboolean description_flag(MrwValidateScenario *s, const gchar *field) {
  const GValue *v = s->description ? mrw_structure_get_value(s->description, field) : nullptr;
  return v != nullptr && G_VALUE_HOLDS_BOOLEAN(v) && g_value_get_boolean(v);
}

gboolean mrw_validate_scenario_handles_states(MrwValidateScenario *s) { return description_flag(s, "handles-states"); }
gboolean mrw_validate_scenario_is_config(MrwValidateScenario *s) { return description_flag(s, "is-config"); }

gchar *mrw_validate_scenario_print_prefix(MrwValidateScenario *s) { return g_strdup_printf("(%s) ", s->name->c_str()); }

/* ---- files ---- */

static std::vector<std::string> scenario_dirs() {
  std::vector<std::string> dirs;
  if (const gchar *path = g_getenv("MRW_VALIDATE_SCENARIOS_PATH")) {
    // Empty parts are dropped, so with ":" as the separator "/a::/b" gives /a and /b.
    g_auto(GStrv) parts = g_strsplit(path, G_SEARCHPATH_SEPARATOR_S, -1);
    for (gchar **p = parts; *p; ++p)
      if (**p != '\0')
        dirs.emplace_back(*p);
  }
  g_autofree gchar *user = g_build_filename(g_get_user_data_dir(), "morwen-1.0", "validate", "scenarios", nullptr);
  dirs.emplace_back(user);
  dirs.emplace_back(MRW_VALIDATE_SCENARIOS_DIR);
  return dirs;
}

// The caller frees the result. "dir/seek" is tried as it is and then as "dir/seek.scenario". A
// bare "seek.scenario" counts as a path too, so it is looked for in the current directory only,
// whereas "seek" goes through the scenario directories.
gchar *mrw_validate_scenario_find_file(const gchar *name_or_path) {
  if (name_or_path == nullptr || *name_or_path == '\0')
    return nullptr;
  // A path is taken as it stands, with or without the extension.
  if (strchr(name_or_path, '/') != nullptr || g_str_has_suffix(name_or_path, ".scenario")) {
    if (g_file_test(name_or_path, G_FILE_TEST_IS_REGULAR))
      return g_strdup(name_or_path);
    g_autofree gchar *with_ext = g_strconcat(name_or_path, ".scenario", nullptr);
    return g_file_test(with_ext, G_FILE_TEST_IS_REGULAR) ? g_steal_pointer(&with_ext) : nullptr;
  }
  g_autofree gchar *file = g_strconcat(name_or_path, ".scenario", nullptr);
  for (const std::string &dir : scenario_dirs()) {
    gchar *candidate = g_build_filename(dir.c_str(), file, nullptr);
    if (g_file_test(candidate, G_FILE_TEST_IS_REGULAR))
      return candidate;
    g_free(candidate);
  }
  return nullptr;
}

GList *mrw_validate_scenario_read_file(const gchar *path, GError **error) {
  GList *structures = mrw_validate_utils_structs_parse_from_filename(path, error);
  // The parser can return an empty list without an error. Setting one here lets callers that pass
  // an error read its message whenever the result is NULL.
  if (structures == nullptr && error != nullptr && *error == nullptr)
    g_set_error(error, MRW_VALIDATE_ERROR, 0, "%s holds no actions", path);
  return structures;
}

static std::string scenario_name_of(const gchar *path) {
  g_autofree gchar *base = g_path_get_basename(path);
  std::string name = base;
  // Cuts the nine characters of the extension: "play.scenario" has 13, which leaves "play". Other
  // names stay whole.
  if (g_str_has_suffix(base, ".scenario"))
    name.resize(name.size() - strlen(".scenario"));
  return name;
}

// Checks the whole list before anything runs, so an unknown action or a missing parameter fails
// here and not halfway through a test. The caller gets a reference to the scenario; the given
// structures are only read, since substituted copies are stored.
MrwValidateScenario *mrw_validate_scenario_new_from_structures(const gchar *name, GList *structures,
                                                               MrwElement *pipeline, MrwValidateRunner *runner,
                                                               GError **error) {
  mrw_validate_ensure_init();
  auto *s = MRW_VALIDATE_SCENARIO(g_object_new(MRW_VALIDATE_TYPE_SCENARIO, "name", name, nullptr));
  // Turns a floating reference into an owned one, so that the g_object_unref on the error paths
  // destroys the scenario together with the actions already added.
  g_object_ref_sink(s);
  *s->name = name;
  g_weak_ref_set(&s->pipeline, pipeline);
  s->runner = runner ? MRW_VALIDATE_RUNNER(g_object_ref(runner)) : nullptr;
  mrw_validate_reporter_purge_reports(MRW_VALIDATE_REPORTER(s)); // makes the report list on this thread
  for (GList *l = structures; l; l = l->next) {
    auto *structure = static_cast<MrwStructure *>(l->data);
    const gchar *type_name = mrw_structure_get_name(structure);
    // Only the first structure can be the description. The same name later in the list is looked
    // up as an action type.
    if (l == structures && (!strcmp(type_name, "description") || !strcmp(type_name, "meta"))) {
      s->description = mrw_validate_structure_substitute(structure, nullptr);
      continue;
    }
    MrwValidateActionType *type = mrw_validate_get_action_type(type_name);
    // A type registered without a function could not be executed, so it is refused like an unknown
    // one.
    if (type == nullptr || mrw_validate_action_type_get_function(type) == nullptr) {
      g_set_error(error, MRW_VALIDATE_ERROR, 0, "Scenario '%s': unknown action type '%s'", name, type_name);
      g_object_unref(s);
      return nullptr;
    }
    if (const gchar *missing = mrw_validate_action_type_missing_parameter(type, structure)) {
      g_set_error(error, MRW_VALIDATE_ERROR, 0, "Scenario '%s': action '%s' needs the parameter '%s'", name, type_name,
                  missing);
      g_object_unref(s);
      return nullptr;
    }
    s->actions->push_back(mrw_validate_action_new(s, type, mrw_validate_structure_substitute(structure, nullptr)));
  }
  // Config actions are run in one go without waiting, so each type must carry the config flag; a
  // single one without it rejects the whole scenario.
  if (mrw_validate_scenario_is_config(s)) {
    for (MrwValidateAction *a : *s->actions)
      if (!(mrw_validate_action_type_get_flags(mrw_validate_action_get_action_type(a)) &
            MRW_VALIDATE_ACTION_TYPE_CONFIG)) {
        g_set_error(error, MRW_VALIDATE_ERROR, 0, "Config scenario '%s': action '%s' cannot stand in a config scenario",
                    name, mrw_validate_action_get_type_name(a));
        g_object_unref(s);
        return nullptr;
      }
  }
  return s;
}

/* ---- running ---- */

static gboolean run_next(gpointer data);

// Each action runs from its own main-loop iteration. The id test keeps at most one step pending,
// and nothing is scheduled after a stop.
static void schedule_next(MrwValidateScenario *s) {
  if (s->idle_id == 0 && !s->stopped)
    s->idle_id = g_idle_add(run_next, s);
}

// Ends the run once: reports the actions left, drops the current one and asks the program to bring
// the pipeline to NULL. It does not change the state itself.
void mrw_validate_scenario_request_stop(MrwValidateScenario *s) {
  if (s->stopped)
    return;
  // Set before anything is reported or posted, so a handler that leads back here returns at once.
  s->stopped = true;
  cancel_sources(s);
  // The action being executed (a stop) counts as run.
  bool current_left = s->current != nullptr && !s->executing;
  // With 5 actions, next at 3 and the third still waiting, 5 - 3 + 1 = 3 are left. A stop action
  // that is itself the last one gives 5 - 5 + 0 = 0, and nothing is reported.
  size_t left = s->actions->size() - s->next + (current_left ? 1 : 0);
  if (left > 0) {
    MrwValidateAction *first = current_left ? s->current : (*s->actions)[s->next];
    mrw_validate_report(MRW_VALIDATE_REPORTER(s), MRW_VALIDATE_ISSUE_ID("scenario::not-ended"),
                        "%zu action(s) were not executed, the first one being '%s'", left,
                        mrw_validate_action_get_type_name(first));
  }
  // With no current action, a late completion no longer matches in
  // mrw_validate_scenario_action_done and is ignored.
  g_clear_object(&s->current);
  if (g_autoptr(MrwElement) pipeline = mrw_validate_scenario_get_pipeline(s))
    mrw_element_post_message(pipeline, mrw_message_new_request_state(MRW_OBJECT(s), MRW_STATE_NULL));
}

// Running out of actions does not stop the pipeline by itself. If the end of stream came earlier,
// the stop is requested now; otherwise the EOS message requests it when it arrives.
static void all_done(MrwValidateScenario *s) {
  s->finished = true;
  g_signal_emit(s, done_signal, 0);
  // The pipeline's end (or failure) ends the test; until then it keeps playing.
  if (s->saw_eos || s->saw_error)
    mrw_validate_scenario_request_stop(s);
}

// Runs the action; a failure it did not report itself is reported here.
static gint execute(MrwValidateScenario *s, MrwValidateAction *action) {
  MrwValidateExecuteAction function =
      mrw_validate_action_type_get_function(mrw_validate_action_get_action_type(action));
  // Comparing the number of kept reports shows whether the function reported its own failure, so
  // that one failure does not yield two reports.
  guint reports_before = g_list_length(mrw_validate_reporter_get_reports(MRW_VALIDATE_REPORTER(s)));
  // Tells mrw_validate_scenario_pipeline_stopping and mrw_validate_scenario_request_stop that they
  // are being called from within an action.
  s->executing = true;
  gint result = function(s, action);
  s->executing = false;
  if (result == MRW_VALIDATE_EXECUTE_ACTION_ERROR &&
      g_list_length(mrw_validate_reporter_get_reports(MRW_VALIDATE_REPORTER(s))) == reports_before)
    mrw_validate_report(MRW_VALIDATE_REPORTER(s), MRW_VALIDATE_ISSUE_ID("scenario::execution-error"),
                        "Could not execute the '%s' action", mrw_validate_action_get_type_name(action));
  return result;
}

// Idle callback that runs one action. One that finishes at once schedules the next step here; an
// asynchronous one leaves that to mrw_validate_scenario_action_done.
static gboolean run_next(gpointer data) {
  auto *s = MRW_VALIDATE_SCENARIO(data);
  // Returning G_SOURCE_REMOVE ends this source, so its id is forgotten first. Otherwise
  // schedule_next would believe a step is still pending and the scenario would stall.
  s->idle_id = 0;
  if (s->stopped || s->current != nullptr)
    return G_SOURCE_REMOVE;
  // Reached one step after the last action is done. The flag keeps "done" from being emitted
  // twice.
  if (s->next >= s->actions->size()) {
    if (!s->finished)
      all_done(s);
    return G_SOURCE_REMOVE;
  }
  MrwValidateAction *action = (*s->actions)[s->next++];
  // Code called by the action might drop the last outside reference; this one keeps the scenario
  // valid until the end of the step.
  g_object_ref(s);
  // Current before the call: an asynchronous action may be done before it returns.
  s->current = MRW_VALIDATE_ACTION(g_object_ref(action));
  gint result = execute(s, action);
  if (result != MRW_VALIDATE_EXECUTE_ACTION_ASYNC) {
    // The action may have ended itself or requested a stop, and then current is already cleared.
    // After a stop, schedule_next does nothing.
    if (s->current == action)
      g_clear_object(&s->current);
    schedule_next(s);
  }
  g_object_unref(s);
  return G_SOURCE_REMOVE;
}

// Calls for an action that is not the current one are ignored, so a repeated or late completion
// cannot skip the action that follows. The timeout and the awaited message are dropped together,
// as either may have ended the action.
void mrw_validate_scenario_action_done(MrwValidateScenario *s, MrwValidateAction *action) {
  if (s->current != action)
    return;
  if (s->timeout_id != 0)
    g_source_remove(s->timeout_id);
  s->timeout_id = 0;
  s->waiting_type = MRW_MESSAGE_UNKNOWN;
  g_clear_object(&s->current);
  schedule_next(s);
}

static gboolean on_timeout(gpointer data) {
  auto *s = MRW_VALIDATE_SCENARIO(data);
  // This source ends on return, so the id is cleared before the action completes; otherwise the
  // completion would try to remove the source that is running.
  s->timeout_id = 0;
  if (s->current != nullptr)
    mrw_validate_action_set_done(s->current);
  return G_SOURCE_REMOVE;
}

void mrw_validate_scenario_add_timeout(MrwValidateScenario *s, MrwValidateAction *, guint ms) {
  // One timeout exists at a time; a new one replaces the one still pending.
  if (s->timeout_id != 0)
    g_source_remove(s->timeout_id);
  s->timeout_id = g_timeout_add(ms, on_timeout, s);
}

void mrw_validate_scenario_wait_for_message(MrwValidateScenario *s, MrwValidateAction *action, MrwMessageType type) {
  // The end of stream comes once; a wait for it that starts later must not wait forever.
  if (type == MRW_MESSAGE_EOS && s->saw_eos) {
    mrw_validate_scenario_action_done(s, action);
    return;
  }
  s->waiting_type = type;
}

// Only the first call has an effect, so a pipeline that reaches PAUSED or PLAYING repeatedly does
// not restart the scenario.
static void start(MrwValidateScenario *s) {
  if (s->started)
    return;
  s->started = true;
  schedule_next(s);
}

void mrw_validate_scenario_pipeline_message(MrwValidateScenario *s, MrwMessage *message) {
  g_autoptr(MrwElement) pipeline = mrw_validate_scenario_get_pipeline(s);
  MrwMessageType type = mrw_message_get_message_type(message);
  // Elements inside the pipeline post state changes on the same bus. Only the pipeline's own may
  // start the scenario or end a wait for a state change.
  bool from_pipeline = pipeline != nullptr && mrw_message_get_src(message) == MRW_OBJECT(pipeline);
  // The waiting action is completed before the switch, so when the awaited message is also the one
  // that stops the scenario, the action has been marked done first.
  if (s->current != nullptr && s->waiting_type != MRW_MESSAGE_UNKNOWN && type == s->waiting_type &&
      (type != MRW_MESSAGE_STATE_CHANGED || from_pipeline))
    mrw_validate_action_set_done(s->current);
  switch (type) {
  case MRW_MESSAGE_EOS:
    // Remembered for two later cases: a wait for EOS that begins after it, and actions that run
    // out after it. If the actions have run out already, the stop follows here.
    s->saw_eos = true;
    if (s->finished)
      mrw_validate_scenario_request_stop(s);
    break;
  case MRW_MESSAGE_ERROR:
    // The monitor reported the error; the actions left cannot run on a failed pipeline.
    s->saw_error = true;
    mrw_validate_scenario_request_stop(s);
    break;
  case MRW_MESSAGE_STATE_CHANGED: {
    // A scenario that handles states is started by mrw_validate_scenario_begin, as it may be the
    // one that brings the pipeline to PAUSED.
    if (!from_pipeline || mrw_validate_scenario_handles_states(s))
      break;
    MrwState new_state;
    mrw_message_parse_state_changed(message, nullptr, &new_state, nullptr);
    if (new_state >= MRW_STATE_PAUSED)
      start(s);
    break;
  }
  default:
    break;
  }
}

// Before the scenario has started there is nothing to stop, so going down during set-up is
// ignored.
void mrw_validate_scenario_pipeline_stopping(MrwValidateScenario *s) {
  // A set-state action of the scenario itself may take the pipeline down and up again.
  if (!s->executing && s->started)
    mrw_validate_scenario_request_stop(s);
}

/* Called by the monitor once the scenario is in place. */
void mrw_validate_scenario_begin(MrwValidateScenario *s) {
  if (mrw_validate_scenario_handles_states(s))
    start(s);
}

// Runs the actions in a plain loop, without the idle steps. They never become current, so a
// completion call for one is ignored, and an asynchronous result is not waited for. The "done"
// signal is not emitted.
void mrw_validate_scenario_apply_config(MrwValidateScenario *s) {
  s->started = true;
  for (; s->next < s->actions->size(); ++s->next) {
    MrwValidateAction *action = (*s->actions)[s->next];
    execute(s, action);
  }
  s->finished = true;
}

/* ---- listing ---- */

namespace {

struct Listed {
  std::string name, path;
};

// Files are sorted by name within a directory, while the directories keep their search order. A
// directory that cannot be opened is skipped.
std::vector<Listed> available_scenarios() {
  std::vector<Listed> out;
  std::set<std::string> seen;
  for (const std::string &dir : scenario_dirs()) {
    g_autoptr(GDir) d = g_dir_open(dir.c_str(), 0, nullptr);
    if (d == nullptr)
      continue;
    std::vector<std::string> files;
    while (const gchar *entry = g_dir_read_name(d))
      if (g_str_has_suffix(entry, ".scenario"))
        files.emplace_back(entry);
    std::sort(files.begin(), files.end());
    for (const std::string &file : files) {
      g_autofree gchar *path = g_build_filename(dir.c_str(), file.c_str(), nullptr);
      std::string name = scenario_name_of(path);
      // Follows the same precedence as mrw_validate_scenario_find_file, so the listed path is the
      // one a search by that name finds.
      if (seen.insert(name).second) // the first directory wins
        out.push_back({name, path});
    }
  }
  return out;
}

// The string belongs to the structure and must be used before the structure is freed. NULL means
// that the field is missing or not a string.
const gchar *text_field(const MrwStructure *s, const gchar *field) {
  const GValue *v = s ? mrw_structure_get_value(s, field) : nullptr;
  return v && G_VALUE_HOLDS_STRING(v) ? g_value_get_string(v) : nullptr;
}

gboolean bool_field(const MrwStructure *s, const gchar *field) {
  const GValue *v = s ? mrw_structure_get_value(s, field) : nullptr;
  return v && G_VALUE_HOLDS_BOOLEAN(v) && g_value_get_boolean(v);
}

} // namespace

// Lists the named scenarios, or all that can be found when no names are given. A failure does not
// end the listing: with two names of which one is missing, the other is still printed and the
// result is 1. The result is 0 only if each step worked.
int mrw_validate_list_scenarios(gchar **names, gint num_names, gchar *output_file) {
  mrw_validate_ensure_init();
  int status = 0;
  std::vector<Listed> listed;
  if (num_names > 0 && names != nullptr) {
    for (gint i = 0; i < num_names; ++i) {
      g_autofree gchar *path = mrw_validate_scenario_find_file(names[i]);
      if (path == nullptr) {
        g_printerr("Could not find scenario '%s'\n", names[i]);
        status = 1;
        continue;
      }
      listed.push_back({scenario_name_of(path), path});
    }
  } else {
    listed = available_scenarios();
  }
  g_autoptr(GKeyFile) details = g_key_file_new();
  mrw_validate_printf(nullptr, "====================\nAvailable scenarios:\n====================\n");
  for (const Listed &l : listed) {
    g_autoptr(GError) error = nullptr;
    GList *structures = mrw_validate_scenario_read_file(l.path.c_str(), &error);
    if (structures == nullptr) {
      g_printerr("Could not read scenario '%s': %s\n", l.name.c_str(), error->message);
      status = 1;
      continue;
    }
    auto *first = static_cast<MrwStructure *>(structures->data);
    // Without a leading description the scenario is still listed, with "(no summary)" and both
    // flags false.
    const MrwStructure *description = mrw_structure_has_name(first, "description") ? first : nullptr;
    const gchar *summary = text_field(description, "summary");
    gboolean is_config = bool_field(description, "is-config");
    mrw_validate_printf(nullptr, "  %s%s: %s\n", l.name.c_str(), is_config ? " (config)" : "",
                        summary ? summary : "(no summary)");
    // The key file gets one group per scenario, named after it. It is filled even without an
    // output file, and then simply dropped.
    g_key_file_set_string(details, l.name.c_str(), "path", l.path.c_str());
    g_key_file_set_string(details, l.name.c_str(), "summary", summary ? summary : "");
    g_key_file_set_boolean(details, l.name.c_str(), "is-config", is_config);
    g_key_file_set_boolean(details, l.name.c_str(), "handles-states", bool_field(description, "handles-states"));
    // Freed last, because the summary points into the first structure.
    g_list_free_full(structures, reinterpret_cast<GDestroyNotify>(mrw_structure_free));
  }
  if (output_file != nullptr) {
    g_autoptr(GError) error = nullptr;
    if (!g_key_file_save_to_file(details, output_file, &error)) {
      g_printerr("Could not write the scenario details to %s: %s\n", output_file, error->message);
      status = 1;
    }
  }
  return status;
}
