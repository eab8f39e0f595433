/* resbundle run as a program against bundles built by resbundle-compile: listings, details,
 * extraction, refused files and usage texts. */
#include <gmock/gmock.h>

#include "test-support.h"

using test_support::bin;
using test_support::read_file;
using test_support::RunOptions;
using test_support::RunResult;
using test_support::write_file;
using ::testing::HasSubstr;

namespace {

const std::string kBinary("bin\0ary\xff\x01", 9);

class ResbundleTest : public ::testing::Test {
protected:
    test_support::TempDir dir_;
    std::string bundle_;
    std::string big_;

    void SetUp() override {
        for (int i = 0; i < 500; i++) big_ += "compressible " + std::to_string(i % 7) + "\n";
        write_file(dir_ / "a.css", "a{}");
        write_file(dir_ / "c.txt", "c");
        write_file(dir_ / "five.txt", "12345");
        write_file(dir_ / "big.txt", big_);
        write_file(dir_ / "bin.dat", kBinary);
        write_file(dir_ / "r.xml",
                   "<gresources><gresource prefix=\"/org\">"
                   "<file alias=\"example/a.css\">a.css</file>"
                   "<file alias=\"ex/b/c.txt\">c.txt</file>"
                   "<file alias=\"ex/d.bin\">bin.dat</file></gresource>"
                   "<gresource><file>five.txt</file>"
                   "<file alias=\"other/big.txt\" compressed=\"true\">big.txt</file>"
                   "</gresource></gresources>");
        bundle_ = dir_ / "r.gresource";
        const RunResult r = test_support::run({bin("resbundle-compile"), "--sourcedir", dir_.path(),
                                               "--target", bundle_, dir_ / "r.xml"});
        ASSERT_EQ(r.status, 0) << r.err;
    }

    static RunResult resbundle(std::vector<std::string> args, RunOptions options = {}) {
        args.insert(args.begin(), bin("resbundle"));
        return test_support::run(args, options);
    }
    static RunResult resbundle_utf8(std::vector<std::string> args) {
        RunOptions options;
        options.env["LC_ALL"] = "C.UTF-8";
        return resbundle(std::move(args), options);
    }
};

TEST_F(ResbundleTest, ListWalksDepthFirstAndMatchesPartialPaths) {
    const struct {
        std::vector<std::string> extra;
        std::string expected;
    } cases[] = {
        {{}, "/five.txt\n/org/ex/b/c.txt\n/org/ex/d.bin\n/org/example/a.css\n/other/big.txt\n"},
        {{"/org/ex"}, "/org/ex/b/c.txt\n/org/ex/d.bin\n/org/example/a.css\n"},
        {{"/org/ex/"}, "/org/ex/b/c.txt\n/org/ex/d.bin\n"},
        {{"/org/ex/b/c.txt"}, "/org/ex/b/c.txt\n"},
        {{"/"}, "/five.txt\n/org/ex/b/c.txt\n/org/ex/d.bin\n/org/example/a.css\n/other/big.txt\n"},
        {{"/nothing"}, ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"list", bundle_};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const RunResult plain = resbundle(args);
        EXPECT_EQ(plain.status, 0);
        EXPECT_EQ(plain.out, c.expected) << (c.extra.empty() ? "" : c.extra[0]);
        EXPECT_EQ(plain.err, "");
        // A section name changes nothing for a bundle file.
        args.insert(args.begin(), {"--section", "gresource"});
        EXPECT_EQ(resbundle(args).out, c.expected);
    }
}

TEST_F(ResbundleTest, DetailsShowSizeAndCompression) {
    char big_line[64];
    g_snprintf(big_line, sizeof big_line, "%6zu c /other/big.txt\n", big_.size());
    const RunResult r = resbundle({"details", bundle_});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "     5 u /five.txt\n"
              "     1 u /org/ex/b/c.txt\n"
              "     9 u /org/ex/d.bin\n"
              "     3 u /org/example/a.css\n" +
                  std::string(big_line));
    EXPECT_EQ(resbundle({"details", bundle_, "/five"}).out, "     5 u /five.txt\n");
}

TEST_F(ResbundleTest, ExtractWritesTheResourceBytes) {
    EXPECT_EQ(resbundle({"extract", bundle_, "/org/ex/d.bin"}).out, kBinary);
    EXPECT_EQ(resbundle({"extract", bundle_, "/other/big.txt"}).out, big_);
    EXPECT_EQ(resbundle({"--section", "s", "extract", bundle_, "/five.txt"}).out, "12345");

    const RunResult missing = resbundle_utf8({"extract", bundle_, "/org/ex/none"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, "The resource at “/org/ex/none” does not exist\n");

    RunOptions full;
    full.stdout_path = "/dev/full";
    const RunResult truncated = resbundle({"extract", bundle_, "/other/big.txt"}, full);
    EXPECT_EQ(truncated.status, 1);
    EXPECT_EQ(truncated.err, "Data truncated\n");
}

TEST_F(ResbundleTest, FilesThatAreNotCompleteBundlesAreRefused) {
    const std::string whole = read_file(bundle_);
    write_file(dir_ / "short", whole.substr(0, 20));
    write_file(dir_ / "half", whole.substr(0, whole.size() / 2));
    write_file(dir_ / "cut", whole.substr(0, whole.size() - 1));
    write_file(dir_ / "empty", "");
    write_file(dir_ / "text", "not a bundle at all, but long enough to have a header");
    const std::string program = bin("resbundle");
    for (const std::string& file : {program, dir_ / "short", dir_ / "half", dir_ / "cut",
                                    dir_ / "empty", dir_ / "text", dir_ / "no-such-file"}) {
        for (const std::vector<std::string>& args :
             std::vector<std::vector<std::string>>{{"list", file},
                                                   {"details", file, "/"},
                                                   {"sections", file},
                                                   {"extract", file, "/five.txt"}}) {
            const RunResult r = resbundle(args);
            EXPECT_EQ(r.status, 1) << args[0] << " " << file;
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "Don't know how to handle " + file +
                                 "\nresbundle is built without elf support\n");
        }
    }
    const RunResult sections = resbundle({"sections", bundle_});
    EXPECT_EQ(sections.status, 0);
    EXPECT_EQ(sections.out, "");
    EXPECT_EQ(sections.err, "");
}

