// modquery's front end: environment, command line, error-printing defaults, the resolution of
// the packages named on the command line and the outputs, in their fixed order.
#include "flags.h"
#include "messages.h"
#include "package_db.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <unordered_set>

#ifndef MODQUERY_DEFAULT_PATH
// Used only when the build does not define the macro; run hands it to the database's setup.
#define MODQUERY_DEFAULT_PATH ""
#endif

namespace {

// Everything the command line asks for. The parser fills it, partly through on_output_option and
// partly by GLib writing straight into fields, and set_error_printing may still change it; after
// that it is only read. It owns its char pointers, so it is passed by pointer or reference and not
// copied.
struct Options {
  // Must be set before parsing, because on_define_variable writes through it.
  PackageDatabase *db = nullptr;
  // Set once an output option has been accepted. Later output options are then checked against the
  // earlier ones, and if it is still false after parsing, set_error_printing falls back to
  // --exists.
  bool output_option_set = false;
  // Union of the types of all flag options given, so --cflags --libs ends as CFLAGS_ANY |
  // LIBS_ANY; 0 means that no flag output was asked for.
  unsigned flag_types = 0;
  char *variable_name = nullptr;
  // At most one of the three version strings gets set, since on_output_option turns down a second
  // version option.
  char *required_atleast = nullptr;
  char *required_exact = nullptr;
  char *required_max = nullptr;
  bool want_exists = false;
  bool want_version_check = false;
  bool want_version = false;
  bool want_modversion = false;
  bool want_print_variables = false;
  bool want_uninstalled = false;
  bool want_list_all = false;
  bool want_provides = false;
  bool want_requires = false;
  bool want_requires_private = false;
  bool want_validate = false;
  // Tells parse_command_line not to print the message of an error raised by on_define_variable.
  bool define_variable_failed = false;

  // GLib stores a whole gboolean through the address of these fields, so they cannot be bool,
  // which is smaller.
  gboolean want_static = FALSE;
  gboolean want_short_errors = FALSE;
  gboolean want_debug = FALSE;
  gboolean want_print_errors = FALSE;
  gboolean want_silence_errors = FALSE;
  gboolean want_stdout_errors = FALSE;
  gboolean define_prefix = FALSE;
  gboolean msvc_syntax = FALSE;
  char *prefix_variable = nullptr;
  char *required_tool_version = nullptr;

