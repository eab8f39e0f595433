/* mrw-validate-1.0: runs a pipeline from a description under the validation library, which
 * watches it, runs the chosen scenario on it and gives the verdict as the exit status. */
#include <mrw/mrw.h>
#include <mrw/validate/validate.h>

#include <gio/gio.h>
#include <glib.h>

#include <clocale>
#include <cstring>
#include <initializer_list>

namespace {

// What one validation run holds, released in this order when it ends.
struct Validation {
  MrwValidateRunner *runner = nullptr;
  MrwElement *pipeline = nullptr;
  MrwValidateMonitor *monitor = nullptr;
  GMainLoop *loop = nullptr;
  // TRUE from the first buffering message below 100 percent until the one that reports 100, so
  // that the pipeline is paused once and resumed once.
  gboolean buffering = FALSE;
  gboolean is_live = FALSE;
  // The test file whose args this run is (or NULL): it, not the end of the stream, ends the run.
  const gchar *testfile = nullptr;

  // Runs on each way out of run_monitored, so after a set-up that stopped early some members are
  // still NULL. The clearing calls accept that; the purge needs its own check, and has to come
  // before the monitor's reference is dropped.
  ~Validation() {
    g_clear_pointer(&loop, g_main_loop_unref);
    g_clear_object(&pipeline);
    g_clear_object(&runner);
    if (monitor != nullptr)
      mrw_validate_reporter_purge_reports(MRW_VALIDATE_REPORTER(monitor));
    g_clear_object(&monitor);
  }
};

void dump(MrwElement *pipeline, const gchar *name) {
  mrw_debug_bin_to_dot_file_with_ts(MRW_BIN(pipeline), MRW_DEBUG_GRAPH_SHOW_ALL, name);
}

// The state to return to once buffering is over. It is PLAYING unless the monitor says that a
// scenario handles the states and that scenario can be found; then the scenario's own target
// counts.
MrwState buffering_target(Validation *data) {
  gboolean handles_states = FALSE;
  g_object_get(data->monitor, "handles-states", &handles_states, nullptr);
  if (handles_states && MRW_VALIDATE_IS_BIN_MONITOR(data->monitor))
    if (MrwValidateScenario *scenario = mrw_validate_monitor_get_scenario(data->monitor))
      return mrw_validate_scenario_get_target_state(scenario);
  return MRW_STATE_PLAYING;
}

// Called from the main loop through the bus's signal watch. The user data is the Validation on
// run_monitored's stack, so run_pipeline disconnects this handler before that object goes. The
// callback can only stop the loop: the verdict comes from the runner afterwards.
void bus_callback(MrwBus *, MrwMessage *message, gpointer user_data) {
  auto *data = static_cast<Validation *>(user_data);
  MrwObject *src = mrw_message_get_src(message);
  switch (mrw_message_get_message_type(message)) {
  case MRW_MESSAGE_ERROR:
    dump(data->pipeline, "mrw-validate.error");
    [[fallthrough]];
  case MRW_MESSAGE_EOS:
    // A scenario or a test file decides when the run ends.
    if (g_getenv("MRW_VALIDATE_SCENARIO") == nullptr && data->testfile == nullptr)
      g_main_loop_quit(data->loop);
    break;
  case MRW_MESSAGE_WARNING: {
    dump(data->pipeline, "mrw-validate.warning");
    g_autoptr(GError) err = nullptr;
    g_autofree gchar *debug = nullptr;
    mrw_message_parse_warning(message, &err, &debug);
    // Both branches give a heap string, because the variable frees whichever one it gets.
    g_autofree gchar *path = src ? mrw_object_get_path_string(src) : g_strdup("(NULL)");
    mrw_validate_printf(nullptr, "WARNING: from element %s: %s\n", path, err && err->message ? err->message : "(NULL)");
    if (debug != nullptr)
      mrw_validate_printf(nullptr, "Additional debug info:\n%s\n", debug);
    break;
  }
  case MRW_MESSAGE_BUFFERING: {
    MrwState target = buffering_target(data);
    gint percent = 0;
    mrw_message_parse_buffering(message, &percent);
    if (!data->buffering)
      mrw_validate_printf(nullptr, "\n");
    // The stand-in framework's buffering messages carry no mode, so none is live.
    if (percent == 100) {
      // For the messages 40, 70 and 100, the first pauses the pipeline and sets the flag, the
      // second changes nothing, and the third clears the flag and resumes. When a scenario's
      // target is not PLAYING, the last step leaves the state alone. A 100 without an earlier
      // pause has nothing to undo.
      if (data->buffering) {
        data->buffering = FALSE;
        if (target == MRW_STATE_PLAYING)
          mrw_element_set_state(data->pipeline, MRW_STATE_PLAYING);
      }
    } else if (!data->buffering) {
      mrw_element_set_state(data->pipeline, MRW_STATE_PAUSED);
      data->buffering = TRUE;
    }
    break;
  }
  case MRW_MESSAGE_STATE_CHANGED: {
    // State messages from the elements inside the pipeline arrive here too; a graph is wanted only
    // for the changes of the pipeline as a whole.
    if (src != MRW_OBJECT(data->pipeline))
      break;
    MrwState old_state, new_state, pending;
    mrw_message_parse_state_changed(message, &old_state, &new_state, &pending);
    MRW_DEBUG("State changed (old: %s, new: %s, pending: %s)", mrw_state_get_name(old_state),
              mrw_state_get_name(new_state), mrw_state_get_name(pending));
    g_autofree gchar *name =
        g_strdup_printf("mrw-validate.%s_%s", mrw_state_get_name(old_state), mrw_state_get_name(new_state));
    dump(data->pipeline, name);
    break;
  }
  case MRW_MESSAGE_REQUEST_STATE: {
    MrwState state;
    mrw_message_parse_request_state(message, &state);
    // Only a scenario that asks for NULL ends the run. The pipeline is not stopped here: leaving
    // the loop lets run_pipeline do that and then collect the verdict.
    if (src != nullptr && MRW_VALIDATE_IS_SCENARIO(src) && state == MRW_STATE_NULL) {
      mrw_validate_printf(src, "State change request NULL, quitting mainloop\n");
      g_main_loop_quit(data->loop);
    }
    break;
  }
  default:
    // The stand-in framework posts no latency messages, so there is no latency to redo.
    break;
  }
}

// Turns the action's fields into a URI beside the one being played and sets it as the pipeline's
// suburi. Everything it needs is checked first, so on an error the pipeline is left as it was.
gint execute_set_subtitle(MrwValidateScenario *scenario, MrwValidateAction *action) {
  MrwValidateReporter *reporter = MRW_VALIDATE_REPORTER(scenario);
  const MrwValidateIssueId execution_error = MRW_VALIDATE_ISSUE_ID("scenario::execution-error");
  // The pipeline can be gone by the time the action runs. When it is there, the reference is given
  // back at each return.
  g_autoptr(MrwElement) pipeline = mrw_validate_scenario_get_pipeline(scenario);
  if (pipeline == nullptr) {
    mrw_validate_report(reporter, execution_error, "Can't execute a '%s' action after the pipeline has been destroyed.",
                        mrw_validate_action_get_type_name(action));
    return MRW_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED;
  }
  const MrwStructure *s = mrw_validate_action_get_structure(action);
  const GValue *file_value = mrw_structure_get_value(s, "subtitle-file");
  // This covers a missing field, a value of another type and a NULL string; the name built further
  // down reads the string without checking again.
  if (file_value == nullptr || !G_VALUE_HOLDS_STRING(file_value) || g_value_get_string(file_value) == nullptr) {
    mrw_validate_report(reporter, execution_error, "No 'subtitle-file' specified in 'set-subtile'");
    return MRW_VALIDATE_EXECUTE_ACTION_ERROR;
  }
  // Only a playbin has these; anything else gets an issue instead of a GLib warning.
  GObjectClass *klass = G_OBJECT_GET_CLASS(pipeline);
  if (g_object_class_find_property(klass, "current-uri") == nullptr ||
      g_object_class_find_property(klass, "suburi") == nullptr) {
    mrw_validate_report(reporter, execution_error, "The pipeline has no 'current-uri' and 'suburi' properties");
    return MRW_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED;
  }
  g_autofree gchar *current_uri = nullptr;
  g_object_get(pipeline, "current-uri", &current_uri, nullptr);
  if (current_uri == nullptr) {
    mrw_validate_report(reporter, execution_error, "The pipeline plays no URI to set a subtitle file beside");
    return MRW_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED;
  }
  const GValue *dir_value = mrw_structure_get_value(s, "subtitle-dir");
  // The folder is optional, and a value that is not a string is treated as if it were absent.
  const gchar *dir = dir_value && G_VALUE_HOLDS_STRING(dir_value) ? g_value_get_string(dir_value) : nullptr;
  g_autoptr(GFile) current = g_file_new_for_uri(current_uri);
  g_autofree gchar *basename = g_file_get_basename(current);
  g_autofree gchar *name = g_strdup_printf("%s%s%s%s", dir ? dir : "", dir ? G_DIR_SEPARATOR_S : "",
                                           basename ? basename : "", g_value_get_string(file_value));
  g_autoptr(GFile) parent = g_file_get_parent(current);
  g_autoptr(GFile) subtitle = parent ? g_file_get_child(parent, name) : g_file_new_for_path(name);
  g_autofree gchar *uri = g_file_get_uri(subtitle);
  mrw_validate_printf(action, "Setting subtitle file to: %s\n", uri);
  g_object_set(pipeline, "suburi", uri, nullptr);
  return MRW_VALIDATE_EXECUTE_ACTION_OK;
}

// Used in two places: for a run whose description has a playbin word, and for the printout of
// action types, which has no pipeline to look at. The parameter table is static, so it outlives
// the call, and ends with a row whose name is NULL.
void register_set_subtitle() {
  static const MrwValidateActionParameter params[] = {
      {"subtitle-file", "Sets a subtitles file on a playbin pipeline", TRUE, "string (A URI)", nullptr, nullptr, {}},
      {nullptr, nullptr, FALSE, nullptr, nullptr, nullptr, {}}};
  mrw_validate_register_action_type(
      "set-subtitle", "validate-launcher", execute_set_subtitle, params,
      "Action to set a subtitle file to use on a playbin pipeline.\n"
      "The subtitle file is given relative to the URI the playbin plays, with the subtitle-file\n"
      "field: it names the file beside the played one, the played file's name followed by that\n"
      "value. With a subtitle-dir field the file is looked for in that folder beside the played file.\n"
      "For example, when the playbin plays 'file:///some/movie.mov' and the action is\n"
      "'set-subtitle, subtitle-file=.en.srt', the subtitle URI becomes 'file:///some/movie.mov.en.srt'.",
      MRW_VALIDATE_ACTION_TYPE_NONE);
}

// Sets a property from its text form, as the framework does for its own command-line values.
gboolean set_object_arg(GObject *object, const gchar *name, const gchar *text, GError **error) {
  // The property's declared type decides how the text is read, so the property has to be found
  // before any conversion. The caller gets an error both for an unknown name and for text that
  // does not fit the type.
  GParamSpec *pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(object), name);
  if (pspec == nullptr) {
    g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, "no property '%s'", name);
    return FALSE;
  }
  GValue value = G_VALUE_INIT;
  g_value_init(&value, pspec->value_type);
  gboolean ok = mrw_value_deserialize(&value, text);
  if (ok)
    g_object_set_property(object, name, &value);
  else
    g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, "'%s' is not a value of %s", text,
                g_type_name(pspec->value_type));
  // The value was initialised before the conversion, so it is unset after success and failure
  // alike.
  g_value_unset(&value);
  return ok;
}

