/* typelib-inspect: prints the shared libraries and typelibs that a namespace needs. */
#include "stdout-check.h"

#include <girepository.h>
#include <glib.h>

#include <clocale>
#include <cstdlib>

// Parses the command line into these static variables through the option table that holds their
// addresses, then checks that exactly one namespace and at least one kind of listing were
// requested. The typelib is then loaded into the default repository, which both listings query, so
// the load has to come first. Bad arguments or a failed load print a message to standard error and
// return 1.
static char *version = nullptr;
static gboolean opt_shlibs = FALSE;
static gboolean opt_typelibs = FALSE;
static char **namespaces = nullptr;

static const GOptionEntry options[] = {
  { "version", 0, 0, G_OPTION_ARG_STRING, &version, "Typelib version to inspect", "VERSION" },
  { "print-shlibs", 0, 0, G_OPTION_ARG_NONE, &opt_shlibs,
    "List the shared libraries the typelib requires", nullptr },
  { "print-typelibs", 0, 0, G_OPTION_ARG_NONE, &opt_typelibs,
    "List other typelibs the inspected typelib requires", nullptr },
  { G_OPTION_REMAINING, 0, 0, G_OPTION_ARG_STRING_ARRAY, &namespaces, "The typelib to inspect",
    "NAMESPACE" },
  { nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr },
};

int
main (int argc, char **argv)
{
  setlocale (LC_ALL, "");
  atexit (check_stdout_at_exit);

  g_autoptr (GOptionContext) context = g_option_context_new ("- Inspect GI typelib");
  g_option_context_add_main_entries (context, options, nullptr);
  // Shared by option parsing and the typelib load; GLib needs it null on entry, which still holds
  // at the load because a failed parse returns first.
  g_autoptr (GError) error = nullptr;
  if (!g_option_context_parse (context, &argc, &argv, &error))
    {
      g_printerr ("Failed to parse command line options: %s\n", error->message);
      return 1;
    }

  if (namespaces == nullptr || namespaces[0] == nullptr)
    {
      g_printerr ("Please specify at least one namespace\n");
      return 1;
    }
  if (g_strv_length (namespaces) > 1)
    {
      g_printerr ("Please specify only one namespace\n");
      return 1;
    }
  if (!opt_shlibs && !opt_typelibs)
    {
      g_printerr ("Please specify --print-shlibs, --print-typelibs or both.\n");
      return 1;
    }

  GIRepository *repository = g_irepository_get_default ();
  // A null version, left when --version is absent, selects the latest typelib found.
  if (g_irepository_require (repository, namespaces[0], version, GIRepositoryLoadFlags (0), &error)
      == nullptr)
    {
      g_printerr ("Failed to load typelib: %s\n", error->message);
      return 1;
    }

  if (opt_shlibs)
    {
      const char *shlibs = g_irepository_get_shared_library (repository, namespaces[0]);
      if (shlibs && shlibs[0])
        {
          // The limit 0 splits at every comma: "liba.so,libb.so" gives two shlib lines.
          g_auto (GStrv) libs = g_strsplit (shlibs, ",", 0);
          for (char **lib = libs; *lib; lib++)
            g_print ("shlib: %s\n", *lib);
        }
    }
  if (opt_typelibs)
    {
      // Includes indirect dependencies, each in namespace-version form such as GObject-2.0.
      g_auto (GStrv) deps = g_irepository_get_dependencies (repository, namespaces[0]);
      for (char **dep = deps; dep && *dep; dep++)
        g_print ("typelib: %s\n", *dep);
    }
  return 0;
}