  ~Options()
  {
    // GLib's string options and g_strdup both allocate with GLib's allocator, so g_free is the
    // matching release; it accepts null for options that were not given.
    g_free(variable_name);
    g_free(required_atleast);
    g_free(required_exact);
    g_free(required_max);
    g_free(prefix_variable);
    g_free(required_tool_version);
  }
};

struct FlagOption {
  const char *name;
  unsigned types;
};

// Names carry their dashes because GLib passes a callback the option as "--libs" and not as the
// bare name in the entry table. An option missing here gets types 0 in on_output_option and is
// handled by name.
const FlagOption flag_options[] = {
    {"--libs", LIBS_ANY},
    {"--libs-only-l", LIBS_l},
    {"--libs-only-other", LIBS_OTHER},
    {"--libs-only-L", LIBS_L},
    {"--cflags", CFLAGS_ANY},
    {"--cflags-only-I", CFLAGS_I},
    {"--cflags-only-other", CFLAGS_OTHER},
};

// GLib calls this for each output option in command line order, with the Options object as data.
// The first option is always taken; a later one only if it combines with what is already set. An
// ignored option still returns TRUE, so that parsing goes on.
gboolean on_output_option(const char *option_name, const char *value, gpointer data, GError **error)
{
  (void)error;
  Options *opts = static_cast<Options *>(data);
  const std::string name = option_name;
  unsigned types = 0;
  for (const FlagOption &option : flag_options)
    if (name == option.name)
      types = option.types;
  const bool is_version_option =
      name == "--atleast-version" || name == "--exact-version" || name == "--max-version";

  if (opts->output_option_set) {
    // Four pairings are let through: flag options with each other, the two requirement listings in
    // either order, and one version option after --exists. So --cflags --libs gives both outputs,
    // while --libs --modversion warns and drops --modversion.
    const bool accepted = (types != 0 && opts->flag_types != 0) ||
                          (name == "--print-requires-private" && opts->want_requires) ||
                          (name == "--print-requires" && opts->want_requires_private) ||
                          (is_version_option && opts->want_exists && !opts->want_version_check);
    if (!accepted) {
      fprintf(stderr, "Ignoring incompatible output option \"%s\"\n", option_name);
      fflush(stderr);
      return TRUE;
    }
  }

  if (types != 0) {
    opts->flag_types |= types;
  } else if (name == "--variable") {
    g_free(opts->variable_name);
    opts->variable_name = g_strdup(value);
  } else if (is_version_option) {
    char **slot = name == "--atleast-version" ? &opts->required_atleast
                  : name == "--exact-version" ? &opts->required_exact
                                              : &opts->required_max;
    g_free(*slot);
    *slot = g_strdup(value);
    // A version option implies --exists: the answer is the exit status alone, and run stops once
    // the packages are resolved.
    opts->want_exists = true;
    opts->want_version_check = true;
  } else if (name == "--version") {
    opts->want_version = true;
  } else if (name == "--modversion") {
    opts->want_modversion = true;
  } else if (name == "--exists") {
    opts->want_exists = true;
  } else if (name == "--print-variables") {
    opts->want_print_variables = true;
  } else if (name == "--uninstalled") {
    opts->want_uninstalled = true;
  } else if (name == "--list-all") {
    opts->want_list_all = true;
  } else if (name == "--print-provides") {
    opts->want_provides = true;
  } else if (name == "--print-requires") {
    opts->want_requires = true;
  } else if (name == "--print-requires-private") {
    opts->want_requires_private = true;
  } else if (name == "--validate") {
    opts->want_validate = true;
  }
  opts->output_option_set = true;
  return TRUE;
}

// Splits NAME=VALUE and defines the variable in the database at once, while parsing is still going
// on. "prefix=/opt" gives the name "prefix" and the value "/opt".
gboolean on_define_variable(const char *option_name, const char *value, gpointer data,
                            GError **error)
{
  (void)option_name;
  Options *opts = static_cast<Options *>(data);
  const char *p = value;
  while (*p && g_ascii_isspace(*p))
    p++;
  const char *name_end = p;
  while (*name_end && *name_end != '=' && *name_end != ' ')
    name_end++;
  const char *rest = name_end;
  // Any run of equals signs and spaces counts as one separator, so "a = b" and "a=b" are the same
  // definition, and a value cannot begin with either character.
  while (*rest == '=' || *rest == ' ')
    rest++;
  // Covers both "prefix" and "prefix=". The program ends here directly, without going back through
  // GLib's error path.
  if (*name_end == '\0' || *rest == '\0') {
    fprintf(stderr, "--define-variable argument does not have a value for the variable\n");
    exit(1);
  }
  const std::string var_name(p, name_end - p);
  // A second definition of the same name is refused, which stops the parsing and makes the exit
  // status 1.
  if (!opts->db->define_global(var_name, rest, nullptr)) {
    opts->define_variable_failed = true;
    g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_FAILED,
                "Variable '%s' defined twice globally", var_name.c_str());
    return FALSE;
  }
  return TRUE;
}

// A callback entry expects a value unless it has G_OPTION_FLAG_NO_ARG; without the flag, --libs
// would swallow the next argument, usually a package name.
#define OUTPUT_OPTION(name, description)                                                           \
  {                                                                                                \
    name, 0, G_OPTION_FLAG_NO_ARG, G_OPTION_ARG_CALLBACK, (gpointer)on_output_option, description, \
        nullptr                                                                                    \
  }
// With no flags set the option requires its value, which on_output_option receives and copies.
#define OUTPUT_OPTION_ARG(name, description, arg)                                                  \
  {                                                                                                \
    name, 0, 0, G_OPTION_ARG_CALLBACK, (gpointer)on_output_option, description, arg                \
  }

