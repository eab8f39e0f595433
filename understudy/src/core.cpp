/* Initialisation, the option group, version, printing and the debug log. */
#include "private.h"

#include <cstdio>
#include <cstdlib>

namespace {

// Set by do_init and cleared by mrw_deinit, so the set-up runs once between shutdowns, whether
// mrw_init or option parsing asks for it first.
bool initialized = false;
// Monotonic nanoseconds at start-up, the zero point for the elapsed time in graph dump names; it
// is 0 until do_init has run.
guint64 init_time = 0;
MrwDebugLevel debug_threshold = MRW_LEVEL_NONE;
gchar *option_plugin_path = nullptr;

// Lenient reading of the variable: "5x" counts as 5, "9" is cut down to the LOG level, and text
// without a leading number or with a negative one leaves the threshold as it was.
void read_debug_env() {
  const gchar *env = g_getenv("MRW_DEBUG");
  if (env != nullptr && *env != '\0') {
    gchar *end = nullptr;
    gint64 level = g_ascii_strtoll(env, &end, 10);
    if (end != env && level >= 0)
      debug_threshold = static_cast<MrwDebugLevel>(MIN(level, (gint64)MRW_LEVEL_LOG));
  }
}

void do_init() {
  if (initialized)
    return;
  // Set before the registry work, so that a call back into initialisation from there returns at
  // once instead of starting again.
  initialized = true;
  init_time = mrw_util_get_timestamp();
  mrw_registry_init_builtin();
  // Built-in features are registered first, then the directories from the environment, then those
  // from the command line; either path may be null when it was not given.
  mrw_registry_scan_path(g_getenv("MRW_PLUGIN_PATH"));
  mrw_registry_scan_path(option_plugin_path);
}

// Stricter than the environment variable: the whole text must be a number in range, so "3x", "7"
// and an empty value each stop option parsing with an error.
gboolean parse_debug_level(const gchar *, const gchar *value, gpointer, GError **error) {
  gchar *end = nullptr;
  gint64 level = g_ascii_strtoll(value, &end, 10);
  if (end == value || *end != '\0' || level < 0 || level > MRW_LEVEL_LOG) {
    g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, "Invalid debug level '%s' (a number from 0 to %d)",
                value, MRW_LEVEL_LOG);
    return FALSE;
  }
  debug_threshold = static_cast<MrwDebugLevel>(level);
  return TRUE;
}

// Runs before the options are read, so that a level given on the command line replaces the one
// from the environment.
gboolean pre_parse(GOptionContext *, GOptionGroup *, gpointer, GError **) {
  read_debug_env();
  return TRUE;
}

// Initialisation has to wait for the end of parsing, because do_init reads the plugin path that
// the parser stores.
gboolean post_parse(GOptionContext *, GOptionGroup *, gpointer, GError **) {
  do_init();
  return TRUE;
}

void vprint_to(FILE *stream, const gchar *format, va_list args) {
  g_autofree gchar *text = g_strdup_vprintf(format, args);
  fputs(text, stream);
}

} // namespace

// A program that parses its options with this group is initialised by the hooks and need not call
// mrw_init as well.
GOptionGroup *mrw_init_get_option_group(void) {
  static const GOptionEntry entries[] = {{"mrw-debug-level", 0, 0, G_OPTION_ARG_CALLBACK, (gpointer)parse_debug_level,
                                          "Default debug level from 0 (none) to 6 (log)", "LEVEL"},
                                         {"mrw-plugin-path", 0, 0, G_OPTION_ARG_FILENAME, &option_plugin_path,
                                          "Colon-separated directories of plugin files to load as well", "PATHS"},
                                         {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  GOptionGroup *group = g_option_group_new("mrw", "Morwen Options", "Show Morwen Options", nullptr, nullptr);
  g_option_group_add_entries(group, entries);
  g_option_group_set_parse_hooks(group, pre_parse, post_parse);
  return group;
}

void mrw_init(int *, char ***) {
  // Returning before the environment is read keeps a threshold that was set since the first
  // initialisation.
  if (initialized)
    return;
  read_debug_env();
  do_init();
}

gboolean mrw_is_initialized(void) { return initialized; }

guint64 mrw_init_timestamp(void) { return init_time; }

void mrw_deinit(void) {
  if (!initialized)
    return;
  mrw_registry_shutdown();
  initialized = false;
}

gchar *mrw_version_string(void) { return g_strdup("Morwen understudy " MRW_VERSION_TEXT); }

void mrw_version(guint *major, guint *minor, guint *micro) {
  if (major)
    *major = MRW_VERSION_MAJOR;
  if (minor)
    *minor = MRW_VERSION_MINOR;
  if (micro)
    *micro = MRW_VERSION_MICRO;
}

void mrw_print(const gchar *format, ...) {
  va_list args;
  va_start(args, format);
  vprint_to(stdout, format, args);
  va_end(args);
}

void mrw_printerr(const gchar *format, ...) {
  va_list args;
  va_start(args, format);
  vprint_to(stderr, format, args);
  va_end(args);
}

gchar *mrw_info_strdup_vprintf(const gchar *format, va_list args) { return g_strdup_vprintf(format, args); }

gchar *mrw_info_strdup_printf(const gchar *format, ...) {
  va_list args;
  va_start(args, format);
  gchar *text = mrw_info_strdup_vprintf(format, args);
  va_end(args);
  return text;
}

MrwDebugLevel mrw_debug_get_default_threshold(void) { return debug_threshold; }
void mrw_debug_set_default_threshold(MrwDebugLevel level) { debug_threshold = level; }

void mrw_debug_log(MrwDebugLevel level, const gchar *file, const gchar *function, gint line, GObject *object,
                   const gchar *format, ...) {
  static const char *const names[] = {"NONE", "ERROR", "WARN", "FIXME", "INFO", "DEBUG", "LOG"};
  // The threshold is inclusive: at DEBUG, messages from ERROR to DEBUG are printed and LOG is
  // dropped. NONE is no level for a message; names is indexed by level, so it must follow the
  // enum's order.
  if (level > debug_threshold || level <= MRW_LEVEL_NONE)
    return;
  va_list args;
  va_start(args, format);
  g_autofree gchar *text = g_strdup_vprintf(format, args);
  va_end(args);
  const gchar *who = "";
  if (object != nullptr && MRW_IS_OBJECT(object) && mrw_object_get_name(MRW_OBJECT(object)))
    who = mrw_object_get_name(MRW_OBJECT(object));
  g_autofree gchar *base = g_path_get_basename(file);
  fprintf(stderr, "%-5s default %s:%d:%s:<%s> %s\n", names[level], base, line, function, who, text);
}

G_DEFINE_QUARK(mrw - core - error - quark, mrw_core_error)
G_DEFINE_QUARK(mrw - resource - error - quark, mrw_resource_error)
G_DEFINE_QUARK(mrw - stream - error - quark, mrw_stream_error)
