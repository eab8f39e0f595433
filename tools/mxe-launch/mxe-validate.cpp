/* The validation hooks of mxe-launch-1.0: the pipeline runs under the validation library when a
 * scenario, a test file or --enable-validate asks for it, with a check that tracks get decoders
 * of their own kind only. Without validation the program sets the pipeline's states itself and
 * prints the position line. */
#include "mxe-launcher.h"

#include <mrw/validate/validate.h>

#include <cstring>

namespace {

// Registration in mxe_validate_activate and the reports in check_decoder must name the same id, so
// both take it from here.
const gchar *wrong_decoder_issue = "mxe::wrong-decoder-added";

// Destroy notify of the pipeline's "pposition-id" datum. It runs when mxe_validate_clean clears
// the datum, when another value replaces it, or when the pipeline is finalised, so the timer ends
// with the pipeline at the latest.
void remove_position_line(gpointer data) {
  guint id = GPOINTER_TO_UINT(data);
  if (id != 0)
    g_source_remove(id);
}

// Runs on the runner's "bin-add-post" hook for an element added to a bin. Anything without an
// element monitor, or whose monitor does not call it a decoder, is passed over. A decoder of class
// "Codec/Decoder/Video" below an audio track lacks "Audio" and is reported; below a video track it
// passes.
void check_decoder(MrwValidateRunner *, guint64, MrwBin *, MrwElement *element, gboolean, gpointer) {
  auto *monitor = static_cast<MrwValidateMonitor *>(g_object_get_data(G_OBJECT(element), "validate-monitor"));
  if (monitor == nullptr || !MRW_VALIDATE_IS_ELEMENT_MONITOR(monitor) ||
      !mrw_validate_element_monitor_is_decoder(MRW_VALIDATE_ELEMENT_MONITOR(monitor)))
    return;
  // The track may be several bins above the decoder, so the walk goes up parent by parent.
  // Reaching the top without meeting a track means there is no track type to compare with.
  MrwObject *parent = mrw_object_get_parent(MRW_OBJECT(element));
  while (parent != nullptr && !MXE_IS_TRACK(parent))
    parent = mrw_object_get_parent(parent);
  if (parent == nullptr)
    return;
  const gchar *klass = mrw_element_class_get_metadata(MRW_ELEMENT_GET_CLASS(element), "klass");
  // strstr() needs a string. An empty class matches nothing, so a decoder without this metadata is
  // reported in audio and video tracks alike.
  klass = klass ? klass : "";
  MXETrackType type = mxe_track_get_track_type(MXE_TRACK(parent));
  const gchar *element_name = mrw_object_get_name(MRW_OBJECT(element));
  const gchar *track_name = mrw_object_get_name(parent);
  // The type is compared as a whole, so a track that is neither purely audio nor purely video gets
  // no report. In a video track "Image" counts as well as "Video", which lets still picture
  // decoders through.
  if (type == MXE_TRACK_TYPE_AUDIO && !strstr(klass, "Audio"))
    mrw_validate_report(MRW_VALIDATE_REPORTER(monitor), MRW_VALIDATE_ISSUE_ID(wrong_decoder_issue),
                        "Adding non audio decoder %s in audio track %s.", element_name, track_name);
  else if (type == MXE_TRACK_TYPE_VIDEO && !strstr(klass, "Video") && !strstr(klass, "Image"))
    mrw_validate_report(MRW_VALIDATE_REPORTER(monitor), MRW_VALIDATE_ISSUE_ID(wrong_decoder_issue),
                        "Adding non video decoder %s in video track %s.", element_name, track_name);
}

// The wrong decoder issue is registered as critical, so a report of it also asks for a graph of
// the pipeline as it stands at that moment. The pipeline comes as plain signal data, without a
// reference of its own.
void report_added(MrwValidateRunner *, MrwValidateReport *report, MrwPipeline *pipeline) {
  if (mrw_validate_report_get_level(report) == MRW_VALIDATE_REPORT_LEVEL_CRITICAL)
    mrw_debug_bin_to_dot_file_with_ts(MRW_BIN(pipeline), MRW_DEBUG_GRAPH_SHOW_ALL, "mxe-launch--validate-error");
}

// The timeline description and options a scenario's description carries.
void apply_scenario_description(MXELauncher *launcher, MXELauncherParsedOptions *opts,
                                const MrwStructure *description) {
  // "args" is looked at only when "mxe-options" is absent; the two lists are not merged.
  g_auto(GStrv) words = mrw_validate_utils_get_strv(description, "mxe-options");
  if (words == nullptr)
    words = mrw_validate_utils_get_strv(description, "args");
  // Handled before the return below, so a scenario that gives "ignore-eos" but no words still has
  // its effect.
  const GValue *ignore = mrw_structure_get_value(description, "ignore-eos");
  if (ignore != nullptr && G_VALUE_HOLDS_BOOLEAN(ignore))
    opts->ignore_eos = g_value_get_boolean(ignore);
  if (words == nullptr)
    return;
  // The sinks of the real command line win over the scenario's.
  g_autofree gchar *videosink = g_strdup(opts->videosink), *audiosink = g_strdup(opts->audiosink);
  guint n = g_strv_length(words);
  // One slot for the program name, n for the words and one for the closing NULL. The parser skips
  // the first entry as the program name, so a filler has to stand there. With the words --mute,
  // +clip and a.ogg there are 5 slots, and after parsing argv holds something, +clip, a.ogg and
  // argc is 3.
  g_auto(GStrv) argv = g_new0(gchar *, n + 2);
  argv[0] = g_strdup("something");
  for (guint i = 0; i < n; ++i)
    argv[i + 1] = g_strdup(words[i]);
  gint argc = 0;
  g_autoptr(GError) error = nullptr;
  if (!mxe_launcher_parse_options(launcher, &argv, &argc, nullptr, &error))
    mxe_launcher_fatal("Could not parse the scenario's options: %s", error ? error->message : "");
  // The parse writes into the same option fields as the command line did, which is why copies were
  // taken before it. A sink that was not given earlier keeps what the scenario chose.
  if (videosink != nullptr) {
    g_free(opts->videosink);
    opts->videosink = g_steal_pointer(&videosink);
  }
  if (audiosink != nullptr) {
    g_free(opts->audiosink);
    opts->audiosink = g_steal_pointer(&audiosink);
  }
  // The words must be parsed first: the description is built from those the parser left over, and
  // from the track types and caps in opts. If only options were given, argc is 1 and the
  // description becomes NULL.
  g_free(opts->sanitized_timeline);
  opts->sanitized_timeline = mxe_launcher_sanitize_words(opts, argc, argv);
  if (!mxe_launcher_apply_sinks(launcher))
    mxe_launcher_fatal("Could not use the sinks the scenario names");
}

} // namespace