// Prints the direct requirements only, without walking further, one on each line: "foo >= 1.2"
// where the package records a version condition for it, else just "foo". A null exclude leaves
// nothing out.
void print_package_list(const std::vector<PackageRecord *> &pkgs, bool include_private,
                        const std::unordered_set<const PackageRecord *> *exclude)
{
  for (const PackageRecord *pkg : pkgs) {
    for (const PackageRecord *req : include_private ? pkg->requires_private : pkg->requires_) {
      if (exclude && exclude->count(req))
        continue;
      // Conditions are stored with the requiring package under the key of the required one, so two
      // packages can ask for different versions of the same requirement.
      const auto it = pkg->required_versions.find(req->key);
      if (it != pkg->required_versions.end() && it->second.comparison != ALWAYS_MATCH)
        printf("%s %s %s\n", req->key.c_str(), comparison_to_str(it->second.comparison),
               it->second.version ? it->second.version->c_str() : "(null)");
      else
        printf("%s\n", req->key.c_str());
    }
  }
}

bool uses_uninstalled(const std::vector<PackageRecord *> &pkgs)
{
  // The walk follows public requirements only and includes the named packages themselves. It
  // depends on configure_reader having kept requirements switched on for --uninstalled.
  for (const PackageRecord *pkg : walk_requirements(pkgs, false))
    if (pkg->uninstalled)
      return true;
  return false;
}

// Turns the request text into packages in three steps for each requirement: settle the version
// condition, look the package up, test its version. Missing packages and wrong versions are noted
// and the loop goes on, so one run reports all of them. The error location must not be null, or a
// failed lookup could not be told from a missing package.
bool resolve_command_line(PackageDatabase &db, const Options &opts, const std::string &text,
                          FILE *log, std::vector<PackageRecord *> *out, GError **error)
{
  std::vector<Requirement> reqs;
  if (!parse_module_list(db.reader, nullptr, text, "(command line arguments)", &reqs, error))
    return false;
  if (reqs.empty()) {
    // Printed directly and not through verbose_error, so it does not depend on whether error
    // printing is enabled.
    g_printerr("Must specify package names on the command line\n");
    g_set_error_literal(error, MODQUERY_ERROR, MODQUERY_ERROR_FAILED,
                        "Must specify package names on the command line");
    return false;
  }
  bool failed = false;
  for (Requirement &req : reqs) {
    // A version option replaces the condition of every requirement, even one written in the
    // request: "foo >= 1.0" with --exact-version=2.0 is tested as foo = 2.0.
    if (opts.required_exact) {
      req.comparison = EQUAL;
      req.version = opts.required_exact;
    } else if (opts.required_atleast) {
      req.comparison = GREATER_THAN_EQUAL;
      req.version = opts.required_atleast;
    } else if (opts.required_max) {
      req.comparison = LESS_THAN_EQUAL;
      req.version = opts.required_max;
    }
    PackageRecord *pkg = opts.want_short_errors ? db.find_package_quiet(req.name, error)
                                                : db.find_package(req.name, error);
    // An error from the lookup itself ends the whole resolution at once. A null package without an
    // error means not found and is handled below.
    if (error && *error)
      return false;
    // Logged before the version test, so the log also names packages whose version is then
    // refused, along with the condition asked for.
    if (log != nullptr) {
      if (pkg != nullptr)
        fprintf(log, "%s %s %s\n", req.name.c_str(), comparison_to_str(req.comparison),
                req.version ? req.version->c_str() : "(null)");
      else
        fprintf(log, "%s NOT-FOUND\n", req.name.c_str());
    }
    if (pkg == nullptr) {
      verbose_error("No package '%s' found\n", req.name.c_str());
      failed = true;
      continue;
    }
    // A package without a version is compared as empty text, which version_compare puts below
    // every other version; "foo >= 1" then fails, while a requirement with no condition still
    // passes.
    const char *version = pkg->version ? pkg->version->c_str() : "";
    if (!version_test(req.comparison, version, req.version ? req.version->c_str() : "")) {
      verbose_error("Requested '%s %s %s' but version of %s is %s\n", req.name.c_str(),
                    comparison_to_str(req.comparison),
                    req.version ? req.version->c_str() : "(null)",
                    pkg->name ? pkg->name->c_str() : pkg->key.c_str(), version);
      if (pkg->url)
        verbose_error("You may find new versions of %s at %s\n",
                      pkg->name ? pkg->name->c_str() : pkg->key.c_str(), pkg->url->c_str());
      failed = true;
      continue;
    }
    out->push_back(pkg);
  }
  // The details have gone out through verbose_error already; this only gives the caller an error
  // to go with the false result. Packages that did resolve may be in out even so.
  if (failed) {
    g_set_error_literal(error, MODQUERY_ERROR, MODQUERY_ERROR_FAILED, "packages not resolved");
    return false;
  }
  return true;
}

