/* resbundle run as a program against bundles built by resbundle-compile: listings, details,
 * extraction, refused files and usage texts. */
#include <gmock/gmock.h>

#include <cstring>
#include <functional>

#include "test-support.h"

using test_support::bin;
using test_support::read_file;
using test_support::RunOptions;
using test_support::RunResult;
using test_support::write_file;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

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

// The items of a bundle's root table read straight from its bytes, to damage it on purpose.
struct RawItem {
    gsize at;  // offset of the 24-byte item in the file
    std::string name;
    guint32 value_start;
    guint32 value_end;
};

guint32 u32_at(const std::string& file, gsize at) {
    guint32 v = 0;
    memcpy(&v, file.data() + at, 4);
    return GUINT32_FROM_LE(v);
}

void put_u32(std::string& file, gsize at, guint32 value) {
    value = GUINT32_TO_LE(value);
    memcpy(file.data() + at, &value, 4);
}

std::vector<RawItem> raw_items(const std::string& file) {
    const guint32 start = u32_at(file, 16), end = u32_at(file, 20);
    const guint32 n_bloom_words = u32_at(file, start) & ((1u << 27) - 1);
    const guint32 first = start + 8 + 4 * n_bloom_words + 4 * u32_at(file, start + 4);
    std::vector<RawItem> items;
    for (guint32 at = first; at + 24 <= end; at += 24)
        items.push_back({at, file.substr(u32_at(file, at + 8), u32_at(file, at + 12) & 0xffff),
                         u32_at(file, at + 16), u32_at(file, at + 20)});
    return items;
}

// Index and item of the entry whose own name (its last path segment) is name.
std::pair<guint32, RawItem> raw_item(const std::string& file, const std::string& name) {
    const std::vector<RawItem> items = raw_items(file);
    for (guint32 i = 0; i < items.size(); i++)
        if (items[i].name == name) return {i, items[i]};
    ADD_FAILURE() << "no item " << name;
    return {0, {}};
}

// The runs below go through timeout(1): a walk that never ends or a crash shows as a status
// other than 0 and 1.
RunResult resbundle_bounded(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"timeout", "20", bin("resbundle")};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions options;
    options.env["LC_ALL"] = "C.UTF-8";
    return test_support::run(argv, options);
}

TEST_F(ResbundleTest, DamagedStructuresAreRefusedBeforeGioReadsThem) {
    const std::string whole = read_file(bundle_);
    const std::string refused = "Don't know how to handle " + (dir_ / "damaged") +
                                "\nresbundle is built without elf support\n";
    using Damage = std::function<void(std::string&)>;
    const struct {
        const char* what;
        Damage damage;
    } cases[] = {
        {"a child without a name, which lists its own directory again",
         [](std::string& f) { put_u32(f, raw_item(f, "c.txt").second.at + 12, 0); }},
        {"a child list naming an item out of range",
         [](std::string& f) { put_u32(f, raw_item(f, "b/").second.value_start, 0xffff); }},
        {"a directory listing itself",
         [](std::string& f) {
             const auto [index, dir] = raw_item(f, "b/");
             put_u32(f, dir.value_start, index);
         }},
        {"a parent chain that loops",
         [](std::string& f) {
             put_u32(f, raw_item(f, "org/").second.at + 4, raw_item(f, "ex/").first);
         }},
        {"an item that is its own parent",
         [](std::string& f) {
             put_u32(f, raw_item(f, "d.bin").second.at + 4, raw_item(f, "d.bin").first);
         }},
        {"a value of another type",
         [](std::string& f) {
             const RawItem five = raw_item(f, "five.txt").second;
             f.replace(five.value_end - 6, 6, "(uuaq)");
         }},
        {"a value cut short",
         [](std::string& f) {
             const RawItem five = raw_item(f, "five.txt").second;
             put_u32(f, five.at + 20, five.value_start + 5);
         }},
        {"a size larger than the stored file",
         [](std::string& f) { put_u32(f, raw_item(f, "five.txt").second.value_start, 100); }},
        {"an item of unknown type",
         [](std::string& f) { f[raw_item(f, "a.css").second.at + 14] = 'H'; }},
        {"a name that no longer matches its hash",
         [](std::string& f) { f[u32_at(f, raw_item(f, "d.bin").second.at + 8)] = 'e'; }},
    };
    for (const auto& c : cases) {
        std::string damaged = whole;
        c.damage(damaged);
        write_file(dir_ / "damaged", damaged);
        for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
                 {"list", dir_ / "damaged"},
                 {"details", dir_ / "damaged", "/org"},
                 {"extract", dir_ / "damaged", "/five.txt"},
                 {"extract", dir_ / "damaged", "/org/ex/b/c.txt"}}) {
            const RunResult r = resbundle_bounded(args);
            EXPECT_EQ(r.status, 1) << c.what << ": " << args[0];
            EXPECT_EQ(r.out, "") << c.what << ": " << args[0];
            EXPECT_EQ(r.err, refused) << c.what << ": " << args[0];
        }
    }
}

