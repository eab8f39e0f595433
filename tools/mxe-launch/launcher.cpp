/* mxe-launch-1.0: builds an editing timeline from a project file or from the words of its
 * command line, and plays it back, renders it to a file or saves it as a project. The program
 * is a GApplication: its command-line step, start-up and shut-down do the work. This file holds
 * the application object, the timeline's tracks, the pipeline with its bus and position line,
 * and keyboard control; the command line and the rendering set-up have files of their own. */
#include "mxe-launcher.h"
#include "mxe-launcher-kb.h"

#include <glib-unix.h>
#include <unistd.h>

#include <csignal>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

struct _MXELauncher {
  GApplication parent_instance;
  MXETimeline *timeline;
  MXEPipeline *pipeline;
  // Not only a flag: it becomes the program's exit status when the application itself ends with 0,
  // and can hold the code that the validation clean-up returns.
  gint seenerrors;
  MXELauncherParsedOptions parsed_options;
  gint trick_mode;
  // The rate of the last seek that was accepted. Its sign gives the direction, and seek compares
  // it with the sign of a new rate.
  gdouble rate;
  // What the space key asked for last, which need not be the state the pipeline has reached yet.
  MrwState desired_state;
  gboolean mixing_note_printed; // the note that smart rendering turns mixing off, said once
};

G_DEFINE_TYPE(MXELauncher, mxe_launcher, G_TYPE_APPLICATION)

namespace {

const gchar *const trick_mode_texts[] = {"normal playback, trick modes disabled", "trick mode: default",
                                         "trick mode: default, no audio", "trick mode: key frames only",
                                         "trick mode: key frames only, no audio"};

const gchar *trick_mode_text(gint mode) {
  return mode >= 0 && mode < (gint)G_N_ELEMENTS(trick_mode_texts) ? trick_mode_texts[mode] : "unknown trick mode";
}

// The mode is the same index that trick_mode_texts uses; normal playback adds no flags.
guint trick_mode_flags(gint mode) {
  switch (mode) {
  case 1:
    return MRW_SEEK_FLAG_TRICKMODE;
  case 2:
    return MRW_SEEK_FLAG_TRICKMODE | MRW_SEEK_FLAG_TRICKMODE_NO_AUDIO;
  case 3:
    return MRW_SEEK_FLAG_TRICKMODE_KEY_UNITS;
  case 4:
    return MRW_SEEK_FLAG_TRICKMODE_KEY_UNITS | MRW_SEEK_FLAG_TRICKMODE_NO_AUDIO;
  default:
    return 0;
  }
}

enum class Colour { Red, Yellow, Green };

void print_message(Colour colour, FILE *stream, gboolean add_line_end, const gchar *format, va_list args) {
  g_autofree gchar *text = g_strdup_vprintf(format, args);
  const gchar *escape = colour == Colour::Red      ? "\033[31;01m"
                        : colour == Colour::Yellow ? "\033[33;01m"
                                                   : "\033[32;01m";
  // Escapes only where a terminal shows them as colours.
  gboolean colours = isatty(fileno(stream));
  const gchar *end = add_line_end ? "\n" : "";
  if (stream == stdout)
    colours ? mrw_print("%s%s%s\033[00m", escape, text, end) : mrw_print("%s%s", text, end);
  else
    colours ? mrw_printerr("%s%s%s\033[00m", escape, text, end) : mrw_printerr("%s%s", text, end);
}

// A negative time stands for unknown and prints as 99:99:99.999999999. Otherwise 3725500000000
// nanoseconds print as 1:02:05.500000000: one hour, two minutes, five seconds and the rest in nine
// digits. Callers give buffers of 32 bytes.
void format_time(gchar *buf, gsize size, gint64 t) {
  if (t < 0) {
    g_snprintf(buf, size, "%u:%02u:%02u.%09u", 99u, 99u, 99u, 999999999u);
    return;
  }
  const guint64 second = G_GUINT64_CONSTANT(1000000000), u = (guint64)t;
  g_snprintf(buf, size, "%u:%02u:%02u.%09u", (guint)(u / (second * 3600)), (guint)((u / (second * 60)) % 60),
             (guint)((u / second) % 60), (guint)(u % second));
}

} // namespace

void mxe_launcher_error(const gchar *format, ...) {
  va_list args;
  va_start(args, format);
  print_message(Colour::Red, stderr, TRUE, format, args);
  va_end(args);
}

void mxe_launcher_warning(const gchar *format, ...) {
  va_list args;
  va_start(args, format);
  print_message(Colour::Yellow, stderr, TRUE, format, args);
  va_end(args);
}

void mxe_launcher_ok(const gchar *format, ...) {
  va_list args;
  va_start(args, format);
  print_message(Colour::Green, stdout, TRUE, format, args);
  va_end(args);
}

// Does not return, and callers count on that: they use the value they tested right after the call.
// Leaving through exit skips the application's shut-down but still runs the atexit handlers, among
// them the one that removes the keyboard handler.
void mxe_launcher_fatal(const gchar *format, ...) {
  va_list args;
  va_start(args, format);
  g_autofree gchar *text = g_strdup_vprintf(format, args);
  va_end(args);
  // Told like a GLib error-level message, but ended with a status instead of an abort.
  fflush(stdout);
  g_printerr("** (%s:%d): ERROR **: %s\n", G_LOG_DOMAIN, (int)getpid(), text);
  exit(1);
}

/* ---- paths, saving, tracks ---- */

gchar *mxe_launcher_ensure_uri(const gchar *location) {
  if (g_uri_is_valid(location, G_URI_FLAGS_NONE, nullptr))
    return g_strdup(location);
  g_autofree gchar *absolute = g_canonicalize_filename(location, nullptr);
  return g_filename_to_uri(absolute, nullptr, nullptr);
}