// Reads the options into opts; --define-variable goes straight into db.
bool parse_command_line(Options *opts, int *argc, char ***argv, GError **error)
{
  // The entries hold addresses of fields in opts, so GLib writes the plain options there while it
  // parses. The define-prefix and dont-define-prefix entries share one field, the second reversed,
  // so the last one given wins.
  GOptionEntry entries[] = {
      OUTPUT_OPTION("version", "output version of modquery"),
      OUTPUT_OPTION("modversion", "output version for package"),
      {"atleast-modquery-version", 0, 0, G_OPTION_ARG_STRING, &opts->required_tool_version,
       "require given version of modquery", "VERSION"},
      OUTPUT_OPTION("libs", "output all linker flags"),
      {"static", 0, 0, G_OPTION_ARG_NONE, &opts->want_static,
       "output linker flags for static linking", nullptr},
      {"short-errors", 0, 0, G_OPTION_ARG_NONE, &opts->want_short_errors, "print short errors",
       nullptr},
      OUTPUT_OPTION("libs-only-l", "output -l flags"),
      OUTPUT_OPTION("libs-only-other", "output other libs (e.g. -pthread)"),
      OUTPUT_OPTION("libs-only-L", "output -L flags"),
      OUTPUT_OPTION("cflags", "output all pre-processor and compiler flags"),
      OUTPUT_OPTION("cflags-only-I", "output -I flags"),
      OUTPUT_OPTION("cflags-only-other", "output cflags not covered by the cflags-only-I option"),
      OUTPUT_OPTION_ARG("variable", "get the value of variable named NAME", "NAME"),
      {"define-variable", 0, 0, G_OPTION_ARG_CALLBACK, (gpointer)on_define_variable,
       "set variable NAME to VALUE", "NAME=VALUE"},
      OUTPUT_OPTION("exists", "return 0 if the module(s) exist"),
      OUTPUT_OPTION("print-variables", "output list of variables defined by the module"),
      OUTPUT_OPTION("uninstalled", "return 0 if the uninstalled version of one or more module(s) "
                                   "or their dependencies will be used"),
      OUTPUT_OPTION_ARG("atleast-version", "return 0 if the module is at least version VERSION",
                        "VERSION"),
      OUTPUT_OPTION_ARG("exact-version", "return 0 if the module is at exactly version VERSION",
                        "VERSION"),
      OUTPUT_OPTION_ARG("max-version", "return 0 if the module is at no newer than version VERSION",
                        "VERSION"),
      OUTPUT_OPTION("list-all", "list all known packages"),
      {"debug", 0, 0, G_OPTION_ARG_NONE, &opts->want_debug, "show verbose debug information",
       nullptr},
      {"print-errors", 0, 0, G_OPTION_ARG_NONE, &opts->want_print_errors,
       "show verbose information about missing or conflicting packages (default unless --exists "
       "or --atleast/exact/max-version given on the command line)",
       nullptr},
      {"silence-errors", 0, 0, G_OPTION_ARG_NONE, &opts->want_silence_errors,
       "be silent about errors (default when --exists or --atleast/exact/max-version given on "
       "the command line)",
       nullptr},
      {"errors-to-stdout", 0, 0, G_OPTION_ARG_NONE, &opts->want_stdout_errors,
       "print errors from --print-errors to stdout not stderr", nullptr},
      OUTPUT_OPTION("print-provides", "print which packages the package provides"),
      OUTPUT_OPTION("print-requires", "print which packages the package requires"),
      OUTPUT_OPTION("print-requires-private",
                    "print which packages the package requires for static linking"),
      OUTPUT_OPTION("validate", "validate a package's .pc file"),
      {"define-prefix", 0, 0, G_OPTION_ARG_NONE, &opts->define_prefix,
       "try to override the value of prefix for each .pc file found with a guesstimated value "
       "based on the location of the .pc file",
       nullptr},
      {"dont-define-prefix", 0, G_OPTION_FLAG_REVERSE, G_OPTION_ARG_NONE, &opts->define_prefix,
       "don't try to override the value of prefix for each .pc file found with a guesstimated "
       "value based on the location of the .pc file",
       nullptr},
      {"prefix-variable", 0, 0, G_OPTION_ARG_STRING, &opts->prefix_variable,
       "set the name of the variable that modquery automatically sets", "PREFIX"},
      {"msvc-syntax", 0, 0, G_OPTION_ARG_NONE, &opts->msvc_syntax,
       "output -l and -L flags for the Microsoft compiler (cl)", nullptr},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
  };

  g_autoptr(GOptionContext) context = g_option_context_new(nullptr);
  // The opts pointer given here is the group's user data, which both option callbacks receive as
  // their data argument.
  GOptionGroup *group = g_option_group_new("modquery", "", "", opts, nullptr);
  g_option_group_add_entries(group, entries);
  // The context takes ownership of the group, so freeing the context at the end of the scope
  // releases both.
  g_option_context_set_main_group(context, group);
  // On success GLib has removed the options from argc and argv, which leaves the program name and
  // the package arguments for resolve_arguments.
  if (!g_option_context_parse(context, argc, argv, error)) {
    if (!opts->define_variable_failed)
      fprintf(stderr, "%s\n", (*error)->message);
    return false;
  }
  return true;
}

