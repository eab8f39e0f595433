/* mrw-inspect-1.0: lists what the framework's plugin registry holds, describes one element,
 * type finder, tracer or plugin, and answers whether a feature exists. This file reads the
 * command line and dispatches to the listing, the plugin and the feature descriptions. */
#include "inspect.h"

#include <unistd.h>

#include <clocale>
#include <cstring>

#ifndef MRW_LOCALEDIR
// Fallback for builds that define no locale directory of their own. main() passes the path to
// bindtextdomain(), so it decides where translated messages are looked up.
#define MRW_LOCALEDIR "/usr/share/locale"
#endif

using namespace mrw_inspect;

namespace {

// GLib calls this while it parses --sort, so sort_by_name is settled before run() asks for a list.
// An unsupported key returns FALSE, which fails the whole parse; the GError has to be set on that
// path because parse_command_line() prints its message.
gboolean sort_option(const gchar *, const gchar *value, gpointer, GError **error) {
  if (!g_strcmp0(value, "name")) {
    sort_by_name = true;
  } else if (!g_strcmp0(value, "none")) {
    sort_by_name = false;
  } else {
    g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, "Unsupported sort key '%s'", value);
    return FALSE;
  }
  return TRUE;
}

// The option table stores the addresses of these fields, so the object must stay in place until
// parsing has ended. The switches are gboolean rather than bool because GOption writes a full
// gboolean through the pointer.
struct Options {
  gboolean print_all = FALSE, print_blacklist = FALSE, print_install_hints = FALSE, plugin_only = FALSE;
  gboolean check_exists = FALSE, uri_handlers = FALSE, colour_always = FALSE, show_version = FALSE;
  // Starts TRUE because --no-colors is a reversed flag: giving the option writes FALSE here.
  gboolean colours_on = TRUE;
  // GOption stores newly allocated strings here and the destructor frees them; null means that the
  // option was not given.
  gchar *types = nullptr, *min_version = nullptr;

  ~Options() {
    g_free(types);
    g_free(min_version);
  }
};