namespace {

// Called once when the timeline has been made and again at shut-down. TRUE also means that there
// was nothing to save.
gboolean save_timeline(MXELauncher *self) {
  MXELauncherParsedOptions *opts = &self->parsed_options;
  MXEProject *project = MXE_PROJECT(mxe_extractable_get_asset(self->timeline));
  // For each clip asset that is a nested timeline, the timeline asset with the same id is added to
  // the project too, so that it is part of what gets saved.
  if (opts->embed_nesteds && project != nullptr) {
    GList *assets = mxe_project_list_assets(project, MXE_TYPE_URI_CLIP);
    for (GList *l = assets; l; l = l->next) {
      gboolean nested = FALSE;
      if (MXE_IS_URI_CLIP_ASSET(l->data))
        g_object_get(l->data, "is-nested-timeline", &nested, nullptr);
      if (!nested)
        continue;
      if (MXEAsset *subproject = mxe_asset_request(MXE_TYPE_TIMELINE, mxe_asset_get_id(MXE_ASSET(l->data)), nullptr)) {
        mxe_project_add_asset(project, subproject);
        g_object_unref(subproject);
      }
    }
    g_list_free_full(assets, g_object_unref);
  }
  // A save-only path comes first. Without one, a project loaded from a file gives NULL, because
  // project_loaded_cb does that save; a timeline from the command line uses the ordinary save
  // path.
  const gchar *path = opts->save_only_path ? opts->save_only_path : opts->load_path ? nullptr : opts->save_path;
  if (path == nullptr)
    return TRUE;
  g_autofree gchar *uri = mxe_launcher_ensure_uri(path);
  if (uri == nullptr)
    mxe_launcher_fatal("couldn't create uri for '%s", path);
  g_autoptr(GError) error = nullptr;
  if (!mxe_timeline_save_to_uri(self->timeline, uri, nullptr, TRUE, &error)) {
    mxe_launcher_error("Could not save the timeline to %s: %s", uri, error->message);
    return FALSE;
  }
  return TRUE;
}

// Without a caps text the track keeps the restriction it is created with. A text that does not
// parse ends the program, so the caller gets a usable track or no return at all.
MXETrack *track_new_with_caps(MXETrackType type, const gchar *caps_text) {
  MXETrack *track = type == MXE_TRACK_TYPE_VIDEO ? mxe_video_track_new() : mxe_audio_track_new();
  if (caps_text != nullptr) {
    g_autoptr(MrwCaps) caps = mrw_caps_from_string(caps_text);
    if (caps == nullptr)
      mxe_launcher_fatal("Could not create caps for %s from: %s", mxe_track_type_name(type), caps_text);
    mxe_track_set_restriction_caps(track, caps);
  }
  return track;
}

void set_track_caps(MXETrack *track, const gchar *caps_text) {
  // No text means that the track's present restriction stays.
  if (caps_text == nullptr)
    return;
  g_autoptr(MrwCaps) caps = mrw_caps_from_string(caps_text);
  if (caps == nullptr)
    mxe_launcher_fatal("Could not create caps for %s from: %s", mxe_track_type_name(mxe_track_get_track_type(track)),
                       caps_text);
  mxe_track_set_restriction_caps(track, caps);
}

} // namespace

// Goes through the layers in order and returns the first URI clip with that name, or NULL. The
// timeline keeps ownership of the clip.
MXEUriClip *mxe_launcher_find_uri_clip(MXETimeline *timeline, const gchar *name) {
  for (const GList *l = mxe_timeline_get_layers(timeline); l; l = l->next)
    for (const GList *c = mxe_layer_get_clips(MXE_LAYER(l->data)); c; c = c->next)
      if (MXE_IS_URI_CLIP(c->data) && !g_strcmp0(mxe_timeline_element_get_name(MXE_CLIP(c->data)), name))
        return MXE_URI_CLIP(c->data);
  return nullptr;
}

