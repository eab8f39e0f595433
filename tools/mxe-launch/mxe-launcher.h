/* The application object of mxe-launch-1.0 and what its companions (command line, rendering
 * set-up, keyboard control and the validation hooks) share with it. */
#pragma once

#include <mxe/mxe.h>
#include <gio/gio.h>

G_BEGIN_DECLS

typedef struct {
  gboolean mute;
  gboolean disable_mixing;
  gchar *save_path;
  gchar *save_only_path;
  gchar *load_path;
  MXETrackType track_types;
  gboolean smartrender;
  gchar *scenario;
  gchar *testfile;
  gchar *format;
  gchar *outputuri;
  gchar *encoding_profile;
  gchar *profile_from;
  gchar *container_profile;
  gchar *videosink;
  gchar *audiosink;
  gboolean list_transitions;
  gboolean inspect_action_type;
  gchar *sanitized_timeline;
  gchar *video_track_caps;
  gchar *audio_track_caps;
  gboolean embed_nesteds;
  gboolean enable_validate;
  gboolean needs_set_state;
  gboolean ignore_eos;
  gboolean interactive;
  gboolean forward_tags;
} MXELauncherParsedOptions;

#define MXE_TYPE_LAUNCHER (mxe_launcher_get_type())
G_DECLARE_FINAL_TYPE(MXELauncher, mxe_launcher, MXE, LAUNCHER, GApplication)

MXELauncher *mxe_launcher_new(void);
MXELauncherParsedOptions *mxe_launcher_get_options(MXELauncher *launcher);
/* Parses words as a command line with the launcher's options into opts (the re-parse of a
 * scenario's or test file's options); FALSE with an error when they do not parse. */
gboolean mxe_launcher_parse_options(MXELauncher *launcher, gchar ***arguments, gint *argc, GOptionContext *ctx,
                                    GError **error);
/* The timeline description from the words after the program name (none: NULL). */
gchar *mxe_launcher_sanitize_words(MXELauncherParsedOptions *opts, gint argc, gchar **argv);
/* Makes the preview sinks of --videosink and --audiosink; FALSE when one does not build. */
gboolean mxe_launcher_apply_sinks(MXELauncher *launcher);
/* The option context of the program's own command line: every group, with the framework's. */
GOptionContext *mxe_launcher_option_context_new(MXELauncherParsedOptions *opts, gint argc, gchar **argv);
/* Prints the position line every 200 ms; the id of the timer. */
guint mxe_launcher_start_position_line(MXELauncher *launcher);
void mxe_launcher_quit(MXELauncher *launcher);

/* A location as a URI: a URI as it stands, a file name made absolute; NULL when it cannot be. */
gchar *mxe_launcher_ensure_uri(const gchar *location);
/* The URI clip of that name on any layer (borrowed), or NULL. */
MXEUriClip *mxe_launcher_find_uri_clip(MXETimeline *timeline, const gchar *name);

/* ---- rendering set-up ---- */

/* Sets the pipeline to preview, or to render to --outputuri with the encoding profile the
 * options choose (printing it unless a project's stored one is used); FALSE when no profile can
 * be had or the pipeline refuses it. */
gboolean mxe_launcher_set_rendering_details(MXEPipeline *pipeline, MXETimeline *timeline,
                                            MXELauncherParsedOptions *opts);
/* The streams of the media, e.g. "∋Ogg, ▶Theora, ♫Vorbis". */
gchar *mxe_launcher_describe_media(MrwDiscovererInfo *info);

/* Messages of the program: red errors and yellow warnings on standard error, green on standard
 * output, each with a line end added; colours only on a terminal. */
void mxe_launcher_error(const gchar *format, ...) G_GNUC_PRINTF(1, 2);
void mxe_launcher_warning(const gchar *format, ...) G_GNUC_PRINTF(1, 2);
void mxe_launcher_ok(const gchar *format, ...) G_GNUC_PRINTF(1, 2);
/* Ends the program unsuccessfully with the message. */
G_NORETURN void mxe_launcher_fatal(const gchar *format, ...) G_GNUC_PRINTF(1, 2);

/* ---- validation hooks ---- */

/* Runs the pipeline under validation when it is enabled; otherwise the program sets states and
 * prints the position line. */
gboolean mxe_validate_activate(MrwPipeline *pipeline, MXELauncher *launcher, MXELauncherParsedOptions *opts);
/* Releases the validation objects of the pipeline; the exit code of the validation run, or 0. */
gint mxe_validate_clean(MrwPipeline *pipeline);
void mxe_validate_handle_request_state_change(MrwMessage *message, GApplication *app);
/* Applies the "meta" structure of a test file. */
void process_mxe_meta(const gchar *testfile);
/* Prints the named validation action types (all with none); 0, or 1 when that fails. */
gint mxe_validate_print_action_types(const gchar **types, gint num_types);
/* Hands a test file to the validation library while the options are parsed. */
gboolean mxe_validate_setup_test_file(const gchar *testfile, gboolean use_fakesinks, GError **error);
/* The validation library's last call. */
void mxe_validate_deinit(void);

G_END_DECLS