// Decides who drives the pipeline's states and records it in needs_set_state. What it attaches to
// the pipeline is taken off again by mxe_validate_clean, so the two calls belong together. Options
// that cannot be combined end the program instead of returning FALSE.
gboolean mxe_validate_activate(MrwPipeline *pipeline, MXELauncher *launcher, MXELauncherParsedOptions *opts) {
  if (!opts->enable_validate) {
    opts->needs_set_state = TRUE;
    // The timer id travels as pipeline data with its own destroy function, so clearing the datum
    // is enough to stop the position line.
    g_object_set_data_full(G_OBJECT(pipeline), "pposition-id",
                           GUINT_TO_POINTER(mxe_launcher_start_position_line(launcher)), remove_position_line);
    return TRUE;
  }
  mrw_validate_init_debug();
  mrw_validate_init();
  if (opts->testfile != nullptr) {
    if (opts->scenario != nullptr)
      mxe_launcher_fatal("Can not specify scenario and testfile at the same time");
    // With mute no sinks are handed over here; parse_test_file has already passed the mute setting
    // on as use_fakesinks.
    if (!opts->mute) {
      g_autoptr(MrwStructure) globals =
          mrw_structure_new("globals", "videosink", G_TYPE_STRING, opts->videosink ? opts->videosink : "autovideosink",
                            "audiosink", G_TYPE_STRING, opts->audiosink ? opts->audiosink : "autoaudiosink", nullptr);
      mrw_validate_set_globals(globals);
    }
  } else if (opts->scenario != nullptr && g_strcmp0(opts->scenario, "none") != 0) {
    // Scenario "seek" becomes "seek->mxepipeline*". The variable is set before the monitor is
    // created below, since the scenario is then fetched from that monitor. The name "none" leaves
    // validation on without setting a scenario here.
    g_autofree gchar *value = g_strconcat(opts->scenario, "->mxepipeline*", nullptr);
    g_setenv("MRW_VALIDATE_SCENARIO", value, TRUE);
  }
  mxe_validate_register_action_types();
  mrw_validate_issue_register(mrw_validate_issue_new(
      MRW_VALIDATE_ISSUE_ID(wrong_decoder_issue), "Wrong decoder type added to track.",
      "In a specific track type we should never create decoders for some other types (No audio decoder should be "
      "added in a Video track).",
      MRW_VALIDATE_REPORT_LEVEL_CRITICAL));
  MrwValidateRunner *runner = mrw_validate_runner_new();
  // Hook and signal are connected before the monitor is created, so that nothing it adds or
  // reports goes unseen.
  mrw_validate_runner_register_hook(runner, "bin-add-post", G_CALLBACK(check_decoder), nullptr);
  g_signal_connect(runner, "report-added", G_CALLBACK(report_added), pipeline);
  MrwValidateMonitor *monitor = mrw_validate_monitor_factory_create(MRW_OBJECT(pipeline), runner, nullptr);
  // A scenario can bring its own timeline and options, and it is known only once the monitor
  // exists. This is why opts and the sinks may still change this late.
  if (MrwValidateScenario *scenario = mrw_validate_monitor_get_scenario(monitor))
    if (const MrwStructure *description = mrw_validate_scenario_get_description(scenario))
      apply_scenario_description(launcher, opts, description);
  mrw_validate_reporter_set_handle_g_logs(MRW_VALIDATE_REPORTER(monitor));
  gboolean handles_states = FALSE;
  g_object_get(monitor, "handles-states", &handles_states, nullptr);
  // Only one side may drive the states: when the monitor handles them, the program must not set
  // them too.
  opts->needs_set_state = !handles_states;
  // The library keeps the monitor as the pipeline's "validate-monitor"; the reference is ours.
  g_object_set_data(G_OBJECT(pipeline), "mxe-validate-monitor-ref", monitor);
  g_object_set_data(G_OBJECT(pipeline), "runner-monitor", runner);
  return TRUE;
}