// Errors are printed unless only existence is asked for; the options and
// MODQUERY_DEBUG_SPEW change that.
void set_error_printing(Options *opts, bool debug_spew_env)
{
  // Comes first so that the debug messages further down are already shown.
  if (opts->want_debug)
    messages_set_debug(TRUE);
  if (opts->want_print_errors)
    messages_set_errors(TRUE);
  messages_set_to_stdout(opts->want_stdout_errors);

  // Has to happen before configure_reader, which reads want_exists to decide which requirements
  // are needed, and before run uses it to stop without output.
  if (!opts->output_option_set) {
    debug_spew("no output option set, defaulting to --exists\n");
    opts->want_exists = true;
  }
  // This branch leaves the error setting as it is, so --print-errors or MODQUERY_DEBUG_SPEW keeps
  // the effect it had earlier.
  if (opts->want_exists || opts->want_list_all) {
    debug_spew("Error printing disabled by default due to use of output options --exists, "
               "--atleast/exact/max-version, --list-all or no output option at all. Value of "
               "--print-errors: %d\n",
               messages_errors_enabled());
  } else {
    debug_spew("Error printing enabled by default due to use of output options besides "
               "--exists, --atleast/exact/max-version or --list-all. Value of --silence-errors: "
               "%d\n",
               opts->want_silence_errors);
    // Errors go off only when --silence-errors is given and MODQUERY_DEBUG_SPEW is unset; with the
    // variable set they stay on in spite of the option.
    messages_set_errors(!(opts->want_silence_errors && !debug_spew_env));
  }
  debug_spew(messages_errors_enabled() ? "Error printing enabled\n" : "Error printing disabled\n");
}

