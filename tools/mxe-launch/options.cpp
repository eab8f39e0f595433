/* The command line of mxe-launch-1.0: its option groups, the help texts, and the words after
 * the options made into a timeline description. */
#include "mxe-launcher.h"

#include <cstring>
#include <string>

namespace {

// The data pointer of this and the other callbacks is the opts given to new_group. Text that does
// not parse leaves track_types as it was and makes the whole parse fail with the error set here.
gboolean parse_track_types(const gchar *, const gchar *value, gpointer data, GError **error) {
  auto *opts = static_cast<MXELauncherParsedOptions *>(data);
  GValue v = G_VALUE_INIT;
  g_value_init(&v, MXE_TYPE_TRACK_TYPE);
  gboolean ok = mrw_value_deserialize(&v, value);
  if (ok)
    opts->track_types = (MXETrackType)g_value_get_flags(&v);
  else
    g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, "Could not parse track types: %s", value);
  g_value_unset(&v);
  return ok;
}

// A repeated option replaces the earlier path. The mute setting is read as it stands when this
// option is met, so what follows on the command line is not yet seen. The path is stored as well
// as handed on, because post_parse and mxe_validate_activate look at it later.
gboolean parse_test_file(const gchar *, const gchar *value, gpointer data, GError **error) {
  auto *opts = static_cast<MXELauncherParsedOptions *>(data);
  g_free(opts->testfile);
  opts->testfile = g_strdup(value);
  return mxe_validate_setup_test_file(value, opts->mute, error);
}

// The option switches a field off, so it goes through a callback instead of a plain flag entry. It
// takes no value, and nothing here turns the field on.
gboolean clear_interactive(const gchar *, const gchar *, gpointer data, GError **) {
  static_cast<MXELauncherParsedOptions *>(data)->interactive = FALSE;
  return TRUE;
}

// GLib calls this after all options are read, so their order does not matter. It only switches
// validation on, never off. Any scenario name counts, even "none", which mxe_validate_activate
// then treats as validation without a scenario.
gboolean post_parse(GOptionContext *, GOptionGroup *, gpointer data, GError **) {
  auto *opts = static_cast<MXELauncherParsedOptions *>(data);
  if (opts->scenario != nullptr || opts->testfile != nullptr || g_getenv("MRW_VALIDATE_SCENARIO") != nullptr)
    opts->enable_validate = TRUE;
  return TRUE;
}

// Goes in front of the timeline format help in the context's summary.
const gchar *intro_text = "  `mxe-launch-1.0` creates a multimedia timeline and plays it back,\n"
                          "  or renders it to the specified format.\n\n"
                          "  It can load a timeline from an existing project, or create one\n"
                          "  using the 'Timeline description format', specified in the section\n"
                          "  of the same name.\n\n"
                          "  Updating an existing project can be done through `--set-scenario`\n"
                          "  if mxe-launch-1.0 has been compiled with mrw-validate, see\n"
                          "  `mxe-launch-1.0 --inspect-action-type` for the available commands.\n\n"
                          "  By default, mxe-launch-1.0 is in \"playback-mode\".";

const gchar *validate_help =
    "mxe-launch-1.0 exposes mrw-validate functionalities, such as test files and scenarios. Scenarios describe "
    "actions to execute, such as seeks or setting of properties. MXE implements editing-specific actions such as "
    "adding or removing clips. See mrw-validate-1.0 --help for more info about validate and scenarios, and "
    "--inspect-action-type.";

const gchar *scenario_help =
    "mxe-launch-1.0 exposes mrw-validate functionalities, such as scenarios. Scenarios describe actions to "
    "execute, such as seeks or setting of properties. MXE implements editing-specific actions such as adding or "
    "removing clips. See mrw-validate-1.0 --help for more info about validate and scenarios, and "
    "--inspect-action-type.";

// The group gets opts without a destroy function, so opts stays the caller's and must live as long
// as the group is used for parsing. GLib copies the entries, which is why the callers may pass
// arrays from their stack.
GOptionGroup *new_group(const gchar *name, const gchar *description, const gchar *help, gpointer opts,
                        const GOptionEntry *entries) {
  GOptionGroup *group = g_option_group_new(name, description, help, opts, nullptr);
  g_option_group_add_entries(group, entries);
  return group;
}

