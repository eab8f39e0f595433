// The package database: where package files are searched, which one a name means, and the
// resolution and verification of everything a package requires.
#include "package_db.h"

#include "flags.h"
#include "messages.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#ifndef MODQUERY_URL
#define MODQUERY_URL ""
#endif

namespace {

// The size test comes first because the subtraction would wrap for a text shorter than the suffix.
// Case is ignored for ASCII letters, so "Foo.PC" ends with ".pc".
bool ends_with_ci(const std::string &text, const char *suffix)
{
  const size_t n = strlen(suffix);
  return text.size() >= n && g_ascii_strcasecmp(text.c_str() + text.size() - n, suffix) == 0;
}

void fail(GError **error, const char *text)
{
  g_set_error_literal(error, MODQUERY_ERROR, MODQUERY_ERROR_FAILED, text);
}

// Entries go behind those already in the list, which matters where the first match wins. A null or
// empty list adds nothing.
void append_list(std::vector<std::string> *out, const char *list)
{
  for (std::string &entry : split_search_path(list))
    out->push_back(std::move(entry));
}

} // namespace

// Null or empty input gives no entries, but an empty piece inside a list is kept: with ':' as
// separator, "/a::/b" gives "/a", "" and "/b".
std::vector<std::string> split_search_path(const char *list)
{
  std::vector<std::string> out;
  if (list == nullptr || *list == '\0')
    return out;
  const char separator[] = {G_SEARCHPATH_SEPARATOR, '\0'};
  g_auto(GStrv) parts = g_strsplit(list, separator, -1);
  for (char **p = parts; *p; p++)
    out.emplace_back(*p);
  return out;
}

// A package waiting for its requirements: stage 0 walks the public entries, stage 1 the
// private ones; the walk is a loop over this stack rather than a recursion, so that very deep
// requirement chains cannot exhaust the call stack.
struct PackageDatabase::Frame {
  PackageRecord *pkg;
  int stage;
  // Entry of the current stage being resolved. It moves on only once the result has been stored,
  // so a frame that was paused for a requirement finds the same entry again.
  size_t index;
  // Whether a name missing from the search path is told to the user. Requirements inherit it from
  // the package that asks for them.
  bool report;
  std::string preferred_for; // set when this is the "-uninstalled" stand-in of that name
};

bool PackageDatabase::setup(const char *default_path, GError **error)
{
  if (default_path == nullptr || *default_path == '\0') {
    always_error("Failed to get default search path\n");
    fail(error, "Failed to get default search path");
    return false;
  }
  // Kept apart from the search list because add_self_package publishes it as pc_path, even when
  // MODQUERY_LIBDIR takes its place in the search.
  default_path_ = default_path;
  std::vector<std::string> dirs = split_search_path(g_getenv("MODQUERY_PATH"));
  const char *libdir = g_getenv("MODQUERY_LIBDIR");
  // MODQUERY_PATH comes first and so wins over the built-in directories. With MODQUERY_PATH
  // "/a:/b", no MODQUERY_LIBDIR and default "/c", the order is /a, /b, /c. A MODQUERY_LIBDIR that
  // is set but empty still replaces the default and adds no directory.
  append_list(&dirs, libdir != nullptr ? libdir : default_path);
  for (const std::string &dir : dirs)
    debug_spew("Adding directory '%s' from MODQUERY_PATH\n", dir.c_str());
  search_dirs_ = std::move(dirs);

  const char *sysroot = g_getenv("MODQUERY_SYSROOT_DIR");
  const char *top_builddir = g_getenv("MODQUERY_TOP_BUILD_DIR");
  // Both names go through define_global, so set-up fails if either was defined before this call.
  if (!define_global("pc_sysrootdir", sysroot ? sysroot : "/", error) ||
      !define_global("pc_top_builddir", top_builddir ? top_builddir : "$(top_builddir)", error))
    return false;

  // Being set is enough; the value, even an empty one, is not looked at.
  if (g_getenv("MODQUERY_DISABLE_UNINSTALLED") != nullptr) {
    debug_spew("disabling auto-preference for uninstalled packages\n");
    prefer_uninstalled = false;
  }
  return true;
}

bool PackageDatabase::define_global(const std::string &name, const std::string &value,
                                    GError **error)
{
  if (globals_.count(name)) {
    // A user's option error, so it is told even where package errors are kept quiet.
    always_error("Variable '%s' defined twice globally\n", name.c_str());
    g_autofree char *text = g_strdup_printf("Variable '%s' defined twice globally", name.c_str());
    fail(error, text);
    return false;
  }
  globals_[name] = value;
  debug_spew("Global variable definition '%s' = '%s'\n", name.c_str(), value.c_str());
  return true;
}

