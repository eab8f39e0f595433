// The package-file reader: logical lines, keywords, variables and their expansion, module
// lists and the classified compiler and linker flags of one file.
#include "package_file.h"

#include "messages.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

namespace {

// Turns the text of one package file into a PackageRecord in a single pass. load_package_file
// reads the whole file, read_logical_line cuts it into joined lines without comments, and
// FileReader hands each to keyword or variable handling. Values are expanded as they are met, so a
// reference sees only the environment, the globals and the variables defined on earlier lines.
// Problems inside a field go through field_error, where the strict setting decides whether parsing
// stops or carries on. Flag fields are split like a shell command line and classified; module
// lists are cut into pieces by a state machine and then read piece by piece.
bool is_space(char c) { return g_ascii_isspace(c); }
bool is_separator(char c) { return c == ',' || is_space(c); }
bool is_operator_char(char c) { return c == '!' || c == '<' || c == '=' || c == '>'; }
// A '-' is not a tag character, so in "a-b=x" the tag ends at "a" and parse_line ignores the line,
// having found neither ':' nor '=' next.
bool is_tag_char(char c) { return g_ascii_isalnum(c) || c == '_' || c == '.'; }

// Tells a field problem; under strict parsing it also stops the caller.
G_GNUC_PRINTF(3, 4)
bool field_error(const ReaderSettings &settings, GError **error, const char *format, ...)
{
  va_list args;
  va_start(args, format);
  g_autofree char *text = g_strdup_vprintf(format, args);
  va_end(args);
  verbose_error("%s", text);
  // True means "carry on", so a caller that returns this result directly keeps what it already
  // stored, such as the first of two Name values.
  if (!settings.strict)
    return true;
  // The formats end in a newline for the verbose output, while the GError text goes without it.
  // g_strchomp works in place, so it has to come after verbose_error.
  g_strchomp(text);
  g_set_error_literal(error, MODQUERY_ERROR, MODQUERY_ERROR_PARSE, text);
  return false;
}

std::string escape_spaces(const std::string &text)
{
  std::string out;
  for (char c : text) {
    if (c == ' ')
      out += '\\';
    out += c;
  }
  return out;
}

bool starts_with(const std::string &text, const char *prefix)
{
  return text.compare(0, strlen(prefix), prefix) == 0;
}

// Parsing state for one file. It borrows the settings, globals, record and path by reference and
// must not outlive them. The bool methods share one convention: false means error is set and the
// whole file is given up, true means go on, even after a problem told in lenient mode.
struct FileReader {
  const ReaderSettings &settings;
  const VariableTable &globals;
  PackageRecord &pkg;
  const std::string &path;

  bool expand(const std::string &raw, std::string *out, GError **error);
  bool split_arguments(const std::string &value, const char *field, std::vector<std::string> *argv,
                       bool *parsed, GError **error);
  void add_cflags(const std::vector<std::string> &argv);
  void add_libs(const std::vector<std::string> &argv);
  bool parse_line(const std::string &raw_line, GError **error);
  bool keyword(const std::string &tag, const std::string &value, GError **error);
  bool variable(const std::string &tag, const std::string &value, GError **error);
  bool single_field(std::optional<std::string> *field, const char *name, const std::string &value,
                    GError **error);
  bool module_list_field(std::vector<Requirement> *entries, const char *name,
                         const std::string &value, GError **error);
  bool libs_field(const char *name, int *count, const std::string &value, GError **error);
};

// Replaces "$$" by "$" and "${name}" by the variable's value, from left to right. Inserted values
// are not scanned again, since a file variable is stored in its final form when it is defined.
bool FileReader::expand(const std::string &raw, std::string *out, GError **error)
{
  const std::string text = trim_string(raw);
  out->clear();
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '$' && i + 1 < text.size() && text[i + 1] == '$') {
      *out += '$';
      i += 2;
    } else if (text[i] == '$' && i + 1 < text.size() && text[i + 1] == '{') {
      const size_t start = i + 2;
      const size_t close = text.find('}', start);
      // Without a closing brace the rest of the text is the name, so "pre${abc tail" looks up "abc
      // tail" and the result ends there.
      const std::string name =
          text.substr(start, close == std::string::npos ? std::string::npos : close - start);
      // In lenient mode an undefined name adds nothing, so "a${nope}b" becomes "ab".
      const auto value = lookup_variable(globals, &pkg, name);
      if (value)
        *out += *value;
      else if (!field_error(settings, error, "Variable '%s' not defined in '%s'\n", name.c_str(),
                            path.c_str()))
        return false;
      if (close == std::string::npos)
        break;
      i = close + 1;
    } else {
      *out += text[i++];
    }
  }
  return true;
}