// Truncations, and a bit flip at every byte: each run ends, with the fixed refusal, the walk's
// own error, or (where the flip left a sound bundle) the same entries as before.
TEST_F(ResbundleTest, TruncatedAndBitFlippedBundlesEndWithBoundedOutput) {
    const std::string whole = read_file(bundle_);
    const std::string damaged = dir_ / "damaged";
    const std::string refused =
        "Don't know how to handle " + damaged + "\nresbundle is built without elf support\n";
    const std::string listing = resbundle({"list", bundle_}).out;
    const std::string details = resbundle({"details", bundle_}).out;
    const std::string extracted = resbundle({"extract", bundle_, "/other/big.txt"}).out;

    for (gsize length = 0; length < whole.size(); length += length < 32 ? 1 : 3) {
        write_file(damaged, whole.substr(0, length));
        const RunResult r = resbundle_bounded({"list", damaged});
        EXPECT_EQ(r.status, 1) << "cut at " << length;
        EXPECT_EQ(r.out, "") << "cut at " << length;
        EXPECT_EQ(r.err, refused) << "cut at " << length;
    }

    int sound = 0;
    for (gsize at = 0; at < whole.size(); at++) {
        std::string flipped = whole;
        flipped[at] = static_cast<char>(flipped[at] ^ (1 << (at % 8)));
        write_file(damaged, flipped);
        const RunResult list = resbundle_bounded({"details", damaged});
        ASSERT_TRUE(list.status == 0 || list.status == 1)
            << "flip at " << at << ": " << list.status;
        if (list.status == 0) {
            sound++;
            EXPECT_EQ(list.err, "") << "flip at " << at;
            // Sizes and flags may change with the flip; the entries may not.
            std::string paths;
            for (const std::string& line : test_support::split_lines(list.out))
                paths += line.substr(line.rfind(' ') + 1) + "\n";
            EXPECT_EQ(paths, listing) << "flip at " << at;
        } else if (list.err != refused) {
            // A child list that names an entry twice: the walk stops when it comes round again.
            EXPECT_THAT(list.err, EndsWith(" appears twice\n")) << "flip at " << at;
            EXPECT_LE(list.out.size(), details.size()) << "flip at " << at;
        } else {
            EXPECT_EQ(list.out, "") << "flip at " << at;
        }
        if (at % 3 != 0) continue;
        const RunResult extract = resbundle_bounded({"extract", damaged, "/other/big.txt"});
        ASSERT_TRUE(extract.status == 0 || extract.status == 1)
            << "flip at " << at << ": " << extract.status;
        if (extract.status == 0)
            EXPECT_EQ(extract.out, extracted) << "flip at " << at;
        else
            EXPECT_EQ(extract.out, "") << "flip at " << at;
        EXPECT_THAT(extract.err, Not(HasSubstr("CRITICAL"))) << "flip at " << at;
    }
    // Flips in data, padding and unused fields leave a bundle that still reads.
    EXPECT_GT(sound, 0);
}

// A directory that names one child twice passes the structure check; the walk stops at the
// repeated path instead of listing it again.
TEST_F(ResbundleTest, WalkRefusesAPathItHasSeen) {
    std::string twice = read_file(bundle_);
    const RawItem org = raw_item(twice, "org/").second;
    ASSERT_EQ(org.value_end - org.value_start, 8u);
    put_u32(twice, org.value_start + 4, u32_at(twice, org.value_start));
    write_file(dir_ / "twice", twice);
    const RunResult r = resbundle_bounded({"list", dir_ / "twice"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "/five.txt\n/org/ex/b/c.txt\n/org/ex/d.bin\n");
    EXPECT_EQ(r.err, dir_ / "twice" + ": The resource path “/org/ex/” appears twice\n");
}

// A compressed resource whose recorded size is forged is listed as it says, but never handed
// to GIO to be read whole: GIO would size its buffer by that number.
TEST_F(ResbundleTest, ExtractRefusesACompressedResourceOfForgedSize) {
    std::string forged = read_file(bundle_);
    put_u32(forged, raw_item(forged, "big.txt").second.value_start, 0xfffffff0u);
    write_file(dir_ / "forged", forged);
    EXPECT_EQ(resbundle({"details", dir_ / "forged", "/other"}).out,
              "4294967280 c /other/big.txt\n");
    // Into a file: trusting the size puts gigabytes of whatever the heap held there.
    RunOptions to_file;
    to_file.env["LC_ALL"] = "C.UTF-8";
    to_file.stdout_path = dir_ / "out";
    const RunResult r = resbundle({"extract", dir_ / "forged", "/other/big.txt"}, to_file);
    EXPECT_EQ(r.status, 1);
    GStatBuf out;
    ASSERT_EQ(g_stat((dir_ / "out").c_str(), &out), 0);
    EXPECT_EQ(out.st_size, 0);
    EXPECT_EQ(r.err, "The compressed data of “/other/big.txt” does not give its recorded size\n");
    EXPECT_EQ(resbundle({"extract", dir_ / "forged", "/five.txt"}).out, "12345");
}

// Every command that prints checks standard output before it ends.
TEST_F(ResbundleTest, WriteErrorsOnStandardOutputFail) {
    RunOptions full;
    full.stdout_path = "/dev/full";
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"list", bundle_}, {"details", bundle_}, {"help"}, {"help", "list"}}) {
        const RunResult r = resbundle(args, full);
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_THAT(r.err, StartsWith("Error writing to standard output")) << args[0];
    }
    // Nothing to write is no failure.
    EXPECT_EQ(resbundle({"sections", bundle_}, full).status, 0);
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