void PackageDatabase::insert(std::unique_ptr<PackageRecord> pkg)
{
  // A key that is already known keeps its first package, the one a lookup by name finds;
  // the later record stays alive for whoever holds it.
  if (table_.count(pkg->key)) {
    shadowed_.push_back(std::move(pkg));
    return;
  }
  // The raw pointer stays valid when the unique_ptr moves into the table, since the record itself
  // does not move. Records put aside as shadowed do not get here, so listings leave them out.
  order_.push_back(pkg.get());
  std::string key = pkg->key;
  table_.emplace(std::move(key), std::move(pkg));
}

// This record goes straight into the table without passing check_package, so the name, version and
// description required there are filled in here. A requirement on "modquery" is then answered from
// the table without a file.
void PackageDatabase::add_self_package()
{
  auto pkg = std::make_unique<PackageRecord>();
  pkg->key = "modquery";
  pkg->name = "modquery";
  pkg->version = MODQUERY_VERSION;
  pkg->description = "modquery is a system for managing compile/link flags for libraries";
  if (*MODQUERY_URL)
    pkg->url = MODQUERY_URL;
  pkg->vars["pc_path"] = default_path_;
  debug_spew("Adding virtual 'modquery' package to list of known packages\n");
  insert(std::move(pkg));
}

bool PackageDatabase::init_package_table(bool list_all, GError **error)
{
  if (!list_all) {
    add_self_package();
    return true;
  }
  for (const std::string &entry : search_dirs_) {
    std::string dir = entry;
    // "/usr/lib/" becomes "/usr/lib", while a lone "/" must stay or the root directory would turn
    // into an empty name.
    if (dir.size() > 1 && dir.back() == '/')
      dir.pop_back();
    g_autoptr(GError) dir_error = nullptr;
    g_autoptr(GDir) handle = g_dir_open(dir.c_str(), 0, &dir_error);
    if (handle == nullptr) {
      debug_spew("Cannot open directory '%s' in package search path: %s\n", dir.c_str(),
                 dir_error->message);
      continue;
    }
    debug_spew("Scanning directory '%s'\n", dir.c_str());
    // Sorted, so that the listing does not depend on the file system's order.
    std::vector<std::string> names;
    while (const char *name = g_dir_read_name(handle))
      names.emplace_back(name);
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
      g_autofree char *path = g_build_filename(dir.c_str(), name.c_str(), nullptr);
      // A null result alone means the entry gave no package and the scan goes on; it stops the
      // listing only when an error was set as well.
      if (find_package_quiet(path, error) == nullptr && error && *error)
        return false;
    }
  }
  return true;
}

// The first pass finds the longest key and the second pads to it plus one space: with keys "gtk"
// and "cairo", "gtk" gets three spaces and "cairo" one. Packages appear in the order they were
// inserted.
void PackageDatabase::print_all_packages() const
{
  size_t longest = 0;
  for (const PackageRecord *pkg : order_)
    longest = std::max(longest, pkg->key.size());
  for (const PackageRecord *pkg : order_) {
    const std::string pad(longest - pkg->key.size() + 1, ' ');
    printf("%s%s%s - %s\n", pkg->key.c_str(), pad.c_str(), pkg->name ? pkg->name->c_str() : "",
           pkg->description ? pkg->description->c_str() : "");
  }
}

// Shell quoting is undone only for a value that starts with a quote, so 'a b' in quotes comes back
// as a b. Quotes further inside a plain value are left alone, and a value that cannot be unquoted,
// such as one with an unclosed quote, is returned as it was.
std::optional<std::string> PackageDatabase::query_variable(const PackageRecord *pkg,
                                                           const std::string &name) const
{
  std::optional<std::string> value = lookup(pkg, name);
  if (!value || value->empty() || ((*value)[0] != '\'' && (*value)[0] != '"'))
    return value;
  g_autoptr(GError) error = nullptr;
  g_autofree char *unquoted = g_shell_unquote(value->c_str(), &error);
  if (unquoted == nullptr) {
    debug_spew("Couldn't unquote value of \"%s\": %s\n", name.c_str(),
               error && error->message ? error->message : "unknown");
    return value;
  }
  return std::string(unquoted);
}