bool FileReader::split_arguments(const std::string &value, const char *field,
                                 std::vector<std::string> *argv, bool *parsed, GError **error)
{
  argv->clear();
  *parsed = true;
  // g_shell_parse_argv reports an error for text without words, so an empty field is settled here
  // as a successful empty list.
  if (value.empty())
    return true;
  int argc = 0;
  g_auto(GStrv) args = nullptr;
  g_autoptr(GError) shell_error = nullptr;
  if (!g_shell_parse_argv(value.c_str(), &argc, &args, &shell_error)) {
    *parsed = false;
    // In lenient mode this returns true with *parsed false, which lets the caller tell a field
    // that could not be split from an empty one.
    return field_error(settings, error, "Couldn't parse %s field into an argument vector: %s\n",
                       field,
                       shell_error && shell_error->message ? shell_error->message : "unknown");
  }
  for (int i = 0; i < argc; i++)
    argv->emplace_back(args[i]);
  return true;
}

// An option whose operand is empty would swallow the next flag on the printed line, so such
// an option is dropped instead of being kept.
void drop_operandless(const std::string &key, const std::string &flag)
{
  debug_spew("Dropping '%s' without a path from '%s'\n", flag.c_str(), key.c_str());
}

void FileReader::add_cflags(const std::vector<std::string> &argv)
{
  for (size_t i = 0; i < argv.size(); i++) {
    const std::string arg = shell_escape(trim_string(argv[i]));
    if (starts_with(arg, "-I")) {
      if (arg.size() == 2)
        drop_operandless(pkg.key, arg);
      else
        pkg.cflags.push_back({CFLAGS_I, arg});
    } else if (arg == "-idirafter" || arg == "-isystem") {
      if (i + 1 < argv.size()) {
        // Advancing i consumes the operand, so it is not classified again as a flag of its own.
        // Option and operand share one entry, such as "-isystem /a".
        const std::string operand = shell_escape(trim_string(argv[++i]));
        if (operand.empty())
          drop_operandless(pkg.key, arg);
        else
          pkg.cflags.push_back({CFLAGS_I, arg + " " + operand});
      } else {
        drop_operandless(pkg.key, arg);
      }
    } else if (!arg.empty()) {
      pkg.cflags.push_back({CFLAGS_OTHER, arg});
    }
  }
}

void FileReader::add_libs(const std::vector<std::string> &argv)
{
  for (size_t i = 0; i < argv.size(); i++) {
    const std::string arg = shell_escape(trim_string(argv[i]));
    // Without the exclusion "-lib:foo" would be read as a library named "ib:foo"; instead it
    // reaches the last branch and is kept whole.
    if (starts_with(arg, "-l") && !starts_with(arg, "-lib:")) {
      const std::string library = arg.substr(2);
      if (library.empty())
        drop_operandless(pkg.key, arg);
      else
        pkg.libs.push_back({LIBS_l, settings.msvc_syntax ? library + ".lib" : "-l" + library});
    } else if (starts_with(arg, "-L")) {
      const std::string dir = arg.substr(2);
      if (dir.empty())
        drop_operandless(pkg.key, arg);
      else
        pkg.libs.push_back({LIBS_L, (settings.msvc_syntax ? "/libpath:" : "-L") + dir});
    } else if (arg == "-framework" || arg == "-Wl,-framework") {
      // A missing operand and an empty one both give an empty string here, so either way the
      // option is dropped.
      const std::string operand = i + 1 < argv.size() ? shell_escape(trim_string(argv[++i])) : "";
      if (operand.empty())
        drop_operandless(pkg.key, arg);
      else
        pkg.libs.push_back({LIBS_OTHER, arg + " " + operand});
    } else if (!arg.empty()) {
      pkg.libs.push_back({LIBS_OTHER, arg});
    }
  }
}

