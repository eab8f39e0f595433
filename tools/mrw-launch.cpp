/* mrw-launch-1.0: builds a pipeline from a description given as words, runs it to the end of the
 * stream, an error or an interrupt, and reports what the pipeline's bus says. */
#include <mrw/mrw.h>

#include <glib.h>
#include <glib-unix.h>
// Has to come before gi18n-lib.h, which refuses to compile without it; _() then looks its strings
// up in this domain, the one main binds to the locale directory.
#define GETTEXT_PACKAGE "morwen-1.0"
#include <glib/gi18n-lib.h>

#include <unistd.h>

#include <atomic>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>

#ifndef MRW_LOCALEDIR
// Used only when the build does not define the directory; main hands it to bindtextdomain.
#define MRW_LOCALEDIR "/usr/share/locale"
#endif

namespace {

// Progress lines are printed unless quiet: the program's one global setting, read everywhere.
gboolean quiet = FALSE;

// What a run of the launcher holds; the bus handlers and the interrupt get it as user data.
struct Launch {
  // One strong reference, taken in make_pipeline and given back at the end of run_pipeline.
  MrwElement *pipeline = nullptr;
  GMainLoop *loop = nullptr;
  // Read by the bus's synchronous handler on the streaming thread too.
  std::atomic<MrwState> target_state{MRW_STATE_PAUSED};
  // Set on the main thread by on_application and read by sync_handler on whichever thread posts an
  // error, hence atomic.
  std::atomic<gboolean> interrupting{FALSE};
  // Stays MRW_CLOCK_TIME_NONE until play is called; run_main_loop then prints no execution time.
  guint64 play_start = MRW_CLOCK_TIME_NONE;
  // Becomes the exit status: 0 for a clean run, 1 after an error message, -1 when a state change
  // is refused (a POSIX shell sees that as 255).
  gint last_code = 0;
  // TRUE when the change to PAUSED returned NO_PREROLL; on_buffering then only prints the
  // percentage and leaves the state alone.
  gboolean is_live = FALSE;
  // TRUE from the first buffering message below 100 until one says 100. Meanwhile on_state_changed
  // puts off playing and query_position prints nothing.
  gboolean buffering = FALSE;
  // Remembers that PAUSED was reached, so that on_progress can start playback when it was put off
  // for progress.
  gboolean prerolled = FALSE;
  gboolean in_progress = FALSE;
  gboolean waiting_eos = FALSE;
  // Raised before it is printed, so the first described message is #1; it counts only when
  // messages are asked for.
  guint message_seq = 0;
  // Zero when no signal source is installed. on_sigint resets it when it removes itself, so that
  // run_pipeline does not remove the same source twice.
  guint sigint_source = 0;

  // What the command line asks the bus handlers for.
  gboolean tags = FALSE;
  gboolean toc = FALSE;
  gboolean messages = FALSE;
  gboolean eos_on_shutdown = FALSE;
  // Null-terminated array allocated by the option parser and owned here; stays null when no
  // property is excluded.
  gchar **exclude_args = nullptr;

