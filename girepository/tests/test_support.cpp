/* Shared test helpers. */
#include "test_support.h"

#include <gio/gio.h>
#include <glib/gstdio.h>

#include <cstring>
#include <ftw.h>
#include <stdexcept>

// Reads XML into a tree of elements, makes throwaway directories and runs child processes on
// behalf of the tests. xml_read_file gets its text from read_file and drives a GMarkup parser,
// whose two callbacks grow the tree through one shared XmlBuilder; the lookups then search only
// the direct children of an element. A file or process that cannot be used is reported as
// std::runtime_error, while a child that ran and failed is reported through RunResult for the test
// to judge.
std::vector<const XmlElement *>
XmlElement::all (const char *child_name) const
{
  std::vector<const XmlElement *> out;
  for (const auto &c : children)
    if (c->name == child_name)
      out.push_back (c.get ());
  return out;
}

// The result is nullptr when no child matches. The pointer is borrowed from the tree and dies with
// its root.
const XmlElement *
XmlElement::first (const char *child_name) const
{
  for (const auto &c : children)
    if (c->name == child_name)
      return c.get ();
  return nullptr;
}

namespace
{

// State of one parse. root owns the whole tree, while stack holds borrowed pointers to the
// elements still open, innermost last. Growing a children vector moves the unique_ptrs but not the
// elements, so these pointers stay valid.
struct XmlBuilder
{
  std::unique_ptr<XmlElement> root;
  std::vector<XmlElement *> stack;
};

void
xml_start (GMarkupParseContext *context, const char *element_name, const char **names,
           const char **values, gpointer user_data, GError **)
{
  auto *b = static_cast<XmlBuilder *> (user_data);
  auto e = std::make_unique<XmlElement> ();
  e->name = element_name;
  for (int i = 0; names[i]; i++)
    e->attrs[names[i]] = values[i];
  g_markup_parse_context_get_position (context, &e->line, nullptr);
  // Taken before the move below leaves e empty.
  XmlElement *raw = e.get ();
  if (b->stack.empty ())
    b->root = std::move (e);
  else
    b->stack.back ()->children.push_back (std::move (e));
  b->stack.push_back (raw);
}

void
xml_end (GMarkupParseContext *, const char *, gpointer user_data, GError **)
{
  // GMarkup itself rejects an end tag that does not match, so the stack has an entry to pop here.
  static_cast<XmlBuilder *> (user_data)->stack.pop_back ();
}

} // namespace

std::unique_ptr<XmlElement>
xml_read_file (const std::string &path)
{
  std::string text = read_file (path);
  // The null entries drop text, comments and errors: the tree keeps only elements and their
  // attributes.
  static const GMarkupParser parser = { xml_start, xml_end, nullptr, nullptr, nullptr };
  XmlBuilder builder;
  GMarkupParseContext *context
      = g_markup_parse_context_new (&parser, GMarkupParseFlags (0), &builder, nullptr);
  GError *error = nullptr;
  // The second call reports a document that stops inside an open element. It runs only after a
  // successful first call, so error is set at most once.
  bool ok = g_markup_parse_context_parse (context, text.data (), text.size (), &error)
            && g_markup_parse_context_end_parse (context, &error);
  g_markup_parse_context_free (context);
  if (!ok)
    {
      std::string message = error->message;
      g_error_free (error);
      throw std::runtime_error (path + ": " + message);
    }
  return std::move (builder.root);
}

TempDir::TempDir ()
{
  GError *error = nullptr;
  char *dir = g_dir_make_tmp ("typelib-test-XXXXXX", &error);
  if (dir == nullptr)
    throw std::runtime_error (error->message);
  path_ = dir;
  g_free (dir);
}

static int
remove_entry (const char *path, const struct stat *, int, struct FTW *)
{
  return remove (path);
}