bool FileReader::single_field(std::optional<std::string> *field, const char *name,
                              const std::string &value, GError **error)
{
  // This asks whether the field was set, not whether it has text, so a second Name is a duplicate
  // even after an empty "Name:".
  if (*field)
    return field_error(settings, error, "%s field occurs twice in '%s'\n", name, path.c_str());
  std::string expanded;
  if (!expand(value, &expanded, error))
    return false;
  *field = std::move(expanded);
  return true;
}

bool FileReader::module_list_field(std::vector<Requirement> *entries, const char *name,
                                   const std::string &value, GError **error)
{
  // Occurrence is judged by the stored entries, so an earlier field that yielded none does not
  // make this one a duplicate.
  if (!entries->empty())
    return field_error(settings, error, "%s field occurs twice in '%s'\n", name, path.c_str());
  std::string expanded;
  if (!expand(value, &expanded, error))
    return false;
  return parse_module_list(settings, &pkg, expanded, path.c_str(), entries, error);
}

bool FileReader::libs_field(const char *name, int *count, const std::string &value, GError **error)
{
  // Libs and Libs.private append to the same pkg.libs, and an empty field adds nothing yet still
  // counts, so the vector's size could not stand in for this counter.
  if (*count > 0)
    return field_error(settings, error, "%s field occurs twice in '%s'\n", name, path.c_str());
  std::string expanded;
  if (!expand(value, &expanded, error))
    return false;
  std::vector<std::string> argv;
  bool parsed = false;
  if (!split_arguments(expanded, name, &argv, &parsed, error))
    return false;
  // Leaving before the count goes up lets a later line supply the field after one that could not
  // be split.
  if (!parsed)
    return true;
  add_libs(argv);
  (*count)++;
  return true;
}

bool FileReader::keyword(const std::string &tag, const std::string &value, GError **error)
{
  if (tag == "Name")
    return single_field(&pkg.name, "Name", value, error);
  if (tag == "Description")
    return single_field(&pkg.description, "Description", value, error);
  if (tag == "Version")
    return single_field(&pkg.version, "Version", value, error);
  if (tag == "URL")
    return single_field(&pkg.url, "URL", value, error);
  if (tag == "Requires") {
    // Returning before expansion means that undefined variables in an ignored field are not told
    // either.
    if (settings.ignore_requires)
      return true;
    return module_list_field(&pkg.requires_entries, "Requires", value, error);
  }
  if (tag == "Requires.private") {
    if (settings.ignore_requires_private)
      return true;
    return module_list_field(&pkg.requires_private_entries, "Requires.private", value, error);
  }
  if (tag == "Libs")
    return libs_field("Libs", &pkg.libs_num, value, error);
  // With ignore_private_libs set, the field drops through to the debug message at the end and has
  // no other effect.
  if (tag == "Libs.private" && !settings.ignore_private_libs)
    return libs_field("Libs.private", &pkg.libs_private_num, value, error);
  if (tag == "Cflags" || tag == "CFlags") {
    if (!pkg.cflags.empty())
      return field_error(settings, error, "Cflags field occurs twice in '%s'\n", path.c_str());
    std::string expanded;
    if (!expand(value, &expanded, error))
      return false;
    std::vector<std::string> argv;
    bool parsed = false;
    if (!split_arguments(expanded, "Cflags", &argv, &parsed, error))
      return false;
    // After a failed split in lenient mode argv is empty, so this adds nothing and a later Cflags
    // line can still fill the field.
    add_cflags(argv);
    return true;
  }
  if (tag == "Conflicts")
    return module_list_field(&pkg.conflicts, "Conflicts", value, error);
  debug_spew("Unknown keyword '%s' in '%s'\n", tag.c_str(), path.c_str());
  return true;
}

