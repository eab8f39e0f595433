/* GIR reader, the repository and its namespace: <repository>, <include> (found on the search
 * path and parsed on the way), <namespace>, <package>, <alias> and <doc:format>. */
#include "girparser-private.h"

#include "girdebug.h"
#include "girnode.h"

#include <cstring>

#ifndef GIR_DATADIR
// Used only if the build does not define it. locate_gir adds "gir-1.0", which makes
// /usr/share/gir-1.0 the last place searched.
#define GIR_DATADIR "/usr/share"
#endif

namespace gir_reader
{

/* Include search. */

static bool
try_path (std::string &out, const std::string &dir, const char *girname, const char *how)
{
  g_autofree char *path = g_build_filename (dir.c_str (), girname, nullptr);
  GIR_DEBUG ("Trying %s from %s", path, how);
  // The output is written only on a hit, so a caller can pass the same string through many misses.
  if (g_file_test (path, G_FILE_TEST_EXISTS))
    {
      out = path;
      return true;
    }
  return false;
}

// Derives the data directory from where the running program sits: /opt/x/bin/tool gives
// /opt/x/share/gir-1.0. Where the /proc link cannot be read the result is empty, and locate_gir
// skips this step.
static std::string
installation_share_dir (void)
{
  g_autofree char *exe = g_file_read_link ("/proc/self/exe", nullptr);
  if (exe == nullptr)
    return "";
  g_autofree char *bindir = g_path_get_dirname (exe);
  g_autofree char *prefix = g_path_get_dirname (bindir);
  g_autofree char *share = g_build_filename (prefix, "share", "gir-1.0", nullptr);
  return share;
}

// The first directory holding the file wins, so the order is the precedence: the parser's own
// include list, GI_GIR_PATH, the user's data, the system's data, the installation and finally the
// built-in directory. An empty result means not found.
static std::string
locate_gir (GIrParser *parser, const char *girname)
{
  std::string path;
  GIR_DEBUG ("Looking for %s", girname);
  for (const std::string &dir : parser->includes)
    if (try_path (path, dir, girname, "includes"))
      return path;
  // An empty entry would leave the bare file name, which is looked up in the current directory, so
  // it is passed over.
  for (const std::string &dir : parser->gi_gir_path)
    if (!dir.empty () && try_path (path, dir, girname, "GI_GIR_PATH"))
      return path;
  g_autofree char *user = g_build_filename (g_get_user_data_dir (), "gir-1.0", nullptr);
  if (try_path (path, user, girname, "user data dir"))
    return path;
  for (const char *const *dir = g_get_system_data_dirs (); *dir; dir++)
    {
      g_autofree char *d = g_build_filename (*dir, "gir-1.0", nullptr);
      if (try_path (path, d, girname, "system data dirs"))
        return path;
    }
  std::string share = installation_share_dir ();
  if (!share.empty () && try_path (path, share, girname, "GIR_DIR"))
    return path;
  g_autofree char *datadir = g_build_filename (GIR_DATADIR, "gir-1.0", nullptr);
  if (try_path (path, datadir, girname, "DATADIR"))
    return path;
  GIR_DEBUG ("Did not find %s", girname);
  return "";
}

/* Includes are parsed once per parser; a namespace being parsed cannot be included again. */

static GIrModule *
find_parsed (GIrParser *parser, const char *name)
{
  // Compares names only, so that the caller can notice the same namespace being asked for in
  // another version.
  for (GIrModule *m : parser->parsed_modules)
    if (m->name == name)
      return m;
  return nullptr;
}

// Resolves one include to a module, either one this parser already has or one read now from disk.
// Problems are printed here and reported as false; start_include turns that into a parse error.
static bool
parse_include (GMarkupParseContext *context, ParseContext *ctx, const char *name,
               const char *version)
{
  GIrParser *parser = ctx->parser;

  if (GIrModule *m = find_parsed (parser, name))
    {
      // One parser holds a single version of a namespace: once 2.0 of a module is loaded, a
      // request for 3.0 fails even if its file exists.
      if (m->version != version)
        {
          g_printerr ("Module '%s' imported with conflicting versions '%s' and '%s'\n", name,
                      m->version.c_str (), version);
          return false;
        }
      ctx->include_modules.insert (ctx->include_modules.begin (), m);
      return true;
    }

  // Name "Gtk" and version "4.0" give "Gtk-4.0.gir". The separator test runs on the joined string
  // and so covers both attributes.
  std::string girname = std::string (name) + "-" + version + ".gir";
  /* The include names a file inside the search directories, never a path. */
  if (strchr (girname.c_str (), G_DIR_SEPARATOR) != nullptr)
    {
      g_printerr ("Invalid include name '%s'\n", girname.c_str ());
      return false;
    }
  // If A includes B and B includes A, the inner request finds A here and stops; otherwise the two
  // would go on parsing each other without end. The version plays no part.
  for (const std::string &busy : parser->in_progress)
    if (busy == name)
      {
        g_printerr ("%s: include cycle: '%s' includes itself\n", ctx->file_path, girname.c_str ());
        return false;
      }

  std::string path = locate_gir (parser, girname.c_str ());
  if (path.empty ())
    {
      g_printerr ("Could not find GIR file '%s'; check XDG_DATA_DIRS or use --includedir\n",
                  girname.c_str ());
      return false;
    }
  GIR_DEBUG ("Parsing include %s\n", path.c_str ());

  g_autofree char *buffer = nullptr;
  gsize length;
  g_autoptr (GError) error = nullptr;
  if (!g_file_get_contents (path.c_str (), &buffer, &length, &error))
    {
      g_printerr ("%s: %s\n", path.c_str (), error->message);
      return false;
    }
  // Runs the reader again with the same parser, so nested includes share its parsed modules and
  // its cycle check.
  GIrModule *module
      = _g_ir_parser_parse_string (parser, name, path.c_str (), buffer, length, &error);
  if (module == nullptr)
    {
      int line, col;
      g_markup_parse_context_get_position (context, &line, &col);
      g_printerr ("%s:%d:%d: error: %s\n", path.c_str (), line, col, error->message);
      return false;
    }
  ctx->include_modules.push_back (module);
  return true;
}

/* Elements. */

static TagResult
start_repository (const StartTag &tag, ParseContext *ctx)
{
  if (ctx->state != STATE_START)
    return TagResult::NOT_MINE;
  const char *version = tag.attr ("version");
  if (!version)
    return missing_attribute (tag, "version");
  // Compared as text, not as a number, so "1.20" is refused too.
  if (strcmp (version, "1.2") != 0)
    return fail (tag, "Unsupported version '%s'", version);
  state_switch (ctx, STATE_REPOSITORY);
  return TagResult::HANDLED;
}

static TagResult
start_package (const StartTag &, ParseContext *ctx)
{
  return enter_state (ctx, STATE_REPOSITORY, STATE_PACKAGE);
}

static TagResult
start_alias (const StartTag &, ParseContext *ctx)
{
  return enter_state (ctx, STATE_NAMESPACE, STATE_ALIAS);
}

static TagResult
start_doc_format (const StartTag &, ParseContext *ctx)
{
  if (ctx->state == STATE_DOC_FORMAT)
    return TagResult::NOT_MINE;
  state_switch (ctx, STATE_DOC_FORMAT);
  return TagResult::HANDLED;
}

static TagResult
start_include (const StartTag &tag, ParseContext *ctx)
{
  if (ctx->state != STATE_REPOSITORY)
    return TagResult::NOT_MINE;
  const char *name = tag.attr ("name");
  const char *version = tag.attr ("version");
  if (!name)
    return missing_attribute (tag, "name");
  if (!version)
    return missing_attribute (tag, "version");

  // The details have already been printed, so the distinct result keeps the dispatcher from
  // reporting the failure twice; the error itself is still set for the caller.
  if (!parse_include (tag.context, ctx, name, version))
    {
      fail (tag, "Failed to parse included gir %s-%s", name, version);
      return TagResult::INCLUDE_FAILED;
    }
  // Recorded only after the include succeeded. Going in at the front, A-1.0 followed by B-2.0
  // gives B-2.0, A-1.0.
  ctx->dependencies.insert (ctx->dependencies.begin (), std::string (name) + "-" + version);
  state_switch (ctx, STATE_INCLUDE);
  return TagResult::HANDLED;
}

// Creates the module once the attributes have been checked, and hands it what the context gathered
// beforehand: aliases, structure sets, included modules and dependencies.
static TagResult
start_namespace (const StartTag &tag, ParseContext *ctx)
{
  if (ctx->state != STATE_REPOSITORY)
    return TagResult::NOT_MINE;
  // The module stays set after the namespace closes, so a second namespace is refused even when it
  // follows the first.
  if (ctx->module)
    return fail (tag, "Only one <namespace/> element is currently allowed per <repository/>");
  const char *name = tag.attr ("name");
  const char *version = tag.attr ("version");
  const char *shared_library = tag.attr ("shared-library");
  const char *cprefix = tag.attr ("c:identifier-prefixes");
  // The older attribute is read only if the newer one is missing.
  if (cprefix == nullptr)
    cprefix = tag.attr ("c:prefix");
  if (!name)
    return missing_attribute (tag, "name");
  if (!version)
    return missing_attribute (tag, "version");
  if (strcmp (name, ctx->namespace_) != 0)
    return fail (tag, "<namespace/> name element '%s' doesn't match file name '%s'", name,
                 ctx->namespace_);

  std::unique_ptr<GIrModule> module = _g_ir_module_new (name, version, shared_library, cprefix);
  // These three are moved, so the context's own copies must not be relied on afterwards; later
  // lookups go through the module. The dependencies are copied and remain usable.
  module->aliases = std::move (ctx->aliases);
  module->disguised_structures = std::move (ctx->disguised_structures);
  module->pointer_structures = std::move (ctx->pointer_structures);
  for (GIrModule *include : ctx->include_modules)
    _g_ir_module_add_include_module (module.get (), include);
  module->dependencies = ctx->dependencies;
  // Taken before the move, which leaves the local pointer null. The context owns the module
  // through one member and refers to it through this one.
  ctx->current_module = module.get ();
  ctx->module = std::move (module);
  state_switch (ctx, STATE_NAMESPACE);
  return TagResult::HANDLED;
}

static void
end_repository (const EndTag &, ParseContext *ctx)
{
  state_switch (ctx, STATE_END);
}

static void
end_namespace (const EndTag &tag, ParseContext *ctx)
{
  if (require_end_element (tag, ctx, "namespace"))
    {
      // Only the plain pointer is dropped; the context still owns the finished module.
      ctx->current_module = nullptr;
      state_switch (ctx, STATE_REPOSITORY);
    }
}

static void
end_alias (const EndTag &tag, ParseContext *ctx)
{
  if (require_end_element (tag, ctx, "alias"))
    {
      // Cleared so that the name does not carry over to whatever follows the alias.
      ctx->current_alias.clear ();
      state_switch (ctx, STATE_NAMESPACE);
    }
}

static const StartEntry starts[] = {
  { "repository", start_repository }, { "package", start_package },
  { "alias", start_alias },           { "doc:format", start_doc_format },
  { "include", start_include },       { "namespace", start_namespace },
};

// None of these elements has an inner element to let pass, and all of them lead back to the
// repository. The c:include state is not entered by any start handler listed above.
static const SimpleEnd simple_ends[] = {
  { STATE_INCLUDE, "include", nullptr, STATE_REPOSITORY },
  { STATE_C_INCLUDE, "c:include", nullptr, STATE_REPOSITORY },
  { STATE_PACKAGE, "package", nullptr, STATE_REPOSITORY },
  { STATE_DOC_FORMAT, "doc:format", nullptr, STATE_REPOSITORY },
};

// These states need handlers: two of them check the tag name and also reset context fields.
static const EndEntry ends[] = {
  { STATE_REPOSITORY, end_repository },
  { STATE_NAMESPACE, end_namespace },
  { STATE_ALIAS, end_alias },
};

// Built at compile time, like the table for callables.
constinit const ElementGroup namespace_elements = { starts, simple_ends, ends };

} // namespace gir_reader