// Does the part of a lookup that needs no requirements. False means a hard error. True has three
// outcomes the caller must tell apart: found is set when the package was already known; the stack
// has grown by one frame when a file was just loaded and its requirements are still to be walked;
// neither when there is no usable package. Callers therefore compare the stack size before and
// after.
bool PackageDatabase::start_lookup(const std::string &name, bool report, std::vector<Frame> *stack,
                                   PackageRecord **found, GError **error)
{
  *found = nullptr;
  // A package is in the table before its requirements are resolved, so this hit also ends cycles:
  // if a requires b and b requires a, the second request for a stops here.
  if (auto it = table_.find(name); it != table_.end()) {
    *found = it->second.get();
    return true;
  }
  debug_spew("Looking for package '%s'\n", name.c_str());

  std::string location;
  std::string key = name;
  int position = 0;
  if (name.size() > 3 && ends_with_ci(name, ".pc")) {
    debug_spew("Considering '%s' to be a filename rather than a package name\n", name.c_str());
    location = name;
    g_autofree char *base = g_path_get_basename(name.c_str());
    // The key is the base name without its last three characters, so "/x/foo.pc" is stored as
    // "foo". Its path position stays 0, as it came from no search directory.
    key = std::string(base, strlen(base) >= 3 ? strlen(base) - 3 : 0);
  } else {
    // The suffix test limits the recursion to one extra level: "foo" tries "foo-uninstalled",
    // which does not try a further variant.
    if (prefer_uninstalled && !ends_with_ci(name, "-uninstalled")) {
      const size_t depth = stack->size();
      PackageRecord *uninstalled = nullptr;
      if (!start_lookup(name + "-uninstalled", false, stack, &uninstalled, error))
        return false;
      // The variant was loaded but not yet resolved. Its frame is left for the loop in
      // lookup_package, and its finished record then answers for the plain name.
      if (stack->size() > depth) {
        stack->back().preferred_for = name;
        return true;
      }
      if (uninstalled != nullptr) {
        debug_spew("Preferring uninstalled version of package '%s'\n", name.c_str());
        *found = uninstalled;
        return true;
      }
    }
    // The first directory holding the file wins, and positions count from 1: a hit in the second
    // directory gives 2.
    for (size_t i = 0; i < search_dirs_.size(); i++) {
      g_autofree char *path =
          g_strdup_printf("%s%c%s.pc", search_dirs_[i].c_str(), G_DIR_SEPARATOR, name.c_str());
      if (g_file_test(path, G_FILE_TEST_IS_REGULAR)) {
        location = path;
        position = static_cast<int>(i) + 1;
        break;
      }
    }
    if (location.empty()) {
      if (report)
        verbose_error("Package %s was not found in the modquery search path.\n"
                      "Perhaps you should add the directory containing `%s.pc'\n"
                      "to the MODQUERY_PATH environment variable\n",
                      name.c_str(), name.c_str());
      // A missing package is not an error at this level. lookup_package makes it one for a
      // requirement, but returns plain null for the name it was asked for.
      return true;
    }
  }

  debug_spew("Reading '%s' from file '%s'\n", name.c_str(), location.c_str());
  std::unique_ptr<PackageRecord> pkg = load_package_file(reader, globals_, key, location, error);
  if (pkg == nullptr) {
    // Without an error set, a file that failed to load counts as a package that was not found.
    if (error && *error)
      return false;
    debug_spew("Failed to parse '%s'\n", location.c_str());
    return true;
  }
  if (location.find("uninstalled.pc") != std::string::npos)
    pkg->uninstalled = true;
  pkg->path_position = position;
  debug_spew("Path position of '%s' is %d\n", pkg->key.c_str(), position);
  debug_spew("Adding '%s' to list of known packages\n", pkg->key.c_str());
  PackageRecord *raw = pkg.get();
  // Inserting has to come before the requirements are walked, or a cycle would load the same file
  // again and again. The raw pointer taken above remains usable because insert keeps the record in
  // either case.
  insert(std::move(pkg));
  stack->push_back({raw, 0, 0, report, {}});
  return true;
}