// Stores one variable, relocating it first when define_prefix is on. For a file in
// /opt/lib/modquery, prefix=/usr is stored as /opt, and a later libdir=/usr/lib as /opt/lib.
// Values placed before the prefix line are not moved, as orig_prefix is still unset then.
bool FileReader::variable(const std::string &tag, const std::string &value, GError **error)
{
  std::string raw = value;
  if (settings.define_prefix) {
    if (tag == settings.prefix_variable) {
      g_autofree char *base = g_path_get_basename(pkg.pcfiledir.c_str());
      if (g_ascii_strcasecmp(base, "modquery") == 0) {
        // Kept unexpanded, because later values are compared with it before their own expansion.
        pkg.orig_prefix = raw;
        g_autofree char *lib_dir = g_path_get_dirname(pkg.pcfiledir.c_str());
        // Two levels above pcfiledir: /opt/lib/modquery gives /opt/lib, then /opt.
        g_autofree char *prefix = g_path_get_dirname(lib_dir);
        const std::string relocated = shell_escape(prefix);
        pkg.vars[tag] = relocated;
        debug_spew(" Variable declaration, '%s' overridden with '%s'\n", tag.c_str(),
                   relocated.c_str());
        return true;
      }
    } else if (pkg.orig_prefix && !pkg.orig_prefix->empty() &&
               raw.size() > pkg.orig_prefix->size() &&
               raw.compare(0, pkg.orig_prefix->size(), *pkg.orig_prefix) == 0 &&
               (raw[pkg.orig_prefix->size()] == '/' || raw[pkg.orig_prefix->size()] == '\\')) {
      // Reached only when the old prefix is followed by a slash or backslash, so with /usr the
      // value /usr/lib moves, while /usrx and a bare /usr stay.
      const auto it = pkg.vars.find(settings.prefix_variable);
      const std::string current = it != pkg.vars.end() ? it->second : std::string();
      raw = current + raw.substr(pkg.orig_prefix->size());
    }
  }
  // The table holds pcfiledir from the start, so a file that defines it meets this check too.
  if (pkg.vars.count(tag))
    return field_error(settings, error, "Duplicate definition of variable '%s' in '%s'\n",
                       tag.c_str(), path.c_str());
  std::string expanded;
  if (!expand(raw, &expanded, error))
    return false;
  debug_spew(" Variable declaration, '%s' has value '%s'\n", tag.c_str(), expanded.c_str());
  pkg.vars[tag] = std::move(expanded);
  return true;
}

bool FileReader::parse_line(const std::string &raw_line, GError **error)
{
  debug_spew("  line>%s\n", raw_line.c_str());
  const std::string line = trim_string(raw_line);
  if (line.empty())
    return true;
  size_t p = 0;
  while (p < line.size() && is_tag_char(line[p]))
    p++;
  const std::string tag = line.substr(0, p);
  while (p < line.size() && is_space(line[p]))
    p++;
  // Lines without ':' or '=' after the tag are skipped silently, in strict mode as well.
  if (p >= line.size() || (line[p] != ':' && line[p] != '='))
    return true;
  const char kind = line[p++];
  while (p < line.size() && is_space(line[p]))
    p++;
  const std::string value = line.substr(p);
  return kind == ':' ? keyword(tag, value, error) : variable(tag, value, error);
}

// Pieces of a module list, cut where a requirement ends; each may begin with separators.
std::vector<std::string> split_module_list(const std::string &text)
{
  // For "foo >= 1.0, bar" the scan passes through each state and yields "foo >= 1.0" and ", bar".
  // The separators lead the next piece, where parse_module_list skips them.
  enum State { OUTSIDE, IN_NAME, BEFORE_OPERATOR, IN_OPERATOR, AFTER_OPERATOR, IN_VERSION };
  std::vector<std::string> pieces;
  State state = OUTSIDE;
  State last_state = OUTSIDE;
  size_t start = 0;
  for (size_t p = 0; p < text.size(); p++) {
    const char c = text[p];
    switch (state) {
    case OUTSIDE:
      if (!is_separator(c))
        state = IN_NAME;
      break;
    case IN_NAME:
      if (is_space(c)) {
        size_t ahead = p;
        while (ahead < text.size() && is_space(text[ahead]))
          ahead++;
        // Looking past the spaces decides whether they end the requirement: in "a b" they do, in
        // "a >= 1" an operator follows and the piece goes on.
        state = ahead < text.size() && is_operator_char(text[ahead]) ? BEFORE_OPERATOR : OUTSIDE;
      } else if (c == ',') {
        state = OUTSIDE;
      }
      break;
    case BEFORE_OPERATOR:
      if (is_operator_char(c))
        state = IN_OPERATOR;
      break;
    case IN_OPERATOR:
      if (!is_operator_char(c))
        state = AFTER_OPERATOR;
      break;
    case AFTER_OPERATOR:
      // The first character after the operator has already been consumed by the previous state. In
      // "foo >=1,bar" that is the '1', so the comma counts as version text and the whole string
      // stays one piece.
      if (!is_space(c))
        state = IN_VERSION;
      break;
    case IN_VERSION:
      if (is_separator(c))
        state = OUTSIDE;
      break;
    }
    // Cutting only on the change into OUTSIDE keeps a run of separators from producing more
    // pieces.
    if (state == OUTSIDE && last_state != OUTSIDE) {
      pieces.push_back(text.substr(start, p - start));
      start = p;
    }
    last_state = state;
  }
  // Trailing separators still form a piece: "foo," gives "foo" and ",", and the second one has an
  // empty name.
  if (start < text.size())
    pieces.push_back(text.substr(start));
  return pieces;
}