// Fills the context with the launcher's option groups, writing into opts.
void add_option_groups(GOptionContext *ctx, MXELauncherParsedOptions *opts, gboolean with_framework) {
  const GOptionFlags none = G_OPTION_FLAG_NONE;
  // The tables are built on each call because their entries hold addresses inside this particular
  // opts. Parsing writes straight through those addresses, and fields whose option is absent keep
  // their value. The entry with a null name ends each table; without it GLib would read past the
  // array.
  const GOptionEntry main_entries[] = {
      {"disable-mixing", 0, none, G_OPTION_ARG_NONE, &opts->disable_mixing,
       "Do not use mixing elements to mix layers together.", nullptr},
      {"track-types", 't', none, G_OPTION_ARG_CALLBACK, (gpointer)parse_track_types,
       "Specify the track types to be created. When loading a project, only relevant tracks will be added to the "
       "timeline.",
       "<track-types>"},
      {"video-caps", 0, none, G_OPTION_ARG_STRING, &opts->video_track_caps,
       "Specify the track restriction caps of the video track.", nullptr},
      {"audio-caps", 0, none, G_OPTION_ARG_STRING, &opts->audio_track_caps,
       "Specify the track restriction caps of the audio track.", nullptr},
      {"set-test-file", 0, none, G_OPTION_ARG_CALLBACK, (gpointer)parse_test_file, validate_help, "</test/file/path>"},
      {"set-scenario", 0, none, G_OPTION_ARG_STRING, &opts->scenario, scenario_help, "<scenario_name>"},
      {"enable-validate", 0, none, G_OPTION_ARG_NONE, &opts->enable_validate, "Run inside MrwValidate.", nullptr},
      {"embed-nesteds", 0, none, G_OPTION_ARG_NONE, &opts->embed_nesteds, "Embed nested timelines when saving.",
       nullptr},
      {"no-interactive", 0, G_OPTION_FLAG_NO_ARG, G_OPTION_ARG_CALLBACK, (gpointer)clear_interactive,
       "Disable interactive control via the keyboard", nullptr},
      {"ignore-eos", 0, none, G_OPTION_ARG_NONE, &opts->ignore_eos, "Ignore EOS.", nullptr},
      {nullptr, 0, none, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  // Strings stored by these entries are allocated by GLib and belong to opts from then on.
  const GOptionEntry project_entries[] = {
      {"load", 'l', none, G_OPTION_ARG_STRING, &opts->load_path,
       "Load project from file. The project can be saved again with the --save option.", "<path>"},
      {"save", 's', none, G_OPTION_ARG_STRING, &opts->save_path,
       "Save project to file before rendering. It can then be loaded with the --load option", "<path>"},
      {"save-only", 0, none, G_OPTION_ARG_STRING, &opts->save_only_path,
       "Same as save project, except exit as soon as the timeline is saved instead of playing it back", "<path>"},
      {nullptr, 0, none, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  // These entries only record what was asked for; the profile is chosen from them later, in
  // mxe_launcher_set_rendering_details.
  const GOptionEntry rendering_entries[] = {
      {"outputuri", 'o', none, G_OPTION_ARG_STRING, &opts->outputuri,
       "If set, mxe-launch-1.0 will render the timeline instead of playing it back. If no format `--format` is "
       "specified, the outputuri extension will be used to determine an encoding format, or default to "
       "theora+vorbis in ogg if that doesn't work out.",
       "<URI>"},
      {"format", 'f', none, G_OPTION_ARG_STRING, &opts->format,
       "Set an encoding profile on the command line. See mxe-launch-1.0 help profile for more information. This "
       "will have no effect if no outputuri has been specified.",
       "<profile>"},
      {"encoding-profile", 'e', none, G_OPTION_ARG_STRING, &opts->encoding_profile,
       "Set an encoding profile from a preset file. See mxe-launch-1.0 help profile for more information. This "
       "will have no effect if no outputuri has been specified.",
       "<profile-name>"},
      {"profile-from", 0, none, G_OPTION_ARG_STRING, &opts->profile_from,
       "Use clip with name <clip-name> to determine the topology and profile of the rendered output. This will "
       "have no effect if no outputuri has been specified.",
       "<clip-name>"},
      {"container-profile", 0, none, G_OPTION_ARG_STRING, &opts->container_profile,
       "Set a container profile for rendering. Applies after --format, --encoding-profile and profile-from, "
       "potentially overriding the existing top level container profile",
       "<container-profile>"},
      {"forward-tags", 0, none, G_OPTION_ARG_NONE, &opts->forward_tags, "Forward tags from input files to the output",
       nullptr},
      {"smart-rendering", 0, none, G_OPTION_ARG_NONE, &opts->smartrender,
       "Avoid reencoding when rendering. This option implies --disable-mixing.", nullptr},
      {nullptr, 0, none, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  // A scenario's options are parsed into the same two sink fields, so apply_scenario_description
  // saves and restores the values of the real command line around that parse.
  const GOptionEntry playback_entries[] = {{"videosink", 'v', none, G_OPTION_ARG_STRING, &opts->videosink,
                                            "Set the videosink used for playback.", "<videosink>"},
                                           {"audiosink", 'a', none, G_OPTION_ARG_STRING, &opts->audiosink,
                                            "Set the audiosink used for playback.", "<audiosink>"},
                                           {"mute", 'm', none, G_OPTION_ARG_NONE, &opts->mute,
                                            "Mute playback output. This has no effect when rendering.", nullptr},
                                           {nullptr, 0, none, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  // --inspect-action-type is a plain flag despite its argument text: type names after it are not
  // consumed and stay among the leftover words.
  const GOptionEntry informative_entries[] = {
      {"inspect-action-type", 0, none, G_OPTION_ARG_NONE, &opts->inspect_action_type,
       "Inspect the available action types that can be defined in a scenario set with --set-scenario. Will list "
       "all action-types if action-type is empty.",
       "<[action-type]>"},
      {"list-transitions", 0, none, G_OPTION_ARG_NONE, &opts->list_transitions,
       "List all valid transition types and exit. See mxe-launch-1.0 help transition for more information.", nullptr},
      {nullptr, 0, none, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};

  GOptionGroup *main_group = new_group("launcher", "launcher options", "Main launcher options", opts, main_entries);
  // The hook sits on the main group, which both kinds of context have, so a re-parse of a
  // scenario's words updates enable_validate too.
  g_option_group_set_parse_hooks(main_group, nullptr, post_parse);
  g_option_context_set_main_group(ctx, main_group);
  // Only the program's own command line takes the framework's options. In a re-parse they count as
  // unknown and are left among the words.
  if (with_framework) {
    g_option_context_add_group(ctx, mrw_init_get_option_group());
    g_option_context_add_group(ctx, mxe_init_get_option_group());
  }
  g_option_context_add_group(
      ctx, new_group("project", "Project Options", "Show project-related options", opts, project_entries));
  g_option_context_add_group(
      ctx, new_group("rendering", "Rendering Options", "Show rendering options", opts, rendering_entries));
  g_option_context_add_group(
      ctx, new_group("playback", "Playback Options", "Show playback options", opts, playback_entries));
  g_option_context_add_group(
      ctx, new_group("informative", "Informative Options", "Show informative options", opts, informative_entries));
}

// Made safe as one word of a description: see the launcher's help on the timeline format.
std::string sanitize_argument(const gchar *arg, const gchar *prev) {
  // A word can be a name=value pair only if it is neither a command nor the first word after one.
  // After "+clip" the word a=b is therefore taken whole and becomes "a=b" in quotes, while further
  // on name=my clip becomes name="my clip".
  gboolean expect_equal = !(g_str_has_prefix(arg, "+") || g_str_has_prefix(arg, "set-") || prev == nullptr ||
                            g_str_has_prefix(prev, "+") || g_str_has_prefix(prev, "set-"));
  const gchar *value_start = nullptr;
  gboolean all_plain = TRUE;
  for (const gchar *p = arg; *p; ++p) {
    // Letters, digits and these few signs need no quoting. Bytes outside ASCII are not
    // alphanumeric here, so a word with an accented letter gets quoted.
    if (g_ascii_isalnum(*p) || strchr("_+-./:", *p))
      continue;
    // Only the first equals sign splits the word, and only if all before it is plain: x=b=c gives
    // x="b=c", but my name=x is quoted as a whole.
    if (expect_equal && *p == '=' && value_start == nullptr && all_plain) {
      value_start = p + 1;
      continue;
    }
    all_plain = FALSE;
  }
  // A pair with a plain value, such as name=foo, also ends here and is returned unchanged.
  if (all_plain)
    return arg;
  const gchar *from = value_start ? value_start : arg;
  // Keeps the name and its equals sign outside the quotes; when there is no pair to split, this
  // part is empty.
  std::string out(arg, from - arg);
  out += '"';
  for (const gchar *p = from; *p; ++p) {
    // Quotes and backslashes inside the value get a backslash in front, as they would otherwise
    // end the quoted text early or swallow the next character.
    if (*p == '"' || *p == '\\')
      out += '\\';
    out += *p;
  }
  return out + '"';
}

} // namespace

// The caller owns the returned context. It holds addresses inside opts, so opts must outlive it.
GOptionContext *mxe_launcher_option_context_new(MXELauncherParsedOptions *opts, gint argc, gchar **argv) {
  GOptionContext *ctx = g_option_context_new("- plays or renders a timeline.");
  // The formatter gets the words after the program name, so mxe-launch-1.0 help profile passes 2
  // words. Without any words the count is 0.
  g_autofree gchar *help = mxe_command_line_formatter_get_help(argc >= 2 ? argc - 1 : 0, argv + 1);
  g_autofree gchar *summary = g_strdup_printf("%s\n\nTimeline description format:\n\n%s", intro_text, help);
  g_option_context_set_summary(ctx, summary);
  // Options nobody knows stay in the argument list instead of failing the parse, and end up among
  // the words of the timeline description.
  g_option_context_set_ignore_unknown_options(ctx, TRUE);
  add_option_groups(ctx, opts, TRUE);
  return ctx;
}

// Expects argv as the parser leaves it, with the program name first and the recognised options
// removed. The result is newly allocated and is freed with g_free(). With both track types and no
// caps, the words +clip a.ogg give, apart from extra spaces, mxe: +track audio +track video +clip
// a.ogg.
gchar *mxe_launcher_sanitize_words(MXELauncherParsedOptions *opts, gint argc, gchar **argv) {
  if (argc <= 1)
    return nullptr;
  std::string words = " ";
  gboolean has_track = FALSE;
  for (gint i = 1; i < argc; ++i) {
    // The first word gets no predecessor, so the program name is not mistaken for a word of the
    // description.
    words += " " + sanitize_argument(argv[i], i > 1 ? argv[i - 1] : nullptr);
    has_track |= !strcmp(argv[i], "+track");
  }
  // A description that names its own tracks is taken as it is; the track types and caps from the
  // options are then not used.
  if (has_track)
    return g_strconcat("mxe:", words.c_str(), nullptr);
  std::string tracks;
  // Tracks are written in front of the words, audio before video, so that they exist before the
  // clips that follow. Caps go between square brackets as given, without passing through
  // sanitize_argument.
  if (opts->track_types & MXE_TRACK_TYPE_AUDIO) {
    tracks += " +track audio ";
    if (opts->audio_track_caps)
      tracks += std::string(" restrictions=[") + opts->audio_track_caps + "] ";
  }
  if (opts->track_types & MXE_TRACK_TYPE_VIDEO) {
    tracks += " +track video ";
    if (opts->video_track_caps)
      tracks += std::string(" restrictions=[") + opts->video_track_caps + "] ";
  }
  return g_strconcat("mxe:", tracks.c_str(), words.c_str(), nullptr);
}

// The recognised options are removed from the array in place, so it must be an allocated,
// NULL-terminated list with the program name first. The count is set from what is left, on failure
// as well.
gboolean mxe_launcher_parse_options(MXELauncher *self, gchar ***arguments, gint *argc, GOptionContext *ctx,
                                    GError **error) {
  g_autoptr(GOptionContext) own = nullptr;
  if (ctx == nullptr) {
    // A context made here is freed on return through own; one passed in by the caller is left
    // alone and is expected to have its groups already.
    own = ctx = g_option_context_new("- plays or renders a timeline.");
    g_option_context_set_ignore_unknown_options(ctx, TRUE);
    add_option_groups(ctx, mxe_launcher_get_options(self), FALSE);
  }
  gboolean ok = g_option_context_parse_strv(ctx, arguments, error);
  *argc = *arguments ? (gint)g_strv_length(*arguments) : 0;
  return ok;
}
