// The package-file reader, one small fixture file per syntax rule and per reported error.
#include "messages.h"
#include "package_file.h"

#include <gtest/gtest.h>

#include <glib/gstdio.h>

#include <fstream>
#include <string>

namespace {

// Loads small package files from a temporary directory and compares a text rendering of the
// resulting record, or of the error, with an expected string. The fixture makes the directory,
// writes the file, calls load_package_file and replaces temporary paths by placeholders, so
// expectations do not depend on where the test runs. A table drives most syntax rules, each loaded
// once under strict and once under lenient parsing. Separate tests cover files that cannot be
// read, prefix relocation, variable precedence and the two helpers that need no file,
// parse_module_list and shell_escape.
std::string replace_all(std::string text, const std::string &from, const std::string &to)
{
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Each flag is written as its kind and its argument in brackets, in stored order, so " l[-lfoo]
// lo[-pthread]" shows order, classification and escaping together.
std::string render_flags(const std::vector<FlagEntry> &flags)
{
  std::string out;
  for (const FlagEntry &flag : flags) {
    // The comparisons are exact, which works because the reader gives each entry a single type
    // bit. What is left over, CFLAGS_OTHER, becomes "co".
    const char *kind = flag.type == LIBS_l       ? "l"
                       : flag.type == LIBS_L     ? "L"
                       : flag.type == CFLAGS_I   ? "I"
                       : flag.type == LIBS_OTHER ? "lo"
                                                 : "co";
    out += std::string(" ") + kind + "[" + flag.arg + "]";
  }
  return out;
}

// The closing ";" makes the end of a requirement visible: "f<3;" is a bare name that contains the
// operator, while "e != 2;" would read the same glued or split only if the spaces were lost.
std::string render_requirements(const std::vector<Requirement> &reqs)
{
  std::string out;
  for (const Requirement &req : reqs) {
    out += " " + req.name;
    if (req.comparison != ALWAYS_MATCH)
      out += std::string(" ") + comparison_to_str(req.comparison) + " " + req.version.value_or("");
    out += ";";
  }
  return out;
}

// One line per non-empty part of the record; pcfiledir is left out (it names the temp dir).
std::string render(const PackageRecord &pkg)
{
  std::string out;
  // The pairs hold references to the record's optionals, so nothing is copied and pkg has to stay
  // alive while they are used. An unset field prints no line, but one set to empty text prints its
  // label, such as "Name=".
  const std::pair<const char *, const std::optional<std::string> &> fields[] = {
      {"Name", pkg.name},
      {"Description", pkg.description},
      {"Version", pkg.version},
      {"URL", pkg.url}};
  for (const auto &[label, value] : fields)
    if (value)
      out += std::string(label) + "=" + *value + "\n";
  if (!pkg.requires_entries.empty())
    out += "requires:" + render_requirements(pkg.requires_entries) + "\n";
  if (!pkg.requires_private_entries.empty())
    out += "private:" + render_requirements(pkg.requires_private_entries) + "\n";
  if (!pkg.conflicts.empty())
    out += "conflicts:" + render_requirements(pkg.conflicts) + "\n";
  if (!pkg.cflags.empty())
    out += "cflags:" + render_flags(pkg.cflags) + "\n";
  if (!pkg.libs.empty())
    out += "libs:" + render_flags(pkg.libs) + "\n";
  // The table is ordered by name, so expected strings list includedir before prefix whatever the
  // order in the file.
  for (const auto &[name, value] : pkg.vars)
    if (name != "pcfiledir")
      out += "var " + name + "=" + value + "\n";
  return out;
}

// googletest builds a new fixture object and runs SetUp for each test, so every table row starts
// with an empty directory of its own.
class ModqueryReader : public ::testing::Test {
protected:
  void SetUp() override
  {
    g_autoptr(GError) error = nullptr;
    g_autofree char *dir = g_dir_make_tmp("modquery-reader-XXXXXX", &error);
    // The message is streamed only when the assertion fails, and g_dir_make_tmp has set error in
    // that case.
    ASSERT_NE(dir, nullptr) << error->message;
    root = dir;
  }
  void TearDown() override
  {
    g_autofree char *cmd = g_strdup_printf("rm -rf '%s'", root.c_str());
    ASSERT_EQ(system(cmd), 0);
  }

  // Writes pkg.pc below root and returns its path. The subdirectory matters to the tests of
  // pcfiledir and of prefix relocation, which depend on the names of the enclosing directories.
  std::string write_file(const std::string &subdir, const std::string &content)
  {
    const std::string dir = subdir.empty() ? root : root + "/" + subdir;
    g_mkdir_with_parents(dir.c_str(), 0755);
    const std::string path = dir + "/pkg.pc";
    // Binary mode keeps the CR and LF bytes of the line-end cases as written. The temporary stream
    // is destroyed at the end of the statement, which flushes and closes the file before the
    // reader opens it.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // The record's rendering, or "error: " and the message of a strict-mode stop.
  std::string load(const std::string &content, const ReaderSettings &settings,
                   const std::string &subdir = "", const VariableTable &globals = {})
  {
    const std::string path = write_file(subdir, content);
    g_autoptr(GError) error = nullptr;
    auto pkg = load_package_file(settings, globals, "pkg", path, &error);
    std::string out;
    // The error is checked first, because a null record comes back both from a strict stop and
    // from a file that could not be read.
    if (error != nullptr)
      out = std::string("error: ") + error->message;
    else if (pkg == nullptr)
      out = "no record";
    else
      out = render(*pkg);
    // The path has to be replaced before root, which is its beginning; the other way round
    // "@PATH@" would never appear.
    return replace_all(replace_all(out, path, "@PATH@"), root, "@ROOT@");
  }

  std::string root;
};

// One input with its expected renderings. The text in strict is either a rendered record or
// "error: " followed by the message, and adjust changes the settings before both loads.
struct ReaderCase {
  const char *name;
  const char *content;
  const char *strict;  // what strict parsing gives
  const char *lenient; // what --list-all parsing gives; nullptr when the same
  void (*adjust)(ReaderSettings *) = nullptr;
};

void msvc(ReaderSettings *s) { s->msvc_syntax = true; }
void no_private_libs(ReaderSettings *s) { s->ignore_private_libs = true; }
// Requires and Requires.private have separate switches, so both are set. Conflicts has none, and
// the requires_ignored row expects it to be read still.
void no_requires(ReaderSettings *s)
{
  s->ignore_requires = true;
  s->ignore_requires_private = true;
}

// In a row with two different results, the lenient one shows what survives the reported problem.
// For "x=1" followed by "x=2" strict parsing stops with the duplicate message, while lenient
// parsing keeps "x=1". For "Requires: foo =< 1" the requirement stays but loses its comparison,
// and for "Requires: foo >=" the missing version becomes "0".
const ReaderCase reader_cases[] = {
    // Logical lines and comments.
    {"comment_ends_value", "Name: foo # a comment\n", "Name=foo\n", nullptr},
    {"escaped_hash_is_kept", "Name: foo \\# not a comment\n", "Name=foo # not a comment\n",
     nullptr},
    {"continuation_lf", "Name: foo\\\nbar\n", "Name=foobar\n", nullptr},
    {"continuation_crlf", "Name: foo\\\r\nbar\r\nVersion: 1\r\n", "Name=foobar\nVersion=1\n",
     nullptr},
    {"continuation_cr", "Name: foo\\\rbar\n", "Name=foobar\n", nullptr},
    {"lf_cr_line_end", "Name: a\n\rVersion: 2\n", "Name=a\nVersion=2\n", nullptr},
    {"backslash_before_other_is_kept", "Name: a\\b\n", "Name=a\\b\n", nullptr},
    {"backslash_at_end_of_file", "Name: a\\", "Name=a\\\n", nullptr},
    {"backslash_in_comment_escapes_nothing", "# note \\\nName: a\n", "Name=a\n", nullptr},
    {"no_final_newline", "Name: a", "Name=a\n", nullptr},
    {"spaces_around_keyword", "  Name   :   spaced out  \n", "Name=spaced out\n", nullptr},
    {"line_without_separator_ignored", "just some words\nName x\n", "", nullptr},
    {"unknown_keyword_ignored", "Whatever: x\n", "", nullptr},
    {"tag_stops_at_other_characters", "a-b=x\nmy.var_1=y\n", "var my.var_1=y\n", nullptr},
    {"empty_file", "", "error: Package file '@PATH@' appears to be empty", ""},
    {"blank_line_is_a_line", "\n", "", nullptr},

    // Variables and expansion.
    {"variable_expansion", "prefix=/usr\nincludedir=${prefix}/include\nCflags: -I${includedir}\n",
     "cflags: I[-I/usr/include]\nvar includedir=/usr/include\nvar prefix=/usr\n", nullptr},
    {"double_dollar", "x=$${y} and $$\n", "var x=${y} and $\n", nullptr},
    {"unterminated_reference_ends_value", "abc=1\nx=pre${abc tail\n",
     "error: Variable 'abc tail' not defined in '@PATH@'", "var abc=1\nvar x=pre\n"},
    {"unterminated_reference", "abc=1\nx=pre${abc\n", "var abc=1\nvar x=pre1\n", nullptr},
    {"lone_dollar_is_kept", "x=a$b\n", "var x=a$b\n", nullptr},
    {"undefined_variable", "x=a${nope}b\n", "error: Variable 'nope' not defined in '@PATH@'",
     "var x=ab\n"},
    {"duplicate_variable", "x=1\nx=2\n", "error: Duplicate definition of variable 'x' in '@PATH@'",
     "var x=1\n"},
    {"pcfiledir_is_predefined", "here=${pcfiledir}\n", "var here=@ROOT@\n", nullptr},

    // Fields that may occur once.
    {"name_twice", "Name: a\nName: b\n", "error: Name field occurs twice in '@PATH@'", "Name=a\n"},
    {"description_twice", "Description: a\nDescription: b\n",
     "error: Description field occurs twice in '@PATH@'", "Description=a\n"},
    {"version_twice", "Version: 1\nVersion: 2\n", "error: Version field occurs twice in '@PATH@'",
     "Version=1\n"},
    {"url_twice", "URL: a\nURL: b\n", "error: URL field occurs twice in '@PATH@'", "URL=a\n"},
    {"requires_twice", "Requires: a\nRequires: b\n",
     "error: Requires field occurs twice in '@PATH@'", "requires: a;\n"},
    {"requires_private_twice", "Requires.private: a\nRequires.private: b\n",
     "error: Requires.private field occurs twice in '@PATH@'", "private: a;\n"},
    {"conflicts_twice", "Conflicts: a\nConflicts: b\n",
     "error: Conflicts field occurs twice in '@PATH@'", "conflicts: a;\n"},
    {"libs_twice", "Libs: -la\nLibs: -lb\n", "error: Libs field occurs twice in '@PATH@'",
     "libs: l[-la]\n"},
    {"empty_libs_still_counts", "Libs:\nLibs: -lb\n", "error: Libs field occurs twice in '@PATH@'",
     ""},
    {"libs_private_twice", "Libs.private: -la\nLibs.private: -lb\n",
     "error: Libs.private field occurs twice in '@PATH@'", "libs: l[-la]\n"},
    {"cflags_twice", "Cflags: -DA\nCFlags: -DB\n", "error: Cflags field occurs twice in '@PATH@'",
     "cflags: co[-DA]\n"},
    {"empty_cflags_does_not_block", "Cflags:\nCflags: -DX\n", "cflags: co[-DX]\n", nullptr},

    // Linker flags.
    {"libs_classified", "Libs: -L/x -lfoo -pthread\n", "libs: L[-L/x] l[-lfoo] lo[-pthread]\n",
     nullptr},
    {"libs_msvc", "Libs: -L/x -lfoo -pthread\n", "libs: L[/libpath:/x] l[foo.lib] lo[-pthread]\n",
     nullptr, msvc},
    {"lib_colon_is_other", "Libs: -lib:foo\n", "libs: lo[-lib:foo]\n", nullptr},
    {"framework_takes_next", "Libs: -framework Cocoa -Wl,-framework Foo\n",
     "libs: lo[-framework Cocoa] lo[-Wl,-framework Foo]\n", nullptr},
    {"libs_private_in_file_order", "Libs.private: -lm\nLibs: -la\n", "libs: l[-lm] l[-la]\n",
     nullptr},
    {"libs_private_ignored", "Libs: -la\nLibs.private: -lb\n", "libs: l[-la]\n", nullptr,
     no_private_libs},
    {"libs_operandless_dropped", "Libs: -L -l -lz -framework\n", "libs: l[-lz]\n", nullptr},
    {"libs_unparsable", "Libs: -L\"/unclosed\nLibs: -lz\n",
     "error: Couldn't parse Libs field into an argument vector: ", "libs: l[-lz]\n"},

    // Compiler flags.
    {"include_with_space_is_two_arguments", "Cflags: -I /dir\n", "cflags: co[/dir]\n", nullptr},
    {"quoted_include_keeps_space", "Cflags: \"-I /dir\"\n", "cflags: I[-I\\ /dir]\n", nullptr},
    {"two_word_includes", "Cflags: -isystem /a -idirafter /b -I/c\n",
     "cflags: I[-isystem /a] I[-idirafter /b] I[-I/c]\n", nullptr},
    {"two_word_include_without_operand", "Cflags: -DA -isystem \"\" -DB -idirafter\n",
     "cflags: co[-DA] co[-DB]\n", nullptr},
    {"shell_escaping", "Cflags: -DX=\\\"a\\\" '-DY=a b' '-DZ;&' -D$(q)\n",
     "cflags: co[-DX=\\\"a\\\"] co[-DY=a\\ b] co[-DZ\\;\\&] co[-D$(q)]\n", nullptr},
    {"cflags_unparsable", "Cflags: 'open\n",
     "error: Couldn't parse Cflags field into an argument vector: ", ""},

    // Module lists.
    {"requires_list", "Requires: foo >= 1.0, bar\n", "requires: foo >= 1.0; bar;\n", nullptr},
    {"requires_spaces_and_commas", "Requires: a b,c  d, e != 2 , f<3\n",
     "requires: a; b; c; d; e != 2; f<3;\n", nullptr},
    {"requires_every_operator", "Requires: a < 1 b > 2 c <= 3 d >= 4 e = 5 f != 6\n",
     "requires: a < 1; b > 2; c <= 3; d >= 4; e = 5; f != 6;\n", nullptr},
    {"requires_trailing_comma", "Requires: foo,\n",
     "error: Empty package name in Requires or Conflicts in file '@PATH@'", "requires: foo;\n"},
    {"version_glued_to_operator_runs_on", "Requires: foo >=1,bar\n",
     "error: Unknown version comparison operator '>=1,bar' after package name 'foo' in file "
     "'@PATH@'",
     "requires: foo;\n"},
    {"unknown_operator", "Requires: foo =< 1\n",
     "error: Unknown version comparison operator '=<' after package name 'foo' in file '@PATH@'",
     "requires: foo;\n"},
    {"operator_without_version", "Requires: foo >=\n",
     "error: Comparison operator but no version after package name 'foo' in file '@PATH@'",
     "requires: foo >= 0;\n"},
    {"operator_glued_to_name", "Requires: foo>=1\n", "requires: foo>=1;\n", nullptr},
    {"requires_from_variable", "dep=zlib\nRequires: ${dep} >= 1\n",
     "requires: zlib >= 1;\nvar dep=zlib\n", nullptr},
    {"private_requires", "Requires.private: a, b = 2\n", "private: a; b = 2;\n", nullptr},
    {"requires_ignored", "Requires: a\nRequires.private: b\nConflicts: c\n", "conflicts: c;\n",
     nullptr, no_requires},
    {"conflicts_list", "Conflicts: foo <= 1\n", "conflicts: foo <= 1;\n", nullptr},
};

class ModqueryReaderRules : public ModqueryReader,
                            public ::testing::WithParamInterface<ReaderCase> {};

TEST_P(ModqueryReaderRules, StrictAndLenientParsing)
{
  // The parameter is a reference into the instantiated set of rows, and the strings it points to
  // are literals, so nothing here needs freeing.
  const ReaderCase &c = GetParam();
  ReaderSettings strict;
  if (c.adjust)
    c.adjust(&strict);
  const std::string got = load(c.content, strict);
  // The rest of this message is GLib's own wording, so only the part written by the reader is
  // compared.
  if (std::string(c.strict).starts_with("error: Couldn't parse"))
    EXPECT_TRUE(got.starts_with(c.strict)) << got;
  else
    EXPECT_EQ(got, c.strict);

  // Copying the adjusted settings makes strictness the only difference between the two loads.
  ReaderSettings lenient = strict;
  lenient.strict = false;
  // The second load writes the same path again, replacing the first file.
  EXPECT_EQ(load(c.content, lenient), c.lenient ? c.lenient : c.strict);
}

INSTANTIATE_TEST_SUITE_P(Rules, ModqueryReaderRules, ::testing::ValuesIn(reader_cases),
                         [](const ::testing::TestParamInfo<ReaderCase> &info) {
                           // googletest requires parameter names to be unique and made of letters,
                           // digits and underscores, which the name of a new row must respect.
                           return std::string(info.param.name);
                         });

TEST_F(ModqueryReader, MissingFileGivesNoRecordAndNoStop)
{
  g_autoptr(GError) error = nullptr;
  // fopen fails here, and even under strict settings that is told through verbose_error and leaves
  // error unset.
  auto pkg = load_package_file(ReaderSettings{}, {}, "x", root + "/absent.pc", &error);
  EXPECT_EQ(pkg, nullptr);
  EXPECT_EQ(error, nullptr);
}

TEST_F(ModqueryReader, UnreadableFileGivesNoRecordAndNoStop)
{
  // On Linux a directory can be opened for reading but the first read fails, so this reaches the
  // ferror branch rather than the fopen one.
  const std::string dir = root + "/dir.pc";
  g_mkdir_with_parents(dir.c_str(), 0755);
  g_autoptr(GError) error = nullptr;
  auto pkg = load_package_file(ReaderSettings{}, {}, "dir", dir, &error);
  EXPECT_EQ(pkg, nullptr);
  EXPECT_EQ(error, nullptr);
}

TEST_F(ModqueryReader, DefinePrefixRelocatesFromModqueryDirectory)
{
  ReaderSettings settings;
  settings.define_prefix = true;
  // The four variables cover the cases: the prefix itself, a value below it, one that merely
  // starts with the same letters, and one that refers to the prefix.
  const char *content = "prefix=/usr\nlibdir=/usr/lib\nother=/usrx\nincludedir=${prefix}/inc\n";
  // The directory two levels above modquery is root/opt, so prefix becomes that and /usr/lib turns
  // into root/opt/lib. In /usrx the character after "/usr" is 'x', so it stays, and includedir
  // moves through the expansion of ${prefix}.
  EXPECT_EQ(load(content, settings, "opt/lib/modquery"),
            "var includedir=@ROOT@/opt/inc\nvar libdir=@ROOT@/opt/lib\nvar other=/usrx\n"
            "var prefix=@ROOT@/opt\n");
  // The directory name is compared without regard to letter case.
  EXPECT_EQ(load(content, settings, "opt/lib/ModQuery"),
            "var includedir=@ROOT@/opt/inc\nvar libdir=@ROOT@/opt/lib\nvar other=/usrx\n"
            "var prefix=@ROOT@/opt\n");
  // Elsewhere, or without the switch, the file's own values stand.
  EXPECT_EQ(load(content, settings, "opt/lib/other"),
            "var includedir=/usr/inc\nvar libdir=/usr/lib\nvar other=/usrx\nvar prefix=/usr\n");
  settings.define_prefix = false;
  EXPECT_EQ(load(content, settings, "opt/lib/modquery"),
            "var includedir=/usr/inc\nvar libdir=/usr/lib\nvar other=/usrx\nvar prefix=/usr\n");
  settings.define_prefix = true;
  settings.prefix_variable = "base";
  EXPECT_EQ(load("base=/b\nprefix=/usr\n", settings, "x y/lib/modquery"),
            "var base=@ROOT@/x\\ y\nvar prefix=/usr\n");
}

TEST_F(ModqueryReader, PcfiledirEscapesSpaces)
{
  const std::string path = write_file("with space", "Name: a\n");
  g_autoptr(GError) error = nullptr;
  auto pkg = load_package_file(ReaderSettings{}, {}, "pkg", path, &error);
  ASSERT_NE(pkg, nullptr);
  // The member keeps the plain directory, while the variable of the same name holds the escaped
  // form that expansion inserts into flags.
  EXPECT_EQ(pkg->pcfiledir, root + "/with space");
  EXPECT_EQ(pkg->vars["pcfiledir"], root + "/with\\ space");
}

TEST_F(ModqueryReader, GlobalsAndEnvironmentOverrideFileVariables)
{
  const char *content = "prefix=/usr\nlibdir=${prefix}/lib\nincludedir=${prefix}/include\n";
  // The global replaces prefix wherever it is referenced, but the file's own definition is still
  // stored, so the last line shows /usr.
  EXPECT_EQ(load(content, ReaderSettings{}, "", {{"prefix", "/g"}}),
            "var includedir=/g/include\nvar libdir=/g/lib\nvar prefix=/usr\n");
  // The key "pkg" and the variable name form the environment name.
  g_setenv("MODQUERY_PKG_PREFIX", "/env", TRUE);
  // The same global is passed again, which shows that the environment goes before it.
  EXPECT_EQ(load(content, ReaderSettings{}, "", {{"prefix", "/g"}}),
            "var includedir=/env/include\nvar libdir=/env/lib\nvar prefix=/usr\n");
  // The environment belongs to the whole process, and other tests load files under the key "pkg"
  // that refer to ${prefix}. The checks above are EXPECT ones, so a failed comparison does not
  // skip this line.
  g_unsetenv("MODQUERY_PKG_PREFIX");
}

TEST(ModqueryModuleList, CommandLineTextAndMessages)
{
  std::vector<Requirement> reqs;
  g_autoptr(GError) error = nullptr;
  // Without a file there is no owning record, so owner is null and the path argument is just a
  // label for messages.
  ASSERT_TRUE(parse_module_list(ReaderSettings{}, nullptr, "glib-2.0 >= 2.70 zlib", "(cmd)", &reqs,
                                &error));
  // The space after 2.70 ends the first requirement, so no comma is needed between the two. ASSERT
  // stops the test before the indexing below if the count is wrong.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].name, "glib-2.0");
  EXPECT_EQ(reqs[0].comparison, GREATER_THAN_EQUAL);
  EXPECT_EQ(reqs[0].version, "2.70");
  EXPECT_EQ(reqs[1].name, "zlib");
  EXPECT_EQ(reqs[1].comparison, ALWAYS_MATCH);
  EXPECT_FALSE(reqs[1].version);

  reqs.clear();
  // Empty text gives no pieces at all, so it succeeds with no requirements, unlike the separators
  // below.
  ASSERT_TRUE(parse_module_list(ReaderSettings{}, nullptr, "", "(cmd)", &reqs, &error));
  EXPECT_TRUE(reqs.empty());

  // Separators alone still form a piece, whose name is empty.
  EXPECT_FALSE(parse_module_list(ReaderSettings{}, nullptr, " , ", "(cmd)", &reqs, &error));
  // ASSERT keeps a missing error from being dereferenced on the next line.
  ASSERT_NE(error, nullptr);
  // The message has no trailing newline, because field_error strips it before filling the GError.
  EXPECT_STREQ(error->message, "Empty package name in Requires or Conflicts in file '(cmd)'");
}

TEST(ModqueryShellEscape, EscapesShellSpecialBytes)
{
  // The first row holds characters that must pass unchanged, among them '$' and parentheses. The
  // last holds the byte 0x7f and the two bytes of one UTF-8 character, each of which gets its own
  // backslash.
  struct {
    const char *in;
    const char *out;
  } cases[] = {
      {"plain-text_1.0/=+:,~^@()$", "plain-text_1.0/=+:,~^@()$"},
      {"a b\tc", "a\\ b\\\tc"},
      {"!\"#%&'*;<>?[\\]`{|}", "\\!\\\"\\#\\%\\&\\'\\*\\;\\<\\>\\?\\[\\\\\\]\\`\\{\\|\\}"},
      {"\x7f\xc3\xa9", "\\\x7f\\\xc3\\\xa9"},
  };
  // The input is streamed on failure, since one loop covers all rows and the line number alone
  // would not tell which one failed.
  for (const auto &c : cases)
    EXPECT_EQ(shell_escape(c.in), c.out) << c.in;
}

} // namespace