// What the .pc reader reads depends on the outputs asked for.
void configure_reader(PackageDatabase &db, const Options &opts)
{
  db.reader.msvc_syntax = opts.msvc_syntax;
  db.reader.define_prefix = opts.define_prefix;
  // Without the option the reader keeps its own default name.
  if (opts.prefix_variable)
    db.reader.prefix_variable = opts.prefix_variable;
  db.reader.ignore_private_libs = !opts.want_static;
  // Compiler flags take in private requirements with or without --static, linker flags only with
  // it. So --libs alone ignores them, while --libs --static and --cflags both have them read.
  db.reader.ignore_requires_private =
      !((opts.flag_types & CFLAGS_ANY) || opts.want_requires_private || opts.want_exists ||
        (opts.want_static && (opts.flag_types & LIBS_ANY)));
  // --uninstalled looks through requirements, so it needs them read.
  db.reader.ignore_requires =
      opts.flag_types == 0 && !opts.want_requires && !opts.want_exists && !opts.want_uninstalled;
  // Relaxed for the full listing alone, and before run calls init_package_table.
  if (opts.want_list_all)
    db.reader.strict = false;
}

// The packages the remaining arguments name, each logged to MODQUERY_LOG when it is set.
bool resolve_arguments(PackageDatabase &db, const Options &opts, int argc, char **argv,
                       std::vector<PackageRecord *> *packages, GError **error)
{
  // Arguments are joined with single spaces, so a condition may be split over several of them: foo
  // ">=" 1.2 reads the same as "foo >= 1.2".
  std::string request;
  for (int i = 1; i < argc; i++) {
    if (i > 1)
      request += ' ';
    request += argv[i];
  }
  request = trim_string(request);

  FILE *log = nullptr;
  if (const char *log_name = g_getenv("MODQUERY_LOG")) {
    // Append mode lets the requests of many runs gather in one log.
    log = fopen(log_name, "a");
    if (log == nullptr) {
      // Reported here because error stays unset on this path; the false result makes the exit
      // status 1 before any package is looked up.
      fprintf(stderr, "Cannot open log file: %s\n", log_name);
      return false;
    }
  }
  const bool resolved = resolve_command_line(db, opts, request, log, packages, error);
  if (log != nullptr)
    fclose(log);
  return resolved;
}

// The outputs asked for, in their fixed order; returns the exit status.
int print_outputs(PackageDatabase &db, const Options &opts,
                  const std::vector<PackageRecord *> &packages)
{
  if (opts.want_print_variables) {
    bool first = true;
    for (const PackageRecord *pkg : packages) {
      // An empty line parts the packages' lists, with none before the first or after the last.
      if (!first)
        printf("\n");
      first = false;
      for (const auto &var : pkg->vars)
        printf("%s\n", var.first.c_str());
    }
  }
  // Answers through the exit status, 0 when an uninstalled package is involved, and returns before
  // the outputs below.
  if (opts.want_uninstalled)
    return uses_uninstalled(packages) ? 0 : 1;
  if (opts.want_modversion)
    for (const PackageRecord *pkg : packages)
      printf("%s\n", pkg->version ? pkg->version->c_str() : "");
  if (opts.want_provides) {
    for (const PackageRecord *pkg : packages) {
      const char *key = pkg->key.c_str();
      // Leading slashes are dropped from the printed name, and a key made of nothing else prints
      // no line.
      while (*key == '/')
        key++;
      if (*key)
        printf("%s = %s\n", key, pkg->version ? pkg->version->c_str() : "");
    }
  }
  if (opts.want_requires)
    print_package_list(packages, false, nullptr);
  if (opts.want_requires_private) {
    for (PackageRecord *pkg : packages) {
      // A package's own public requirements are left out of its private listing. The set is built
      // afresh for each package, so what one package requires publicly does not hide the same
      // requirement of another.
      const std::unordered_set<const PackageRecord *> public_ones(pkg->requires_.begin(),
                                                                  pkg->requires_.end());
      print_package_list({pkg}, true, &public_ones);
    }
  }
  if (opts.variable_name) {
    bool first = true;
    for (const PackageRecord *pkg : packages) {
      const auto value = db.query_variable(pkg, opts.variable_name);
      // A package without the variable adds neither a value nor a space, so two values around it
      // are still one space apart. The line is ended further down.
      if (!value)
        continue;
      if (!first)
        printf(" ");
      first = false;
      printf("%s", value->c_str());
    }
  }
  if (opts.flag_types != 0) {
    FlagSettings settings;
    // When the environment variable is unset the optional stays empty, and join_flags copies
    // directories unchanged.
    if (const char *sysroot = g_getenv("MODQUERY_SYSROOT_DIR"))
      settings.sysroot = sysroot;
    settings.msvc_syntax = opts.msvc_syntax;
    // Taken from the reader so that the flag walk follows the same --static choice that decided
    // what was read.
    settings.ignore_private_libs = db.reader.ignore_private_libs;
    printf("%s\n", flags_for_packages(packages, opts.flag_types, settings).c_str());
  } else if (opts.variable_name) {
    printf("\n");
  }
  return 0;
}

