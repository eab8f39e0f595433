/* typelib-compiler and typelib-inspect as programs: options, messages, exit statuses, the
 * output file and the include search through the environment. */
#include "girnode.h"
#include "gitypelib-runtime.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <glib/gstdio.h>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace
{

// Runs typelib-compiler and typelib-inspect as child processes and checks their exit status, both
// output streams and the files they leave behind. A table of commands covers messages and statuses
// that need no preparation, while the Compiler fixture covers output files, include search, failed
// writes, special files and deep nesting. Arguments go through run_program, whose result carries
// the status and the captured text. Typelibs that come out are also loaded and validated inside
// the test process through libgirepository, so success means more than exit status 0.
const std::string data_dir = DATA_DIR;
const std::string gir_dir = GIR_DIR;

std::string
fixture (const char *name)
{
  return data_dir + "/" + name;
}

// Uses lstat rather than stat, so that a symbolic link counts as present even when its target is
// gone; a leftover link would otherwise go unnoticed.
bool
exists (const std::string &path)
{
  struct stat st;
  return lstat (path.c_str (), &st) == 0;
}

// Loads the bytes, validates them and compares the namespace name. A fatal assertion here leaves
// this helper alone: the calling test goes on after it.
void
expect_valid_typelib (const std::string &bytes, const char *ns)
{
  GError *error = nullptr;
  // The typelib takes over the memory it is given and frees it with g_typelib_free, so it gets a
  // heap copy and not the string's own buffer.
  guint8 *copy = static_cast<guint8 *> (g_memdup2 (bytes.data (), bytes.size ()));
  GITypelib *typelib = g_typelib_new_from_memory (copy, bytes.size (), &error);
  ASSERT_NE (typelib, nullptr) << error->message;
  EXPECT_TRUE (g_typelib_validate (typelib, &error)) << (error ? error->message : "");
  EXPECT_STREQ (g_typelib_get_namespace (typelib), ns);
  g_typelib_free (typelib);
}

struct CommandCase
{
  const char *what;
  // The program name comes first. Arguments that begin with @data/ or @tmp/ are placeholders which
  // the test replaces with real paths.
  std::vector<std::string> argv;
  int status;
  const char *out; /* exact standard output, or nullptr for "do not care" */
  const char *err; /* expected part of standard error */
};

// GoogleTest finds this function by its name and argument type and uses it to show the parameter;
// without it a failure would print the raw bytes of the struct.
void
PrintTo (const CommandCase &c, std::ostream *os)
{
  *os << c.what;
}

class Commands : public ::testing::TestWithParam<CommandCase>
{
};

TEST_P (Commands, PrintAndExitAsDocumented)
{
  const CommandCase &c = GetParam ();
  TempDir dir;
  std::vector<std::string> argv;
  for (const std::string &a : c.argv)
    {
      std::string arg = a;
      // Placeholders are needed because the table exists before the test's temporary directory
      // does. @data/Tiny-1.0.gir loses its 6-character prefix and becomes a path under data_dir;
      // @tmp/o loses 5 characters and becomes the file o in dir.
      if (arg.rfind ("@data/", 0) == 0)
        arg = fixture (arg.c_str () + 6);
      else if (arg.rfind ("@tmp/", 0) == 0)
        arg = dir.file (arg.substr (5));
      argv.push_back (arg);
    }
  // The C locale keeps messages untranslated, since they are compared as text.
  RunResult r = run_program (argv, { "GI_TYPELIB_PATH=" + std::string (TYPELIB_DIR), "LC_ALL=C" });
  EXPECT_EQ (r.status, c.status) << r.err;
  if (c.out)
    EXPECT_EQ (r.out, c.out);
  // This looks for a part of standard error, so an empty expected string matches whatever was
  // printed and does not demand silence.
  EXPECT_NE (r.err.find (c.err), std::string::npos) << r.err;
}

// An empty out demands that nothing at all reaches standard output, which keeps error messages off
// that stream. The file notes.xml is never created, so the message about its ending shows that a
// bad name is reported even when there is no file to read.
const CommandCase command_cases[] = {
  { "compiler version wins over inputs",
    { "typelib-compiler", "--version", "@data/Tiny-1.0.gir" },
    0,
    "typelib-compiler 1.84.0\n",
    "" },
  { "compiler without input", { "typelib-compiler" }, 1, "", "no input files\n" },
  { "compiler with an unknown option",
    { "typelib-compiler", "--bogus" },
    1,
    "",
    "error parsing arguments: Unknown option --bogus\n" },
  { "compiler on a missing file",
    { "typelib-compiler", "@tmp/Nope-1.0.gir" },
    1,
    "",
    "error parsing file " },
  { "compiler on a file not named .gir",
    { "typelib-compiler", "@tmp/notes.xml" },
    1,
    "",
    "Expected filename to end with '.gir'" },
  { "unknown setter",
    { "typelib-compiler", "@data/UnknownSetter-1.0.gir", "-o", "@tmp/o" },
    1,
    "",
    "Unknown setter set_size for property Thing:size" },
  { "record that contains itself",
    { "typelib-compiler", "@data/SelfContained-1.0.gir", "-o", "@tmp/o" },
    1,
    "",
    "Recursion encountered when computing the size of SelfContained.Node" },
  { "unknown type reference",
    { "typelib-compiler", "@data/BadRef-1.0.gir", "-o", "@tmp/o" },
    1,
    "",
    "BadRef-1.0.gir:-1: In take.what" },
  { "name with a dot",
    { "typelib-compiler", "@data/DottedName-1.0.gir", "-o", "@tmp/o" },
    1,
    "",
    "DottedName-1.0.gir:error: Names may not contain '.'\n" },
  { "unknown property transfer",
    { "typelib-compiler", "@data/BadTransfer-1.0.gir", "-o", "@tmp/o" },
    1,
    "",
    "Unknown transfer-ownership value: 'sideways' for property 'size' in type "
    "'BadTransfer.Thing'" },
  { "inspect without namespace",
    { "typelib-inspect", "--print-shlibs" },
    1,
    "",
    "Please specify at least one namespace\n" },
  { "inspect with two namespaces",
    { "typelib-inspect", "--print-shlibs", "NoSuch", "Other" },
    1,
    "",
    "Please specify only one namespace\n" },
  { "inspect without what to print",
    { "typelib-inspect", "Gio" },
    1,
    "",
    "Please specify --print-shlibs, --print-typelibs or both.\n" },
  { "inspect an unknown namespace",
    { "typelib-inspect", "--print-shlibs", "NoSuch" },
    1,
    "",
    "Failed to load typelib: " },
  { "inspect a missing version",
    { "typelib-inspect", "--print-shlibs", "--version", "9.9", "GLib" },
    1,
    "",
    "Failed to load typelib: " },
  { "inspect with an unknown option",
    { "typelib-inspect", "--bogus" },
    1,
    "",
    "Failed to parse command line options: " },
  { "inspect a namespace without dependencies",
    { "typelib-inspect", "--print-typelibs", "GLib" },
    0,
    "",
    "" },
  { "inspect shared libraries",
    { "typelib-inspect", "--print-shlibs", "--version", "2.0", "Gio" },
    0,
    "shlib: libgio-2.0.so.0\n",
    "" },
};

// GoogleTest accepts only letters, digits and underscores in these names, so "compiler without
// input" becomes compiler_without_input. Descriptions must still differ after this replacement,
// because duplicate names are rejected.
INSTANTIATE_TEST_SUITE_P (Table, Commands, ::testing::ValuesIn (command_cases),
                          [] (const ::testing::TestParamInfo<CommandCase> &p) {
                            std::string name;
                            for (const char *c = p.param.what; *c; c++)
                              name += g_ascii_isalnum (*c) ? *c : '_';
                            return name;
                          });

// GoogleTest creates a new fixture object for each test, so files written to dir by one test are
// not seen by another.
class Compiler : public ::testing::Test
{
protected:
  // Compiles the Tiny fixture with the extra arguments placed after the input. Without -o among
  // them the typelib itself arrives on standard output, and stdout_path names another destination
  // for that stream.
  RunResult
  compile (std::vector<std::string> extra, const std::string &stdout_path = "")
  {
    std::vector<std::string> argv
        = { "typelib-compiler", "--includedir", gir_dir, fixture ("Tiny-1.0.gir") };
    argv.insert (argv.end (), extra.begin (), extra.end ());
    return run_program (argv, {}, "", stdout_path);
  }
  RunResult
  inspect (const std::vector<std::string> &args)
  {
    std::vector<std::string> argv = { "typelib-inspect" };
    argv.insert (argv.end (), args.begin (), args.end ());
    // The test's directory is listed first, so a freshly compiled Tiny is found there while its
    // dependencies come from TYPELIB_DIR.
    return run_program (argv, { "GI_TYPELIB_PATH=" + dir.path () + ":" + TYPELIB_DIR });
  }
  TempDir dir;
};

TEST_F (Compiler, WritesThroughATemporaryFileAndStandardOutputGetsTheSameBytes)
{
  std::string out = dir.file ("Tiny-1.0.typelib");
  RunResult r = compile ({ "-o", out });
  ASSERT_EQ (r.status, 0) << r.err;
  EXPECT_EQ (r.out, "");
  EXPECT_FALSE (exists (out + ".tmp"));
  std::string bytes = read_file (out);
  expect_valid_typelib (bytes, "Tiny");

  RunResult piped = compile ({});
  ASSERT_EQ (piped.status, 0) << piped.err;
  // Equal bytes from two separate runs also mean that the output does not vary from one run to the
  // next.
  EXPECT_EQ (piped.out, bytes);

  /* Only the first input is compiled. */
  RunResult two = run_program ({ "typelib-compiler", fixture ("Tiny-1.0.gir"),
                                 fixture ("DottedName-1.0.gir"), "-o", dir.file ("two") });
  // DottedName is refused with status 1 when it is the first input, so status 0 here shows that
  // the second input had no effect.
  EXPECT_EQ (two.status, 0) << two.err;
  expect_valid_typelib (read_file (dir.file ("two")), "Tiny");
}

TEST_F (Compiler, SharedLibraryOptionsReplaceTheNamespacesOwn)
{
  RunResult r = compile ({ "-o", dir.file ("Tiny-1.0.typelib") });
  ASSERT_EQ (r.status, 0) << r.err;
  RunResult shown = inspect ({ "--print-shlibs", "--print-typelibs", "Tiny" });
  ASSERT_EQ (shown.status, 0) << shown.err;
  std::vector<std::string> lines;
  g_auto (GStrv) split = g_strsplit (shown.out.c_str (), "\n", 0);
  // The text ends with a newline, which makes the last piece of the split empty; empty pieces are
  // skipped.
  for (char **l = split; *l; l++)
    if (**l)
      lines.emplace_back (*l);
  // This must be fatal: lines[0] and begin () + 1 below need these elements to exist.
  ASSERT_GE (lines.size (), 2u);
  EXPECT_EQ (lines[0], "shlib: libtiny-1.so.0");
  // The shared library has to come first, but a set leaves the order of the dependency lines open.
  std::set<std::string> typelibs (lines.begin () + 1, lines.end ());
  EXPECT_TRUE (typelibs.count ("typelib: GObject-2.0")) << shown.out;
  for (const std::string &l : typelibs)
    EXPECT_EQ (l.rfind ("typelib: ", 0), 0u) << l;

  // Two -l options must both appear, in the order given, and libtiny-1.so.0 must be gone. The same
  // output path is used again, so this run also replaces an existing typelib.
  r = compile ({ "-l", "libfoo-1.so", "-l", "libbar.so", "-o", dir.file ("Tiny-1.0.typelib") });
  ASSERT_EQ (r.status, 0) << r.err;
  shown = inspect ({ "--print-shlibs", "Tiny" });
  EXPECT_EQ (shown.out, "shlib: libfoo-1.so\nshlib: libbar.so\n");
}

TEST_F (Compiler, APlantedTemporaryLinkIsNotFollowed)
{
  std::string victim = dir.write ("victim", "keep");
  std::string out = dir.file ("Tiny-1.0.typelib");
  // Opening the temporary name for writing through this link would overwrite victim. The compiler
  // has to get rid of the link and still produce a valid typelib.
  ASSERT_EQ (symlink (victim.c_str (), (out + ".tmp").c_str ()), 0);
  RunResult r = compile ({ "-o", out });
  ASSERT_EQ (r.status, 0) << r.err;
  EXPECT_EQ (read_file (victim), "keep");
  EXPECT_FALSE (exists (out + ".tmp"));
  expect_valid_typelib (read_file (out), "Tiny");
}

TEST_F (Compiler, FailedWritesKeepTheOldFileAndExitWithOne)
{
  std::string out = dir.write ("Tiny-1.0.typelib", "old");
  // The blocker file turns the temporary name into a directory that is not empty, which can be
  // neither opened for writing nor removed by unlink or rmdir. The compiler must give up before it
  // touches the old output.
  dir.write ("Tiny-1.0.typelib.tmp/blocker", "");
  RunResult r = compile ({ "-o", out });
  EXPECT_EQ (r.status, 1);
  EXPECT_NE (r.err.find ("failed to open '" + out + ".tmp': "), std::string::npos) << r.err;
  EXPECT_EQ (read_file (out), "old");

  r = compile ({ "-o", dir.file ("missing/dir/out.typelib") });
  EXPECT_EQ (r.status, 1);
  EXPECT_NE (r.err.find ("failed to open '"), std::string::npos) << r.err;

  // Writes to /dev/full fail with "no space left on device", which stands for a full disk when the
  // typelib goes to standard output.
  r = compile ({}, "/dev/full");
  EXPECT_EQ (r.status, 1);
  EXPECT_NE (r.err.find ("ERROR: Could not write the whole output: "), std::string::npos) << r.err;
}

TEST_F (Compiler, DebugAndVerboseMessagesGoToStandardErrorOnlyWhenAsked)
{
  RunResult quiet = compile ({ "-o", dir.file ("a") });
  ASSERT_EQ (quiet.status, 0);
  EXPECT_EQ (quiet.err, "");

  RunResult debug = compile ({ "--debug" });
  ASSERT_EQ (debug.status, 0) << debug.err;
  EXPECT_NE (debug.err.find ("[parsing] start, 1 includes"), std::string::npos);
  EXPECT_NE (debug.err.find ("[building] done"), std::string::npos);
  EXPECT_NE (debug.err.find ("pushing node"), std::string::npos);
  expect_valid_typelib (debug.out, "Tiny"); /* the typelib on standard output stays clean */

  RunResult verbose = compile ({ "--verbose", "-o", dir.file ("b") });
  ASSERT_EQ (verbose.status, 0);
  EXPECT_NE (verbose.err.find ("3 entries (3 local), 1 dependencies"), std::string::npos)
      << verbose.err;
  // Verbose output is separate from debug output: asking for one must not bring in the other.
  EXPECT_EQ (verbose.err.find ("[parsing]"), std::string::npos);
}

TEST_F (Compiler, IncludesAreSearchedInTheirOrder)
{
  // An empty namespace is enough, and the four copies are identical, because the test looks just
  // at the path named in the debug message.
  const std::string inc = "<repository version=\"1.2\"><namespace name=\"Inc\" version=\"1.0\"/>"
                          "</repository>";
  dir.write ("opt/Inc-1.0.gir", inc);
  dir.write ("girpath/Inc-1.0.gir", inc);
  dir.write ("home/gir-1.0/Inc-1.0.gir", inc);
  dir.write ("sys/gir-1.0/Inc-1.0.gir", inc);
  g_mkdir_with_parents (dir.file ("emptyhome").c_str (), 0755);
  std::string main = dir.write ("Main-1.0.gir", "<repository version=\"1.2\"><include name=\"Inc\" "
                                                "version=\"1.0\"/><namespace name=\"Main\" "
                                                "version=\"1.0\"/></repository>");
  // Each row takes away the place that won in the row before, so the next one in the order must
  // take over: --includedir, GI_GIR_PATH, XDG_DATA_HOME, XDG_DATA_DIRS. The directory emptyhome
  // exists but holds no gir-1.0, so the search has to move on from it.
  struct Case
  {
    bool includedir;
    std::string gir_path, home, expected;
  } cases[] = {
    { true, "girpath", "home", "opt" },
    { false, "girpath", "home", "girpath" },
    { false, "", "home", "home/gir-1.0" },
    { false, "", "emptyhome", "sys/gir-1.0" },
  };
  for (const Case &c : cases)
    {
      std::vector<std::string> argv
          = { "typelib-compiler", "--debug", main, "-o", dir.file ("out") };
      // The option goes in right after the program name, at index 1.
      if (c.includedir)
        argv.insert (argv.begin () + 1, { "--includedir", dir.file ("opt") });
      std::vector<std::string> env
          = { "XDG_DATA_HOME=" + dir.file (c.home), "XDG_DATA_DIRS=" + dir.file ("sys") };
      // The path starts with a directory that does not exist and an empty element between two
      // colons; the search must pass over both and still reach the last one.
      env.push_back (c.gir_path.empty () ? "GI_GIR_PATH="
                                         : "GI_GIR_PATH=/nonexistent::" + dir.file (c.gir_path));
      RunResult r = run_program (argv, env);
      ASSERT_EQ (r.status, 0) << r.err;
      EXPECT_NE (r.err.find ("Parsing include " + dir.file (c.expected) + "/Inc-1.0.gir"),
                 std::string::npos)
          << c.expected << "\n"
          << r.err;
    }
}

/* Whatever either program prints is checked before it ends, --help (printed and ended by GLib's
 * option parser) included. */
TEST_F (Compiler, WriteErrorsOnStandardOutputFail)
{
  const std::vector<std::string> runs[] = {
    { "typelib-compiler", "--version" },
    { "typelib-compiler", "--help" },
    { "typelib-inspect", "--print-shlibs", "--version", "2.0", "Gio" },
    { "typelib-inspect", "--help" },
  };
  for (const auto &argv : runs)
    {
      RunResult r
          = run_program (argv, { "GI_TYPELIB_PATH=" + std::string (TYPELIB_DIR) }, "", "/dev/full");
      EXPECT_EQ (r.status, 1) << argv[0] << " " << argv[1];
      // Comparing rfind from position 0 with 0 tests for a prefix. The system's reason may follow
      // the message, so the rest of the line is left open.
      EXPECT_EQ (r.err.rfind ("Error writing to standard output", 0), 0u) << r.err;
    }
}

/* -o never writes into nor replaces what is not a regular file: the rename at the end would put a
 * regular file in the place of a device, a FIFO or a socket. A device is made where the test may
 * make one (as root); it has /dev/full's numbers. */
TEST_F (Compiler, OutputsThatAreNotRegularFilesAreLeftAlone)
{
  std::vector<std::pair<std::string, std::string>> nodes;
  // Without the privilege to create devices mknod fails, and the device is simply left out of the
  // list instead of failing the test.
  if (mknod (dir.file ("device").c_str (), S_IFCHR | 0666, makedev (1, 7)) == 0)
    nodes.emplace_back ("device", dir.file ("device"));
  ASSERT_EQ (mkfifo (dir.file ("fifo").c_str (), 0666), 0);
  nodes.emplace_back ("fifo", dir.file ("fifo"));
  ASSERT_EQ (g_mkdir (dir.file ("directory").c_str (), 0755), 0);
  nodes.emplace_back ("directory", dir.file ("directory"));
  int sock = socket (AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::string socket_path = dir.file ("socket");
  // sun_path is a short fixed array. A long temporary path stops the test here, before the memcpy
  // below could run past the array's end.
  ASSERT_LT (socket_path.size (), sizeof address.sun_path);
  memcpy (address.sun_path, socket_path.c_str (), socket_path.size () + 1);
  // Binding creates the socket node in the file system, and the node stays there after the
  // descriptor is closed.
  ASSERT_EQ (bind (sock, reinterpret_cast<sockaddr *> (&address), sizeof address), 0);
  close (sock);
  nodes.emplace_back ("socket", socket_path);

  for (const auto &[kind, path] : nodes)
    {
      struct stat before, after;
      ASSERT_EQ (lstat (path.c_str (), &before), 0);
      RunResult r = compile ({ "-o", path });
      EXPECT_EQ (r.status, 1) << kind;
      EXPECT_EQ (r.err, "Refusing to replace " + path + ": it is not a regular file\n") << kind;
      ASSERT_EQ (lstat (path.c_str (), &after), 0) << kind;
      // A rename over the path would leave a different inode there, so the same inode and mode
      // before and after mean that the node was not replaced.
      EXPECT_EQ (after.st_ino, before.st_ino) << kind;
      EXPECT_EQ (after.st_mode, before.st_mode) << kind;
      EXPECT_FALSE (exists (path + ".tmp")) << kind;
    }
}

/* Records that hold one another by value, one entry after the other: the layout of each waits
 * for the next. Up to the nesting limit they compile, on a stack far smaller than the usual
 * 8 MiB; one more is refused with a message instead of running the stack out. Types and
 * anonymous records nested to the limit compile on that stack too. */
TEST_F (Compiler, DeepNestingAtTheLimitFitsASmallStackAndBeyondIsRefused)
{
  // Builds n records in which each holds the next: for n = 3, R0 holds R1, R1 holds R2 and R2
  // holds a gint. R0 comes first in the file, so its size depends on records that have not been
  // read yet.
  auto chain = [&] (int n) {
    std::string body;
    for (int i = 0; i < n; i++)
      body += "<record name=\"R" + std::to_string (i) + "\"><field name=\"f\"><type name=\""
              + (i + 1 < n ? "R" + std::to_string (i + 1) : std::string ("gint")) + "\"/></field>"
              + "</record>";
    return body;
  };
  std::string types = "<function name=\"f\" c:identifier=\"f\"><return-value "
                      "transfer-ownership=\"none\"><type name=\"none\"/></return-value>"
                      "<parameters><parameter name=\"p\" transfer-ownership=\"none\">";
  std::string records = "<record name=\"Outer\">";
  // Six more elements surround or end these lists: repository, namespace, function, parameters,
  // parameter and the innermost gint type. Together they nest exactly G_IR_MAX_DEPTH deep.
  for (int i = 0; i < G_IR_MAX_DEPTH - 6; i++)
    types += "<type name=\"GLib.List\">";
  // Here five elements are added to the anonymous records: repository, namespace, Outer, the field
  // and its type, again G_IR_MAX_DEPTH in total. The closing loops below must use the same counts
  // as the opening ones.
  for (int i = 0; i < G_IR_MAX_DEPTH - 5; i++)
    records += "<record>";
  types += "<type name=\"gint\"/>";
  records += "<field name=\"x\"><type name=\"gint\"/></field>";
  for (int i = 0; i < G_IR_MAX_DEPTH - 6; i++)
    types += "</type>";
  for (int i = 0; i < G_IR_MAX_DEPTH - 5; i++)
    records += "</record>";
  types += "</parameter></parameters></function>";
  records += "</record>";

  struct
  {
    const char *what;
    std::string body;
    int status;
    const char *err;
  } cases[] = {
    { "records by value", chain (G_IR_MAX_DEPTH), 0, "" },
    { "types", types, 0, "" },
    { "anonymous records", records, 0, "" },
    { "records by value, one more", chain (G_IR_MAX_DEPTH + 1), 1,
      "error: records hold one another by value more than 1000 deep\n" },
    { "records by value, far more", chain (60000), 1,
      "error: records hold one another by value more than 1000 deep\n" },
  };
  for (const auto &c : cases)
    {
      std::string gir = dir.write ("Deep-1.0.gir", "<repository version=\"1.2\"><namespace "
                                                   "name=\"Deep\" version=\"1.0\">"
                                                       + c.body + "</namespace></repository>");
      // The shell sets a stack limit of 1024 KiB, then exec replaces it with the compiler, which
      // keeps the limit and gives its own exit status. $0 is the program path and $@ the arguments
      // after it.
      RunResult r = run_program ({ "/bin/sh", "-c", "ulimit -s 1024 && exec \"$0\" \"$@\"",
                                   bin_path ("typelib-compiler"), gir, "-o", dir.file ("out") });
      EXPECT_EQ (r.status, c.status) << c.what << ": " << r.err.substr (0, 400);
      // The message must be the last thing on standard error; for the rows that succeed the empty
      // suffix matches anything.
      EXPECT_TRUE (g_str_has_suffix (r.err.c_str (), c.err))
          << c.what << ": " << r.err.substr (0, 400);
      if (c.status == 0)
        expect_valid_typelib (read_file (dir.file ("out")), "Deep");
    }
}

} // namespace