namespace {

void apply_mixing(MXELauncher *self, MXETrack *track) {
  MXELauncherParsedOptions *opts = &self->parsed_options;
  if (opts->disable_mixing || opts->smartrender)
    mxe_track_set_mixing(track, FALSE);
  // The note is for the case where smart rendering alone turned mixing off. This runs for each
  // track, and again when the track loop restarts, so a flag limits it to one printing.
  if (opts->smartrender && !opts->disable_mixing && !self->mixing_note_printed) {
    mrw_print("**Mixing is disabled for smart rendering to work**\n");
    self->mixing_note_printed = TRUE;
  }
}

gboolean set_timeline_user_options(MXELauncher *self, MXETimeline *timeline, const gchar *project_uri) {
  MXELauncherParsedOptions *opts = &self->parsed_options;
  // The tracks are rebuilt to mirror the streams of the named clip: two audio streams and one
  // video stream give two audio tracks and one video track.
  if (opts->profile_from != nullptr) {
    MXEUriClip *clip = mxe_launcher_find_uri_clip(timeline, opts->profile_from);
    if (clip == nullptr) {
      mxe_launcher_error("\nERROR: can't create profile from named clip, no such clip %s\n", opts->profile_from);
      return FALSE;
    }
    // Each removal changes the list, so the first track is fetched anew until none is left.
    while (const GList *t = mxe_timeline_get_tracks(timeline))
      mxe_timeline_remove_track(timeline, MXE_TRACK(t->data));
    MrwDiscovererInfo *info = mxe_uri_clip_asset_get_info(MXE_URI_CLIP_ASSET(mxe_extractable_get_asset(clip)));
    GList *audio = mrw_discoverer_info_get_audio_streams(info), *video = mrw_discoverer_info_get_video_streams(info);
    for (GList *l = audio; l; l = l->next)
      mxe_timeline_add_track(timeline, mxe_audio_track_new());
    for (GList *l = video; l; l = l->next)
      mxe_timeline_add_track(timeline, mxe_video_track_new());
    g_list_free(audio);
    g_list_free(video);
  }
  // These tell which kinds of track are left after the filtering, so that the last branch knows
  // what to add.
  gboolean has_video = FALSE, has_audio = FALSE;
retry:
  for (const GList *t = mxe_timeline_get_tracks(timeline); t; t = t->next) {
    MXETrack *track = MXE_TRACK(t->data);
    MXETrackType type = mxe_track_get_track_type(track);
    if (type == MXE_TRACK_TYPE_VIDEO)
      has_video = TRUE;
    if (type == MXE_TRACK_TYPE_AUDIO)
      has_audio = TRUE;
    apply_mixing(self, track);
    // Tracks copied from a clip's streams stay as they are; others go when their type is not among
    // the requested bits.
    if (opts->profile_from == nullptr && !(type & opts->track_types)) {
      mxe_timeline_remove_track(timeline, track);
      // The removal changed the list being walked, so the walk starts over with both flags
      // cleared. With only video requested and an audio and a video track present, the audio track
      // goes, and the second walk ends with has_video TRUE and has_audio FALSE.
      has_video = has_audio = FALSE;
      goto retry;
    }
  }
  // Outside a scenario or test file, or with a project or a copied profile, the tracks there are
  // get the caps. Otherwise tracks of a requested kind that are missing are created, with caps and
  // mixing set before they join the timeline.
  if ((opts->scenario == nullptr && opts->testfile == nullptr) || project_uri != nullptr ||
      opts->profile_from != nullptr) {
    for (const GList *t = mxe_timeline_get_tracks(timeline); t; t = t->next) {
      MXETrack *track = MXE_TRACK(t->data);
      set_track_caps(track, mxe_track_get_track_type(track) == MXE_TRACK_TYPE_VIDEO ? opts->video_track_caps
                                                                                    : opts->audio_track_caps);
    }
  } else {
    if (!has_video && (opts->track_types & MXE_TRACK_TYPE_VIDEO)) {
      MXETrack *track = track_new_with_caps(MXE_TRACK_TYPE_VIDEO, opts->video_track_caps);
      apply_mixing(self, track);
      if (!mxe_timeline_add_track(timeline, track))
        return FALSE;
    }
    if (!has_audio && (opts->track_types & MXE_TRACK_TYPE_AUDIO)) {
      MXETrack *track = track_new_with_caps(MXE_TRACK_TYPE_AUDIO, opts->audio_track_caps);
      apply_mixing(self, track);
      if (!mxe_timeline_add_track(timeline, track))
        return FALSE;
    }
  }
  if (opts->forward_tags)
    for (const GList *t = mxe_timeline_get_tracks(timeline); t; t = t->next)
      for (const GList *c = mrw_bin_get_children(MRW_BIN(t->data)); c; c = c->next) {
        // An element may have no factory; only the compositions inside a track are told to let
        // tags pass.
        MrwElementFactory *factory = mrw_element_get_factory(MRW_ELEMENT(c->data));
        if (factory && !g_strcmp0(mrw_plugin_feature_get_name(MRW_PLUGIN_FEATURE(factory)), "nlecomposition"))
          g_object_set(c->data, "drop-tags", FALSE, nullptr);
      }
  return TRUE;
}
/* ---- the timeline printout ---- */

void print_timeline(MXETimeline *timeline) {
  if (mxe_timeline_get_layers(timeline) == nullptr)
    return;
  g_autofree gchar *uri = mxe_command_line_formatter_get_timeline_uri(timeline);
  // The first five characters of the URI are left out. A text no longer than that prints as
  // nothing, which keeps the pointer inside the string.
  mrw_print("\nTimeline description: `%s`\n", strlen(uri) > 5 ? uri + 5 : "");
  mrw_print("====================\n\n");
  for (const GList *l = mxe_timeline_get_layers(timeline); l; l = l->next) {
    MXELayer *layer = MXE_LAYER(l->data);
    if (mxe_layer_get_clips(layer) == nullptr)
      continue;
    mrw_printerr("  layer %d: \n", mxe_layer_get_priority(layer));
    mrw_printerr("  --------\n");
    for (const GList *c = mxe_layer_get_clips(layer); c; c = c->next) {
      MXEClip *clip = MXE_CLIP(c->data);
      g_autofree gchar *label = nullptr;
      if (MXE_IS_URI_CLIP(clip)) {
        MXEAsset *asset = mxe_extractable_get_asset(clip);
        g_autofree gchar *streams = mxe_launcher_describe_media(mxe_uri_clip_asset_get_info(MXE_URI_CLIP_ASSET(asset)));
        label = g_strdup_printf("Clip from: '%s' [%s]", mxe_asset_get_id(asset), streams);
      } else {
        label = g_strdup(mxe_timeline_element_get_name(clip));
      }
      gchar start[32], inpoint[32], duration[32];
      // The times are unsigned in the timeline. One above the signed range turns negative in the
      // cast, and format_time then prints its mark for an unknown time.
      format_time(start, sizeof start, (gint64)mxe_timeline_element_get_start(clip));
      format_time(inpoint, sizeof inpoint, (gint64)mxe_timeline_element_get_inpoint(clip));
      format_time(duration, sizeof duration, (gint64)mxe_timeline_element_get_duration(clip));
      mrw_print("    - %s\n        start=%s", label, start);
      if (mxe_timeline_element_get_inpoint(clip) != 0)
        mrw_print(" inpoint=%s", inpoint);
      mrw_print(" duration=%s\n", duration);
    }
    if (l->next != nullptr)
      mrw_printerr("\n");
  }
  mrw_print("\n");
}

/* ---- bus, position ---- */

void dump(MXELauncher *self, const gchar *name) {
  mrw_debug_bin_to_dot_file_with_ts(MRW_BIN(self->pipeline), MRW_DEBUG_GRAPH_SHOW_ALL, name);
}

// Connected in run_pipeline and called from the application's main loop. It records errors and
// asks the application to quit; stopping and releasing the pipeline is left to the shut-down.
void bus_message_cb(MrwBus *, MrwMessage *message, MXELauncher *self) {
  switch (mrw_message_get_message_type(message)) {
  case MRW_MESSAGE_WARNING:
    dump(self, "mxe-launch.warning");
    break;
  case MRW_MESSAGE_ERROR: {
    dump(self, "mxe-launch-error");
    g_autoptr(GError) err = nullptr;
    g_autofree gchar *debug = nullptr;
    mrw_message_parse_error(message, &err, &debug);
    MrwObject *src = mrw_message_get_src(message);
    const gchar *name = src ? mrw_object_get_name(src) : nullptr;
    mxe_launcher_error("ERROR from element %s: %s\n", name ? name : "unknown", err ? err->message : "");
    mxe_launcher_error("Debugging info: %s\n", debug ? debug : "none");
    // Set before quitting, so that the exit status shows the error even though the application
    // itself ends normally.
    self->seenerrors = 1;
    mxe_launcher_quit(self);
    break;
  }
  case MRW_MESSAGE_EOS:
    dump(self, "mxe-launch.eos");
    // With ignore_eos the application stays up after the end, until a key, a signal or an error
    // stops it.
    if (!self->parsed_options.ignore_eos) {
      mxe_launcher_ok("\nDone\n");
      mxe_launcher_quit(self);
    }
    break;
  case MRW_MESSAGE_STATE_CHANGED:
    // Elements inside the pipeline report their changes too; only those of the pipeline itself
    // give a graph.
    if (mrw_message_get_src(message) == MRW_OBJECT(self->pipeline)) {
      MrwState old_state, new_state;
      mrw_message_parse_state_changed(message, &old_state, &new_state, nullptr);
      g_autofree gchar *name =
          g_strdup_printf("mxe-launch.%s_%s", mrw_state_get_name(old_state), mrw_state_get_name(new_state));
      dump(self, name);
    }
    break;
  case MRW_MESSAGE_REQUEST_STATE:
    mxe_validate_handle_request_state_change(message, G_APPLICATION(self));
    break;
  default:
    break;
  }
}

gboolean print_position(gpointer data) {
  auto *self = MXE_LAUNCHER(data);
  gint64 position = -1, duration = -1;
  // Checked first because the timer can outlive the pipeline, which the shut-down sets to NULL.
  // Returning REMOVE then ends the timer.
  if (self->pipeline == nullptr)
    return G_SOURCE_REMOVE;
  // The value is put back to -1 after a failed query, whatever the query may have written, so that
  // the time prints as unknown.
  if (!mrw_element_query_position(MRW_ELEMENT(self->pipeline), MRW_FORMAT_TIME, &position))
    position = -1;
  if (!mrw_element_query_duration(MRW_ELEMENT(self->pipeline), MRW_FORMAT_TIME, &duration))
    duration = -1;
  gchar pos[32], dur[32];
  format_time(pos, sizeof pos, position);
  format_time(dur, sizeof dur, duration);
  mrw_print("<position: %s duration: %s/>\r", pos, dur);
  fflush(stdout); // a line that ends in a carriage return is never flushed by a line end
  return G_SOURCE_CONTINUE;
}

/* ---- keyboard control ---- */

gboolean seek(MXELauncher *self, gint64 position, gdouble rate, gint mode) {
  MrwElement *pipeline = MRW_ELEMENT(self->pipeline);
  gboolean instant = mode == 1 || mode == 3 || mode == 4 || (mode < 0 || mode > 4 ? (mode & 5) != 0 : FALSE);
  gboolean done = FALSE;
  // An instant change works only within one direction: from 1.0 to 2.0 the product is positive,
  // from 1.0 to -1.0 it is negative and the flushing seek below is used. That seek is also the way
  // on when the instant event is refused.
  if (instant && rate * self->rate > 0)
    done = mrw_element_send_event(
        pipeline, mrw_event_new_seek(rate, MRW_FORMAT_TIME,
                                     (MrwSeekFlags)(trick_mode_flags(mode) | MRW_SEEK_FLAG_INSTANT_RATE_CHANGE),
                                     MRW_SEEK_TYPE_NONE, -1, MRW_SEEK_TYPE_NONE, -1));
  if (!done) {
    auto flags = (MrwSeekFlags)(trick_mode_flags(mode) | MRW_SEEK_FLAG_FLUSH | MRW_SEEK_FLAG_ACCURATE);
    // Forward, the position is where playback starts and the end stays open. Backward, it is where
    // playback starts as well, but as the upper bound: at 30 seconds with rate -1 the segment is 0
    // to 30 and runs down to 0.
    MrwEvent *event =
        rate >= 0 ? mrw_event_new_seek(rate, MRW_FORMAT_TIME, flags, MRW_SEEK_TYPE_SET, position, MRW_SEEK_TYPE_SET, -1)
                  : mrw_event_new_seek(rate, MRW_FORMAT_TIME, flags, MRW_SEEK_TYPE_SET, 0, MRW_SEEK_TYPE_SET, position);
    if (!mrw_element_send_event(pipeline, event))
      return FALSE;
  }
  // Stored only after an event was accepted, so a refused seek leaves the known rate as it was.
  self->rate = rate;
  self->trick_mode = mode;
  return TRUE;
}

gboolean set_rate_and_trick_mode(MXELauncher *self, gdouble rate, gint mode) {
  // A rate of 0 is turned down before any event is built. Stepping down from 0.1 gives 0, so the
  // key handler says the rate could not be changed and 0.1 stays.
  g_return_val_if_fail(rate != 0, FALSE);
  gint64 position;
  // The position is needed because a flushing seek has to name the point to go on from.
  if (!mrw_element_query_position(MRW_ELEMENT(self->pipeline), MRW_FORMAT_TIME, &position))
    return FALSE;
  return seek(self, position, rate, mode);
}

// The argument is a fraction of the whole duration, from -1 to 1, not a number up to 100. The
// current rate and trick mode are kept.
void relative_seek(MXELauncher *self, gdouble percent) {
  g_return_if_fail(percent >= -1.0 && percent <= 1.0);
  gint64 position, duration;
  if (!mrw_element_query_position(MRW_ELEMENT(self->pipeline), MRW_FORMAT_TIME, &position) ||
      !mrw_element_query_duration(MRW_ELEMENT(self->pipeline), MRW_FORMAT_TIME, &duration)) {
    mrw_print("\nCould not seek.\n");
    return;
  }
  const gint64 second = G_GINT64_CONSTANT(1000000000);
  gint64 step = (gint64)((gdouble)duration * percent);
  // A step is at least one second long. In a timeline of 60 seconds, 0.08 moves 4.8 seconds
  // forward, while -0.01 would be 0.6 seconds and becomes a full second back.
  if (step > -second && step < second)
    step = percent < 0 ? -second : second;
  gint64 target = position + step;
  // Going past the end closes the program instead of stopping at the last frame; going back beyond
  // the start is held at 0.
  if (target > duration) {
    mrw_print("\n%s\n", "Reached end of self list.");
    mxe_launcher_quit(self);
    return;
  }
  if (target < 0)
    target = 0;
  seek(self, target, self->rate, self->trick_mode);
}

void print_keyboard_help() {
  static const struct {
    const gchar *key;
    const gchar *help;
  } table[] = {{"space", "pause/unpause"},          {"q or ESC", "quit"},
               {"\342\206\222", "seek forward"},    {"\342\206\220", "seek backward"},
               {"+", "increase playback rate"},     {"-", "decrease playback rate"},
               {"t", "enable/disable trick modes"}, {"s", "change subtitle track"},
               {"0", "seek to beginning"},          {"k", "show keyboard shortcuts"}};
  // Widths are counted in characters, not bytes, since an arrow takes three bytes but one column.
  // The longest key, "q or ESC", has 8 characters, so an arrow gets 8 spaces after it and "space"
  // gets 4, and the colons line up.
  glong longest = 0;
  for (const auto &row : table)
    longest = MAX(longest, g_utf8_strlen(row.key, -1));
  mrw_print("\n\n%s\n\n", "Interactive mode - keyboard controls:");
  for (const auto &row : table) {
    mrw_print("\t%s", row.key);
    mrw_print("%-*s: ", (int)(longest - g_utf8_strlen(row.key, -1) + 1), "");
    mrw_print("%s\n", row.help);
  }
  mrw_print("\n");
}

void keyboard_cb(const gchar *key_input, gpointer data) {
  auto *self = MXE_LAUNCHER(data);
  gchar key = '\0';
  // Only input of a single byte can match the switch, in either case of a letter. Longer input,
  // such as an arrow key's sequence, leaves key at 0 and is compared as text further down.
  if (strlen(key_input) == 1)
    key = g_ascii_tolower(key_input[0]);
  if (self->pipeline == nullptr)
    return;
  switch (key) {
  case ' ':
    // The wanted state is flipped, not the one the pipeline is in, so a second press undoes the
    // first even while the change is still under way.
    self->desired_state = self->desired_state == MRW_STATE_PLAYING ? MRW_STATE_PAUSED : MRW_STATE_PLAYING;
    mrw_element_set_state(MRW_ELEMENT(self->pipeline), self->desired_state);
    return;
  case 'q':
  // The escape byte on its own. Arrow keys start with the same byte but are longer, so they do not
  // end up here.
  case 27:
    mxe_launcher_quit(self);
    return;
  case '+':
  case '-': {
    // The limits count as low steps going down and as high steps going up, so the way back
    // retraces the way out: 1.9, 2.0, 2.5 upwards and 2.5, 2.0, 1.9 downwards. The size of the
    // step depends on the magnitude only, so from -1.0 the plus key leads to -0.9.
    gdouble magnitude = fabs(self->rate), step;
    if (key == '+')
      step = magnitude < 2.0 ? 0.1 : magnitude < 4.0 ? 0.5 : 1.0;
    else
      step = magnitude <= 2.0 ? -0.1 : magnitude <= 4.0 ? -0.5 : -1.0;
    // Rounded to the hundredth, so that steps of 0.1 land on 0 exactly.
    gdouble rate = round((self->rate + step) * 100.0) / 100.0;
    if (set_rate_and_trick_mode(self, rate, self->trick_mode))
      mrw_print("Playback rate: %.2f"
                "                               \n",
                rate);
    else
      mrw_print("\n"
                "Could not change playback rate to %.2f"
                ".\n",
                rate);
    return;
  }
  case '0':
    seek(self, 0, self->rate, self->trick_mode);
    return;
  case 't': {
    self->trick_mode = (self->trick_mode + 1) % 6;
    if (set_rate_and_trick_mode(self, self->rate, self->trick_mode))
      mrw_print("Rate: %.2f (%s)                      \n", self->rate, trick_mode_text(self->trick_mode));
    else
      mrw_print("\nCould not change trick mode to %s.\n", trick_mode_text(self->trick_mode));
    return;
  }
  case 'k':
    print_keyboard_help();
    return;
  default:
    break;
  }
  // The terminal's sequences for the right and left arrow keys: eight percent of the duration
  // forward, one percent back.
  if (!strcmp(key_input, "\033[C")) {
    relative_seek(self, 0.08);
  } else if (!strcmp(key_input, "\033[D")) {
    relative_seek(self, -0.01);
  } else {
    // The cast to an unsigned type keeps bytes above 127 from being logged as negative numbers.
    MRW_LOG_AT(MRW_LEVEL_INFO, nullptr, "keyboard input:");
    for (const gchar *p = key_input; *p; ++p)
      MRW_LOG_AT(MRW_LEVEL_INFO, nullptr, "  code %3d", (guchar)*p);
  }
}

// atexit takes a function without arguments, which is what this one is for.
void remove_keyboard_handler() { mrw_play_kb_set_key_handler(nullptr, nullptr); }

// While keys are read the terminal is in single-key mode; an interrupt ends the run through the
// shut-down, so that the terminal gets its settings back.
gboolean on_interrupt(gpointer data) {
  mxe_launcher_quit(MXE_LAUNCHER(data));
  // Keeping the source means a second interrupt is handled the same way, instead of killing the
  // program before the terminal is put back.
  return G_SOURCE_CONTINUE;
}

/* ---- pipeline set-up ---- */

void project_loaded_cb(MXEProject *project, MXETimeline *timeline, MXELauncher *self);

// One missing asset is enough to end the run. The error mark also makes project_loaded_cb return
// at once if the project still reports itself as loaded.
void error_loading_asset_cb(MXEProject *, GError *error, const gchar *id, GType, MXELauncher *self) {
  mxe_launcher_error("Error loading asset %s: %s\n", id, error->message);
  self->seenerrors = 1;
  mxe_launcher_quit(self);
}

void error_loading_cb(MXEProject *, GError *error, MXELauncher *self) {
  mxe_launcher_error("Error loading timeline: '%s'\n", error->message);
  self->seenerrors = 1;
  mxe_launcher_quit(self);
}

// Makes one element to use as a sink from a description. On failure it returns NULL and hands the
// parser's error, if there is one, to the caller.
MrwElement *bin_from_description(const gchar *description, GError **error) {
  GError *parse_error = nullptr;
  MrwElement *top = mrw_parse_launch(description, &parse_error);
  // An error counts even when the parser also returned an element; that element is then dropped.
  if (parse_error != nullptr) {
    if (top != nullptr)
      g_object_unref(g_object_ref_sink(top));
    g_propagate_error(error, parse_error);
    return nullptr;
  }
  if (top == nullptr || !MRW_IS_PIPELINE(top))
    return top;
  // Several elements come in a pipeline of their own; a sink lives in a plain bin.
  g_object_ref_sink(top);
  MrwElement *bin = mrw_bin_new(nullptr);
  // Each move empties the list a little, so the first child is fetched again every time. The extra
  // reference keeps the child alive between leaving one bin and joining the other.
  while (const GList *children = mrw_bin_get_children(MRW_BIN(top))) {
    MrwElement *child = MRW_ELEMENT(g_object_ref(children->data));
    mrw_bin_remove(MRW_BIN(top), child);
    mrw_bin_add(MRW_BIN(bin), child);
    g_object_unref(child);
  }
  g_object_unref(top);
  return bin;
}

} // namespace

