/* resbundle-compile run as a program: bundles read back through GIO, description errors,
 * target names, dependency output, preprocessing through real and stand-in programs, write
 * failures, and generated C compiled with the system compiler and run. */
#include <gmock/gmock.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "test-support.h"

using test_support::bin;
using test_support::exists;
using test_support::read_file;
using test_support::RunOptions;
using test_support::RunResult;
using test_support::write_file;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Runs the resbundle-compile program as a child process and checks what it leaves behind: exit
// status, standard output, standard error and files. A test writes input files and a description
// into its temporary directory, calls compile with relative names, then reads the bundle back
// through GIO with load, lookup and flags_of, or reads generated text with read_file. Tests that
// need another program in front of the compiler, such as timeout or a shell, call
// test_support::run directly and pass the directory themselves.
class CompileTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so one test's files cannot be found by
    // another, and names such as r.xml can be used again freely.
    test_support::TempDir dir_;

    std::string path(const std::string& name) const { return dir_ / name; }

    // Both parameters are taken by value, so the program path can be put in front and the
    // directory filled in without changing the caller's copies. An empty cwd means the test
    // directory, which is why the tests can name files relatively and expect relative names in
    // messages.
    RunResult compile(std::vector<std::string> args, RunOptions options = {}) {
        args.insert(args.begin(), bin("resbundle-compile"));
        if (options.cwd.empty()) options.cwd = dir_.path();
        return test_support::run(args, options);
    }

    void description(const std::string& name, const std::string& body) {
        write_file(path(name), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n" + body +
                                   "</gresources>\n");
    }

    // A stand-in program: a shell script that logs its arguments, then runs body.
    std::string standin(const std::string& name, const std::string& body) {
        const std::string file = path("tools/" + name);
        // "$*" joins the arguments with spaces, so the log cannot show where an argument with a
        // space in it begins or ends; the body has to prove that by using "$5" and the like. The
        // exit status of the script is that of the body.
        write_file(file, "#!/bin/sh\nprintf '%s\\n' \"" + name + " $*\" >> \"" + path("tools.log") +
                             "\"\n" + body + "\n");
        // The script is started by its path as a program, which needs the execute permission.
        g_chmod(file.c_str(), 0755);
        return file;
    }
};

// The caller owns the returned reference and holds it in a g_autoptr. A failed load is recorded
// with EXPECT because the ASSERT macros return without a value and so cannot be used in a function
// that returns one; the result is then null.
GResource* load(const std::string& file) {
    g_autoptr(GError) error = nullptr;
    GResource* resource = g_resource_load(file.c_str(), &error);
    EXPECT_NE(resource, nullptr) << file << ": " << (error ? error->message : "");
    return resource;
}