// Consumes the caller's reference to the pipeline, which must not be used afterwards. Without a
// runner the result is 0.
gint mxe_validate_clean(MrwPipeline *pipeline) {
  auto *runner = static_cast<MrwValidateRunner *>(g_object_get_data(G_OBJECT(pipeline), "runner-monitor"));
  auto *monitor = static_cast<MrwValidateMonitor *>(g_object_get_data(G_OBJECT(pipeline), "mxe-validate-monitor-ref"));
  gint code = 0;
  if (runner != nullptr) {
    code = mrw_validate_runner_exit(runner, TRUE);
    g_object_set_data(G_OBJECT(pipeline), "runner-monitor", nullptr);
  } else {
    // No runner means the run was not validated; clearing the datum calls remove_position_line.
    g_object_set_data(G_OBJECT(pipeline), "pposition-id", nullptr);
  }
  if (monitor != nullptr) {
    mrw_validate_reporter_purge_reports(MRW_VALIDATE_REPORTER(monitor));
    // The datum holds a bare pointer without a destroy function, so it is cleared before the
    // reference is given up and cannot be read stale.
    g_object_set_data(G_OBJECT(pipeline), "mxe-validate-monitor-ref", nullptr);
    g_object_unref(monitor);
  }
  g_object_unref(pipeline);
  // The runner goes last, so it still exists while the pipeline is being released.
  if (runner != nullptr)
    g_object_unref(runner);
  return code;
}

