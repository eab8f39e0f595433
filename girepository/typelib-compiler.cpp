/* typelib-compiler: compiles one GIR file into a binary typelib. */
#include "girdebug.h"
#include "girmodule.h"
#include "girparser.h"
#include "gitypelib-runtime.h"
#include "stdout-check.h"

#include <gio/gio.h>
#include <glib/gi18n.h>
#include <glib/gstdio.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Turns one GIR file into a typelib, written to a file or to standard output. main fills these
// variables from the command line, sets up logging, then parses, builds and validates in that
// order, and only a typelib that passed validation reaches write_out_typelib. A failure ends the
// run with status 1, either by a return from main or through log_handler, which exits on warnings
// and anything worse.
static char **includedirs = nullptr;
static char **input = nullptr;
static char *output = nullptr;
static char *module_name = nullptr;
static char **shlibs = nullptr;
// The flags are gboolean because GOption stores an int through the pointer; a C++ bool would be
// too small.
static gboolean debug = FALSE;
static gboolean verbose = FALSE;
static gboolean show_version = FALSE;

// The harmless levels that log_handler passes on. main completes the mask before it installs the
// handler.
static GLogLevelFlags logged_levels;

// Lets main hold the typelib in a g_autoptr, which frees it on return.
G_DEFINE_AUTOPTR_CLEANUP_FUNC (GITypelib, g_typelib_free)

static const GOptionEntry options[] = {
  { "includedir", 0, 0, G_OPTION_ARG_FILENAME_ARRAY, &includedirs,
    "include directories in GIR search path", nullptr },
  { "output", 'o', 0, G_OPTION_ARG_FILENAME, &output, "output file", "FILE" },
  { "module", 'm', 0, G_OPTION_ARG_STRING, &module_name, "module to compile", "NAME" },
  { "shared-library", 'l', 0, G_OPTION_ARG_FILENAME_ARRAY, &shlibs, "shared library", "FILE" },
  { "debug", 0, 0, G_OPTION_ARG_NONE, &debug, "show debug messages", nullptr },
  { "verbose", 0, 0, G_OPTION_ARG_NONE, &verbose, "show verbose messages", nullptr },
  { "version", 0, 0, G_OPTION_ARG_NONE, &show_version, "show program's version number and exit",
    nullptr },
  { G_OPTION_REMAINING, 0, 0, G_OPTION_ARG_FILENAME_ARRAY, &input, nullptr, nullptr },
  { nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr },
};

/* Fatal messages end the run with status 1 instead of an abort and a core dump: they report bad
 * input, not a crash. */
static void
log_handler (const char *log_domain, GLogLevelFlags log_level, const char *message,
             gpointer user_data)
{
  // Tested from the most severe level down, so a message with several bits set gets the gravest
  // name.
  const char *fatal_level = nullptr;
  if (log_level & G_LOG_LEVEL_ERROR)
    fatal_level = "ERROR";
  else if (log_level & G_LOG_LEVEL_CRITICAL)
    fatal_level = "CRITICAL";
  else if (log_level & G_LOG_LEVEL_WARNING)
    fatal_level = "WARNING";
  if (fatal_level == nullptr)
    {
      if (log_level & logged_levels)
        g_log_default_handler (log_domain, log_level, message, user_data);
      return;
    }
  /* GLib's own handler would abort on these; print in its form and stop with status 1. */
  g_printerr ("\n** (%s:%d): %s **: %s\n", g_get_prgname (), int (getpid ()), fatal_level, message);
  // exit, unlike an abort, still runs the atexit check of standard output. As it does not return,
  // GLib never gets to act on the fatal flag itself.
  exit (1);
}

// Writes the whole buffer or returns false with errno set, which the callers print.
static bool
write_all (int fd, const guint8 *data, gsize len)
{
  while (len > 0)
    {
      ssize_t n = write (fd, data, len);
      // A signal that arrives before any byte was written is no failure; the same bytes are tried
      // again.
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        {
          // A write that returns 0 does not set errno, so a value is supplied to keep the message
          // of the caller meaningful.
          if (n == 0)
            errno = EIO;
          return false;
        }
      // write may take only a part: if 4 of 10 bytes went out, the next round starts at byte 4
      // with 6 left.
      data += n;
      len -= n;
    }
  return true;
}

/* The output is made anew or replaces a regular file: the rename at the end would put a regular
 * file in the place of a device, FIFO or socket, so those (and directories) are refused. */
static bool
output_is_replaceable (const char *path)
{
  // g_stat follows links, so a link to a regular file passes. A path that cannot be examined
  // passes too, mostly because it does not exist yet; other trouble shows up when the temporary is
  // opened.
  GStatBuf st;
  if (g_stat (path, &st) != 0 || S_ISREG (st.st_mode))
    return true;
  g_printerr ("Refusing to replace %s: it is not a regular file\n", path);
  return false;
}