// Filled in by the option parser, which writes through the addresses given in new_option_context.
// The strings it stores are newly allocated and belong to this object; options that were not given
// stay NULL or FALSE.
struct Options {
  gchar *testfile = nullptr;
  gchar *scenario = nullptr;
  gchar *configs = nullptr;
  gchar *media_info = nullptr;
  gchar *verbosity = nullptr;
  gchar *output_file = nullptr;
  gboolean list_scenarios = FALSE, inspect_action_type = FALSE, use_fakesinks = FALSE, print_issue_types = FALSE;

  ~Options() {
    for (gchar *text : {testfile, scenario, configs, media_info, verbosity, output_file})
      g_free(text);
  }
};

GOptionContext *new_option_context(Options &opts) {
  // The entries carry the addresses of the fields of opts, so opts must stay in place and alive
  // for as long as the context may parse.
  const GOptionEntry options[] = {
      {"set-test-file", '\0', 0, G_OPTION_ARG_FILENAME, &opts.testfile, "Let you set a all container testfile",
       nullptr},
      {"set-scenario", '\0', 0, G_OPTION_ARG_FILENAME, &opts.scenario,
       "Let you set a scenario, it can be a full path to a scenario file or the name of the scenario (name of the "
       "file without the '.scenario' extension).",
       nullptr},
      {"list-scenarios", 'l', 0, G_OPTION_ARG_NONE, &opts.list_scenarios,
       "List the available scenarios that can be run", nullptr},
      {"use-fakesinks", 'm', 0, G_OPTION_ARG_NONE, &opts.use_fakesinks,
       "Use fakesinks when possible. This will have effect when using test files.", nullptr},
      {"verbosity", 'v', 0, G_OPTION_ARG_STRING, &opts.verbosity,
       "Set overall verbosity as defined by MrwValidateVerbosityFlags as a string", nullptr},
      {"scenarios-defs-output-file", '\0', 0, G_OPTION_ARG_FILENAME, &opts.output_file,
       "The output file to store scenarios details. Implies --list-scenarios", nullptr},
      {"inspect-action-type", 't', 0, G_OPTION_ARG_NONE, &opts.inspect_action_type,
       "Inspect the available action types with which to write scenarios. Specify an action type if you want its "
       "full description. If no action type is given the full list of available ones gets printed.Note that "
       "passing \"all\" as action type name, makes it output the full documentation for all types.",
       nullptr},
      {"print-issue-types", '\0', 0, G_OPTION_ARG_NONE, &opts.print_issue_types,
       "List all known issue types and their descriptions.", nullptr},
      {"set-media-info", '\0', 0, G_OPTION_ARG_FILENAME, &opts.media_info,
       "Set a media_info XML file descriptor to share information about the media file that will be reproduced.",
       nullptr},
      {"set-configs", '\0', 0, G_OPTION_ARG_STRING, &opts.configs,
       "Select a config scenario (one including 'is-config=true' in its description). Specify multiple ones using "
       "':' as separator. This option overrides the MRW_VALIDATE_SCENARIO environment variable.",
       nullptr},
      {nullptr, '\0', 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  GOptionContext *ctx = g_option_context_new("PIPELINE-DESCRIPTION");
  g_option_context_add_main_entries(ctx, options, nullptr);
  g_option_context_set_summary(
      ctx, "Runs a mrw launch pipeline, adding monitors to it to identify issues in the used elements. At the end a "
           "report will be printed. To view issues as they are created, set the env var MRW_DEBUG=validate:2 and it "
           "will be printed as morwen debugging");
  return ctx;
}

// Declared early because it and run_test_file call each other. The second call gets a test file
// name that is not NULL, and run_test_file accepts only NULL there, so there are two passes at the
// most.
int run_command_line(int argc, gchar **argv, const gchar *testfile_in_use);

// The second pass runs the test file's own args.
int run_test_file(const Options &opts, const gchar *testfile_in_use) {
  // Another test file there would start a third pass, and a file that names itself would never end.
  if (testfile_in_use != nullptr)
    mrw_validate_abort("The args of test file %s name a test file (%s): test files do not nest", testfile_in_use,
                       opts.testfile);
  // The scenario is part of what the test file sets up, so a second one from the command line is
  // refused.
  if (opts.scenario != nullptr)
    mrw_validate_abort("Can not specify scenario and testfile at the same time");
  // Done in the first pass, before the library's mrw_validate_init, which only the second pass
  // reaches.
  const MrwStructure *meta = mrw_validate_setup_test_file(opts.testfile, opts.use_fakesinks);
  g_auto(GStrv) args = mrw_validate_utils_get_strv(meta, "args");
  if (args == nullptr) {
    g_autofree gchar *text = mrw_structure_to_string(meta);
    mrw_validate_abort("No 'args' in .validatetest meta structure: %s", text);
  }
  // The words stay owned by args: option parsing moves the vector's entries around.
  guint n = g_strv_length(args);
  // Room for the program name, the n words and the closing NULL: three words make five entries,
  // the last left zero by g_new0. Only the array is freed here, not the words.
  g_autofree gchar **new_argv = g_new0(gchar *, n + 2);
  new_argv[0] = const_cast<gchar *>("mrw-validate-1.0");
  for (guint i = 0; i < n; ++i)
    new_argv[i + 1] = args[i];
  // The test file name is lent from opts, which stays alive in the outer pass until this inner one
  // has returned.
  return run_command_line((int)n + 1, new_argv, opts.testfile);
}

// The choice is handed on through the environment, so this has to run before mrw_validate_init.
// Scenario "a" with configs "b:c" gives "a:b:c"; configs alone give "b:c"; with neither, a value
// the user has set stays. bus_callback reads the same variable to see whether a scenario ends the
// run.
void select_scenarios(const Options &opts) {
  if (opts.scenario != nullptr) {
    g_autofree gchar *value =
        opts.configs ? g_strdup_printf("%s:%s", opts.scenario, opts.configs) : g_strdup(opts.scenario);
    g_setenv("MRW_VALIDATE_SCENARIO", value, TRUE);
  } else if (opts.configs != nullptr) {
    g_setenv("MRW_VALIDATE_SCENARIO", opts.configs, TRUE);
  }
}

// --list-scenarios, --inspect-action-type and --print-issue-types: false when none is asked for.
bool print_information(const Options &opts, int argc, gchar **argv, int *status) {
  // The first request found wins, in the order of these tests. Asking for an output file is enough
  // to get the listing. The words left after option parsing, without the program name, narrow down
  // what is printed.
  if (opts.list_scenarios || opts.output_file != nullptr) {
    *status = mrw_validate_list_scenarios(argv + 1, argc - 1, opts.output_file) ? 1 : 0;
    return true;
  }
  if (opts.inspect_action_type) {
    // Registered first, so that the printout includes this action although no pipeline is going to
    // be made.
    register_set_subtitle();
    *status = 0;
    if (!mrw_validate_print_action_types(const_cast<const gchar **>(argv + 1), argc - 1)) {
      MRW_ERROR("Could not print all wanted types");
      *status = -1;
    }
    return true;
  }
  if (opts.print_issue_types) {
    mrw_validate_print_issues();
    *status = 0;
    return true;
  }
  return false;
}

// The pipeline of the description words, always a pipeline element; 0, or the exit status.
int make_pipeline(int argc, gchar **argv, MrwElement **out) {
  g_autoptr(GError) err = nullptr;
  MrwElement *pipeline = nullptr;
  // One word is taken as a whole description in quotes and parsed as text. Several words go in as
  // a vector: an unquoted a ! b arrives with argc 4, and its words keep the shell's splitting.
  if (argc == 2) {
    mrw_validate_printf(nullptr, "**-> Pipeline: '%s'**\n", argv[1]);
    pipeline = mrw_parse_launch(argv[1], &err);
  } else {
    pipeline = mrw_parse_launchv(const_cast<const gchar **>(argv + 1), &err);
  }
  if (pipeline == nullptr) {
    mrw_validate_printf(nullptr, "Failed to create pipeline: %s\n",
                        err && err->message ? err->message : "unknown reason");
    return 1;
  }
  // From here on this function owns a reference, which each error path gives back and success
  // passes to the caller.
  g_object_ref_sink(pipeline);
  // The parser can hand back an element together with an error. Such a result is not run: a
  // missing element skips the test unless the settings ask for a failure, and other errors end
  // with status 1.
  if (err != nullptr) {
    if (g_error_matches(err, MRW_PARSE_ERROR, MRW_PARSE_ERROR_NO_SUCH_ELEMENT) &&
        !mrw_validate_fail_on_missing_plugin())
      mrw_validate_skip_test("missing plugin: %s", err->message);
    g_printerr("Erroneous pipeline: %s\n", err->message ? err->message : "unknown reason");
    g_object_unref(pipeline);
    return 1;
  }
  if (!MRW_IS_PIPELINE(pipeline)) {
    // A description of a single element or a bin is put into a pipeline, because run_pipeline
    // needs the bus of one. The new parent keeps the element, so the reference held here can go
    // and the one on the new pipeline takes its place.
    MrwElement *real = mrw_pipeline_new("");
    g_object_ref_sink(real);
    mrw_bin_add(MRW_BIN(real), pipeline);
    g_object_unref(pipeline);
    pipeline = real;
  }
  *out = pipeline;
  return 0;
}

// The monitor of the whole pipeline, with the verbosity and media info asked for; false (told)
// when one of them is unusable.
bool make_monitor(Validation &v, const Options &opts) {
  // Stored in v at once, so that the early returns below still have it released by the destructor.
  v.monitor = mrw_validate_monitor_factory_create(MRW_OBJECT(v.pipeline), v.runner, nullptr);
  g_autoptr(GError) err = nullptr;
  // Success leaves err NULL, which lets the media info step below use the same variable.
  if (opts.verbosity != nullptr && !set_object_arg(G_OBJECT(v.monitor), "verbosity", opts.verbosity, &err)) {
    // A verbosity that does not parse is a bad option, told as such.
    g_printerr("Error initializing: --verbosity: %s\n", err->message);
    return false;
  }
  mrw_validate_reporter_set_handle_g_logs(MRW_VALIDATE_REPORTER(v.monitor));
  if (opts.media_info != nullptr) {
    MrwValidateMediaDescriptorParser *parser =
        mrw_validate_media_descriptor_parser_new(v.runner, opts.media_info, &err);
    if (parser == nullptr) {
      const gchar *why = err && err->message ? err->message : "Unknown error";
      MRW_ERROR("Could not use %s as a media-info file (error: %s)", opts.media_info, why);
      // The debug log is off by default; the user must still learn why the run stopped.
      g_printerr("Could not use %s as a media-info file (error: %s)\n", opts.media_info, why);
      return false;
    }
    mrw_validate_monitor_set_media_descriptor(v.monitor, MRW_VALIDATE_MEDIA_DESCRIPTOR(parser));
    g_object_unref(parser);
  }
  return true;
}

// Sets PLAYING unless a scenario handles the states; false (with the status) when the pipeline
// refuses.
bool start_pipeline(Validation &v, int *ret) {
  gboolean handles_states = FALSE;
  g_object_get(v.monitor, "handles-states", &handles_states, nullptr);
  // A scenario that handles the states makes the first change itself, so nothing is set here and
  // the caller goes straight into the main loop.
  if (handles_states) {
    mrw_validate_printf(nullptr, "**-> Letting scenario handle set state**\n");
    return true;
  }
  switch (mrw_element_set_state(v.pipeline, MRW_STATE_PLAYING)) {
  case MRW_STATE_CHANGE_FAILURE:
    mrw_validate_printf(nullptr, "Pipeline failed to go to PLAYING state\n");
    // A failed change can leave some elements part of the way up; they are brought down before the
    // pipeline is released.
    mrw_element_set_state(v.pipeline, MRW_STATE_NULL);
    *ret = -1;
    return false;
  case MRW_STATE_CHANGE_ASYNC:
    // The carriage return lets the next line write over this one.
    mrw_validate_printf(nullptr, "Prerolling...\r");
    break;
  case MRW_STATE_CHANGE_NO_PREROLL:
    mrw_validate_printf(nullptr, "Pipeline is live.\n");
    v.is_live = TRUE;
    break;
  default:
    break;
  }
  mrw_validate_printf(nullptr, "**-> Pipeline started**\n");
  return true;
}

// Runs the monitored pipeline until the end, an error or the scenario stops it; the verdict.
int run_pipeline(Validation &v) {
  // The loop has to exist before the handler is connected, since bus_callback may be the one to
  // quit it.
  v.loop = g_main_loop_new(nullptr, FALSE);
  g_autoptr(MrwBus) bus = mrw_pipeline_get_bus(MRW_PIPELINE(v.pipeline));
  // Without the watch the bus emits no "message" signals. It is set up before the start, so
  // messages about the start are handled too, and is taken down again below.
  mrw_bus_add_signal_watch(bus);
  gulong handler = g_signal_connect(bus, "message", G_CALLBACK(bus_callback), &v);
  mrw_validate_printf(nullptr, "**-> Starting pipeline**\n");
  int ret = 0;
  // When the start fails there is no loop to run and no verdict to fetch, and the -1 stored in ret
  // is the result.
  bool run = start_pipeline(v, &ret);
  if (run) {
    g_main_loop_run(v.loop);
    mrw_element_set_state(v.pipeline, MRW_STATE_NULL);
    // Waits until the pipeline has really stopped, so that issues found while it shuts down are in
    // before the runner is asked for its verdict.
    mrw_element_get_state(v.pipeline, nullptr, nullptr, MRW_CLOCK_TIME_NONE);
  }
  // The handler holds the address of v, so it must be gone before the caller's object is.
  g_signal_handler_disconnect(bus, handler);
  mrw_bus_remove_signal_watch(bus);
  if (run) {
    int rep_err = mrw_validate_runner_exit(v.runner, TRUE);
    if (ret == 0) {
      ret = rep_err;
      if (rep_err != 0)
        mrw_validate_printf(nullptr, "Returning %d as errors were found\n", rep_err);
    }
  }
  return ret;
}

// The verdict of the pipeline run under a monitor; with started false, the status of a run that
// could not be set up.
int run_monitored(const Options &opts, int argc, gchar **argv, const gchar *testfile_in_use, bool *started) {
  // Local to this function, so that runner, pipeline and monitor are released on return, before
  // run_command_line shuts the libraries down.
  Validation v;
  v.testfile = testfile_in_use;
  v.runner = mrw_validate_runner_new();
  if (v.runner == nullptr) {
    g_printerr("Failed to setup Validate Runner\n");
    return 1;
  }
  if (int status = make_pipeline(argc, argv, &v.pipeline))
    return status;
  // The stand-in framework's bus never flushes on its own, so there is nothing to turn off.
  mrw_validate_spin_on_fault_signals();
  // The action is offered when a word starts with playbin in upper or lower case, so playbin3
  // counts as well. Word 0 is the program name. This comes before the monitor is made.
  for (int i = 1; i < argc; ++i)
    if (g_ascii_strncasecmp(argv[i], "playbin", strlen("playbin")) == 0) {
      register_set_subtitle();
      break;
    }
  if (!make_monitor(v, opts))
    return 1;
  *started = true;
  // With started set, the caller knows the number is a verdict and prints PASSED or FAILED;
  // earlier returns are plain exit statuses without that line.
  return run_pipeline(v);
}

// One pass over a command line: the program's, or the args of its test file.
int run_command_line(int argc, gchar **argv, const gchar *testfile_in_use) {
  // Declared before the context, so it is destroyed after it: the context's entries point into
  // this object.
  Options opts;
  g_autoptr(GOptionContext) ctx = new_option_context(opts);
  if (argc == 1) {
    g_autofree gchar *help = g_option_context_get_help(ctx, FALSE, nullptr);
    g_print("%s", help);
    return 1;
  }
  g_autoptr(GError) err = nullptr;
  // Parsing takes the options it knows out of argc and argv. What is left after the program name
  // is the pipeline description, or the names for one of the printouts.
  if (!g_option_context_parse(ctx, &argc, &argv, &err)) {
    g_printerr("Error initializing: %s\n", err->message);
    return 1;
  }

  mrw_init(nullptr, nullptr);
  mrw_validate_init_debug();
  // A test file ends this pass here. The scenario choice, mrw_validate_init and the run itself
  // happen in the second pass, on the file's own words.
  if (opts.testfile != nullptr)
    return run_test_file(opts, testfile_in_use);
  select_scenarios(opts);
  mrw_validate_init();
  int status = 0;
  if (print_information(opts, argc, argv, &status))
    return status;
  // Asked again because options alone leave no word to build a pipeline from.
  if (argc == 1) {
    g_autofree gchar *help = g_option_context_get_help(ctx, FALSE, nullptr);
    mrw_validate_printf(nullptr, "%s", help);
    return 1;
  }

  bool started = false;
  int ret = run_monitored(opts, argc, argv, testfile_in_use, &started);
  if (!started)
    return ret;
  mrw_validate_printf(nullptr, "\n=======> Test %s (Return value: %i)\n\n", ret == 0 ? "PASSED" : "FAILED", ret);
  mrw_validate_deinit();
  mrw_deinit();
  return ret;
}

} // namespace

int main(int argc, char **argv) {
  setlocale(LC_ALL, "");
  g_set_prgname("mrw-validate-1.0");
  // This platform hands the command line over as UTF-8 already.
  return run_command_line(argc, argv, nullptr);
}