// Requests from sources other than a scenario are ignored, and so are states other than NULL,
// which is taken as the scenario's wish to end the program.
void mxe_validate_handle_request_state_change(MrwMessage *message, GApplication *app) {
  MrwObject *src = mrw_message_get_src(message);
  if (src == nullptr || !MRW_VALIDATE_IS_SCENARIO(src))
    return;
  MrwState state;
  mrw_message_parse_request_state(message, &state);
  if (state == MRW_STATE_NULL) {
    mrw_validate_printf(nullptr, "State change request NULL, quitting application\n");
    g_application_quit(app);
  }
}

void process_mxe_meta(const gchar *testfile) {
  g_autoptr(GError) error = nullptr;
  // The list owns its structures: meta and the value read from it are borrowed and stay valid only
  // until the list is freed at the end. An empty list changes nothing.
  GList *structures = mrw_validate_utils_structs_parse_from_filename(testfile, &error);
  const MrwStructure *meta = nullptr;
  for (GList *l = structures; l && !meta; l = l->next)
    if (mrw_structure_has_name(static_cast<MrwStructure *>(l->data), "meta"))
      meta = static_cast<MrwStructure *>(l->data);
  const GValue *v = meta ? mrw_structure_get_value(meta, "mxe") : nullptr;
  if (v != nullptr && G_VALUE_HOLDS_STRING(v)) {
    // The string holds bare fields, so a structure name is put in front to make it parse:
    // "compositor-factory=foo" becomes "mxe,compositor-factory=foo;".
    g_autofree gchar *text = g_strdup_printf("mxe,%s;", g_value_get_string(v));
    g_autoptr(MrwStructure) mxe = mrw_structure_from_string(text);
    if (mxe == nullptr) {
      g_warning("Failed to parse `mxe` meta: %s", text);
    } else if (const GValue *f = mrw_structure_get_value(mxe, "compositor-factory");
               f != nullptr && G_VALUE_HOLDS_STRING(f)) {
      const gchar *name = g_value_get_string(f);
      g_autoptr(MrwElementFactory) factory = mrw_element_factory_find(name);
      if (factory == nullptr) {
        g_message("Could not find compositor factory: %s", name);
      } else {
        // One rank above every compositor there is, so that this one is picked.
        guint max = 0;
        GList *all = mrw_registry_get_feature_list(mrw_registry_get(), MRW_TYPE_ELEMENT_FACTORY);
        for (GList *l = all; l; l = l->next) {
          const gchar *klass = mrw_element_factory_get_metadata(MRW_ELEMENT_FACTORY(l->data), "klass");
          if (klass && strstr(klass, "Compositor"))
            max = MAX(max, mrw_plugin_feature_get_rank(MRW_PLUGIN_FEATURE(l->data)));
        }
        mrw_plugin_feature_list_free(all);
        // With compositors ranked 256 and 257 the chosen one gets 258; if none is listed, max
        // stays 0 and it gets 1.
        mrw_plugin_feature_set_rank(MRW_PLUGIN_FEATURE(factory), max + 1);
        g_info("Setting compositor factory '%s' rank to %d (max was %d)", name, max + 1, max);
      }
    }
  }
  g_list_free_full(structures, (GDestroyNotify)mrw_structure_free);
}

gint mxe_validate_print_action_types(const gchar **types, gint num_types) {
  mrw_validate_init();
  // The editing actions have to be registered before printing, or they would be missing from the
  // list.
  mxe_validate_register_action_types();
  if (!mrw_validate_print_action_types(types, num_types)) {
    // Reported, not aborted on: the caller turns it into the exit status.
    g_critical("Could not print all wanted types");
    return 1;
  }
  return 0;
}

// Reached from parse_test_file while the command line is still being read, before
// mxe_validate_activate, so it has to initialise the library itself.
gboolean mxe_validate_setup_test_file(const gchar *testfile, gboolean use_fakesinks, GError **) {
  mrw_validate_init_debug();
  mrw_validate_init();
  mrw_validate_setup_test_file(testfile, use_fakesinks);
  return TRUE;
}

void mxe_validate_deinit(void) {
  // A run without validation may never have initialised the library, and then there is nothing to
  // shut down.
  if (mrw_validate_is_initialized())
    mrw_validate_deinit();
}