static gboolean
write_out_typelib (const guint8 *data, gsize len)
{
  if (output == nullptr)
    {
      if (!write_all (STDOUT_FILENO, data, len))
        {
          g_printerr ("ERROR: Could not write the whole output: %s", g_strerror (errno));
          return FALSE;
        }
      return TRUE;
    }

  // The temporary is placed beside the output so that the final move can be a rename within one
  // directory, and a reader sees either the old file or the complete new one.
  g_autofree char *tmp_filename = g_strdup_printf ("%s.tmp", output);
  /* A stale or planted temporary is removed (unlink never follows a link), then the file is
   * created fresh: O_EXCL and O_NOFOLLOW refuse anything put there in between. */
  if (unlink (tmp_filename) != 0 && errno != ENOENT)
    {
      g_printerr ("failed to open '%s': %s\n", tmp_filename, g_strerror (errno));
      return FALSE;
    }
  int fd = open (tmp_filename, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0)
    {
      g_printerr ("failed to open '%s': %s\n", tmp_filename, g_strerror (errno));
      return FALSE;
    }
  if (!write_all (fd, data, len))
    {
      // errno is printed first, because close and unlink may overwrite it.
      g_printerr ("ERROR: Could not write the whole output: %s", g_strerror (errno));
      close (fd);
      unlink (tmp_filename);
      return FALSE;
    }
  // The data is forced to disk before the rename gives it the final name. close is checked too,
  // since some file systems report a write error only there.
  if (fsync (fd) != 0 || close (fd) != 0)
    {
      g_printerr ("ERROR: Could not write the whole output: %s", g_strerror (errno));
      unlink (tmp_filename);
      return FALSE;
    }

  g_autoptr (GFile) file = g_file_new_for_path (output);
  g_autoptr (GFile) tmp_file = g_file_new_for_path (tmp_filename);
  g_autoptr (GError) error = nullptr;
  if (!g_file_move (tmp_file, file, G_FILE_COPY_OVERWRITE, nullptr, nullptr, nullptr, &error))
    {
      g_printerr ("ERROR: failed to rename %s to %s: %s", tmp_filename, output, error->message);
      unlink (tmp_filename);
      return FALSE;
    }
  return TRUE;
}

int
main (int argc, char **argv)
{
  g_typelib_check_sanity ();
  setlocale (LC_ALL, "");
  // Registered before the options are parsed, because --help prints and exits from inside that
  // call.
  atexit (check_stdout_at_exit);

  g_autoptr (GOptionContext) context = g_option_context_new ("");
  g_option_context_add_main_entries (context, options, nullptr);
  g_autoptr (GError) error = nullptr;
  if (!g_option_context_parse (context, &argc, &argv, &error))
    {
      g_printerr ("error parsing arguments: %s\n", error->message);
      return 1;
    }

  // Without options informational messages are shown too; --debug adds debug messages and
  // --verbose adds ordinary ones.
  logged_levels = GLogLevelFlags (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING
                                  | G_LOG_LEVEL_INFO);
  if (debug)
    {
      logged_levels = GLogLevelFlags (logged_levels | G_LOG_LEVEL_DEBUG);
      _g_ir_debug_enabled = TRUE;
      g_log_set_debug_enabled (TRUE);
    }
  if (verbose)
    logged_levels = GLogLevelFlags (logged_levels | G_LOG_LEVEL_MESSAGE);
  g_log_set_always_fatal (
      GLogLevelFlags (G_LOG_FATAL_MASK | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING));
  g_log_set_default_handler (log_handler, nullptr);
  /* Debug lines would otherwise go to standard output, into a typelib written there. */
  g_log_writer_default_set_use_stderr (TRUE);

  if (show_version)
    {
      g_print ("typelib-compiler %u.%u.%u\n", 1u, 84u, 0u);
      return 0;
    }

  if (input == nullptr || input[0] == nullptr)
    {
      g_printerr ("no input files\n");
      return 1;
    }
  // Checked ahead of the parse, so an unusable target is refused before any work is done.
  if (output != nullptr && !output_is_replaceable (output))
    return 1;

  GIR_DEBUG ("[parsing] start, %d includes", includedirs ? g_strv_length (includedirs) : 0);
  // Every directory is put in front of the earlier ones, so the repository searches the last one
  // given first.
  for (char **dir = includedirs; dir && *dir; dir++)
    g_irepository_prepend_search_path (*dir);

  g_autoptr (GIrParser) parser = _g_ir_parser_new ();
  _g_ir_parser_set_includes (parser, includedirs);
  GIrModule *module = _g_ir_parser_parse_file (parser, input[0], &error);
  if (module == nullptr)
    {
      g_printerr ("error parsing file %s: %s\n", input[0], error->message);
      return 1;
    }

  GIR_DEBUG ("[parsing] done");
  GIR_DEBUG ("[building] start");

  // Libraries from the command line take the place of any named in the GIR file: "-l liba.so -l
  // libb.so" gives "liba.so,libb.so".
  if (shlibs && shlibs[0])
    {
      g_autofree char *joined = g_strjoinv (",", shlibs);
      module->shared_library = joined;
    }

  GIR_DEBUG ("[building] module %s", module->name.c_str ());
  const guint8 *data;
  gsize len;
  g_autoptr (GITypelib) typelib = _g_ir_module_build_typelib (module, &data, &len);
  // g_error goes through log_handler, so this and the validation failure below end the run with
  // status 1 before any output is touched.
  if (typelib == nullptr)
    g_error ("Failed to build typelib for module '%s'\n", module->name.c_str ());
  if (!g_typelib_validate (typelib, &error))
    g_error ("Invalid typelib for module '%s': %s", module->name.c_str (), error->message);

  if (!write_out_typelib (data, len))
    return 1;
  GIR_DEBUG ("[building] done");
  return 0;
}