// Needs the pipeline from create_pipeline. It runs after the muting done there, so a sink named by
// the user is set after the fake one. A kind that was not named is left alone.
gboolean mxe_launcher_apply_sinks(MXELauncher *self) {
  MXELauncherParsedOptions *opts = &self->parsed_options;
  const struct {
    const gchar *description;
    const gchar *kind;
    void (*set)(MXEPipeline *, MrwElement *);
  } sinks[] = {{opts->videosink, "videosink", mxe_pipeline_preview_set_video_sink},
               {opts->audiosink, "audiosink", mxe_pipeline_preview_set_audio_sink}};
  for (const auto &s : sinks) {
    if (s.description == nullptr)
      continue;
    g_autoptr(GError) error = nullptr;
    MrwElement *sink = bin_from_description(s.description, &error);
    if (sink == nullptr) {
      MRW_ERROR("could not create the requested %s %s (err: %s), exiting", s.kind, s.description,
                error ? error->message : "");
      // Said on standard error too: a run that only failed in the debug log would leave no clue.
      mxe_launcher_error("Could not create the requested %s %s: %s", s.kind, s.description,
                         error ? error->message : "");
      return FALSE;
    }
    s.set(self->pipeline, sink);
  }
  return TRUE;
}

namespace {

// Used when the set-up fails. With both members NULL the shut-down has nothing to save or stop,
// and the key and timer callbacks do nothing.
void forget_pipeline(MXELauncher *self) {
  g_clear_object(&self->timeline);
  if (self->pipeline != nullptr)
    g_object_unref(self->pipeline);
  self->pipeline = nullptr;
}

// Makes the pipeline and the timeline, saves if asked to, and joins the two. On FALSE neither is
// left; on TRUE for a save-only run the timeline has not been put into the pipeline, which is why
// the start-up skips run_pipeline for such runs.
gboolean create_pipeline(MXELauncher *self, const gchar *description) {
  MXELauncherParsedOptions *opts = &self->parsed_options;
  g_autofree gchar *load_uri = nullptr;
  if (opts->load_path != nullptr) {
    mrw_print("Loading project from : %s\n", opts->load_path);
    if ((load_uri = mxe_launcher_ensure_uri(opts->load_path)) == nullptr)
      mxe_launcher_fatal("couldn't create uri for '%s'", opts->load_path);
  }
  self->pipeline = MXE_PIPELINE(g_object_ref_sink(mxe_pipeline_new()));
  if (opts->outputuri != nullptr)
    mxe_pipeline_set_mode(self->pipeline, MXE_PIPELINE_MODE_NONE);
  if (opts->testfile != nullptr)
    process_mxe_meta(opts->testfile);
  // A project file comes first. With a scenario or test file the project starts without a URI,
  // because those name the timeline later, in run_pipeline. Otherwise the words of the command
  // line are the timeline.
  const gchar *project_uri = load_uri ? load_uri : (opts->scenario || opts->testfile) ? nullptr : description;
  MXEProject *project = mxe_project_new(project_uri);
  // Connected before the timeline is extracted, so that signals sent from then on are not missed.
  g_signal_connect(project, "error-loading-asset", G_CALLBACK(error_loading_asset_cb), self);
  g_signal_connect(project, "loaded", G_CALLBACK(project_loaded_cb), self);
  g_signal_connect(project, "error-loading", G_CALLBACK(error_loading_cb), self);
  g_autoptr(GError) error = nullptr;
  self->timeline = mxe_asset_extract(MXE_ASSET(project), &error);
  g_object_unref(project);
  if (self->timeline == nullptr) {
    mxe_launcher_error("\nERROR: Could not create timeline because: %s\n", error ? error->message : "");
    forget_pipeline(self);
    return FALSE;
  }
  // A project file is committed in project_loaded_cb instead, when its content is there.
  if (opts->load_path == nullptr)
    mxe_timeline_commit(self->timeline);
  if (!save_timeline(self)) {
    forget_pipeline(self);
    return FALSE;
  }
  if (opts->save_only_path != nullptr)
    return TRUE;
  if (opts->mute) {
    mxe_pipeline_preview_set_audio_sink(self->pipeline, mrw_element_factory_make("fakeaudiosink", nullptr));
    mxe_pipeline_preview_set_video_sink(self->pipeline, mrw_element_factory_make("fakevideosink", nullptr));
  }
  if (!mxe_pipeline_set_timeline(self->pipeline, self->timeline)) {
    forget_pipeline(self);
    return FALSE;
  }
  return TRUE;
}

gboolean run_pipeline(MXELauncher *self) {
  MXELauncherParsedOptions *opts = &self->parsed_options;
  // For a project file these steps wait for project_loaded_cb, because the clips and tracks they
  // work on arrive with the loading. The bus and the hold below are needed in both cases.
  if (opts->load_path == nullptr) {
    // The words were used up by create_pipeline. Clearing them means that a text found after the
    // activation was put there by it.
    g_clear_pointer(&opts->sanitized_timeline, g_free);
    if (!mxe_validate_activate(MRW_PIPELINE(self->pipeline), self, opts))
      return FALSE;
    if (opts->sanitized_timeline != nullptr) {
      // A scenario or test file named the timeline.
      MXEProject *project = mxe_project_new(opts->sanitized_timeline);
      g_autoptr(GError) error = nullptr;
      // Loaded into the timeline that is already in the pipeline, so the pipeline need not be told
      // of another one.
      gboolean loaded = mxe_project_load(project, self->timeline, &error);
      g_object_unref(project);
      if (!loaded) {
        mxe_launcher_error("Could not load timeline: %s\n", opts->sanitized_timeline);
        g_clear_pointer(&opts->sanitized_timeline, g_free);
        return FALSE;
      }
    }
    if (!set_timeline_user_options(self, self->timeline, nullptr)) {
      mxe_launcher_error("Could not properly set tracks\n");
      return FALSE;
    }
    if (!mxe_launcher_set_rendering_details(self->pipeline, self->timeline, opts))
      mxe_launcher_fatal("Failed to setup rendering details\n");
  }
  MrwBus *bus = mrw_pipeline_get_bus(MRW_PIPELINE(self->pipeline));
  // The watch and the handler stay for the whole run; the shut-down takes both off again. The bus
  // reference is only needed for the connecting.
  mrw_bus_add_signal_watch(bus);
  g_signal_connect(bus, "message", G_CALLBACK(bus_message_cb), self);
  g_object_unref(bus);
  // Without a hold the application would have no reason to keep its main loop running and would
  // end before anything plays. mxe_launcher_quit ends the run in spite of it.
  g_application_hold(G_APPLICATION(self));
  return TRUE;
}

void project_loaded_cb(MXEProject *project, MXETimeline *timeline, MXELauncher *self) {
  MXELauncherParsedOptions *opts = &self->parsed_options;
  MRW_LOG_AT(MRW_LEVEL_INFO, nullptr, "Project loaded, playing it");
  // An asset or loading error has already asked the application to quit, so nothing is saved or
  // started.
  if (self->seenerrors)
    return;
  g_autofree gchar *project_uri = mxe_project_get_uri(project);
  if (opts->save_path != nullptr || opts->save_only_path != nullptr) {
    const gchar *path = opts->save_path ? opts->save_path : opts->save_only_path;
    // The path +r writes the project back to the URI it was loaded from; other paths are made into
    // URIs.
    g_autofree gchar *uri = !g_strcmp0(path, "+r") ? g_strdup(project_uri) : mxe_launcher_ensure_uri(path);
    if (uri == nullptr)
      mxe_launcher_fatal("couldn't create uri for '%s", path);
    mrw_print("\nSaving project to %s\n", uri);
    g_autoptr(GError) error = nullptr;
    if (!mxe_project_save(project, timeline, uri, nullptr, TRUE, &error)) {
      mrw_printerr("%s\n", error->message);
      self->seenerrors = 1;
      mxe_launcher_quit(self);
      return;
    }
    if (opts->save_only_path != nullptr) {
      mxe_launcher_quit(self);
      return;
    }
  }
  // The set-up may have dropped the pipeline by the time the signal comes.
  if (self->pipeline == nullptr)
    return;
  // The counterpart of the activation in run_pipeline, which leaves out projects loaded from a
  // file.
  if (opts->load_path != nullptr && project_uri != nullptr &&
      !mxe_validate_activate(MRW_PIPELINE(self->pipeline), self, opts)) {
    self->seenerrors = 1;
    mxe_launcher_quit(self);
    return;
  }
  if (!set_timeline_user_options(self, timeline, project_uri))
    mxe_launcher_fatal("Failed to set user options on timeline\n");
  if (project_uri != nullptr && !mxe_launcher_set_rendering_details(self->pipeline, self->timeline, opts))
    mxe_launcher_fatal("Failed to setup rendering details\n");
  // Without needs_set_state the pipeline's state is not touched here, and only the description is
  // printed.
  if (self->seenerrors || !opts->needs_set_state) {
    print_timeline(timeline);
    return;
  }
  // The changes made to the tracks above have to be committed before the pipeline starts.
  mxe_timeline_commit(timeline);
  MrwStateChangeReturn ready = mrw_element_set_state(MRW_ELEMENT(self->pipeline), MRW_STATE_READY);
  print_timeline(timeline);
  // The READY result is looked at only after the printout, so the description is shown even when
  // the start fails. PLAYING is not tried after a failed READY.
  if (ready == MRW_STATE_CHANGE_FAILURE ||
      mrw_element_set_state(MRW_ELEMENT(self->pipeline), MRW_STATE_PLAYING) == MRW_STATE_CHANGE_FAILURE)
    mxe_launcher_fatal("Failed to start the pipeline\n");
}

} // namespace