  // Serves the early returns of launch_pipeline; after a full run loop and pipeline are already
  // null, which the clearing calls accept, as g_strfreev does.
  ~Launch() {
    g_clear_pointer(&loop, g_main_loop_unref);
    g_clear_object(&pipeline);
    g_strfreev(exclude_args);
  }
};

// The arguments are not evaluated when quiet. The statement wrapper lets the macro stand as the
// single unbraced branch of an if with an else, as many handlers use it.
#define PRINT(...)                                                                                                     \
  G_STMT_START {                                                                                                       \
    if (!quiet)                                                                                                        \
      mrw_print(__VA_ARGS__);                                                                                          \
  }                                                                                                                    \
  G_STMT_END

// The result is not to be freed. The placeholder keeps a null pointer from reaching a %s.
const gchar *name_or_null(MrwObject *o) {
  const gchar *name = o ? mrw_object_get_name(o) : nullptr;
  return name ? name : "(NULL)";
}

// The placeholder is duplicated so that callers can free the result in either case.
gchar *path_of(MrwObject *o) { return o ? mrw_object_get_path_string(o) : g_strdup("(NULL)"); }

// Takes nanoseconds and writes hours, minutes, seconds and nine decimals: 3723500000000 gives
// "1:02:03.500000000". Hours are not wrapped into days.
void format_time(gchar *buf, gsize size, guint64 t) {
  // The "no time" value has a fixed text of its own, 99:99:99.999999999, instead of being divided
  // into a huge number of hours.
  if (t == MRW_CLOCK_TIME_NONE) {
    g_snprintf(buf, size, "%u:%02u:%02u.%09u", 99u, 99u, 99u, 999999999u);
    return;
  }
  const guint64 second = G_GUINT64_CONSTANT(1000000000);
  g_snprintf(buf, size, "%u:%02u:%02u.%09u", (guint)(t / (second * 3600)), (guint)((t / (second * 60)) % 60),
             (guint)((t / second) % 60), (guint)(t % second));
}

void dump(Launch *launch, const gchar *name) {
  mrw_debug_bin_to_dot_file_with_ts(MRW_BIN(launch->pipeline), MRW_DEBUG_GRAPH_SHOW_ALL, name);
}

// Called from on_state_changed, on_buffering and on_progress, whichever finds the last obstacle
// gone. Each checks first that target_state is still PAUSED, so playback under way is not started
// again.
void play(Launch *launch) {
  PRINT(_("Setting pipeline to PLAYING ...\n"));
  // Taken before the state change, so the reported execution time includes the time the change
  // itself takes.
  launch->play_start = mrw_util_get_timestamp();
  // Set before the change: streaming starts inside it and may fail before it returns.
  launch->target_state = MRW_STATE_PLAYING;
  // On refusal the target goes back to PAUSED, and -1 may replace a 1 that sync_handler stored
  // while the change was running.
  if (mrw_element_set_state(launch->pipeline, MRW_STATE_PLAYING) == MRW_STATE_CHANGE_FAILURE) {
    mrw_printerr(_("ERROR: pipeline doesn't want to play.\n"));
    launch->last_code = -1;
    launch->target_state = MRW_STATE_PAUSED;
  }
}

// Removes its source after one call, so each request_quit stops the loop once.
gboolean quit_loop(gpointer data) {
  g_main_loop_quit(static_cast<Launch *>(data)->loop);
  return G_SOURCE_REMOVE;
}

// Quitting a loop that is not running yet is lost, and an error can come while PAUSED is being
// set, before the loop runs; so the quit waits in the loop's context and goes ahead of every
// message still queued on the bus.
void request_quit(Launch *launch) {
  GSource *source = g_idle_source_new();
  // An idle source has priority 200 by default and would wait behind sources of default priority
  // 0; high priority is -100 and goes first.
  g_source_set_priority(source, G_PRIORITY_HIGH);
  g_source_set_callback(source, quit_loop, launch, nullptr);
  // The null context is the default one, which the launcher's loop also runs on. Attaching works
  // from any thread, which matters because sync_handler may be on a streaming thread.
  g_source_attach(source, nullptr);
  // The context holds its own reference by now; this drops the one from creation.
  g_source_unref(source);
}

// Errors are told as they are posted, on whichever thread posts them.
MrwBusSyncReply sync_handler(MrwBus *, MrwMessage *message, gpointer data) {
  auto *launch = static_cast<Launch *>(data);
  MrwObject *src = mrw_message_get_src(message);
  switch (mrw_message_get_message_type(message)) {
  // Everything up to the interrupt note goes through mrw_printerr, so errors show even when quiet.
  case MRW_MESSAGE_ERROR: {
    dump(launch, "mrw-launch.error");
    g_autoptr(GError) err = nullptr;
    g_autofree gchar *debug = nullptr;
    mrw_message_parse_error(message, &err, &debug);
    const gchar *text = err && err->message ? err->message : "(NULL)";
    // A message without a source gets the shorter wording instead of a placeholder path.
    if (src != nullptr) {
      g_autofree gchar *path = path_of(src);
      mrw_printerr(_("ERROR: from element %s: %s\n"), path, text);
    } else {
      mrw_printerr(_("ERROR: %s\n"), text);
    }
    if (debug != nullptr)
      mrw_printerr(_("Additional debug info:\n%s\n"), debug);
    const MrwStructure *details = nullptr;
    mrw_message_parse_error_details(message, &details);
    if (details != nullptr) {
      g_autofree gchar *details_text = mrw_structure_to_string(details);
      mrw_printerr(_("Details:\n%s\n"), details_text);
    }
    // target_state is PAUSED until play sets PLAYING just before its state change, so an error
    // seen here with PAUSED came before playback was tried.
    if (launch->target_state == MRW_STATE_PAUSED)
      mrw_printerr(_("ERROR: pipeline doesn't want to preroll.\n"));
    else if (launch->interrupting)
      PRINT(_("An error happened while waiting for EOS\n"));
    // Stored before the quit is queued, so the code is in place when the loop ends.
    launch->last_code = 1;
    request_quit(launch);
    break;
  }
  case MRW_MESSAGE_STATE_CHANGED:
    // Elements inside the pipeline post their own state changes too; only those of the pipeline
    // itself produce a graph.
    if (src == MRW_OBJECT(launch->pipeline)) {
      MrwState old_state, new_state;
      mrw_message_parse_state_changed(message, &old_state, &new_state, nullptr);
      g_autofree gchar *name =
          g_strdup_printf("mrw-launch.%s_%s", mrw_state_get_name(old_state), mrw_state_get_name(new_state));
      dump(launch, name);
    }
    break;
  default:
    break;
  }
  // Passing the message on keeps it queued for bus_watch. Errors are passed as well, so they still
  // appear when messages are being described.
  return MRW_BUS_PASS;
}

// Each return gives newly allocated text, which print_tag frees.
gchar *sample_text(MrwSample *sample) {
  GBytes *buffer = mrw_sample_get_buffer(sample);
  if (buffer == nullptr)
    return g_strdup("NULL buffer");
  // Widened to match %llu whatever the platform's size type is.
  auto size = (unsigned long long)g_bytes_get_size(buffer);
  if (MrwCaps *caps = mrw_sample_get_caps(sample)) {
    g_autofree gchar *caps_text = mrw_caps_to_string(caps);
    return g_strdup_printf("buffer of %llu bytes, type: %s", size, caps_text);
  }
  return g_strdup_printf("buffer of %llu bytes", size);
}

// A value without a time part is given as its ISO 8601 text. Otherwise the zone follows the time:
// offset 0 gives "(UTC)", 2 gives "(UTC +2h)" and -3.5 gives "(UTC -3.5h)".
gchar *date_time_text(const MrwDateTime *dt) {
  if (!mrw_date_time_has_time(dt))
    return mrw_date_time_to_iso8601_string(dt);
  gfloat offset = mrw_date_time_get_time_zone_offset(dt);
  // Only a positive offset needs its sign added, since %g writes the minus itself and drops
  // needless decimals.
  g_autofree gchar *zone =
      offset == 0.0f ? g_strdup("(UTC)") : g_strdup_printf("(UTC %s%gh)", offset > 0.0f ? "+" : "", (double)offset);
  return g_strdup_printf("%04u-%02u-%02u %02u:%02u:%02u %s", (guint)mrw_date_time_get_year(dt),
                         (guint)mrw_date_time_get_month(dt), (guint)mrw_date_time_get_day(dt),
                         (guint)mrw_date_time_get_hour(dt), (guint)mrw_date_time_get_minute(dt),
                         (guint)mrw_date_time_get_second(dt), zone);
}

// One line per value of the tag; the name stands on the first.
void print_tag(const MrwStructure *list, const gchar *tag) {
  const GType type = mrw_tag_list_get_tag_type(list, tag);
  const guint count = mrw_tag_list_get_tag_size(list, tag);
  for (guint i = 0; i < count; ++i) {
    g_autofree gchar *text = nullptr;
    // Strings have their own branch because g_strdup_value_contents, used for other types below,
    // would quote and escape them.
    if (type == G_TYPE_STRING) {
      if (!mrw_tag_list_get_string_index(list, tag, i, &text)) {
        g_log("mrw-launch-1.0", G_LOG_LEVEL_WARNING, "Couldn't fetch string for %s tag", tag);
        continue; // a value the list counts but cannot give is left out
      }
    } else if (type == MRW_TYPE_SAMPLE) {
      MrwSample *sample = nullptr;
      if (!mrw_tag_list_get_sample_index(list, tag, i, &sample)) {
        g_log("mrw-launch-1.0", G_LOG_LEVEL_WARNING, "Couldn't fetch sample for %s tag", tag);
        continue;
      }
      text = sample_text(sample);
      // The text is already built, so the sample fetched for this value can go.
      mrw_sample_unref(sample);
    } else {
      const GValue *value = mrw_tag_list_get_value_index(list, tag, i);
      if (value == nullptr)
        continue;
      // A date-time value holding null falls through to the generic text instead of being read.
      if (G_VALUE_HOLDS(value, MRW_TYPE_DATE_TIME) && g_value_get_boxed(value) != nullptr)
        text = date_time_text(static_cast<const MrwDateTime *>(g_value_get_boxed(value)));
      else
        text = g_strdup_value_contents(value);
    }
    // The name is right-aligned in 16 columns, so "title" gets 11 spaces before it. An empty name
    // on later values keeps them in the same column.
    PRINT("%16s: %s\n", i == 0 ? tag : "", text);
  }
}

void print_tags(const MrwStructure *list) {
  for (guint i = 0; i < mrw_structure_n_fields(list); ++i)
    print_tag(list, mrw_structure_nth_field_name(list, i));
}

// Prints one entry and then its sub-entries by recursion. Each level adds 2 to the indent (0, 2, 4
// and so on), which is held at 40 so that deep nesting does not push the text ever further right.
void print_toc_entry(const MrwTocEntry *entry, guint depth) {
  const guint indent = MIN(depth, 40u);
  PRINT("%*s%s:", (int)indent, "", mrw_toc_entry_type_get_nick(mrw_toc_entry_get_entry_type(entry)));
  // -1 stands for a time that is not set. Start and stop are tested separately, so an entry may
  // show either, both or neither.
  gint64 start = -1, stop = -1;
  mrw_toc_entry_get_start_stop_times(entry, &start, &stop);
  gchar buf[32];
  if (start != -1) {
    format_time(buf, sizeof buf, (guint64)start);
    PRINT(" start: %s", buf);
  }
  if (stop != -1) {
    format_time(buf, sizeof buf, (guint64)stop);
    PRINT(" stop: %s", buf);
  }
  PRINT("\n");
  // The tag lines of entries print even when quiet.
  if (const MrwStructure *tags = mrw_toc_entry_get_tags(entry)) {
    for (guint i = 0; i < mrw_structure_n_fields(tags); ++i) {
      const gchar *tag = mrw_structure_nth_field_name(tags, i);
      // Only the first value of each tag is shown here, unlike print_tag, which goes through them
      // all.
      const GValue *value = mrw_tag_list_get_value_index(tags, tag, 0);
      if (value == nullptr)
        continue;
      g_autofree gchar *text = G_VALUE_HOLDS_STRING(value) ? g_value_dup_string(value) : mrw_value_serialize(value);
      // Tag lines stand at twice the indent plus two: column 4 under a top entry, 8 under its
      // children, 12 one level further down.
      mrw_print("%*s%s: %s\n", (int)(2 * (indent + 2)), " ", tag, text ? text : "NULL");
    }
  }
  for (GList *l = mrw_toc_entry_get_sub_entries(entry); l; l = l->next)
    print_toc_entry(static_cast<const MrwTocEntry *>(l->data), indent + 2);
}

// bus_watch calls this before the message's handler, so the description comes ahead of what the
// handler prints. The heading ends without a newline, and the structure text or "no message
// details" completes the line.
void describe_message(Launch *launch, MrwMessage *message) {
  MrwObject *src = mrw_message_get_src(message);
  const gchar *type = mrw_message_type_get_name(mrw_message_get_message_type(message));
  guint seq = ++launch->message_seq;
  if (src != nullptr && MRW_IS_ELEMENT(src)) {
    PRINT(_("Got message #%u from element \"%s\" (%s): "), seq, name_or_null(src), type);
  } else if (src != nullptr && MRW_IS_PAD(src)) {
    // A pad is named together with its parent, since pad names alone repeat between elements; one
    // without a parent shows '' in its place.
    MrwObject *parent = mrw_object_get_parent(src);
    PRINT(_("Got message #%u from pad \"%s:%s\" (%s): "), seq, parent ? name_or_null(parent) : "''", name_or_null(src),
          type);
  } else if (src != nullptr) {
    PRINT(_("Got message #%u from object \"%s\" (%s): "), seq, name_or_null(src), type);
  } else {
    PRINT(_("Got message #%u (%s): "), seq, type);
  }
  const MrwStructure *s = mrw_message_get_structure(message);
  if (s != nullptr) {
    g_autofree gchar *text = mrw_structure_to_string(s);
    PRINT("%s\n", text);
  } else {
    PRINT("no message details\n");
  }
}

/* ---- one handler per kind of message the bus watch reacts to ---- */

void on_eos(Launch *launch, MrwMessage *message) {
  // The watch is dispatched by the loop itself, so the loop is running here and can be quit
  // directly, without request_quit.
  PRINT(_("Got EOS from element \"%s\".\n"), name_or_null(mrw_message_get_src(message)));
  if (launch->eos_on_shutdown)
    PRINT(_("EOS received - stopping pipeline...\n"));
  g_main_loop_quit(launch->loop);
}

// A warning is only told: neither the exit code nor the loop is touched.
void on_warning(Launch *launch, MrwMessage *message) {
  dump(launch, "mrw-launch.warning");
  g_autoptr(GError) err = nullptr;
  g_autofree gchar *debug = nullptr;
  mrw_message_parse_warning(message, &err, &debug);
  g_autofree gchar *path = path_of(mrw_message_get_src(message));
  PRINT(_("WARNING: from element %s: %s\n"), path, err && err->message ? err->message : "(NULL)");
  if (debug != nullptr)
    PRINT(_("Additional debug info:\n%s\n"), debug);
}

// The line carries the debug text; an info message without any prints nothing.
void on_info(MrwMessage *message) {
  g_autoptr(GError) err = nullptr;
  g_autofree gchar *debug = nullptr;
  mrw_message_parse_info(message, &err, &debug);
  if (debug != nullptr)
    PRINT(_("INFO:\n%s\n"), debug);
}

void on_tag(Launch *launch, MrwMessage *message) {
  if (!launch->tags)
    return;
  MrwObject *src = mrw_message_get_src(message);
  if (src != nullptr && MRW_IS_ELEMENT(src)) {
    PRINT(_("FOUND TAG      : found by element \"%s\".\n"), name_or_null(src));
  } else if (src != nullptr && MRW_IS_PAD(src)) {
    MrwObject *parent = mrw_object_get_parent(src);
    PRINT(_("FOUND TAG      : found by pad \"%s:%s\".\n"), parent ? name_or_null(parent) : "''", name_or_null(src));
  } else if (src != nullptr) {
    PRINT(_("FOUND TAG      : found by object \"%s\".\n"), name_or_null(src));
  } else {
    PRINT(_("FOUND TAG\n"));
  }
  // The parsed list belongs to this function and is freed when it returns.
  g_autoptr(MrwStructure) list = nullptr;
  mrw_message_parse_tag(message, &list);
  if (list != nullptr)
    print_tags(list);
}

// A pipeline that is not live pauses while it buffers, and plays again (or for the first time)
// once it has all.
void on_buffering(Launch *launch, MrwMessage *message) {
  gint percent = 0;
  mrw_message_parse_buffering(message, &percent);
  // The carriage return leaves the cursor on the line, so the next percentage overwrites this one.
  PRINT("%s %d%%  \r", _("buffering..."), percent);
  if (launch->is_live)
    return;
  // With playback under way, messages of 40, 70 and 100 percent pause the pipeline at 40, change
  // nothing at 70 and resume at 100.
  if (percent == 100) {
    launch->buffering = FALSE;
    // A PAUSED target means playback has not begun, so play starts it and sets the start time. A
    // PLAYING target means only a pause for buffering is ending, and the start time must stay as
    // it is.
    if (launch->target_state == MRW_STATE_PAUSED) {
      play(launch);
    } else if (launch->target_state == MRW_STATE_PLAYING) {
      PRINT(_("Done buffering, setting pipeline to PLAYING ...\n"));
      mrw_element_set_state(launch->pipeline, MRW_STATE_PLAYING);
    }
  } else {
    // Pauses only on the first message of a buffering spell. target_state stays PLAYING, which
    // marks the pause as temporary for the branch above and for on_state_changed.
    if (!launch->buffering && launch->target_state == MRW_STATE_PLAYING) {
      PRINT(_("Buffering, setting pipeline to PAUSED ...\n"));
      mrw_element_set_state(launch->pipeline, MRW_STATE_PAUSED);
    }
    launch->buffering = TRUE;
  }
}

// Prerolled: plays unless buffering or progress is still under way.
void on_state_changed(Launch *launch, MrwMessage *message) {
  // Once the target is PLAYING, a pause for buffering or a lost clock also reports PAUSED; without
  // this test it would count as a fresh preroll and call play again.
  if (mrw_message_get_src(message) != MRW_OBJECT(launch->pipeline) || launch->target_state != MRW_STATE_PAUSED)
    return;
  MrwState new_state;
  mrw_message_parse_state_changed(message, nullptr, &new_state, nullptr);
  if (new_state != MRW_STATE_PAUSED)
    return;
  // Set before the checks below, because on_progress depends on it when playing is put off.
  launch->prerolled = TRUE;
  PRINT(_("Pipeline is PREROLLED ...\n"));
  // Whatever holds playback back also starts it later: on_buffering at 100 percent, or on_progress
  // when progress ends.
  if (launch->buffering)
    PRINT(_("Prerolled, waiting for buffering to finish...\n"));
  else if (launch->in_progress)
    PRINT(_("Prerolled, waiting for progress to finish...\n"));
  else
    play(launch);
}

void on_new_clock(MrwMessage *message) {
  MrwClock *clock = nullptr;
  mrw_message_parse_new_clock(message, &clock);
  PRINT("New clock: %s\n", clock ? name_or_null(MRW_OBJECT(clock)) : "NULL");
}

void on_toc(Launch *launch, MrwMessage *message) {
  if (!launch->toc)
    return;
  MrwObject *src = mrw_message_get_src(message);
  if (src != nullptr && MRW_IS_ELEMENT(src))
    PRINT(_("FOUND TOC      : found by element \"%s\".\n"), name_or_null(src));
  else if (src != nullptr)
    PRINT(_("FOUND TOC      : found by object \"%s\".\n"), name_or_null(src));
  else
    PRINT(_("FOUND TOC\n"));
  g_autoptr(MrwToc) contents = nullptr;
  mrw_message_parse_toc(message, &contents, nullptr);
  // An empty table is a null list, for which the loop body does not run.
  if (contents != nullptr)
    for (GList *l = mrw_toc_get_entries(contents); l; l = l->next)
      print_toc_entry(static_cast<const MrwTocEntry *>(l->data), 0);
}

void on_have_context(MrwMessage *message) {
  g_autoptr(MrwContext) context = nullptr;
  mrw_message_parse_have_context(message, &context);
  if (context == nullptr)
    return;
  g_autofree gchar *text = mrw_structure_to_string(mrw_context_get_structure(context));
  PRINT(_("Got context from element '%s': %s=%s\n"), name_or_null(mrw_message_get_src(message)),
        mrw_context_get_context_type(context), text);
}

// The interrupt handed over by on_sigint: stops, or first forces the end of the stream.
void on_application(Launch *launch, MrwMessage *message) {
  const MrwStructure *s = mrw_message_get_structure(message);
  // Elements may post application messages of their own; only the one built by on_sigint is acted
  // on.
  if (s == nullptr || !mrw_structure_has_name(s, "MrwLaunchInterrupt"))
    return;
  PRINT(_("Interrupt: Stopping pipeline ...\n"));
  // Set before the end of stream is forced, so that an error raised while the pipeline drains is
  // reported by sync_handler as happening during the wait.
  launch->interrupting = TRUE;
  if (!launch->eos_on_shutdown) {
    g_main_loop_quit(launch->loop);
  } else if (launch->waiting_eos) {
    PRINT(_("Interrupt while waiting for EOS - stopping pipeline...\n"));
    g_main_loop_quit(launch->loop);
  } else {
    PRINT(_("EOS on shutdown enabled -- Forcing EOS on the pipeline\n"));
    // The loop keeps running after this, so data already in the pipeline can drain; on_eos quits
    // it when the end of the stream is reported, or request_quit after an error.
    mrw_element_send_event(launch->pipeline, mrw_event_new_eos());
    PRINT(_("Waiting for EOS...\n"));
    launch->waiting_eos = TRUE;
  }
}

void on_element(MrwMessage *message) {
  const MrwStructure *s = mrw_message_get_structure(message);
  if (s != nullptr && mrw_structure_has_name(s, "missing-plugin")) {
    // The field's type is checked before it is read as a string; a missing or differently typed
    // name gives "(no description)".
    const GValue *v = mrw_structure_get_value(s, "name");
    const gchar *name = v && G_VALUE_HOLDS_STRING(v) ? g_value_get_string(v) : nullptr;
    PRINT(_("Missing element: %s\n"), name ? name : _("(no description)"));
  }
}

void on_request_state(Launch *launch, MrwMessage *message) {
  MrwState state;
  mrw_message_parse_request_state(message, &state);
  g_autofree gchar *path = path_of(mrw_message_get_src(message));
  PRINT(_("Setting state to %s as requested by %s...\n"), mrw_state_get_name(state), path);
  mrw_element_set_state(launch->pipeline, state);
}

void on_progress(Launch *launch, MrwMessage *message) {
  MrwProgressType type;
  g_autofree gchar *code = nullptr;
  g_autofree gchar *text = nullptr;
  mrw_message_parse_progress(message, &type, &code, &text);
  // Start and continue count as under way; every other type counts as over, however the operation
  // ended.
  launch->in_progress = type == MRW_PROGRESS_TYPE_START || type == MRW_PROGRESS_TYPE_CONTINUE;
  PRINT(_("Progress: (%s) %s\n"), code ? code : "(NULL)", text ? text : "(NULL)");
  // Plays only if the preroll came first. If progress ends before that, on_state_changed finds
  // in_progress cleared and plays by itself.
  if (!launch->in_progress && launch->prerolled && launch->target_state == MRW_STATE_PAUSED)
    play(launch);
}

void on_property_notify(Launch *launch, MrwMessage *message) {
  // Leaves before the value is serialized, work that would be wasted when quiet; the final line
  // can then use mrw_print directly.
  if (quiet)
    return;
  MrwObject *object = nullptr;
  const gchar *name = nullptr;
  const GValue *value = nullptr;
  mrw_message_parse_property_notify(message, &object, &name, &value);
  // g_strv_contains does not accept a null array, so the list is tested first.
  if (name == nullptr || (launch->exclude_args != nullptr && g_strv_contains(launch->exclude_args, name)))
    return;
  g_autofree gchar *text = nullptr;
  if (value == nullptr)
    text = g_strdup(_("(no value)"));
  else if (G_VALUE_HOLDS_STRING(value))
    text = g_value_dup_string(value);
  else
    text = mrw_value_serialize(value); // caps and structures come out as their text
  g_autofree gchar *path = path_of(object);
  mrw_print("%s: %s = %s\n", path, name, text ? text : "(NULL)");
}

// Runs on the main thread from the loop, unlike sync_handler, which sees each message first.
// Errors have no case here because sync_handler has already told them and queued the quit.
gboolean bus_watch(MrwBus *, MrwMessage *message, gpointer data) {
  auto *launch = static_cast<Launch *>(data);
  if (launch->messages)
    describe_message(launch, message);
  switch (mrw_message_get_message_type(message)) {
  case MRW_MESSAGE_EOS:
    on_eos(launch, message);
    break;
  case MRW_MESSAGE_WARNING:
    on_warning(launch, message);
    break;
  case MRW_MESSAGE_INFO:
    on_info(message);
    break;
  case MRW_MESSAGE_TAG:
    on_tag(launch, message);
    break;
  case MRW_MESSAGE_BUFFERING:
    on_buffering(launch, message);
    break;
  case MRW_MESSAGE_STATE_CHANGED:
    on_state_changed(launch, message);
    break;
  case MRW_MESSAGE_CLOCK_LOST:
    PRINT("Clock lost, selecting a new one\n");
    // Leaving PLAYING and entering it again is what makes the pipeline choose a new clock;
    // target_state is not changed by the detour.
    mrw_element_set_state(launch->pipeline, MRW_STATE_PAUSED);
    mrw_element_set_state(launch->pipeline, MRW_STATE_PLAYING);
    break;
  case MRW_MESSAGE_NEW_CLOCK:
    on_new_clock(message);
    break;
  case MRW_MESSAGE_LATENCY:
    PRINT(_("Redistribute latency...\n"));
    mrw_bin_recalculate_latency(MRW_BIN(launch->pipeline));
    break;
  case MRW_MESSAGE_TOC:
    on_toc(launch, message);
    break;
  case MRW_MESSAGE_HAVE_CONTEXT:
    on_have_context(message);
    break;
  case MRW_MESSAGE_APPLICATION:
    on_application(launch, message);
    break;
  case MRW_MESSAGE_ELEMENT:
    on_element(message);
    break;
  case MRW_MESSAGE_REQUEST_STATE:
    on_request_state(launch, message);
    break;
  case MRW_MESSAGE_PROGRESS:
    on_progress(launch, message);
    break;
  case MRW_MESSAGE_PROPERTY_NOTIFY:
    on_property_notify(launch, message);
    break;
  default:
    break;
  }
  // Keeps the watch installed until run_pipeline removes it.
  return TRUE;
}

// Lives on the stack of run_main_loop, which destroys the timeout source before returning, so the
// callback does not outlive it.
struct PositionLine {
  Launch *launch;
  gboolean tty; // the line ends in a carriage return and is written over
};

gboolean query_position(gpointer data) {
  auto *line = static_cast<PositionLine *>(data);
  Launch *launch = line->launch;
  // Buffering lines also end in a carriage return, and a position line would overwrite them.
  if (launch->buffering)
    return G_SOURCE_CONTINUE;
  gint64 position = -1, duration = -1;
  // A failed query is put back to -1: without a position nothing is printed, and without a
  // duration the fixed "no time" text stands in for it.
  if (!mrw_element_query_position(launch->pipeline, MRW_FORMAT_TIME, &position))
    position = -1;
  if (!mrw_element_query_duration(launch->pipeline, MRW_FORMAT_TIME, &duration))
    duration = -1;
  if (position >= 0) {
    gchar pos[32], dur[32];
    format_time(pos, sizeof pos, (guint64)position);
    format_time(dur, sizeof dur, duration >= 0 ? (guint64)duration : MRW_CLOCK_TIME_NONE);
    // Cuts the nine decimals down to one for times under ten hours: "0:00:12.345678901" becomes
    // "0:00:12.3".
    pos[9] = dur[9] = '\0';
    const char end = line->tty ? '\r' : '\n';
    // 30 seconds of 120 gives 25.0 %. The tests keep a zero duration out of the division and leave
    // the percentage off when the position is past the duration.
    if (duration > 0 && duration >= position)
      mrw_print("%s / %s (%.1f %%)%c", pos, dur, 100.0 * position / duration, end);
    else
      mrw_print("%s / %s%c", pos, dur, end);
  }
  return G_SOURCE_CONTINUE;
}

// Console interrupts: the signal source runs on the main thread and hands the work to the bus;
// it then removes itself, so that a second interrupt ends the process by default.
gboolean on_sigint(gpointer data) {
  auto *launch = static_cast<Launch *>(data);
  if (launch->pipeline != nullptr) {
    // Printed directly, so the interrupt is acknowledged even when quiet.
    mrw_print("handling interrupt.\n");
    MrwStructure *s =
        mrw_structure_new("MrwLaunchInterrupt", "message", G_TYPE_STRING, "Pipeline interrupted", nullptr);
    // The handler posts a message instead of quitting, so on_application decides between stopping
    // at once and forcing the end of the stream first.
    mrw_element_post_message(launch->pipeline, mrw_message_new_application(MRW_OBJECT(launch->pipeline), s));
  }
  // Returning G_SOURCE_REMOVE destroys the source, so its id must no longer be used by
  // run_pipeline.
  launch->sigint_source = 0;
  return G_SOURCE_REMOVE;
}

/* ---- the run: command line, pipeline, main loop, shut-down ---- */

struct Options {
  gboolean verbose = FALSE, no_fault = FALSE, print_version = FALSE, no_position = FALSE, force_position = FALSE;
  gchar *prog_name = nullptr;