// Walks requirements depth first, so a package is checked after the requirements it had to load.
// If a requires b and privately c, the frame of a waits while b is resolved, checked and stored,
// then the same happens for c, and a is checked last. Null without an error means the name itself
// was not found.
PackageRecord *PackageDatabase::lookup_package(const std::string &name, bool report, GError **error)
{
  std::vector<Frame> stack;
  PackageRecord *result = nullptr;
  if (!start_lookup(name, report, &stack, &result, error))
    return nullptr;

  // A finished requirement is handed to the frame below it through `result`.
  bool delivered = false;
  while (!stack.empty()) {
    Frame &frame = stack.back();
    PackageRecord *pkg = frame.pkg;
    const auto &entries = frame.stage == 0 ? pkg->requires_entries : pkg->requires_private_entries;
    if (delivered) {
      // This is the entry the frame was waiting on, as its index has not moved since the search
      // began.
      const Requirement &req = entries[frame.index];
      pkg->required_versions[req.name] = req;
      // A name answered by its "-uninstalled" variant is checked under that key too, so the
      // version it asks for is not skipped.
      if (result->key != req.name)
        pkg->required_versions[result->key] = req;
      (frame.stage == 0 ? pkg->requires_ : pkg->requires_private).push_back(result);
      frame.index++;
      delivered = false;
      continue;
    }
    if (frame.index < entries.size()) {
      const Requirement &req = entries[frame.index];
      debug_spew(frame.stage == 0 ? "Searching for '%s' requirement '%s'\n"
                                  : "Searching for '%s' private requirement '%s'\n",
                 pkg->key.c_str(), req.name.c_str());
      const size_t depth = stack.size();
      PackageRecord *found = nullptr;
      const std::string req_name = req.name; // the frame may move when the stack grows
      if (!start_lookup(req_name, frame.report, &stack, &found, error))
        return nullptr;
      // A new frame is on top now, and the reference to the old one may be dangling after the
      // growth, so the loop starts over before touching it.
      if (stack.size() > depth)
        continue;
      if (found == nullptr) {
        verbose_error("Package '%s', required by '%s', not found\n", req_name.c_str(),
                      pkg->key.c_str());
        g_autofree char *text = g_strdup_printf("Package '%s', required by '%s', not found",
                                                req_name.c_str(), pkg->key.c_str());
        fail(error, text);
        return nullptr;
      }
      result = found;
      delivered = true;
      continue;
    }
    // The public entries are done; the same frame now goes through the private list from its
    // start.
    if (frame.stage == 0) {
      frame.stage = 1;
      frame.index = 0;
      continue;
    }
    // From here on requires_private holds the private and the public requirements, while requires_
    // keeps the public ones alone. This must precede check_package, which reads only the joined
    // list when testing versions.
    pkg->requires_private.insert(pkg->requires_private.end(), pkg->requires_.begin(),
                                 pkg->requires_.end());
    // Copied because pop_back destroys the frame; the package itself belongs to the database and
    // outlives it.
    const std::string preferred_for = frame.preferred_for;
    stack.pop_back();
    if (!check_package(pkg, error))
      return nullptr;
    if (!preferred_for.empty())
      debug_spew("Preferring uninstalled version of package '%s'\n", preferred_for.c_str());
    result = pkg;
    // With a frame left, the result goes to it as a finished requirement; with none, the loop ends
    // and the result is returned.
    delivered = !stack.empty();
  }
  return result;
}

// Tests run from the key through required fields and versions to conflicts, and the first failure
// ends them. Flags are stripped last, so a rejected package keeps its own untouched.
bool PackageDatabase::check_package(PackageRecord *pkg, GError **error)
{
  if (pkg->key.empty()) {
    g_printerr("Internal modquery error, package with no key, please file a bug report\n");
    fail(error, "package with no key");
    return false;
  }
  const struct {
    const std::optional<std::string> &field;
    const char *format;
  } required_fields[] = {
      {pkg->name, "Package '%s' has no Name: field\n"},
      {pkg->version, "Package '%s' has no Version: field\n"},
      {pkg->description, "Package '%s' has no Description: field\n"},
  };
  for (const auto &field : required_fields) {
    if (!field.field) {
      g_autofree char *text = g_strdup_printf(field.format, pkg->key.c_str());
      verbose_error("%s", text);
      // g_strchomp cuts the newline off in place, so it must follow the printing: the printed line
      // ends with a newline, the error text does not.
      fail(error, g_strchomp(text));
      return false;
    }
  }

  for (const PackageRecord *required : pkg->requires_private) {
    const auto it = pkg->required_versions.find(required->key);
    // No version was recorded under this key, so there is nothing to compare.
    if (it == pkg->required_versions.end())
      continue;
    const Requirement &req = it->second;
    const char *actual = required->version ? required->version->c_str() : "";
    const char *wanted = req.version ? req.version->c_str() : "(null)";
    // Passing the test is the good case here. If at least 2.0 is wanted and 1.5 is found, the test
    // fails and the package is rejected.
    if (version_test(req.comparison, actual, wanted))
      continue;
    g_autofree char *text =
        g_strdup_printf("Package '%s' requires '%s %s %s' but version of %s is %s\n",
                        pkg->key.c_str(), required->key.c_str(), comparison_to_str(req.comparison),
                        wanted, required->key.c_str(), actual);
    verbose_error("%s", text);
    if (required->url)
      verbose_error("You may find new versions of %s at %s\n",
                    required->name ? required->name->c_str() : required->key.c_str(),
                    required->url->c_str());
    fail(error, g_strchomp(text));
    return false;
  }

  // Walking everything a package requires for each package is quadratic on long chains, so
  // it is done only when there is something to conflict with.
  if (!pkg->conflicts.empty()) {
    for (const PackageRecord *other : walk_requirements({pkg}, true)) {
      for (const Requirement &conflict : pkg->conflicts) {
        const char *other_version = other->version ? other->version->c_str() : "";
        // The sense is the reverse of the version loop above: a matching name together with a
        // passing version test is the failure. A conflict on versions below 2 is therefore hit by
        // 1.5 and not by 2.1.
        if (conflict.name != other->key ||
            !version_test(conflict.comparison, other_version,
                          conflict.version ? conflict.version->c_str() : ""))
          continue;
        g_autofree char *text = g_strdup_printf(
            "Version %s of %s creates a conflict.\n(%s %s %s conflicts with %s %s)\n",
            other_version, other->key.c_str(), conflict.name.c_str(),
            comparison_to_str(conflict.comparison),
            conflict.version ? conflict.version->c_str() : "(any)",
            conflict.owner ? conflict.owner->key.c_str() : "",
            conflict.owner && conflict.owner->version ? conflict.owner->version->c_str() : "");
        verbose_error("%s", text);
        fail(error, g_strchomp(text));
        return false;
      }
    }
  }

  remove_system_flags(pkg);
  return true;
}