// Prints five times a second. The timer holds no reference to the launcher; it ends by itself once
// the pipeline is NULL, or through the returned source id.
guint mxe_launcher_start_position_line(MXELauncher *self) { return g_timeout_add(200, print_position, self); }

// Only asks the main loop to end, so callbacks can use it and go on to return; the clean-up
// follows in the shut-down step.
void mxe_launcher_quit(MXELauncher *self) { g_application_quit(G_APPLICATION(self)); }

MXELauncherParsedOptions *mxe_launcher_get_options(MXELauncher *self) { return &self->parsed_options; }

namespace {

// The command-line step: 0 when the application goes on to start, else the exit status.
int handle_command_line(MXELauncher *self, gchar ***arguments) {
  MXELauncherParsedOptions *opts = &self->parsed_options;
  gint argc = (gint)g_strv_length(*arguments);
  mrw_init(&argc, arguments);
  // Counted before the launcher's own options are taken out, so even a single option is enough to
  // go on to the start. The help at the end is for a command line without any words.
  gint nargs = argc;
  g_autoptr(GOptionContext) ctx = mxe_launcher_option_context_new(opts, argc, *arguments);
  g_autoptr(GError) error = nullptr;
  if (!mxe_launcher_parse_options(self, arguments, &argc, ctx, &error)) {
    mrw_init(nullptr, nullptr);
    if (error != nullptr)
      mxe_launcher_error("Error initializing: %s\n", error->message);
    else
      mxe_launcher_error("Error parsing command line arguments\n");
    return 1;
  }
  // Answered before the application is registered, so no start-up or pipeline is involved.
  if (opts->inspect_action_type)
    return mxe_validate_print_action_types(const_cast<const gchar **>(*arguments + 1), argc - 1);
  if (opts->load_path || opts->scenario || opts->testfile || opts->list_transitions || nargs > 1) {
    opts->sanitized_timeline = mxe_launcher_sanitize_words(opts, argc, *arguments);
    // Registering runs the start-up step, so the timeline and pipeline are made inside this call.
    // Failures there do not show in its result: they are kept in seenerrors, which main reads.
    if (!g_application_register(G_APPLICATION(self), nullptr, &error)) {
      mxe_launcher_error("Cannot register the application: %s", error ? error->message : "");
      return 1;
    }
    return 0;
  }
  g_autofree gchar *text = g_option_context_get_help(ctx, TRUE, nullptr);
  mrw_print("%s", text);
  return 1;
}

} // namespace