  // The name is allocated by the option parser; g_free accepts null when none was given.
  ~Options() { g_free(prog_name); }
};

// The words after the options (the description), or FALSE (told) when the options do not parse.
gboolean parse_command_line(Options &opts, Launch &launch, int argc, char **argv, GStrv *words) {
  // The entries point straight into opts, launch and the global quiet, so parsing fills those
  // fields in place. N_ only marks the help texts for translation.
  const GOptionEntry options[] = {
      {"tags", 't', 0, G_OPTION_ARG_NONE, &launch.tags, N_("Output tags (also known as metadata)"), nullptr},
      {"toc", 'c', 0, G_OPTION_ARG_NONE, &launch.toc, N_("Output TOC (chapters and editions)"), nullptr},
      {"verbose", 'v', 0, G_OPTION_ARG_NONE, &opts.verbose, N_("Output status information and property notifications"),
       nullptr},
      {"quiet", 'q', 0, G_OPTION_ARG_NONE, &quiet, N_("Do not print any progress information"), nullptr},
      {"messages", 'm', 0, G_OPTION_ARG_NONE, &launch.messages, N_("Output messages"), nullptr},
      {"exclude", 'X', 0, G_OPTION_ARG_STRING_ARRAY, &launch.exclude_args,
       N_("Do not output status information for the specified property if verbose output is enabled (can be "
          "used multiple times)"),
       N_("PROPERTY-NAME")},
      {"prog-name", 'p', 0, G_OPTION_ARG_STRING, &opts.prog_name, N_("Set the name of the program"),
       N_("PROGRAM-NAME")},
      {"no-fault", 'f', 0, G_OPTION_ARG_NONE, &opts.no_fault, N_("Do not install a fault handler"), nullptr},
      {"eos-on-shutdown", 'e', 0, G_OPTION_ARG_NONE, &launch.eos_on_shutdown,
       N_("Force EOS on sources before shutting the pipeline down"), nullptr},
      {"version", 0, 0, G_OPTION_ARG_NONE, &opts.print_version, N_("Print version information and exit"), nullptr},
      {"no-position", 0, 0, G_OPTION_ARG_NONE, &opts.no_position,
       N_("Do not print current position of pipeline. If this option is unspecified, the position will be "
          "printed when stdout is a TTY. To enable printing position when stdout is not a TTY, use "
          "\"force-position\" option"),
       nullptr},
      {"force-position", 0, 0, G_OPTION_ARG_NONE, &opts.force_position,
       N_("Allow printing current position of pipeline even if stdout is not a TTY. This option has no effect if "
          "the \"no-position\" option is specified"),
       nullptr},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  g_autoptr(GOptionContext) ctx = g_option_context_new("PIPELINE-DESCRIPTION");
  g_option_context_add_main_entries(ctx, options, "morwen-1.0");
  // The library's own options are accepted next to the launcher's and are likewise taken out of
  // the words.
  g_option_context_add_group(ctx, mrw_init_get_option_group());
  g_autoptr(GError) err = nullptr;
  // The parser removes options from the array and frees their strings, so it needs a heap copy
  // rather than argv. The extra zeroed slot is the terminating null.
  g_auto(GStrv) args = g_new0(gchar *, argc + 1);
  for (int i = 0; i < argc; ++i)
    args[i] = g_strdup(argv[i]);
  if (!g_option_context_parse_strv(ctx, &args, &err)) {
    if (err != nullptr)
      mrw_printerr("Error initializing: %s\n", err->message ? err->message : "(NULL)");
    else
      mrw_printerr("Error initializing: Unknown error!\n");
    return FALSE;
  }
  // The words after the program name are the description.
  guint n = args[0] ? g_strv_length(args) - 1 : 0;
  *words = g_new0(gchar *, n + 1);
  // If "prog", "a", "!" and "b" remain after parsing, n is 3 and the words are "a", "!", "b" and a
  // closing null. The caller frees them.
  for (guint i = 0; i < n; ++i)
    (*words)[i] = g_strdup(args[i + 1]);
  return TRUE;
}

// The pipeline of the description (a lone element goes into one); FALSE (told) when there is none.
gboolean make_pipeline(Launch &launch, GStrv words) {
  g_autoptr(GError) err = nullptr;
  MrwElement *pipeline = mrw_parse_launchv(const_cast<const gchar **>(words), &err);
  if (pipeline == nullptr) {
    if (err != nullptr)
      mrw_printerr(_("ERROR: pipeline could not be constructed: %s.\n"), err->message ? err->message : "(NULL)");
    else
      mrw_printerr(_("ERROR: pipeline could not be constructed.\n"));
    return FALSE;
  }
  // Turns the floating reference of a new object into one that is owned here, so each failure path
  // below has to release it.
  g_object_ref_sink(pipeline);
  // The parser can return a pipeline and an error together; such a partial pipeline is dropped,
  // not run.
  if (err != nullptr) {
    mrw_printerr(_("WARNING: erroneous pipeline: %s\n"), err->message ? err->message : "(NULL)");
    g_object_unref(pipeline);
    return FALSE;
  }
  // The launcher later uses the object as a pipeline, for its bus among other things, so anything
  // else is put inside a real one.
  if (!MRW_IS_PIPELINE(pipeline)) {
    MrwElement *real = mrw_element_factory_make("pipeline", nullptr);
    if (real == nullptr) {
      mrw_printerr(_("ERROR: the 'pipeline' element wasn't found.\n"));
      g_object_unref(pipeline);
      return FALSE;
    }
    g_object_ref_sink(real);
    mrw_bin_add(MRW_BIN(real), pipeline);
    // The bin keeps the element from here on, so the reference held here can go.
    g_object_unref(pipeline);
    pipeline = real;
  }
  launch.pipeline = pipeline;
  return TRUE;
}

// Runs the main loop until the end of the stream, an error or an interrupt, with the position
// line on a terminal (or when forced).
void run_main_loop(Launch &launch, const Options &opts) {
  // Installed only now: an interrupt during the change to PAUSED still has the default effect and
  // ends the process.
  launch.sigint_source = g_unix_signal_add(SIGINT, on_sigint, &launch);
  PositionLine line = {&launch, isatty(STDOUT_FILENO)};
  GSource *position_source = nullptr;
  if (!opts.no_position && (line.tty || opts.force_position)) {
    // Every 100 milliseconds, so up to ten position lines a second.
    position_source = g_timeout_source_new(100);
    g_source_set_callback(position_source, query_position, &line, nullptr);
    g_source_attach(position_source, nullptr);
  }
  g_main_loop_run(launch.loop);
  // Destroying the source stops the callback, which points at the local line; the unref then drops
  // the reference from creation.
  if (position_source != nullptr) {
    g_source_destroy(position_source);
    g_source_unref(position_source);
  }
  // Skipped when the run ended before play was called, since there is no start time to subtract.
  if (launch.play_start != MRW_CLOCK_TIME_NONE) {
    const guint64 t = mrw_util_get_timestamp() - launch.play_start, second = G_GUINT64_CONSTANT(1000000000);
    PRINT(_("Execution ended after %u:%02u:%02u.%09u\n"), (guint)(t / (second * 3600)),
          (guint)((t / (second * 60)) % 60), (guint)((t / second) % 60), (guint)(t % second));
  }
}

// Prerolls the pipeline and runs it; the bus watch plays it once it has prerolled.
void run_pipeline(Launch &launch, const Options &opts) {
  gulong deep_notify_id = 0;
  // Makes property changes anywhere in the pipeline arrive as messages with their values, which
  // on_property_notify prints.
  if (opts.verbose)
    deep_notify_id = mrw_element_add_property_deep_notify_watch(launch.pipeline, nullptr, TRUE);
  g_autoptr(MrwBus) bus = mrw_pipeline_get_bus(MRW_PIPELINE(launch.pipeline));
  // Both handlers go in before the first state change, so that messages posted during it are
  // caught. They keep a pointer to launch, which must outlive the pipeline's activity.
  mrw_bus_set_sync_handler(bus, sync_handler, &launch, nullptr);
  mrw_bus_add_watch(bus, bus_watch, &launch);

  PRINT(_("Setting pipeline to PAUSED ...\n"));
  // The result only tells how the change began. When it is asynchronous, on_state_changed learns
  // of its end once the loop runs.
  MrwStateChangeReturn ret = mrw_element_set_state(launch.pipeline, MRW_STATE_PAUSED);
  // The loop is not run in this case, so a quit that sync_handler may have queued is not needed,
  // and -1 replaces its exit code.
  if (ret == MRW_STATE_CHANGE_FAILURE) {
    mrw_printerr(_("Failed to set pipeline to PAUSED.\n"));
    launch.last_code = -1;
  } else {
    if (ret == MRW_STATE_CHANGE_ASYNC) {
      PRINT(_("Pipeline is PREROLLING ...\n"));
    } else if (ret == MRW_STATE_CHANGE_NO_PREROLL) {
      PRINT(_("Pipeline is live and does not need PREROLL ...\n"));
      launch.is_live = TRUE;
    }
    run_main_loop(launch, opts);
    if (deep_notify_id != 0)
      mrw_element_remove_property_notify_watch(launch.pipeline, deep_notify_id);
  }

  PRINT(_("Setting pipeline to NULL ...\n"));
  // Comes before the loop and the pipeline are released, because sync_handler can still run during
  // this change and reads launch.pipeline.
  mrw_element_set_state(launch.pipeline, MRW_STATE_NULL);
  mrw_bus_remove_watch(bus);
  // Nonzero only when no interrupt arrived and the loop was run; g_source_remove complains about
  // an id that no longer exists.
  if (launch.sigint_source != 0)
    g_source_remove(launch.sigint_source);
  g_clear_pointer(&launch.loop, g_main_loop_unref);
  PRINT(_("Freeing pipeline ...\n"));
  g_clear_object(&launch.pipeline);
}

// Uses g_print, so the version shows even when quiet, under the name set by --prog-name if one was
// given.
void print_version() {
  g_autofree gchar *version = mrw_version_string();
  g_print("%s version %d.%d.%d\n", g_get_prgname(), 1, 29, 2);
  g_print("%s\n", version);
  g_print("Unknown package origin\n");
}

// The exit status of the run.
int launch_pipeline(int argc, char **argv) {
  // Options, launch and words clean up after themselves, so each early return below releases
  // whatever has been set up so far.
  Options opts;
  Launch launch;
  g_auto(GStrv) words = nullptr;
  if (!parse_command_line(opts, launch, argc, argv, &words))
    return 1;
  // Done ahead of the version output, which prints the program name.
  if (opts.prog_name != nullptr)
    g_set_prgname(opts.prog_name);
  // Answered before any pipeline is built, so no description is needed.
  if (opts.print_version) {
    print_version();
    return 0;
  }
  if (!make_pipeline(launch, words))
    return 1;
  // This platform needs no raised timer resolution; nothing is taken or given back for it.
  launch.loop = g_main_loop_new(nullptr, FALSE);
  run_pipeline(launch, opts);
  return launch.last_code;
}

} // namespace

int main(int argc, char **argv) {
  // Takes the locale from the environment first, so that the option help and messages can be
  // translated.
  setlocale(LC_ALL, "");
  bindtextdomain("morwen-1.0", MRW_LOCALEDIR);
  // GLib works in UTF-8, so translations are asked for in that encoding whatever the locale uses.
  bind_textdomain_codeset("morwen-1.0", "UTF-8");
  textdomain("morwen-1.0");
  g_set_prgname("mrw-launch-1.0");
  // Set here, ahead of launch_pipeline, because changing the environment once other threads run is
  // not reliable. TRUE replaces a value the user may have set.
  g_setenv("MRW_GL_XINITTHREADS", "1", TRUE);
  g_setenv("MRW_XINITTHREADS", "1", TRUE);
  int status = launch_pipeline(argc, argv);
  // By now launch_pipeline has returned and its destructors have released the pipeline and loop,
  // so the library is shut down last.
  mrw_deinit();
  return status;
}