void PackageDatabase::remove_system_flags(PackageRecord *pkg)
{
  // The directory lists are built for the first package that gets here and then reused, so later
  // changes to these variables have no effect. The two MODQUERY_ALLOW_ variables below are read
  // anew for each package.
  if (!system_dirs_read_) {
    const char *include_path = g_getenv("MODQUERY_SYSTEM_INCLUDE_PATH");
    // The variable replaces the default directory instead of adding to it; the compiler's own
    // variables below are added in both cases.
    append_list(&system_include_dirs_, include_path ? include_path : "/usr/include");
    if (reader.msvc_syntax) {
      append_list(&system_include_dirs_, g_getenv("INCLUDE"));
    } else {
      for (const char *name : {"CPATH", "C_INCLUDE_PATH", "CPP_INCLUDE_PATH"})
        append_list(&system_include_dirs_, g_getenv(name));
    }
    const char *library_path = g_getenv("MODQUERY_SYSTEM_LIBRARY_PATH");
    append_list(&system_library_dirs_, library_path ? library_path : "/usr/lib:/lib");
    system_dirs_read_ = true;
  }

  const bool keep_cflags = g_getenv("MODQUERY_ALLOW_SYSTEM_CFLAGS") != nullptr;
  std::erase_if(pkg->cflags, [&](const FlagEntry &flag) {
    // Entries of this type not spelled with a leading "-I" are kept, as the directory is taken by
    // cutting off exactly those two characters.
    if (flag.type != CFLAGS_I || flag.arg.compare(0, 2, "-I") != 0)
      return false;
    const std::string dir = flag.arg.substr(2);
    // The whole string must match: "-I/usr/include" goes when /usr/include is listed, but
    // "-I/usr/include/foo" stays.
    if (std::find(system_include_dirs_.begin(), system_include_dirs_.end(), dir) ==
        system_include_dirs_.end())
      return false;
    debug_spew("Package %s has %s in Cflags\n", pkg->key.c_str(), flag.arg.c_str());
    // Tested after the first message, so debug output names the system directory even when the
    // flag is kept.
    if (keep_cflags)
      return false;
    debug_spew("Removing %s from cflags for %s\n", flag.arg.c_str(), pkg->key.c_str());
    return true;
  });

  const bool keep_libs = g_getenv("MODQUERY_ALLOW_SYSTEM_LIBS") != nullptr;
  std::erase_if(pkg->libs, [&](const FlagEntry &flag) {
    if (flag.type != LIBS_L)
      return false;
    for (const std::string &dir : system_library_dirs_) {
      // The flag may be stored with or without a space after "-L", so both "-L/usr/lib" and "-L
      // /usr/lib" match the directory /usr/lib.
      if (flag.arg != "-L" + dir && flag.arg != "-L " + dir)
        continue;
      debug_spew("Package %s has -L %s in Libs\n", pkg->key.c_str(), dir.c_str());
      if (keep_libs)
        return false;
      debug_spew("Removing -L %s from libs for %s\n", dir.c_str(), pkg->key.c_str());
      return true;
    }
    return false;
  });
}