const char kGeneralUsage[] =
    "Usage:\n"
    "  resbundle [--section SECTION] COMMAND [ARGS…]\n"
    "\n"
    "Commands:\n"
    "  help                      Show this information\n"
    "  sections                  List resource sections\n"
    "  list                      List resources\n"
    "  details                   List resources with details\n"
    "  extract                   Extract a resource\n"
    "\n"
    "Use “resbundle help COMMAND” to get detailed help.\n\n";

const char kFileArgument[] =
    "  FILE      An elf file (a binary or a shared library)\n"
    "            or a compiled resource file\n";

TEST_F(ResbundleTest, HelpAndUsageTexts) {
    const std::string list_help =
        "Usage:\n  resbundle [--section SECTION] list FILE [PATH]\n\n"
        "List resources\nIf SECTION is given, only list resources in this section\n"
        "If PATH is given, only list matching resources\n\n"
        "Arguments:\n  SECTION   An (optional) elf section name\n" +
        std::string(kFileArgument) + "  PATH      An (optional) resource path (may be partial)\n\n";
    const std::string sections_help =
        "Usage:\n  resbundle sections FILE\n\n"
        "List sections containing resources in an elf FILE\n\n"
        "Arguments:\n  FILE      An elf file (a binary or a shared library)\n\n";
    const std::string extract_help =
        "Usage:\n  resbundle [--section SECTION] extract FILE PATH\n\n"
        "Extract a resource file to stdout\n\n"
        "Arguments:\n  SECTION   An (optional) elf section name\n" +
        std::string(kFileArgument) + "  PATH      A resource path\n\n";
    const std::string help_help =
        "Usage:\n  resbundle help [COMMAND]\n\nPrint help\n\n"
        "Arguments:\n  COMMAND   The (optional) command to explain\n\n";
    const std::string details_head =
        "Usage:\n  resbundle [--section SECTION] details FILE [PATH]\n\n"
        "List resources with details\nIf SECTION is given, only list resources in this section\n"
        "If PATH is given, only list matching resources\n"
        "Details include the section, size and compression\n\n";

    const test_support::ExpectedRun cases[] = {
        {{}, 1, "", std::string(kGeneralUsage) + "\n"},
        {{"help"}, 0, kGeneralUsage, ""},
        {{"help", "list", "ignored"}, 0, list_help, ""},
        {{"help", "sections"}, 0, sections_help, ""},
        {{"help", "extract"}, 0, extract_help, ""},
        {{"help", "help"}, 0, help_help, ""},
        {{"help", "bogus"}, 1, "", "Unknown command bogus\n\n" + std::string(kGeneralUsage)},
        {{"bogus"}, 1, "", "Unknown command bogus\n\n" + std::string(kGeneralUsage) + "\n"},
        {{"--section", "s"},
         1,
         "",
         "Unknown command --section\n\n" + std::string(kGeneralUsage) + "\n"},
        {{"sections"}, 1, "", sections_help + "\n"},
        {{"sections", "a", "b"}, 1, "", sections_help + "\n"},
        {{"list"}, 1, "", list_help + "\n"},
        {{"list", "a", "b", "c"}, 1, "", list_help + "\n"},
        {{"--section", "s", "extract", "f"}, 1, "", extract_help + "\n"},
        {{"details"},
         1,
         "",
         details_head + "Arguments:\n  SECTION   An (optional) elf section name\n" + kFileArgument +
             "  PATH      An (optional) resource path (may be partial)\n\n\n"},
    };
    for (const auto& c : cases) {
        const RunResult r = resbundle_utf8(c.args);
        const std::string name = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(r.status, c.status) << name;
        EXPECT_EQ(r.out, c.out) << name;
        EXPECT_EQ(r.err, c.err) << name;
    }
}

}  // namespace

namespace {

// Both programs speak through GLib's own catalogue, "glib20".
TEST(ResourceToolsCatalogue, MessagesAreTranslatedThroughGlib20) {
    if (!test_support::exists("/usr/share/locale/de/LC_MESSAGES/glib20.mo"))
        GTEST_SKIP() << "no German glib20 catalogue";
    RunOptions german;
    german.env = {{"LC_ALL", "C.UTF-8"}, {"LANGUAGE", "de"}};
    const RunResult help = test_support::run({bin("resbundle"), "help", "list"}, german);
    EXPECT_EQ(help.status, 0);
    EXPECT_THAT(help.out, HasSubstr("Ressourcen auflisten"));
    const RunResult compile = test_support::run({bin("resbundle-compile")}, german);
    EXPECT_EQ(compile.status, 1);
    EXPECT_THAT(compile.err, HasSubstr("Sie sollten genau einen Dateinamen angeben"));
}

}  // namespace