// FTW_DEPTH visits the contents before their directory, which remove could not delete while
// filled. FTW_PHYS keeps the walk from following symbolic links out of the tree.
TempDir::~TempDir () { nftw (path_.c_str (), remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

// The name may hold subdirectories, as in "a/b.gir"; missing ones are created first.
std::string
TempDir::write (const std::string &name, const std::string &contents) const
{
  std::string path = file (name);
  g_autofree char *dir = g_path_get_dirname (path.c_str ());
  g_mkdir_with_parents (dir, 0755);
  if (!g_file_set_contents (path.c_str (), contents.data (), contents.size (), nullptr))
    throw std::runtime_error ("cannot write " + path);
  return path;
}

std::string
bin_path (const std::string &program)
{
  const char *dir = g_getenv ("MORWEN_BIN_DIR");
  return std::string (dir ? dir : ".") + "/" + program;
}

std::string
read_file (const std::string &path)
{
  char *contents = nullptr;
  gsize len = 0;
  if (!g_file_get_contents (path.c_str (), &contents, &len, nullptr))
    throw std::runtime_error ("cannot read " + path);
  // The explicit length keeps NUL bytes, so binary files such as typelibs are read whole.
  std::string s (contents, len);
  g_free (contents);
  return s;
}

RunResult
run_program (const std::vector<std::string> &argv, const std::vector<std::string> &env,
             const std::string &cwd, const std::string &stdout_path)
{
  std::vector<std::string> args = argv;
  // Only a bare name is looked up in the bin directory; one with a slash is used as given.
  if (!args.empty () && args[0].find ('/') == std::string::npos)
    args[0] = bin_path (args[0]);
  // These pointers lead into args, which must not change until the child is spawned.
  std::vector<const char *> cargv;
  for (auto &a : args)
    cargv.push_back (a.c_str ());
  cargv.push_back (nullptr);

  GSubprocessLauncher *launcher = g_subprocess_launcher_new (
      GSubprocessFlags ((stdout_path.empty () ? G_SUBPROCESS_FLAGS_STDOUT_PIPE : 0)
                        | G_SUBPROCESS_FLAGS_STDERR_PIPE));
  if (!stdout_path.empty ())
    g_subprocess_launcher_set_stdout_file_path (launcher, stdout_path.c_str ());
  for (const std::string &e : env)
    {
      // Splits at the first equals sign: "A=b=c" sets A to "b=c".
      gsize eq = e.find ('=');
      g_subprocess_launcher_setenv (launcher, e.substr (0, eq).c_str (), e.substr (eq + 1).c_str (),
                                    TRUE);
    }
  if (!cwd.empty ())
    g_subprocess_launcher_set_cwd (launcher, cwd.c_str ());
  GError *error = nullptr;
  GSubprocess *process = g_subprocess_launcher_spawnv (launcher, cargv.data (), &error);
  g_object_unref (launcher);
  if (process == nullptr)
    {
      std::string message = error->message;
      g_error_free (error);
      throw std::runtime_error ("cannot run " + args[0] + ": " + message);
    }
  GBytes *out = nullptr, *err = nullptr;
  // Drains both pipes and waits for the exit, so a child with much output cannot block on a full
  // pipe.
  if (!g_subprocess_communicate (process, nullptr, nullptr, &out, &err, &error))
    {
      std::string message = error->message;
      g_error_free (error);
      g_object_unref (process);
      throw std::runtime_error ("cannot talk to " + args[0] + ": " + message);
    }
  RunResult result;
  gsize len;
  // out is null when standard output went to a file, and GBytes may give null data for an empty
  // stream; both become an empty string.
  const char *data = out ? static_cast<const char *> (g_bytes_get_data (out, &len)) : nullptr;
  result.out.assign (data ? data : "", data ? len : 0);
  data = static_cast<const char *> (g_bytes_get_data (err, &len));
  result.err.assign (data ? data : "", data ? len : 0);
  if (out)
    g_bytes_unref (out);
  g_bytes_unref (err);
  result.status
      = g_subprocess_get_if_exited (process) ? g_subprocess_get_exit_status (process) : -1;
  g_object_unref (process);
  return result;
}