static gboolean mxe_launcher_local_command_line(GApplication *application, gchar ***arguments, int *exit_status) {
  *exit_status = handle_command_line(MXE_LAUNCHER(application), arguments);
  // TRUE tells GApplication that the command line has been dealt with here, so it neither
  // activates the application nor passes the words on.
  return TRUE;
}

static void mxe_launcher_startup(GApplication *application) {
  MXELauncher *self = MXE_LAUNCHER(application);
  MXELauncherParsedOptions *opts = &self->parsed_options;
  if (!mxe_init()) {
    mxe_launcher_error("Error initializing MXE\n");
    self->seenerrors = 1;
    // The parent's start-up has to be called even after a failure. As nothing holds the
    // application then, the run ends right away.
    G_APPLICATION_CLASS(mxe_launcher_parent_class)->startup(application);
    return;
  }
  // Keys are for playback only; a run that renders to a file does not touch the terminal.
  if (opts->interactive && opts->outputuri == nullptr) {
    if (mrw_play_kb_set_key_handler(keyboard_cb, self)) {
      mrw_print("Press 'k' to see a list of keyboard shortcuts.\n");
      // mxe_launcher_fatal leaves through exit without the shut-down step, and this still gets the
      // handler removed then.
      atexit(remove_keyboard_handler);
      g_unix_signal_add(SIGINT, on_interrupt, self);
      g_unix_signal_add(SIGTERM, on_interrupt, self);
    } else {
      mrw_print("Interactive keyboard handling in terminal not available.\n");
    }
  }
  // Listing the transitions makes no pipeline and takes no hold, so the program ends after
  // printing.
  if (opts->list_transitions) {
    GEnumClass *klass = G_ENUM_CLASS(g_type_class_ref(MXE_TYPE_VIDEO_STANDARD_TRANSITION_TYPE));
    for (guint i = 0; i < klass->n_values; ++i)
      mrw_print("%s\n", klass->values[i].value_nick);
    g_type_class_unref(klass);
  } else if (!create_pipeline(self, opts->sanitized_timeline)) {
    self->seenerrors = 1;
  } else if (opts->save_only_path == nullptr && (!mxe_launcher_apply_sinks(self) || !run_pipeline(self))) {
    self->seenerrors = 1;
  }
  // A save-only run on a project file has to stay up until the project has loaded;
  // project_loaded_cb saves it and quits. A timeline from the command line was already saved in
  // create_pipeline and needs no waiting.
  if (opts->save_only_path != nullptr && opts->load_path != nullptr)
    g_application_hold(application);
  G_APPLICATION_CLASS(mxe_launcher_parent_class)->startup(application);
}