// Gives the content as a program using GIO would see it, with compressed entries already expanded.
// An absent key gives "<missing>", so it cannot be mistaken for an entry that exists and is empty,
// which gives "".
std::string lookup(GResource* resource, const char* key) {
    g_autoptr(GBytes) bytes =
        g_resource_lookup_data(resource, key, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (!bytes) return "<missing>";
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    // The explicit size keeps zero bytes inside the data and leaves out the extra one stored after
    // it.
    return std::string(data, size);
}

// The starting value matches no expected flags, so a key that is not found does not pass for a
// plain entry with flags 0.
guint32 flags_of(GResource* resource, const char* key) {
    guint32 flags = 0xffffffff;
    g_resource_get_info(resource, key, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr, &flags, nullptr);
    return flags;
}

TEST_F(CompileTest, BundleWithPrefixesAliasesAndCompressionReadsBackThroughGio) {
    std::string big;
    // Adds up to 18890 bytes: 10 lines of 7, 90 of 8, 900 of 9 and 1000 of 10. The size check
    // further down therefore wants a bundle below 9445 bytes, which the repeated text reaches only
    // if it was compressed.
    for (int i = 0; i < 2000; i++) big += "line " + std::to_string(i) + "\n";
    write_file(path("a.txt"), "hello");
    write_file(path("big.txt"), big);
    write_file(path("sub/b.css"), "body{}");
    write_file(path("empty.bin"), "");
    // Each entry tries another way to form a key: a prefix, an alias containing a slash, no prefix
    // at all, a name inside CDATA, and a prefix lacking its leading slash but having a trailing
    // one. "true", "yes" and "false" are all accepted as values of compressed.
    description(
        "app.gresource.xml",
        "  <gresource prefix=\"/org/ex\">\n"
        "    <file>a.txt</file>\n"
        "    <file compressed=\"true\">big.txt</file>\n"
        "    <file alias=\"style/alias.css\">sub/b.css</file>\n"
        "  </gresource>\n"
        "  <gresource>\n"
        "    <file compressed=\"yes\">empty.bin</file>\n"
        "    <file><![CDATA[sub/b.css]]></file>\n"
        "  </gresource>\n"
        "  <gresource prefix=\"deep/er/\"><file compressed=\"false\">a.txt</file></gresource>\n");
    // No target is given, so the output name comes from the description: app.gresource.xml gives
    // app.gresource.
    const RunResult r = compile({"app.gresource.xml"});
    ASSERT_EQ(r.status, 0) << r.err;
    // A successful run prints nothing on either stream.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");

    g_autoptr(GResource) resource = load(path("app.gresource"));
    ASSERT_NE(resource, nullptr);
    // Flags value 1 is G_RESOURCE_FLAGS_COMPRESSED. The empty file keeps that flag although it has
    // no content to shrink, and must still read back as an empty string.
    const struct {
        const char* key;
        std::string data;
        guint32 flags;
    } expected[] = {
        {"/org/ex/a.txt", "hello", 0},
        {"/org/ex/big.txt", big, 1},
        {"/org/ex/style/alias.css", "body{}", 0},
        {"/empty.bin", "", 1},
        {"/sub/b.css", "body{}", 0},
        {"/deep/er/a.txt", "hello", 0},
    };
    for (const auto& e : expected) {
        EXPECT_EQ(lookup(resource, e.key), e.data) << e.key;
        EXPECT_EQ(flags_of(resource, e.key), e.flags) << e.key;
    }
    // The stored data of a plain resource carries one zero byte after its size.
    g_autoptr(GBytes) plain =
        g_resource_lookup_data(resource, "/org/ex/a.txt", G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    ASSERT_NE(plain, nullptr);
    // "hello" fills indexes 0 to 4, so index 5 is the byte just past the size that GBytes reports.
    EXPECT_EQ(static_cast<const char*>(g_bytes_get_data(plain, nullptr))[5], '\0');
    // Compression happened at all: the bundle is much smaller than the text it holds.
    EXPECT_LT(read_file(path("app.gresource")).size(), big.size() / 2);

    // Lists direct children, where a name ending in "/" stands for a deeper level. The comparison
    // is between ordered lists, so the order is checked as well as the names.
    g_auto(GStrv) top =
        g_resource_enumerate_children(resource, "/", G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(std::vector<std::string>(top, top + g_strv_length(top)),
              (std::vector<std::string>{"deep/", "empty.bin", "org/", "sub/"}));
}

TEST_F(CompileTest, SameDescriptionGivesSameBytes) {
    // Forty entries with different contents give a table large enough for an unstable order of
    // entries to show up as different bytes.
    for (int i = 0; i < 40; i++) write_file(path("f" + std::to_string(i)), std::to_string(i));
    std::string body = "<gresource prefix=\"/p\">";
    for (int i = 39; i >= 0; i--) body += "<file>f" + std::to_string(i) + "</file>";
    description("r.xml", body + "</gresource>\n");
    // The two runs differ in nothing but the target name, so the comparison also shows that this
    // name does not get into the bundle.
    ASSERT_EQ(compile({"--target=one", "r.xml"}).status, 0);
    ASSERT_EQ(compile({"--target=two", "r.xml"}).status, 0);
    EXPECT_EQ(read_file(path("one")), read_file(path("two")));
}

// Runs one malformed description after another and checks the shape of the report: status 1, the
// description's name in front, a full stop and newline at the end, and no bundle.
TEST_F(CompileTest, DescriptionErrorsNameTheFileAndWriteNothing) {
    write_file(path("a.txt"), "a");
    // Makes src a real source directory that lacks a.txt. The case with --sourcedir=src then shows
    // that the current directory, where a.txt does exist, is no longer searched once a source
    // directory is given.
    write_file(path("src/in-src.txt"), "s");
    const struct {
        std::string body;
        std::vector<std::string> args;
        // A fragment that the error must contain. Where it is one word, such as "size", the check
        // is just that the attribute concerned is named. The preprocess case with a space after
        // the comma shows that option names are not trimmed: the unknown option is reported with
        // its leading space.
        std::string message;
    } cases[] = {
        {"<gresource><file>a.txt</file></gresource><bogus/>",
         {},
         "Element <bogus> not allowed inside <gresources>"},
        {"<file>a.txt</file>", {}, "Element <file> not allowed inside <gresources>"},
        {"<gresource><gresource/></gresource>",
         {},
         "Element <gresource> not allowed inside <gresource>"},
        {"<gresource><file>a.txt<x/></file></gresource>",
         {},
         "Element <x> not allowed inside <file>"},
        {"<gresource>words</gresource>", {}, "text may not appear inside <gresource>"},
        {"<gresource><file alias=\"x\">a.txt</file><file alias=\"x\">a.txt</file></gresource>",
         {},
         "File /x appears multiple times in the resource"},
        {"<gresource prefix=\"/p\"><file>a.txt</file></gresource>"
         "<gresource prefix=\"/p/\"><file>a.txt</file></gresource>",
         {},
         "File /p/a.txt appears multiple times in the resource"},
        {"<gresource><file>missing.txt</file></gresource>",
         {},
         "Failed to locate “missing.txt” in current directory"},
        {"<gresource><file>a.txt</file></gresource>",
         {"--sourcedir=src"},
         "Failed to locate “a.txt” in any source directory"},
        {"<gresource><file preprocess=\"xml-stripblanks, json-stripblanks\">a.txt</file>"
         "</gresource>",
         {},
         "Unknown processing option “ json-stripblanks”"},
        {"<gresource><file preprocess=\"gzip\">a.txt</file></gresource>",
         {},
         "Unknown processing option “gzip”"},
        {"<gresource><file compressed=\"maybe\">a.txt</file></gresource>", {}, "compressed"},
        {"<gresource><file size=\"1\">a.txt</file></gresource>", {}, "size"},
        {"<gresource prefix=\"/a\" prefix=\"/b\"><file>a.txt</file></gresource>", {}, "prefix"},
        {"<gresource><file alias=\"dir/\">a.txt</file></gresource>",
         {},
         "Resource path “/dir/” ends in “/”"},
        {"<gresource><file alias=\"\">a.txt</file></gresource>",
         {},
         "Resource path “/” ends in “/”"},
        {"<gresource><file>a.txt</file>", {}, "Error on line"},
    };
    // Many messages contain curly quotation marks, which a plain C locale could not print
    // unchanged, so the comparison needs a UTF-8 locale.
    RunOptions utf8;
    utf8.env["LC_ALL"] = "C.UTF-8";
    for (const auto& c : cases) {
        // The same file is overwritten for each case, so the expected prefix "bad.xml: " and the
        // output name bad.gresource hold for the whole table.
        description("bad.xml", c.body + "\n");
        std::vector<std::string> args = c.args;
        args.push_back("bad.xml");
        const RunResult r = compile(args, utf8);
        EXPECT_EQ(r.status, 1) << c.body;
        EXPECT_THAT(r.err, StartsWith("bad.xml: ")) << c.body;
        EXPECT_THAT(r.err, HasSubstr(c.message)) << c.body;
        EXPECT_THAT(r.err, ::testing::EndsWith(".\n")) << c.body;
        EXPECT_FALSE(exists(path("bad.gresource"))) << c.body;
    }
    // Handler errors carry their position.
    description("bad.xml", "<gresource>\n<file>missing.txt</file></gresource>\n");
    EXPECT_THAT(compile({"bad.xml"}).err, HasSubstr("line 4"));
}

TEST_F(CompileTest, CommandLineErrors) {
    // An empty body is enough here: the table's runs end on their command line before the content
    // of r.xml matters.
    description("r.xml", "");
    // Status and both streams are compared in full, so a stray extra line on either stream fails
    // the case.
    const test_support::ExpectedRun cases[] = {
        {{}, 1, "", "You should give exactly one file name\n"},
        {{"r.xml", "r.xml"}, 1, "", "You should give exactly one file name\n"},
        {{"--no-such-option", "r.xml"}, 1, "", "Unknown option --no-such-option\n"},
        {{"--version"}, 0, "2.82.4\n", ""},
    };
    for (const auto& c : cases) {
        const RunResult r = compile(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
    // A description that cannot be opened is reported differently from one with bad content: the
    // message contains the file name, but does not have it as the "nope.xml: " prefix that
    // DescriptionErrorsNameTheFileAndWriteNothing expects.
    const RunResult missing = compile({"nope.xml"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_THAT(missing.err, HasSubstr("nope.xml"));
    EXPECT_THAT(missing.err, HasSubstr("No such file or directory"));
    EXPECT_THAT(missing.err, ::testing::Not(StartsWith("nope.xml: ")));

    // The usage line contains an ellipsis character, hence the UTF-8 locale. The empty first
    // member leaves the working directory for compile to fill in.
    const RunResult help = compile({"--help"}, {"", {{"LC_ALL", "C.UTF-8"}}, ""});
    EXPECT_EQ(help.status, 0);
    EXPECT_THAT(help.out, HasSubstr("resbundle-compile [OPTION…] FILE"));
    EXPECT_THAT(help.out, HasSubstr("Compile a resource specification into a resource file."));
    EXPECT_THAT(help.out, HasSubstr("-C, --compiler=COMMAND"));
}

TEST_F(CompileTest, FileNameKeepsSurroundingWhitespace) {
    // Both spellings exist on disk, so a trimmed name would be found and yield "plain" instead of
    // failing. That makes the wrong choice visible in the content.
    write_file(path(" a.txt "), "spaced");
    write_file(path("a.txt"), "plain");
    // The alias fixes the key as /k, so the lookup does not depend on how the spaces would appear
    // in a key.
    description("r.xml", "<gresource><file alias=\"k\"> a.txt </file></gresource>\n");
    ASSERT_EQ(compile({"r.xml"}).status, 0);
    g_autoptr(GResource) resource = load(path("r.gresource"));
    EXPECT_EQ(lookup(resource, "/k"), "spaced");
}

TEST_F(CompileTest, TargetNameFollowsOptionsAndDescriptionName) {
    write_file(path("a.txt"), "a");
    const std::string body = "<gresource><file>a.txt</file></gresource>\n";
    // Each row gives a description name and options, then the file expected and how its text
    // starts: "GVariant" for a bundle, an include for C source, an include guard for a header.
    // With --generate the ending of the target decides the kind, and an unknown or absent ending
    // gives a bundle. Without it the ending has no influence, so --target=d/out.c alone still
    // yields a bundle.
    const struct {
        std::string description;
        std::vector<std::string> args;
        std::string target;
        std::string starts_with;
    } cases[] = {
        {"d/my-app.gresource.xml", {}, "d/my-app.gresource", "GVariant"},
        {"d/my-app.gresource.xml", {"--generate-source"}, "d/my-app.c", "#include <gio/gio.h>"},
        {"d/my-app.gresource.xml", {"--generate-header"}, "d/my-app.h", "#ifndef __RESOURCE_"},
        {"d/x.xml", {}, "d/x.gresource", "GVariant"},
        {"d/x.xml", {"--generate-source"}, "d/x.c", "#include"},
        {"d/y.txt", {}, "d/y.txt.gresource", "GVariant"},
        {"d/x.xml", {"--generate"}, "d/x.gresource", "GVariant"},
        {"d/x.xml", {"--generate", "--target=d/out.C"}, "d/out.C", "#include"},
        {"d/x.xml", {"--generate", "--target=d/out.c++"}, "d/out.c++", "#include"},
        {"d/x.xml", {"--generate", "--target=d/out.hpp"}, "d/out.hpp", "#ifndef"},
        {"d/x.xml", {"--generate", "--target=d/out.bin"}, "d/out.bin", "GVariant"},
        {"d/x.xml", {"--generate", "--target=d/out"}, "d/out", "GVariant"},
        {"d/x.xml", {"--target=d/out.c"}, "d/out.c", "GVariant"},
        // Both asked for: the header text goes to the name made for the source.
        {"d/x.xml", {"--generate-source", "--generate-header"}, "d/x.c", "#ifndef"},
    };
    for (const auto& c : cases) {
        // Has to be written again for each case, because the end of the loop removes the directory
        // holding it.
        description(c.description, body);
        std::vector<std::string> args = c.args;
        args.push_back(c.description);
        const RunResult r = compile(args);
        ASSERT_EQ(r.status, 0) << c.target << ": " << r.err;
        EXPECT_THAT(read_file(path(c.target)), StartsWith(c.starts_with)) << c.target;
        // Clears the output along with the description, so a file made by an earlier case, such as
        // d/x.gresource, cannot satisfy a later one.
        test_support::remove_tree(path("d"));
    }
    // A name ending in ".gresource" is kept, which for the description itself would mean
    // replacing it: refused, with the description left as it was.
    description("e/z.gresource", body);
    // Kept to compare after each refused run, since an error message alone would not show that the
    // description survived.
    const std::string before = read_file(path("e/z.gresource"));
    // The clash is reached in two ways: by the name derived from the description and by naming the
    // same file as the target.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"e/z.gresource"}, {"--target=e/z.gresource", "e/z.gresource"}}) {
        const RunResult r = compile(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "The output file e/z.gresource would replace the resource description\n");
        EXPECT_EQ(read_file(path("e/z.gresource")), before);
    }
    // The description's own name is no obstacle as long as the output goes elsewhere.
    ASSERT_EQ(compile({"--target=e/z.c", "--generate", "e/z.gresource"}).status, 0);
    EXPECT_TRUE(exists(path("e/z.c")));
}

TEST_F(CompileTest, SourceDirectoriesAreSearchedInOrder) {
    // shared.txt exists in both directories with different contents, so the text read back tells
    // which directory won.
    write_file(path("one/shared.txt"), "from one");
    write_file(path("two/shared.txt"), "from two");
    write_file(path("two/only-two.txt"), "two");
    write_file(path("abs.txt"), "absolute");
    description("r.xml",
                "<gresource><file>shared.txt</file><file>only-two.txt</file>"
                "<file alias=\"abs\">" +
                    path("abs.txt") + "</file></gresource>\n");
    // Gives the option once with "=" and once with a separate argument, and both must count, in
    // the order given. A dependency file of "-" means standard output.
    const RunResult r = compile({"--sourcedir=one", "--sourcedir", "two", "--dependency-file=-",
                                 "--target=out.gresource", "r.xml"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Inputs are named by the path where they were found, in description order after the
    // description itself. So shared.txt appears as one/shared.txt, while the absolute name is used
    // as it stands and not joined to a source directory.
    EXPECT_EQ(r.out,
              "out.gresource: r.xml one/shared.txt two/only-two.txt " + path("abs.txt") + "\n\n");
    g_autoptr(GResource) resource = load(path("out.gresource"));
    EXPECT_EQ(lookup(resource, "/shared.txt"), "from one");
    EXPECT_EQ(lookup(resource, "/only-two.txt"), "two");
    EXPECT_EQ(lookup(resource, "/abs"), "absolute");
}

TEST_F(CompileTest, DependencyListReadsNoFile) {
    write_file(path("here.txt"), "x");
    // The last entry repeats the key /here.txt, and an entry before it names a file that does not
    // exist. The error expected is about the repeated key, which shows that the absent file did
    // not stop the run first.
    description(
        "r.xml",
        "<gresource><file>here.txt</file><file>not there.txt</file>"
        "<file preprocess=\"to-pixdata\" compressed=\"true\">here.txt</file></gresource>\n");
    RunOptions options;
    // Running this program would fail, so a successful listing proves that to-pixdata was not
    // carried out.
    options.env["GDK_PIXBUF_PIXDATA"] = "/nonexistent/pixdata";
    const RunResult r = compile({"--generate-dependencies", "--generate-header", "r.xml"}, options);
    // Keys are still checked in this mode.
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("File /here.txt appears multiple times"));

    // The alias gives the second use of here.txt its own key, /p, which removes the clash and lets
    // the listing go through.
    description("r.xml",
                "<gresource><file>here.txt</file><file>not there.txt</file>"
                "<file alias=\"p\" preprocess=\"to-pixdata\">here.txt</file>"
                "</gresource>\n");
    const RunResult list = compile(
        {"--generate-dependencies", "--sourcedir=.", "--generate-header", "r.xml"}, options);
    ASSERT_EQ(list.status, 0) << list.err;
    // A file that is found is printed with its source directory, one that is not found is printed
    // as written, and a file used by two entries is printed twice.
    EXPECT_EQ(list.out, "./here.txt\nnot there.txt\n./here.txt\n");
    EXPECT_EQ(list.err, "");
    // Asking for the list takes the place of the normal output: neither a bundle nor the header
    // requested by --generate-header is made.
    EXPECT_FALSE(exists(path("r.gresource")));
    EXPECT_FALSE(exists(path("r.h")));
}

TEST_F(CompileTest, DependencyFileWithPhonyTargetsAndEscaping) {
    // A space and a "#" both have a meaning in a makefile, so these two names show whether the
    // dependency text escapes them.
    write_file(path("a b.txt"), "x");
    write_file(path("c#.txt"), "y");
    description("r.xml", "<gresource><file>a b.txt</file><file>c#.txt</file></gresource>\n");
    RunResult r = compile({"--dependency-file=deps.d", "--generate-phony-targets", "r.xml"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The target name derived from r.xml is written with "./" in front. Spaces and "#" get a
    // backslash. Each resource file also has an empty rule of its own, so make does not stop when
    // one is deleted later; the description r.xml gets none.
    EXPECT_EQ(read_file(path("deps.d")),
              "./r.gresource: r.xml a\\ b.txt c\\#.txt\n\na\\ b.txt:\n\nc\\#.txt:\n\n");
    EXPECT_TRUE(exists(path("r.gresource")));

    // With the file list on standard output as well: the dependency text comes first.
    r = compile({"--dependency-file=-", "--generate-dependencies", "r.xml"});
    ASSERT_EQ(r.status, 0);
    // The same names appear in two forms: escaped in the makefile rule and plain in the list,
    // which has one name per line.
    EXPECT_EQ(r.out, "./r.gresource: r.xml a\\ b.txt c\\#.txt\n\na b.txt\nc#.txt\n");

    r = compile({"--dependency-file=no/such/dir/deps.d", "r.xml"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, StartsWith("Error writing dependency file: "));

    // Opening /dev/full works but writing to it fails with "No space left on device", so these
    // runs test the check on the write itself.
    RunOptions full;
    full.stdout_path = "/dev/full";
    r = compile({"--dependency-file=-", "r.xml"}, full);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("No space left on device"));
    r = compile({"--generate-dependencies", "r.xml"}, full);
    EXPECT_EQ(r.status, 1);
}

TEST_F(CompileTest, XmlStripBlanksWithTheRealXmllint) {
    if (!g_find_program_in_path("xmllint")) GTEST_SKIP() << "xmllint is not installed";
    write_file(path("ui.xml"), "<?xml version=\"1.0\"?>\n<a>\n   <b>  keep  </b>\n   <c/>\n</a>\n");
    description("r.xml",
                "<gresource><file preprocess=\"xml-stripblanks\">ui.xml</file>"
                "</gresource>\n");
    RunOptions options;
    // An entry without a value removes the variable from the child's environment, so the program
    // has to find xmllint through PATH.
    options.env["XMLLINT"] = std::nullopt;
    const RunResult r = compile({"r.xml"}, options);
    ASSERT_EQ(r.status, 0) << r.err;
    g_autoptr(GResource) resource = load(path("r.gresource"));
    // Text made of blanks alone between elements is dropped, while the blanks around "keep" stay
    // because they belong to a node with real text. The newline after the XML declaration comes
    // from xmllint's output.
    EXPECT_EQ(lookup(resource, "/ui.xml"), "<?xml version=\"1.0\"?>\n<a><b>  keep  </b><c/></a>\n");
}

TEST_F(CompileTest, PreprocessStepsRunInFixedOrderWithTheirArgumentsAndLeaveNoTempFiles) {
    // Expects the output file as the fourth argument and the input as the fifth, and exits with 3
    // on other options, which would fail the run. Wrapping the input in X[...] leaves a mark in
    // the content, so the nesting of the marks records the order of the steps.
    const std::string xml = standin("xml",
                                    "[ \"$1 $2 $3\" = \"--nonet --noblanks --output\" ] || exit 3\n"
                                    "{ printf 'X['; cat \"$5\"; printf ']'; } > \"$4\"");
    // Here the output file is the second argument and the input the third.
    const std::string json = standin("json",
                                     "[ \"$1\" = --output ] || exit 3\n"
                                     "{ printf 'J['; cat \"$3\"; printf ']'; } > \"$2\"");
    // The order is the other way round for this program: input first, then output, with no option
    // in front.
    const std::string pix = standin("pix", "{ printf 'P['; cat \"$1\"; printf ']'; } > \"$2\"");
    // The space tests that the name arrives as one argument: if it were split, cat "$5" would look
    // for a file called "in".
    write_file(path("in put.txt"), "raw");
    write_file(path("-dash.txt"), "dash");
    // The options are listed in the reverse of the order in which they must run, so following the
    // listed order would give other content than expected.
    description("r.xml",
                "<gresource><file alias=\"all\" compressed=\"true\" "
                "preprocess=\"to-pixdata,json-stripblanks,xml-stripblanks\">in put.txt"
                "</file><file alias=\"pix\" preprocess=\"to-pixdata\">-dash.txt</file>"
                "</gresource>\n");
    // A temporary directory of its own lets the test see leftovers; in the shared one they would
    // be lost among other programs' files.
    g_mkdir_with_parents(path("tmp").c_str(), 0700);
    RunOptions options;
    options.env = {{"XMLLINT", xml},
                   {"JSON_GLIB_FORMAT", json},
                   {"GDK_PIXBUF_PIXDATA", pix},
                   {"TMPDIR", path("tmp")}};
    const RunResult r = compile({"r.xml"}, options);
    ASSERT_EQ(r.status, 0) << r.err;

    g_autoptr(GResource) resource = load(path("r.gresource"));
    // Read from the inside out: the XML step ran on "raw", the JSON step on its result, and the
    // pixdata step last.
    EXPECT_EQ(lookup(resource, "/all"), "P[J[X[raw]]]");
    EXPECT_EQ(lookup(resource, "/pix"), "P[dash]");
    EXPECT_TRUE(test_support::list_dir(path("tmp")).empty());

    // Each step reads the one before it; every output is a fresh temporary file; a name that
    // looks like an option is passed as a path.
    const std::string log = read_file(path("tools.log"));
    // Four calls are logged, each ending in a newline, so the split gives four lines and one empty
    // string after the last newline: five in all.
    g_auto(GStrv) lines = g_strsplit(log.c_str(), "\n", -1);
    ASSERT_EQ(g_strv_length(lines), 5u) << log;
    const std::string tmp = path("tmp") + "/resource-";
    // The groups capture the output names of the XML and JSON steps, and \1 and \2 require the
    // next step to read exactly those files. The file name -dash.txt must arrive as ./-dash.txt,
    // while "in put.txt" is passed unchanged.
    const std::string pattern = "^xml --nonet --noblanks --output (" + tmp +
                                "[^ ]{8}) in put.txt\n"
                                "json --output (" +
                                tmp +
                                "[^ ]{8}) \\1\n"
                                "pix \\2 (" +
                                tmp +
                                "[^ ]{8})\n"
                                "pix \\./-dash\\.txt " +
                                tmp + "[^ ]{8}\n$";
    EXPECT_TRUE(g_regex_match_simple(pattern.c_str(), log.c_str(), G_REGEX_MULTILINE,
                                     static_cast<GRegexMatchFlags>(0)))
        << log;
}

TEST_F(CompileTest, PreprocessFailuresFailTheEntryAndCleanUp) {
    // Writes to standard error before failing, so that the last check can tell whether the tool's
    // own message reaches the user.
    const std::string failing = standin("failing", "echo 'tool says no' >&2\nexit 1");
    write_file(path("a.xml"), "<a/>");
    description("r.xml",
                "<gresource><file preprocess=\"xml-stripblanks\">a.xml</file></gresource>\n");
    g_mkdir_with_parents(path("tmp").c_str(), 0700);
    // The cases are a program that runs and fails, one that does not exist, and an empty name. The
    // empty one must fail as well and not fall back to a search in PATH.
    const struct {
        std::optional<std::string> xmllint;
        std::string message;
    } cases[] = {
        {failing, "Child process exited with code 1"},
        {std::string("/nonexistent/xmllint"), "Failed to execute child process"},
        {std::string(""), "Failed to execute child process"},  // set but empty still counts
    };
    for (const auto& c : cases) {
        RunOptions options;
        options.env = {{"XMLLINT", c.xmllint}, {"TMPDIR", path("tmp")}};
        const RunResult r = compile({"r.xml"}, options);
        EXPECT_EQ(r.status, 1);
        EXPECT_THAT(r.err, HasSubstr("r.xml: Error on line 3 char 60: " + c.message));
        EXPECT_FALSE(exists(path("r.gresource")));
        // A failed step must remove its temporary file too, not just a successful one.
        EXPECT_TRUE(test_support::list_dir(path("tmp")).empty());
    }
    EXPECT_THAT(compile({"r.xml"}, {"", {{"XMLLINT", failing}}, ""}).err,
                HasSubstr("tool says no"));
}

TEST_F(CompileTest, MissingStripProgramsOnlyNoticeWhileMissingPixdataFails) {
    // An empty directory as the whole PATH makes the search for each tool fail, whatever is
    // installed on the machine. The compiler itself is started by its own path.
    g_mkdir_with_parents(path("empty-path").c_str(), 0755);
    write_file(path("a.xml"), "<a>  </a>");
    write_file(path("b.json"), "{ }");
    // Two entries ask for xml-stripblanks, so that the test can see whether the notice is repeated
    // for each of them.
    description("r.xml",
                "<gresource>"
                "<file preprocess=\"xml-stripblanks\">a.xml</file>"
                "<file alias=\"again.xml\" preprocess=\"xml-stripblanks\">a.xml</file>"
                "<file preprocess=\"json-stripblanks\">b.json</file></gresource>\n");
    RunOptions options;
    options.env = {{"XMLLINT", std::nullopt},
                   {"JSON_GLIB_FORMAT", std::nullopt},
                   {"GDK_PIXBUF_PIXDATA", std::nullopt},
                   {"PATH", path("empty-path")}};
    RunResult r = compile({"r.xml"}, options);
    ASSERT_EQ(r.status, 0) << r.err;
    // One notice for each kind of step, although two files wanted the XML one. The run still
    // succeeds and the files are stored with their blanks, as the lookups below show.
    EXPECT_EQ(r.err,
              "xml-stripblanks preprocessing requested, but XMLLINT is not set, and xmllint is "
              "not in PATH\n"
              "json-stripblanks preprocessing requested, but JSON_GLIB_FORMAT is not set, and "
              "json-glib-format is not in PATH\n");
    g_autoptr(GResource) resource = load(path("r.gresource"));
    EXPECT_EQ(lookup(resource, "/a.xml"), "<a>  </a>");
    EXPECT_EQ(lookup(resource, "/b.json"), "{ }");

    description("p.xml", "<gresource><file preprocess=\"to-pixdata\">a.xml</file></gresource>\n");
    r = compile({"p.xml"}, options);
    EXPECT_EQ(r.status, 1);
    // The same missing tool is fatal here, since the data cannot be stored unconverted as pixdata.
    // The option name is five characters shorter than xml-stripblanks, so the position is 55 where
    // PreprocessFailuresFailTheEntryAndCleanUp has 60.
    EXPECT_EQ(r.err,
              "p.xml: Error on line 3 char 55: to-pixdata preprocessing requested, but "
              "GDK_PIXBUF_PIXDATA is not set, and gdk-pixbuf-pixdata is not in PATH.\n");
}

TEST_F(CompileTest, FailedWritesOfGeneratedFilesLeaveNoPartialFile) {
    write_file(path("a.txt"), "hello");
    description("r.xml", "<gresource><file>a.txt</file></gresource>\n");

    RunResult r = compile({"--generate-header", "--target=no/such/r.h", "r.xml"});
    EXPECT_EQ(r.status, 1);
    // Compared in full: the message ends with the file name, without a newline.
    EXPECT_EQ(r.err, "can't write to file no/such/r.h");

    // A file size limit of 1 KiB: the bundle fits, its C source does not.
    r = test_support::run(
        {"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 2; exec \"$0\" \"$@\"", bin("resbundle-compile"),
         "--generate-source", "--target=" + path("r.c"), path("r.xml")},
        {dir_.path(), {}, ""});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("can't write to file " + path("r.c")));
    EXPECT_THAT(r.err, HasSubstr("File too large"));
    EXPECT_FALSE(exists(path("r.c")));

    r = compile({"--generate-source", "--target=/dev/full", "r.xml"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Refusing to replace /dev/full: it is not a regular file\n");
    GStatBuf st;
    ASSERT_EQ(g_stat("/dev/full", &st), 0);
    // A regular file here would mean that the device node had been replaced by the output.
    EXPECT_TRUE(S_ISCHR(st.st_mode));
}

// A node made by the test for each kind of file that is not a regular one; a device only where
// the test may make one (as root), the others always.
struct SpecialNode {
    std::string kind;
    std::string path;
    // Device and inode number together identify a file, so a node that was removed and made again
    // under the same name can be told from the one the test created.
    dev_t dev;
    ino_t ino;
};

// A node that cannot be made is left out of the result and causes no failure here; the caller
// checks that enough of them exist.
std::vector<SpecialNode> make_special_nodes(const std::string& dir) {
    std::vector<SpecialNode> nodes;
    g_mkdir_with_parents(dir.c_str(), 0755);
    // Uses lstat so that the identity recorded is that of the node itself, the same way
    // expect_untouched looks at it later.
    auto add = [&](const std::string& kind, const std::string& path) {
        GStatBuf st;
        if (g_lstat(path.c_str(), &st) == 0) nodes.push_back({kind, path, st.st_dev, st.st_ino});
    };
    // The device numbers of /dev/full: writes into it fail, so a device written into shows.
    if (mknod((dir + "/device").c_str(), S_IFCHR | 0666, makedev(1, 7)) == 0)
        add("device", dir + "/device");
    if (mkfifo((dir + "/fifo").c_str(), 0666) == 0) add("fifo", dir + "/fifo");
    if (g_mkdir((dir + "/directory").c_str(), 0755) == 0) add("directory", dir + "/directory");
    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    const std::string socket_path = dir + "/socket";
    // sun_path is a short fixed array. The strict comparison leaves room for the terminating zero
    // that the copy below includes; with a longer directory name the socket is simply not made.
    if (sock >= 0 && socket_path.size() < sizeof address.sun_path) {
        memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
        // Binding is what creates the node in the file system.
        if (bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            add("socket", socket_path);
    }
    // Closing the descriptor leaves the node in place, so the socket is still there for the test
    // to aim at.
    if (sock >= 0) close(sock);
    return nodes;
}

// Checks identity and kind, which reveals a replacement by rename as well as a delete followed by
// a new file. The ASSERT leaves this helper alone, so the calling test carries on with its next
// case.
void expect_untouched(const SpecialNode& node, const std::string& what) {
    GStatBuf st;
    ASSERT_EQ(g_lstat(node.path.c_str(), &st), 0) << what;
    EXPECT_EQ(st.st_dev, node.dev) << what;
    EXPECT_EQ(st.st_ino, node.ino) << what;
    EXPECT_FALSE(S_ISREG(st.st_mode)) << what;
}

// No output (bundle, source, header, dependency file) is written into or replaces a target that
// is not a regular file. timeout(1) bounds the runs: a FIFO opened for writing waits for ever.
TEST_F(CompileTest, TargetsThatAreNotRegularFilesAreLeftAlone) {
    write_file(path("a.txt"), "hello");
    description("r.xml", "<gresource><file>a.txt</file></gresource>\n");
    const std::vector<SpecialNode> nodes = make_special_nodes(path("nodes"));
    // Guards against an empty loop: without it, a system where no node could be made would pass
    // without testing anything.
    ASSERT_GE(nodes.size(), 3u) << "a FIFO, a directory and a socket at least";
    for (const SpecialNode& node : nodes) {
        // Covers the ways of choosing an output: plain bundle, source, header, kind by file name,
        // and the dependency file. The last one has an ordinary target, so that the refusal can
        // come from the dependency file alone.
        for (const std::vector<std::string>& options : std::vector<std::vector<std::string>>{
                 {"--target=" + node.path},
                 {"--generate-source", "--target=" + node.path},
                 {"--generate-header", "--target=" + node.path},
                 {"--generate", "--target=" + node.path},
                 {"--dependency-file=" + node.path, "--target=out.gresource"}}) {
            // If the time runs out, timeout ends with 124, so a run that hangs on the FIFO fails
            // the check for status 1 below.
            std::vector<std::string> args = {"timeout", "20", bin("resbundle-compile")};
            args.insert(args.end(), options.begin(), options.end());
            args.push_back("r.xml");
            const RunResult r = test_support::run(args, {dir_.path(), {}, ""});
            const std::string what = node.kind + " " + options[0];
            EXPECT_EQ(r.status, 1) << what;
            EXPECT_EQ(r.err, "Refusing to replace " + node.path + ": it is not a regular file\n")
                << what;
            expect_untouched(node, what);
            // Matters for the dependency file case: a refused dependency file must stop the run
            // before the bundle is written.
            EXPECT_FALSE(exists(path("out.gresource"))) << what;
        }
    }
    // A regular file is replaced, and a FIFO through a symbolic link is refused like the FIFO.
    write_file(path("old.gresource"), "old");
    EXPECT_EQ(compile({"--target=old.gresource", "r.xml"}).status, 0);
    EXPECT_NE(read_file(path("old.gresource")), "old");
    // At most one node is a FIFO, so the link is created once and its name cannot clash.
    for (const SpecialNode& node : nodes) {
        if (node.kind != "fifo") continue;
        ASSERT_EQ(symlink(node.path.c_str(), path("link").c_str()), 0);
        const RunResult r = test_support::run({"timeout", "20", bin("resbundle-compile"),
                                               "--generate-header", "--target=link", "r.xml"},
                                              {dir_.path(), {}, ""});
        EXPECT_EQ(r.status, 1);
        // The identity checked is that of the FIFO behind the link, not of the link.
        expect_untouched(node, "fifo through a link");
    }
}

// Whatever is printed on standard output is checked before the program ends.
TEST_F(CompileTest, WriteErrorsOnStandardOutputFail) {
    write_file(path("a.txt"), "hello");
    description("r.xml", "<gresource><file>a.txt</file></gresource>\n");
    RunOptions full;
    full.stdout_path = "/dev/full";
    // Four ways to print on standard output, including --version and --help, which do no other
    // work and so could easily end with status 0 after a lost write.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"--version"},
                                               {"--generate-dependencies", "r.xml"},
                                               {"--dependency-file=-", "r.xml"},
                                               {"--help"}}) {
        const RunResult r = compile(args, full);
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_THAT(r.err, StartsWith("Error writing to standard output")) << args[0];
    }
}

// The generated source and header, compiled with the system C compiler and linked with GIO,
// register the bundle (or let the program do it) and serve its resources.
TEST_F(CompileTest, GeneratedSourceCompilesLinksAndServesResources) {
    write_file(path("a.txt"), "hello from C");
    std::string big;
    // Gives 2290 bytes: 10 rows of 6, 90 of 7 and 200 of 8. The C program prints this number after
    // the text, so it also confirms that the compressed entry is expanded to its full size.
    for (int i = 0; i < 300; i++) big += "row " + std::to_string(i) + ";";
    write_file(path("big.txt"), big);
    description("my-app.gresource.xml",
                "<gresource prefix=\"/org/ex\"><file>a.txt</file>"
                "<file compressed=\"true\">big.txt</file></gresource>\n");

    // The exit codes 10 to 13 tell which check failed. ID pastes the variant's prefix onto a
    // function name. In the MANUAL build the lookup must find nothing before registering and again
    // after unregistering; otherwise the resources must be there as soon as main starts.
    const std::string main_c = R"(#include <stdio.h>
#include <string.h>
#include "res.h"
int main (void)
{
#ifdef MANUAL
  if (g_resources_lookup_data ("/org/ex/a.txt", 0, NULL) != NULL) return 10;
  ID (register_resource) ();
#endif
  GBytes *a = g_resources_lookup_data ("/org/ex/a.txt", 0, NULL);
  GBytes *big = g_resources_lookup_data ("/org/ex/big.txt", 0, NULL);
  if (a == NULL || big == NULL) return 11;
  if (g_resource_lookup_data (ID (get_resource) (), "/org/ex/a.txt", 0, NULL) == NULL) return 12;
  fwrite (g_bytes_get_data (a, NULL), 1, g_bytes_get_size (a), stdout);
  printf (" %zu\n", g_bytes_get_size (big));
#ifdef MANUAL
  ID (unregister_resource) ();
  if (g_resources_lookup_data ("/org/ex/a.txt", 0, NULL) != NULL) return 13;
#endif
  return 0;
}
)";
    // The id column is the prefix that the generated functions must have: my_app comes from
    // my-app.gresource.xml, with the dash turned into an underscore, unless --c-name gives
    // another. A wrong prefix shows up as a build failure.
    const struct {
        std::string name;
        std::vector<std::string> args;
        std::string id;
        bool manual;
    } variants[] = {
        {"string-form", {}, "my_app", false},
        {"array-form", {"--compiler=x86_64-w64-mingw32-gcc"}, "my_app", false},
        {"msvc-kind", {"-C", "msvc"}, "my_app", false},
        {"manual", {"--manual-register"}, "my_app", true},
        {"internal", {"--internal", "--c-name=_hidden"}, "_hidden", false},
        {"internal-manual", {"--internal", "--manual-register"}, "my_app", true},
    };
    for (const auto& v : variants) {
        const std::string out = path(v.name);
        g_mkdir_with_parents(out.c_str(), 0755);
        // Source and header start from the same options, because they must agree on the names, the
        // linkage and whether register functions are offered.
        std::vector<std::string> source = v.args, header = v.args;
        source.insert(source.end(),
                      {"--generate-source", "--target=" + out + "/res.c", "my-app.gresource.xml"});
        header.insert(header.end(),
                      {"--generate-header", "--target=" + out + "/res.h", "my-app.gresource.xml"});
        ASSERT_EQ(compile(source).status, 0) << v.name;
        ASSERT_EQ(compile(header).status, 0) << v.name;
        write_file(out + "/main.c", main_c);

        // Warnings count as errors, so the generated code has to compile without any under -Wall.
        // The macro definition carries the prefix into main.c, which is the same text for all
        // variants.
        std::vector<std::string> cc = {TEST_C_COMPILER,
                                       "-std=gnu11",
                                       "-Wall",
                                       "-Werror",
                                       "-DID(x)=" + v.id + "_##x",
                                       "-I" TEST_GLIB_INCLUDE_DIR,
                                       "-I" TEST_GLIB_CONFIG_INCLUDE_DIR,
                                       "-o",
                                       out + "/prog",
                                       out + "/main.c",
                                       out + "/res.c",
                                       TEST_GIO_LIBRARY,
                                       TEST_GOBJECT_LIBRARY,
                                       TEST_GLIB_LIBRARY};
        // Must match --manual-register: without it main.c would expect resources that nobody has
        // registered.
        if (v.manual) cc.push_back("-DMANUAL");
        const RunResult built = test_support::run(cc);
        ASSERT_EQ(built.status, 0) << v.name << ":\n" << built.err;
        const RunResult ran = test_support::run({out + "/prog"});
        EXPECT_EQ(ran.status, 0) << v.name;
        EXPECT_EQ(ran.out, "hello from C " + std::to_string(big.size()) + "\n") << v.name;
    }

    // External data: the bytes come from another object, here the embedded array of a second
    // generated source turned into a plain definition.
    const std::string out = path("external");
    g_mkdir_with_parents(out.c_str(), 0755);
    ASSERT_EQ(compile({"--generate-source", "--external-data", "--target=" + out + "/res.c",
                       "my-app.gresource.xml"})
                  .status,
              0);
    ASSERT_EQ(
        compile({"--generate-header", "--target=" + out + "/res.h", "my-app.gresource.xml"}).status,
        0);
    // Makes a source with the bytes embedded as an array, which serves as raw material for the
    // definition that res.c, made with --external-data, leaves to another object.
    ASSERT_EQ(compile({"--generate-source", "--compiler=other", "--target=" + out + "/array.c",
                       "my-app.gresource.xml"})
                  .status,
              0);
    std::string array = read_file(out + "/array.c");
    const auto start = array.find("static const SECTION union");
    const auto end = array.find("} };\n", start);
    ASSERT_NE(end, std::string::npos);
    // The end marker "} };\n" is five characters long, so adding 5 keeps the closing braces, the
    // semicolon and the newline.
    std::string definition = array.substr(start, end + 5 - start);
    // Dropping "static" gives the object external linkage, so the linker can match it with the
    // declaration in res.c. SECTION goes too, because the macro is not defined in data.c.
    definition.replace(0, strlen("static const SECTION"), "const");
    // The external declaration has the bundle's exact size; the definition must agree.
    const std::string declared = read_file(out + "/res.c");
    // "data[" has five characters, so this is the index just after the bracket, and the size is
    // the text from there up to "]".
    const auto size_at = declared.find("data[") + 5;
    const std::string size = declared.substr(size_at, declared.find(']', size_at) - size_at);
    const auto def_size_at = definition.find("data[") + 5;
    // Done before data.c is written, so that the size in the definition is literally the same text
    // as in the declaration.
    definition.replace(def_size_at, definition.find(']', def_size_at) - def_size_at, size);
    // The copied definition uses GLib's types, and the part of array.c that included their header
    // was cut away.
    write_file(out + "/data.c", "#include <glib.h>\n" + definition);
    write_file(out + "/main.c", main_c);
    const RunResult built = test_support::run(
        {TEST_C_COMPILER, "-std=gnu11", "-Wall", "-DID(x)=my_app_##x", "-I" TEST_GLIB_INCLUDE_DIR,
         "-I" TEST_GLIB_CONFIG_INCLUDE_DIR, "-o", out + "/prog", out + "/main.c", out + "/res.c",
         out + "/data.c", TEST_GIO_LIBRARY, TEST_GOBJECT_LIBRARY, TEST_GLIB_LIBRARY});
    ASSERT_EQ(built.status, 0) << built.err;
    // The same main.c must print the same line, whether the bytes are embedded or come from
    // data.c.
    EXPECT_EQ(test_support::run({out + "/prog"}).out,
              "hello from C " + std::to_string(big.size()) + "\n");
}

TEST_F(CompileTest, GeneratedNamesFollowTheIdentifier) {
    write_file(path("a.txt"), "a");
    // Written directly and not through description, so it also shows that a description without an
    // XML declaration is accepted.
    write_file(path("9lives.xml"),
               "<gresources><gresource><file>a.txt</file></gresource>"
               "</gresources>");
    ASSERT_EQ(compile({"--generate-source", "9lives.xml"}).status, 0);
    const std::string source = read_file(path("9lives.c"));
    // A C identifier cannot begin with a digit, so the 9 is dropped from the prefix while the file
    // name 9lives.c keeps it.
    EXPECT_THAT(source, HasSubstr("GResource *lives_get_resource (void)\n{"));
    EXPECT_THAT(source, HasSubstr("section (\".gresource.lives\")"));
    // A name given with --c-name is used as it stands, leading underscore included, and does not
    // change the output file name.
    ASSERT_EQ(compile({"--generate-header", "--c-name=_app", "9lives.xml"}).status, 0);
    EXPECT_THAT(read_file(path("9lives.h")), HasSubstr("extern GResource *_app_get_resource"));
}

}  // namespace
