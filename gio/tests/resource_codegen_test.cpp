/* Texts of the generated C source, header and dependency files, and the names they are
 * derived from. */
#include <gtest/gtest.h>

#include "resource-codegen.h"

namespace {

// Cuts the data definition out of the generated source, from its opening words to the first "};"
// that ends a line; the + 3 keeps those three characters. A source without a static definition
// gives an empty string, so a comparison fails on readable text instead of throwing in substr.
std::string data_block(const std::string& source) {
    const auto start = source.find("static const SECTION union");
    const auto end = source.find("};\n", start);
    return start == std::string::npos ? "" : source.substr(start, end + 3 - start);
}

// Byte i holds the value i, so the expected octal text can be counted off directly; past 255 the
// values start again at 0.
std::vector<guint8> bytes_upto(gsize n) {
    std::vector<guint8> v(n);
    for (gsize i = 0; i < n; i++) v[i] = static_cast<guint8>(i);
    return v;
}

TEST(ResourceCodegen, ArrayFormHasSixteenValuesALineAndOneSpareByte) {
    CodegenOptions options;
    options.identifier = "id";
    options.compiler = CompilerKind::kOther;
    // Seventeen bytes are one full line and one more, which shows the break. The last value is 16,
    // octal 0020, and the declared size is 17 + 1 = 18 for the spare byte. The full line keeps its
    // trailing comma and blank.
    const auto data = bytes_upto(17);
    EXPECT_EQ(data_block(source_text(options, data.data(), data.size())),
              "static const SECTION union { const guint8 data[18]; const double alignment; void "
              "* const ptr;}  id_resource_data = { {\n"
              "  0000, 0001, 0002, 0003, 0004, 0005, 0006, 0007, 0010, 0011, 0012, 0013, 0014, "
              "0015, 0016, 0017, \n"
              "  0020\n"
              "} };\n");
    // MSVC gets the same array form as an unknown compiler.
    options.compiler = CompilerKind::kMsvc;
    EXPECT_NE(source_text(options, data.data(), data.size()).find("  0020\n} };\n"),
              std::string::npos);
}

TEST(ResourceCodegen, StringFormBreaksAfterEverySixteenthByte) {
    CodegenOptions options;
    options.identifier = "id";
    for (CompilerKind kind : {CompilerKind::kGcc, CompilerKind::kClang}) {
        options.compiler = kind;
        // With exactly sixteen bytes the break falls after the last one, so an empty literal has
        // to close the definition. The array has 17 elements because the literal brings its own
        // terminator.
        const auto data = bytes_upto(16);
        EXPECT_EQ(data_block(source_text(options, data.data(), data.size())),
                  "static const SECTION union { const guint8 data[17]; const double alignment; "
                  "void * const ptr;}  id_resource_data = {\n"
                  "  \"\\000\\001\\002\\003\\004\\005\\006\\007\\010\\011\\012\\013\\014\\015\\016"
                  "\\017\"\n"
                  "  \"\" };\n");
    }
    // Bytes above 0x7f would come out wrong if they were read as signed, and a raw quote or
    // backslash would break the literal. All four are written as three octal digits, for example
    // 0x22 as \042 and 0x5c as \134.
    const guint8 high[] = {0xff, 0x80, 0x22, 0x5c};
    EXPECT_NE(source_text(options, high, 4).find("  \"\\377\\200\\042\\134\" };\n"),
              std::string::npos);
}

TEST(ResourceCodegen, HeaderDeclaresAccessorsWithTheirLinkage) {
    CodegenOptions options;
    options.identifier = "my_app";
    EXPECT_EQ(header_text(options),
              "#ifndef __RESOURCE_my_app_H__\n#define __RESOURCE_my_app_H__\n\n"
              "#include <gio/gio.h>\n\nextern GResource *my_app_get_resource (void);\n#endif\n");
    // Internal linkage replaces extern on the accessor and also applies to the register and
    // unregister functions, which are declared only with manual registration.
    options.internal = true;
    options.manual_register = true;
    EXPECT_EQ(header_text(options),
              "#ifndef __RESOURCE_my_app_H__\n#define __RESOURCE_my_app_H__\n\n"
              "#include <gio/gio.h>\n\nG_GNUC_INTERNAL GResource *my_app_get_resource (void);\n"
              "\nG_GNUC_INTERNAL void my_app_register_resource (void);\n"
              "G_GNUC_INTERNAL void my_app_unregister_resource (void);\n\n#endif\n");
}

TEST(ResourceCodegen, SourceNamesSectionAndFunctionsFromTheIdentifier) {
    const guint8 data[] = {1, 2, 3};
    CodegenOptions options;
    // A leading underscore is dropped from the section name, giving ".gresource.app", but stays in
    // function and variable names.
    options.identifier = "_app";
    const std::string automatic = source_text(options, data, 3);
    EXPECT_NE(automatic.find("section (\".gresource.app\")"), std::string::npos);
    EXPECT_NE(automatic.find("G_MODULE_EXPORT\nGResource *_app_get_resource (void);\n"),
              std::string::npos);
    EXPECT_NE(automatic.find("G_DEFINE_CONSTRUCTOR(_appresource_constructor)\n"),
              std::string::npos);
    EXPECT_NE(automatic.find("static void _appresource_destructor (void)\n{\n"
                             "  g_static_resource_fini (&static_resource);\n}\n"),
              std::string::npos);
    // The generated size subtracts one because the embedded array is a byte longer than the data,
    // and the resource must not count that byte.
    EXPECT_NE(automatic.find("sizeof (_app_resource_data.data) - 1 /* nul terminator */, NULL, "
                             "NULL, NULL };"),
              std::string::npos);
    EXPECT_NE(automatic.find("#ifndef __G_CONSTRUCTOR_H__"), std::string::npos);
    // Constructor and register functions exclude each other: this form registers by itself and
    // offers no function for it, while the manual form below has no constructor.
    EXPECT_EQ(automatic.find("_register_resource"), std::string::npos);

    options.manual_register = true;
    options.internal = true;
    const std::string manual = source_text(options, data, 3);
    EXPECT_EQ(manual.find("G_DEFINE_CONSTRUCTOR"), std::string::npos);
    EXPECT_NE(manual.find("\nG_GNUC_INTERNAL\nvoid _app_register_resource (void);\n"
                          "void _app_register_resource (void)\n{\n"
                          "  g_static_resource_init (&static_resource);\n}\n"),
              std::string::npos);

    // Starting from fresh options keeps the manual and internal settings above from leaking into
    // the external case.
    options = CodegenOptions{};
    options.identifier = "ext";
    options.external_data = true;
    // External data is only declared, with its exact size of 3. There is no spare byte here, so
    // the sizeof expression has no "- 1".
    const std::string external = source_text(options, data, 3);
    EXPECT_NE(external.find("extern const G_MODULE_EXPORT SECTION union { const guint8 data[3]; "
                            "const double alignment; void * const ptr;}  ext_resource_data;\n"),
              std::string::npos);
    EXPECT_NE(external.find("sizeof (ext_resource_data.data), NULL, NULL, NULL };"),
              std::string::npos);
}

// The match is exact and case-sensitive, after the directory and an ".exe" suffix are taken off. A
// target prefix or a version suffix therefore makes the kind kOther, even for a real gcc.
TEST(ResourceCodegen, CompilerKindFromCommandName) {
    const struct {
        const char* command;
        CompilerKind kind;
    } cases[] = {
        {"gcc", CompilerKind::kGcc},
        {"/usr/bin/gcc", CompilerKind::kGcc},
        {"gcc.exe", CompilerKind::kGcc},
        {"C:\\mingw\\bin/clang.exe", CompilerKind::kClang},
        {"clang", CompilerKind::kClang},
        {"msvc", CompilerKind::kMsvc},
        {"x86_64-w64-mingw32-gcc", CompilerKind::kOther},
        {"gcc-12", CompilerKind::kOther},
        {"GCC", CompilerKind::kOther},
        {"cl", CompilerKind::kOther},
    };
    for (const auto& c : cases)
        EXPECT_EQ(compiler_kind_from_command(c.command), c.kind) << c.command;
}

TEST(ResourceCodegen, CompilerKindFallsBackToCcThenGcc) {
    // The value is copied because the string from g_getenv may not survive the g_setenv calls
    // below. The checks use EXPECT, so a failure still reaches the line that restores CC.
    g_autofree gchar* saved = g_strdup(g_getenv("CC"));
    g_setenv("CC", "clang", TRUE);
    EXPECT_EQ(compiler_kind_for_target(nullptr), CompilerKind::kClang);
    // A compiler named by the caller wins over CC.
    EXPECT_EQ(compiler_kind_for_target("msvc"), CompilerKind::kMsvc);
    // An empty CC counts the same as an unset one.
    g_setenv("CC", "", TRUE);
    EXPECT_EQ(compiler_kind_for_target(nullptr), CompilerKind::kGcc);
    g_unsetenv("CC");
    EXPECT_EQ(compiler_kind_for_target(nullptr), CompilerKind::kGcc);
    // If CC was not set at the start, the g_unsetenv above has already put things back.
    if (saved) g_setenv("CC", saved, TRUE);
}

// The name loses its directory and everything from the first dot. A dash becomes an underscore,
// digits count only once another kept character precedes them, and other characters vanish,
// including both bytes of "é". A name of digits alone leaves an empty identifier.
TEST(ResourceCodegen, IdentifierFromDescriptionName) {
    const struct {
        const char* file;
        const char* id;
    } cases[] = {
        {"my-app.gresource.xml", "my_app"},
        {"dir.d/my-app.gresource.xml", "my_app"},
        {"9lives.xml", "lives"},
        {"-x.xml", "_x"},
        {"a9b$c.xml", "a9bc"},
        {"été.xml", "t"},
        {"123.xml", ""},
        {"plain", "plain"},
    };
    for (const auto& c : cases) EXPECT_EQ(c_identifier_from_filename(c.file), c.id) << c.file;
}

// Backslashes are doubled only in a run that stands before a blank, and the blank then takes one
// more. Elsewhere a backslash stays single, '#' gets one in front, and '$' is doubled so that make
// does not expand a variable.
TEST(ResourceCodegen, MakeEscaping) {
    const struct {
        const char* name;
        const char* escaped;
    } cases[] = {
        {"plain/file.txt", "plain/file.txt"},
        {"a b", "a\\ b"},
        {"a\tb", "a\\\tb"},
        {"a\\\\ b", "a\\\\\\\\\\ b"},  // two backslashes before a blank become five
        {"a\\b", "a\\b"},
        {"x#y", "x\\#y"},
        {"$(HOME)", "$$(HOME)"},
    };
    for (const auto& c : cases) EXPECT_EQ(make_escape(c.name), c.escaped) << c.name;
}

TEST(ResourceCodegen, DependencyTextSkipsTheDescriptionAndAddsPhonyTargets) {
    // The description is also in the file list, in the middle, to show that it is moved to the
    // front and not listed twice.
    const std::vector<std::string> files = {"a b.txt", "res.xml", "c.ui"};
    EXPECT_EQ(dependency_text("out.gresource", "res.xml", files, false),
              "out.gresource: res.xml a\\ b.txt c.ui\n");
    // Each remaining file gets a rule without commands, so that make does not stop when a listed
    // file has since been deleted. The description gets none.
    EXPECT_EQ(dependency_text("out.gresource", "res.xml", files, true),
              "out.gresource: res.xml a\\ b.txt c.ui\n\na\\ b.txt:\n\nc.ui:\n\n");
}

}  // namespace