static void mxe_launcher_shutdown(GApplication *application) {
  MXELauncher *self = MXE_LAUNCHER(application);
  // Saved before anything is taken apart, so that changes made to the timeline during the run are
  // included.
  if (self->timeline != nullptr)
    save_timeline(self);
  if (self->pipeline != nullptr) {
    // The pipeline is stopped first, while its bus is still connected; the watch and the handler
    // go next, and the clean-up, which releases the pipeline, comes last.
    mrw_element_set_state(MRW_ELEMENT(self->pipeline), MRW_STATE_NULL);
    MrwBus *bus = mrw_pipeline_get_bus(MRW_PIPELINE(self->pipeline));
    mrw_bus_remove_signal_watch(bus);
    // Disconnected by its user data, as run_pipeline keeps no handler id.
    g_signal_handlers_disconnect_by_data(bus, self);
    g_object_unref(bus);
    gint code = mxe_validate_clean(MRW_PIPELINE(self->pipeline));
    self->pipeline = nullptr; // released by the clean-up
    // An error seen during the run keeps its own value; the clean-up's code counts only when there
    // was none.
    if (self->seenerrors == 0)
      self->seenerrors = code;
  }
  mxe_validate_deinit();
  g_clear_pointer(&self->parsed_options.sanitized_timeline, g_free);
  G_APPLICATION_CLASS(mxe_launcher_parent_class)->shutdown(application);
}