// FALSE (with the message printed) when the command line does not parse.
bool parse_command_line(Options &opts, gchar ***args) {
  // The help texts are only marked with N_ here and are translated when help is shown, using the
  // domain given to g_option_context_add_main_entries(). No length is passed, so the entry with a
  // null name has to stay last.
  const GOptionEntry options[] = {
      {"print-all", 'a', 0, G_OPTION_ARG_NONE, &opts.print_all, N_("Print all elements"), nullptr},
      {"print-blacklist", 'b', 0, G_OPTION_ARG_NONE, &opts.print_blacklist, N_("Print list of blacklisted files"),
       nullptr},
      {"print-plugin-auto-install-info", 0, 0, G_OPTION_ARG_NONE, &opts.print_install_hints,
       N_("Print a machine-parsable list of features the specified plugin or all plugins provide.\n"
          "                                       Useful in connection with external automatic plugin "
          "installation mechanisms"),
       nullptr},
      {"plugin", 0, 0, G_OPTION_ARG_NONE, &opts.plugin_only, N_("List the plugin contents"), nullptr},
      {"types", 't', 0, G_OPTION_ARG_STRING, &opts.types,
       N_("A slashes ('/') separated list of types of elements (also known as klass) to list. (unordered)"), nullptr},
      {"exists", 0, 0, G_OPTION_ARG_NONE, &opts.check_exists, N_("Check if the specified element or plugin exists"),
       nullptr},
      {"atleast-version", 0, 0, G_OPTION_ARG_STRING, &opts.min_version,
       N_("When checking if an element or plugin exists, also check that its version is at least the version "
          "specified"),
       nullptr},
      {"uri-handlers", 'u', 0, G_OPTION_ARG_NONE, &opts.uri_handlers,
       N_("Print supported URI schemes, with the elements that implement them"), nullptr},
      {"no-colors", 0, G_OPTION_FLAG_REVERSE, G_OPTION_ARG_NONE, &opts.colours_on,
       N_("Disable colors in output. You can also achieve the same by setting 'MRW_INSPECT_NO_COLORS' environment "
          "variable to any value."),
       nullptr},
      {"sort", 0, 0, G_OPTION_ARG_CALLBACK, (gpointer)sort_option,
       N_("Sort plugins and features. Sorting keys: name (default), none."), "<sort-key>"},
      {"color", 'C', 0, G_OPTION_ARG_NONE, &opts.colour_always, N_("Color output, even when not sending to a tty."),
       nullptr},
      {"version", 0, 0, G_OPTION_ARG_NONE, &opts.show_version, N_("Print version information and exit"), nullptr},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  g_autoptr(GOptionContext) ctx = g_option_context_new("[ELEMENT-NAME | PLUGIN-NAME]");
  g_option_context_set_description(ctx, _("A name is loaded as a plugin file only when it contains \"/\" or ends "
                                          "in \".so\" (\"./NAME\" for a file in the current directory).\n"));
  g_option_context_add_main_entries(ctx, options, GETTEXT_PACKAGE);
  // run() uses the registry without an init call of its own, so the framework's option group has
  // to take part in this parse.
  g_option_context_add_group(ctx, mrw_init_get_option_group());
  g_autoptr(GError) err = nullptr;
  // Options that are recognised are removed from args. What remains is the program name followed
  // by the plain words, and run() relies on that when it counts and indexes them.
  if (!g_option_context_parse_strv(ctx, args, &err)) {
    g_printerr("Error initializing: %s\n", err->message);
    return false;
  }
  return true;
}

void print_version() {
  g_autofree gchar *version = mrw_version_string();
  g_print("%s version %d.%d.%d\n", g_get_prgname(), 1, 29, 2);
  g_print("%s\n", version);
  g_print("%s\n", "Unknown package origin");
}

// --exists and --atleast-version: 0 when the feature is there (and new enough), 1 when it is
// missing, 2 when it is too old, -1 for a bad request.
struct Version {
  // The defaults matter for partial input: run() accepts two numbers, and micro then keeps its 0.
  guint major = 1, minor = 29, micro = 0;
};

// args[0] is the program name, so a count of 1 means that no name was given. The lookup uses
// args[1] and ignores further words. g_autoptr drops the feature reference on each return after
// the lookup.
int check_feature_exists(const Options &opts, const Version &at_least, int argc, gchar **args) {
  if (argc == 1) {
    g_printerr("--exists requires an extra command line argument\n");
    return -1;
  }
  if (opts.plugin_only) {
    g_printerr("Checking for plugins is not supported yet\n");
    return -1;
  }
  g_autoptr(MrwPluginFeature) feature = mrw_registry_lookup_feature(mrw_registry_get(), args[1]);
  if (feature == nullptr)
    return 1;
  // at_least holds a requested version only when min_version is set, so plain --exists skips this
  // test.
  if (opts.min_version != nullptr &&
      !mrw_plugin_feature_check_version(feature, at_least.major, at_least.minor, at_least.micro))
    return 2;
  return 0;
}

// The colour test: standard output must be a terminal that GLib would colour.
void set_up_colours(gboolean colours_on) {
  // The variable counts as soon as it exists, even with an empty value. isatty() is asked first,
  // so a pipe or a file turns colours off without the GLib test.
  if (g_getenv("MRW_INSPECT_NO_COLORS") != nullptr ||
      !(isatty(STDOUT_FILENO) && g_log_writer_supports_color(STDOUT_FILENO)))
    colours_on = FALSE;
  if (!colours_on)
    colours_off();
}

// The last word names a feature, or a plugin (or a plugin file) to describe.
int describe_named(const Options &opts, const char *name) {
  // Features are tried first, so a feature wins over a plugin of the same name unless --plugin
  // skips this step. A result of 0 means that the name has been dealt with.
  if (!opts.plugin_only && describe_feature(name) == 0)
    return 0;
  g_autoptr(MrwPlugin) plugin = mrw_registry_find_plugin(mrw_registry_get(), name);
  // A bare name is a feature or plugin name, never a file: a mistyped name must not load
  // whatever file of that name the current directory holds.
  if (plugin == nullptr && (strchr(name, '/') != nullptr || g_str_has_suffix(name, ".so")) &&
      g_file_test(name, G_FILE_TEST_EXISTS)) {
    g_autoptr(GError) load_error = nullptr;
    // plugin is null here, so the assignment loses no earlier reference; g_autoptr releases the
    // loaded plugin when the function returns.
    plugin = mrw_plugin_load_file(name, &load_error);
    if (plugin == nullptr) {
      g_printerr(_("Could not load plugin file: %s\n"), load_error->message);
      return -1;
    }
  }
  if (plugin == nullptr) {
    g_printerr(_("No such element or plugin '%s'\n"), name);
    return -1;
  }
  print_plugin(plugin, opts.print_install_hints);
  return 0;
}

// What the parsed command line asks for; the exit status.
int run(Options &opts, gchar **args) {
  int argc = (int)g_strv_length(args);
  if (opts.show_version) {
    print_version();
    return 0;
  }
  if (opts.print_all && argc > 1) {
    g_printerr("-a requires no extra arguments\n");
    return -1;
  }
  if (opts.uri_handlers && argc > 1) {
    g_printerr("-u requires no extra arguments\n");
    return -1;
  }
  Version at_least;
  if (opts.min_version != nullptr) {
    // sscanf() returns how many numbers it stored: "1.20" gives 2 and is taken as 1.20.0, while
    // "1" gives 1 and is refused.
    if (sscanf(opts.min_version, "%u.%u.%u", &at_least.major, &at_least.minor, &at_least.micro) < 2) {
      g_printerr("Can't parse version '%s' passed to --atleast-version\n", opts.min_version);
      return -1;
    }
    // --atleast-version therefore implies --exists.
    opts.check_exists = TRUE;
  }
  if (opts.check_exists)
    return check_feature_exists(opts, at_least, argc, args);

  // Has to come before the listings, because they read the colour strings while they print.
  set_up_colours(opts.colours_on);
  if (opts.uri_handlers) {
    print_uri_handlers();
    return 0;
  }
  // The order of the inner tests sets the precedence: --print-blacklist beats
  // --print-plugin-auto-install-info, and either one replaces the plain feature list.
  if (argc == 1 || opts.print_all) {
    if (opts.print_blacklist)
      print_blacklist();
    else if (opts.print_install_hints)
      print_all_install_hints();
    else
      print_feature_list(opts.print_all, opts.types);
    return 0;
  }
  // When several words are given, just the last one is described.
  return describe_named(opts, args[argc - 1]);
}

} // namespace

int main(int, char **argv) {
  // The locale and text domain are set before the command line is parsed, so that help and
  // messages printed from there on can be translated.
  setlocale(LC_ALL, "");
  bindtextdomain(GETTEXT_PACKAGE, MRW_LOCALEDIR);
  bind_textdomain_codeset(GETTEXT_PACKAGE, "UTF-8");
  textdomain(GETTEXT_PACKAGE);
  // FALSE keeps a value that the user has already put in the environment.
  g_setenv("G_ENABLE_DIAGNOSTIC", "0", FALSE);
  g_set_prgname("mrw-inspect-1.0");

  Options opts;
  // g_option_context_parse_strv() frees the strings it removes, which must not happen to the argv
  // of the process, so it works on a heap copy.
  g_auto(GStrv) args = g_strdupv(argv);
  int status = parse_command_line(opts, &args) ? run(opts, args) : -1;
  // By now run() has returned and its g_autoptr references to features and plugins are gone, so
  // nothing taken there outlives the shutdown. A status of -1 reaches the shell as 255.
  mrw_deinit();
  return status;
}