// The order of the steps matters: the database is set up before parsing because --define-variable
// writes into it, and the reader is configured before the package table is made and any package
// looked up. Each failing step ends the run with status 1.
int run(int argc, char **argv)
{
  PackageDatabase db;
  Options opts;
  opts.db = &db;

  // Only the presence of the variable counts, whatever its value.
  const bool debug_spew_env = g_getenv("MODQUERY_DEBUG_SPEW") != nullptr;
  if (debug_spew_env) {
    // Switched on ahead of the database setup and the parsing, so that their debug messages can
    // show too.
    messages_set_debug(TRUE);
    messages_set_errors(TRUE);
    debug_spew("MODQUERY_DEBUG_SPEW variable enabling debug spew\n");
  }

  g_autoptr(GError) error = nullptr;
  if (!db.setup(MODQUERY_DEFAULT_PATH, &error))
    return 1;
  if (!parse_command_line(&opts, &argc, &argv, &error))
    return 1;
  set_error_printing(&opts, debug_spew_env);
  configure_reader(db, opts);

  // Answered before the package table is made, as neither this nor the tool version check needs
  // any package.
  if (opts.want_version) {
    printf("%s\n", MODQUERY_VERSION);
    return 0;
  }
  // Status 1 means the tool is older than required: a tool at 1.2 asked for 1.10 compares 2 with
  // 10 and fails.
  if (opts.required_tool_version)
    return version_compare(MODQUERY_VERSION, opts.required_tool_version) < 0 ? 1 : 0;

  if (!db.init_package_table(opts.want_list_all, &error))
    return 1;
  if (opts.want_list_all) {
    db.print_all_packages();
    return 0;
  }

  std::vector<PackageRecord *> packages;
  if (!resolve_arguments(db, opts, argc, argv, &packages, &error))
    return 1;
  // Successful resolution is the whole answer for these two, so nothing is printed.
  if (opts.want_exists || opts.want_validate)
    return 0;
  return print_outputs(db, opts, packages);
}

/* Registered with atexit, so that it runs however the program ends (GLib's option parser exits
 * by itself after --help): a write to standard output that failed makes the status 1. */
void check_stdout_at_exit()
{
  // Cleared first so that a value found afterwards comes from this flush. An earlier failed write
  // may show only in ferror, with its reason gone, and then gets the message without one.
  errno = 0;
  if (fflush(stdout) == 0 && !ferror(stdout))
    return;
  if (errno != 0)
    fprintf(stderr, "Error writing to standard output: %s\n", g_strerror(errno));
  else
    fprintf(stderr, "Error writing to standard output\n");
  // Calling exit again from an atexit handler is undefined, so _exit sets the status instead;
  // standard error is unbuffered, so the message is already out.
  _exit(1);
}

} // namespace

int main(int argc, char **argv)
{
  // Registered before anything else runs, so that it also covers the exits taken during option
  // parsing.
  atexit(check_stdout_at_exit);
  return run(argc, argv);
}