bool parse_comparison(const std::string &word, ComparisonType *comparison)
{
  static const struct {
    const char *text;
    ComparisonType comparison;
  } operators[] = {
      {"<", LESS_THAN},           {">", GREATER_THAN}, {"<=", LESS_THAN_EQUAL},
      {">=", GREATER_THAN_EQUAL}, {"=", EQUAL},        {"!=", NOT_EQUAL},
  };
  for (const auto &op : operators) {
    if (word == op.text) {
      *comparison = op.comparison;
      return true;
    }
  }
  return false;
}

} // namespace

const char *comparison_to_str(ComparisonType comparison)
{
  switch (comparison) {
  case LESS_THAN:
    return "<";
  case GREATER_THAN:
    return ">";
  case LESS_THAN_EQUAL:
    return "<=";
  case GREATER_THAN_EQUAL:
    return ">=";
  case EQUAL:
    return "=";
  case NOT_EQUAL:
    return "!=";
  case ALWAYS_MATCH:
    return "(any)";
  }
  return "(any)";
}

std::string trim_string(const std::string &text)
{
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && is_space(text[begin]))
    begin++;
  while (end > begin && is_space(text[end - 1]))
    end--;
  return text.substr(begin, end - begin);
}

std::string shell_escape(const std::string &text)
{
  static const char specials[] = "%&'*;<>?[\\]`{|}";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    // The range test covers control characters, space, '!', '"' and '#', and every byte from 0x7f
    // up, so each byte of a UTF-8 sequence gets its own backslash. It also catches a zero byte
    // before strchr could match the terminator. '$', '(' and ')' pass unchanged.
    if (c < '$' || c >= 0x7f || strchr(specials, c) != nullptr)
      out += '\\';
    out += ch;
  }
  return out;
}

bool read_logical_line(const std::string &text, size_t *pos, std::string *line)
{
  line->clear();
  size_t p = *pos;
  const size_t n = text.size();
  if (p >= n)
    return false;
  bool in_comment = false;
  while (p < n) {
    const char c = text[p++];
    if (c == '\n') {
      // Only a CR after the LF is taken here. In CRLF text the CR comes first, joins the line and
      // is trimmed off in parse_line.
      if (p < n && text[p] == '\r')
        p++;
      break;
    }
    // Inside a comment a backslash has no meaning, so a comment ending in one does not continue on
    // the next line.
    if (in_comment)
      continue;
    if (c == '#') {
      in_comment = true;
    } else if (c == '\\') {
      if (p >= n) {
        *line += '\\';
        break;
      }
      const char next = text[p++];
      if (next == '\n' || next == '\r') {
        // Either order of CR and LF counts as a single line end, so both characters vanish and the
        // lines join without a gap.
        const char other = next == '\n' ? '\r' : '\n';
        if (p < n && text[p] == other)
          p++;
      } else if (next == '#') {
        *line += '#';
      } else {
        *line += '\\';
        *line += next;
      }
    } else {
      *line += c;
    }
  }
  *pos = p;
  return true;
}