static void mxe_launcher_finalize(GObject *object) {
  MXELauncher *self = MXE_LAUNCHER(object);
  MXELauncherParsedOptions *opts = &self->parsed_options;
  // The launcher owns all of these strings. A string option added to the parsed options has to be
  // added here as well, or it is never freed.
  for (gchar **text :
       {&opts->save_path, &opts->save_only_path, &opts->load_path, &opts->scenario, &opts->testfile, &opts->format,
        &opts->outputuri, &opts->encoding_profile, &opts->profile_from, &opts->container_profile, &opts->videosink,
        &opts->audiosink, &opts->sanitized_timeline, &opts->video_track_caps, &opts->audio_track_caps})
    g_clear_pointer(text, g_free);
  // Covers runs that ended without the shut-down step; after a normal one the pipeline is already
  // NULL.
  g_clear_object(&self->timeline);
  g_clear_object(&self->pipeline);
  G_OBJECT_CLASS(mxe_launcher_parent_class)->finalize(object);
}

static void mxe_launcher_class_init(MXELauncherClass *klass) {
  G_OBJECT_CLASS(klass)->finalize = mxe_launcher_finalize;
  GApplicationClass *app = G_APPLICATION_CLASS(klass);
  app->local_command_line = mxe_launcher_local_command_line;
  app->startup = mxe_launcher_startup;
  app->shutdown = mxe_launcher_shutdown;
}

// GObject hands over zeroed memory, so only members that start with another value are set. The
// rate must not be 0, since seek multiplies by it to compare directions, and PLAYING makes the
// first press of the space key pause.
static void mxe_launcher_init(MXELauncher *self) {
  self->parsed_options.track_types = (MXETrackType)(MXE_TRACK_TYPE_AUDIO | MXE_TRACK_TYPE_VIDEO);
  self->parsed_options.interactive = TRUE;
  self->rate = 1.0;
  self->desired_state = MRW_STATE_PLAYING;
}

MXELauncher *mxe_launcher_new(void) {
  // NON_UNIQUE lets several launchers run side by side; otherwise a second one would pass its
  // command line to the first.
  return MXE_LAUNCHER(g_object_new(MXE_TYPE_LAUNCHER, "application-id", MXE_LAUNCH_APPLICATION_ID, "flags",
                                   G_APPLICATION_NON_UNIQUE | G_APPLICATION_HANDLES_COMMAND_LINE, nullptr));
}

int main(int argc, char **argv) {
  setlocale(LC_ALL, "");
  g_set_prgname("mxe-launch-1.0");
  MXELauncher *launcher = mxe_launcher_new();
  int status = g_application_run(G_APPLICATION(launcher), argc, argv);
  // Read before the launcher is released. It brings in errors from the start-up, the bus and the
  // clean-up, which the application's own status does not show.
  if (status == 0)
    status = launcher->seenerrors;
  g_object_unref(launcher);
  // Libraries are shut down in the reverse order of their start, and only after the launcher's
  // last objects are gone.
  mxe_deinit();
  mrw_deinit();
  return status;
}