bool parse_module_list(const ReaderSettings &settings, const PackageRecord *owner,
                       const std::string &text, const char *path, std::vector<Requirement> *out,
                       GError **error)
{
  for (const std::string &piece : split_module_list(text)) {
    size_t p = 0;
    const size_t n = piece.size();
    while (p < n && is_separator(piece[p]))
      p++;
    size_t word = p;
    // The name runs to whitespace, so "foo>=1" is taken whole as a name with no comparison.
    while (p < n && !is_space(piece[p]))
      p++;
    Requirement req;
    req.name = piece.substr(word, p - word);
    req.owner = owner;
    if (req.name.empty()) {
      if (!field_error(settings, error,
                       "Empty package name in Requires or Conflicts in file '%s'\n", path))
        return false;
      continue;
    }
    while (p < n && is_space(piece[p]))
      p++;
    word = p;
    while (p < n && !is_space(piece[p]))
      p++;
    const std::string op = piece.substr(word, p - word);
    if (!op.empty()) {
      if (!parse_comparison(op, &req.comparison)) {
        if (!field_error(settings, error,
                         "Unknown version comparison operator '%s' after package name '%s' in "
                         "file '%s'\n",
                         op.c_str(), req.name.c_str(), path))
          return false;
      } else {
        while (p < n && is_space(piece[p]))
          p++;
        word = p;
        while (p < n && !is_separator(piece[p]))
          p++;
        if (p > word) {
          req.version = piece.substr(word, p - word);
        } else {
          if (!field_error(settings, error,
                           "Comparison operator but no version after package name '%s' in file "
                           "'%s'\n",
                           req.name.c_str(), path))
            return false;
          // Lenient mode goes on with version "0", so a requirement with a comparison also has a
          // version.
          req.version.emplace(1, '0');
        }
      }
    }
    out->push_back(std::move(req));
  }
  return true;
}

std::unique_ptr<PackageRecord> load_package_file(const ReaderSettings &settings,
                                                 const VariableTable &globals,
                                                 const std::string &key, const std::string &path,
                                                 GError **error)
{
  FILE *file = fopen(path.c_str(), "r");
  if (file == nullptr) {
    const int saved = errno;
    verbose_error("Failed to open '%s': %s\n", path.c_str(), g_strerror(saved));
    return nullptr;
  }
  debug_spew("Parsing package file '%s'\n", path.c_str());
  std::string text;
  char buffer[8192];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, file)) > 0)
    text.append(buffer, got);
  // errno is saved before fclose, which may change it.
  const int read_errno = ferror(file) ? errno : 0;
  fclose(file);
  if (read_errno != 0) {
    verbose_error("Failed to open '%s': %s\n", path.c_str(), g_strerror(read_errno));
    return nullptr;
  }

  auto pkg = std::make_unique<PackageRecord>();
  // The key must be set before parsing, since lookup_variable builds the environment name from it
  // during expansion.
  pkg->key = key;
  g_autofree char *dir = g_path_get_dirname(path.c_str());
  pkg->pcfiledir = dir;
  pkg->vars["pcfiledir"] = escape_spaces(pkg->pcfiledir);

  FileReader reader{settings, globals, *pkg, path};
  size_t pos = 0;
  std::string line;
  bool any_line = false;
  while (read_logical_line(text, &pos, &line)) {
    // A blank or comment line counts, so only a file without a single byte is told as empty.
    any_line = true;
    if (!reader.parse_line(line, error))
      return nullptr;
  }
  if (!any_line &&
      !field_error(settings, error, "Package file '%s' appears to be empty\n", path.c_str()))
    return nullptr;
  return pkg;
}

std::optional<std::string> lookup_variable(const VariableTable &globals, const PackageRecord *pkg,
                                           const std::string &name)
{
  if (pkg != nullptr && !pkg->key.empty()) {
    // Key "foo-1.2" and name "prefix" give MODQUERY_FOO_1_2_PREFIX.
    std::string env_name = "MODQUERY_" + pkg->key + "_" + name;
    for (char &c : env_name)
      c = g_ascii_isalnum(c) ? g_ascii_toupper(c) : '_';
    // g_getenv returns null only for an unset name, so a variable set to nothing still overrides.
    if (const char *value = g_getenv(env_name.c_str())) {
      debug_spew("Overriding variable '%s' from environment\n", name.c_str());
      return std::string(value);
    }
  }
  if (auto it = globals.find(name); it != globals.end())
    return it->second;
  if (pkg != nullptr) {
    if (auto it = pkg->vars.find(name); it != pkg->vars.end())
      return it->second;
  }
  return std::nullopt;
}
