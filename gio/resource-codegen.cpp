/* Exact text of the generated C source, C header and dependency files. */
#include "resource-codegen.h"

#include <cstdarg>
#include <cstring>

namespace {

// Lets generated source run its registration before main on compilers that support it; the
// source's own #warning branch covers the others.
constexpr const char kConstructorSupport[] = R"(
/*
 * SPDX-License-Identifier: LGPL-2.1-or-later
 *
 * Helpers to run a function when the program or library is loaded and unloaded.
 */
#ifndef __G_CONSTRUCTOR_H__
#define __G_CONSTRUCTOR_H__

/*
 * Usage: declare the functions with G_DEFINE_CONSTRUCTOR (name) and
 * G_DEFINE_DESTRUCTOR (name), then define them as static void name (void).
 * Where G_DEFINE_CONSTRUCTOR_NEEDS_PRAGMA is defined, precede the declaration
 * with #pragma G_DEFINE_CONSTRUCTOR_PRAGMA_ARGS (name), and likewise for the
 * destructor. G_HAS_CONSTRUCTORS is defined when any of this works.
 */

#ifndef __GTK_DOC_IGNORE__

#if  __GNUC__ > 2 || (__GNUC__ == 2 && __GNUC_MINOR__ >= 7)

#define G_HAS_CONSTRUCTORS 1

#define G_DEFINE_CONSTRUCTOR(_func) static void __attribute__((constructor)) _func (void);
#define G_DEFINE_DESTRUCTOR(_func) static void __attribute__((destructor)) _func (void);

#elif defined (_MSC_VER)

/* g_slist_find () keeps the section entry referenced so the linker leaves it in */
#ifndef __G_LIB_H__
#include "gslist.h"
#endif

#include <stdlib.h>

#define G_HAS_CONSTRUCTORS 1

#ifdef _M_IX86
#define G_MSVC_SYMBOL_PREFIX "_"
#else
#define G_MSVC_SYMBOL_PREFIX ""
#endif

#define G_DEFINE_CONSTRUCTOR(_func) G_MSVC_CTOR (_func, G_MSVC_SYMBOL_PREFIX)
#define G_DEFINE_DESTRUCTOR(_func) G_MSVC_DTOR (_func, G_MSVC_SYMBOL_PREFIX)

#define G_MSVC_CTOR(_func,_sym_prefix) \
  static void _func(void); \
  extern int (* _func ## _entry)(void); \
  int _func ## _wrapper(void); \
  int _func ## _wrapper(void) { _func(); g_slist_find (NULL, _func ## _entry); return 0; } \
  __pragma(comment(linker,"/include:" _sym_prefix # _func "_wrapper")) \
  __pragma(section(".CRT$XCU",read)) \
  __declspec(allocate(".CRT$XCU")) int (* _func ## _entry)(void) = _func ## _wrapper;

#define G_MSVC_DTOR(_func,_sym_prefix) \
  static void _func(void); \
  extern int (* _func ## _entry)(void); \
  int _func ## _constructor(void); \
  int _func ## _constructor(void) { atexit (_func); g_slist_find (NULL, _func ## _entry); return 0; } \
  __pragma(comment(linker,"/include:" _sym_prefix # _func "_constructor")) \
  __pragma(section(".CRT$XCU",read)) \
  __declspec(allocate(".CRT$XCU")) int (* _func ## _entry)(void) = _func ## _constructor;

#elif defined(__SUNPRO_C)

#define G_HAS_CONSTRUCTORS 1

#define G_DEFINE_CONSTRUCTOR_NEEDS_PRAGMA 1
#define G_DEFINE_DESTRUCTOR_NEEDS_PRAGMA 1

#define G_DEFINE_CONSTRUCTOR_PRAGMA_ARGS(_func) \
  init(_func)
#define G_DEFINE_CONSTRUCTOR(_func) \
  static void _func(void);

#define G_DEFINE_DESTRUCTOR_PRAGMA_ARGS(_func) \
  fini(_func)
#define G_DEFINE_DESTRUCTOR(_func) \
  static void _func(void);

#else

/* No constructors here: the generated source warns about it */

#endif

#endif /* __GTK_DOC_IGNORE__ */
#endif /* __G_CONSTRUCTOR_H__ */
)";

// Generated text on its way out: with a stream it is handed on in pieces, so that the source
// of a large bundle never sits in memory whole.
class TextOut {
public:
    explicit TextOut(FILE* stream) : stream_(stream) {}

    std::string text;

    void maybe_flush() {
        if (stream_ && text.size() >= (1u << 20)) flush();
    }
    bool flush() {
        // A short write is final: ok_ never returns to true and later calls skip fwrite, so output
        // with a gap is not continued. With a null stream nothing is written and the text stays
        // whole. True means only that stdio accepted the bytes; some may still wait in the buffer
        // of the FILE.
        if (stream_ && ok_ && !text.empty()) {
            ok_ = fwrite(text.data(), 1, text.size(), stream_) == text.size();
            text.clear();
        }
        return ok_;
    }

private:
    FILE* stream_;
    bool ok_ = true;
};

void append_printf(std::string* out, const char* format, ...) G_GNUC_PRINTF(2, 3);
void append_printf(std::string* out, const char* format, ...) {
    va_list args;
    va_start(args, format);
    g_autofree gchar* text = g_strdup_vprintf(format, args);
    va_end(args);
    out->append(text);
}

const char* linkage(const CodegenOptions& options, const char* exported) {
    return options.internal ? "G_GNUC_INTERNAL" : exported;
}

// Three octal digits per byte, the spelling both embedded forms use.
struct OctalTable {
    char digits[256][3];
    // Byte 200 becomes “310”: 200 >> 6 is 3, (200 >> 3) & 7 is 1 and 200 & 7 is 0. The digits
    // carry no terminating nul, so readers must pass the length 3.
    OctalTable() {
        for (int b = 0; b < 256; b++) {
            digits[b][0] = static_cast<char>('0' + (b >> 6));
            digits[b][1] = static_cast<char>('0' + ((b >> 3) & 7));
            digits[b][2] = static_cast<char>('0' + (b & 7));
        }
    }
};
const OctalTable kOctal;

// The leading 0 makes each entry an octal constant, 0310 for 200. Seventeen bytes give one full
// line and a second with a single entry and no comma. The extra element the caller declares is
// left unlisted, and C sets it to zero.
void append_array_form(TextOut* text, const guint8* data, gsize size) {
    std::string* out = &text->text;
    for (gsize i = 0; i < size; i++) {
        // Checked every 4096 input bytes, which make 256 lines of at most 99 characters, so the
        // buffer passes the 1 MiB mark by little more than 25,000 characters.
        if (i % 4096 == 0) text->maybe_flush();
        if (i % 16 == 0) out->append("  ");
        out->push_back('0');
        out->append(kOctal.digits[data[i]], 3);
        if (i + 1 != size) out->append(", ");
        if (i % 16 == 15 || i + 1 == size) out->push_back('\n');
    }
}

// Every byte is escaped, so quotes, backslashes and line breaks in the data cannot end or alter
// the literal. The literal's own nul fills the extra element the caller declares.
void append_string_form(TextOut* text, const guint8* data, gsize size) {
    std::string* out = &text->text;
    for (gsize i = 0; i < size; i++) {
        if (i % 4096 == 0) text->maybe_flush();
        out->push_back('\\');
        out->append(kOctal.digits[data[i]], 3);
        // Ends one literal and opens the next; the compiler joins adjacent literals. When size is
        // a multiple of 16, the caller's closing quote completes an empty literal, which adds
        // nothing.
        if (i % 16 == 15) out->append("\"\n  \"");
    }
}

}  // namespace

CompilerKind compiler_kind_from_command(const char* command) {
    g_autofree gchar* base = g_path_get_basename(command);
    // The basename is a fresh copy, so it can be cut in place. “/usr/bin/clang.exe” ends as
    // “clang”, while “gcc-12” or “gcc -m32” match nothing and get kOther, which emit_source serves
    // with the array form.
    if (gchar* dot = strrchr(base, '.')) *dot = '\0';
    if (strcmp(base, "gcc") == 0) return CompilerKind::kGcc;
    if (strcmp(base, "clang") == 0) return CompilerKind::kClang;
    if (strcmp(base, "msvc") == 0) return CompilerKind::kMsvc;
    return CompilerKind::kOther;
}

CompilerKind compiler_kind_for_target(const char* option) {
    // An empty option still counts as given and ends as kOther, unlike an empty CC, which falls
    // back to gcc.
    if (option) return compiler_kind_from_command(option);
    const gchar* cc = g_getenv("CC");
    return compiler_kind_from_command(cc && *cc ? cc : "gcc");
}

std::string c_identifier_from_filename(const char* filename) {
    g_autofree gchar* base = g_path_get_basename(filename);
    std::string id;
    // Reading stops at the first dot, so “my-app.gresource.xml” gives “my_app”. Digits are dropped
    // until something has been kept, since a C name cannot start with one: “2d-view.xml” gives
    // “d_view”. Other characters vanish, so different file names can share an identifier.
    for (const gchar* p = base; *p && *p != '.'; p++) {
        const char c = *p;
        if (c == '-')
            id.push_back('_');
        else if (g_ascii_isalpha(c) || c == '_' || (!id.empty() && g_ascii_isdigit(c)))
            id.push_back(c);
    }
    return id;
}

std::string header_text(const CodegenOptions& options) {
    const char* id = options.identifier.c_str();
    const char* word = linkage(options, "extern");
    std::string out;
    append_printf(&out,
                  "#ifndef __RESOURCE_%s_H__\n#define __RESOURCE_%s_H__\n\n"
                  "#include <gio/gio.h>\n\n%s GResource *%s_get_resource (void);\n",
                  id, id, word, id);
    // Has to follow the same flag as emit_source, which defines these two functions only with
    // manual_register.
    if (options.manual_register)
        append_printf(&out,
                      "\n%s void %s_register_resource (void);\n"
                      "%s void %s_unregister_resource (void);\n\n",
                      word, id, word, id);
    out.append("#endif\n");
    return out;
}

static void emit_source(const CodegenOptions& options, const guint8* bundle, gsize size,
                        TextOut* text) {
    const char* id = options.identifier.c_str();
    // Leading underscores are removed for the section name only: “_app” gives “.gresource.app”,
    // while the C symbols keep the full identifier.
    const char* section = id + strspn(id, "_");
    const char* word = linkage(options, "G_MODULE_EXPORT");
    const auto n = static_cast<unsigned long long>(size);
    // Refers to the string the byte writers append to as well. A flush empties that string but
    // leaves the reference valid, so the pieces stay in order.
    std::string& out = text->text;

    append_printf(&out,
                  "#include <gio/gio.h>\n\n"
                  "#if defined (__ELF__) && ( __GNUC__ > 2 || (__GNUC__ == 2 && __GNUC_MINOR__ "
                  ">= 6))\n"
                  "# define SECTION __attribute__ ((section (\".gresource.%s\"), aligned "
                  "(sizeof(void *) > 8 ? sizeof(void *) : 8)))\n"
                  "#else\n# define SECTION\n#endif\n\n",
                  section);

    // With external data only the size of the bundle is used, and the array is declared with
    // exactly n elements. The embedded forms declare n + 1 to hold a closing nul.
    if (options.external_data) {
        append_printf(&out,
                      "extern const %s SECTION union { const guint8 data[%llu]; const double "
                      "alignment; void * const ptr;}  %s_resource_data;\n",
                      word, n, id);
    } else if (options.compiler == CompilerKind::kMsvc ||
               options.compiler == CompilerKind::kOther) {
        // Long string literals are beyond some compilers; an initialiser list works anywhere.
        append_printf(&out,
                      "static const SECTION union { const guint8 data[%llu]; const double "
                      "alignment; void * const ptr;}  %s_resource_data = { {\n",
                      n + 1, id);
        append_array_form(text, bundle, size);
        out.append("} };\n");
    } else {
        append_printf(&out,
                      "static const SECTION union { const guint8 data[%llu]; const double "
                      "alignment; void * const ptr;}  %s_resource_data = {\n  \"",
                      n + 1, id);
        append_string_form(text, bundle, size);
        out.append("\" };\n");
    }

    // sizeof is taken of the data member, not of the union, whose padding would otherwise count. A
    // 100-byte bundle is embedded as data[101] and gives 101 - 1 = 100; external data has no nul,
    // so nothing is subtracted.
    append_printf(&out,
                  "\nstatic GStaticResource static_resource = { %s_resource_data.data, sizeof "
                  "(%s_resource_data.data)%s, NULL, NULL, NULL };\n\n"
                  "%s\nGResource *%s_get_resource (void);\n"
                  "GResource *%s_get_resource (void)\n{\n"
                  "  return g_static_resource_get_resource (&static_resource);\n}\n",
                  id, id, options.external_data ? "" : " - 1 /* nul terminator */", word, id, id);

    // With manual_register the program has to call the register function before it looks resources
    // up; otherwise registration is tied to loading and unloading.
    if (options.manual_register) {
        append_printf(&out,
                      "\n%s\nvoid %s_unregister_resource (void);\n"
                      "void %s_unregister_resource (void)\n{\n"
                      "  g_static_resource_fini (&static_resource);\n}\n\n"
                      "%s\nvoid %s_register_resource (void);\n"
                      "void %s_register_resource (void)\n{\n"
                      "  g_static_resource_init (&static_resource);\n}\n",
                      word, id, id, word, id, id);
    } else {
        out.append(kConstructorSupport);
        // The function definitions stand outside the #ifdef, so they are compiled even where
        // constructors are missing. The MSVC wrappers built from these names are not static; the
        // identifier in front keeps several generated sources from clashing at link time.
        append_printf(&out,
                      "\n#ifdef G_HAS_CONSTRUCTORS\n\n"
                      "#ifdef G_DEFINE_CONSTRUCTOR_NEEDS_PRAGMA\n"
                      "#pragma G_DEFINE_CONSTRUCTOR_PRAGMA_ARGS(%sresource_constructor)\n"
                      "#endif\n"
                      "G_DEFINE_CONSTRUCTOR(%sresource_constructor)\n"
                      "#ifdef G_DEFINE_DESTRUCTOR_NEEDS_PRAGMA\n"
                      "#pragma G_DEFINE_DESTRUCTOR_PRAGMA_ARGS(%sresource_destructor)\n"
                      "#endif\n"
                      "G_DEFINE_DESTRUCTOR(%sresource_destructor)\n\n"
                      "#else\n"
                      "#warning \"Constructor not supported on this compiler, linking in "
                      "resources will not work\"\n"
                      "#endif\n\n"
                      "static void %sresource_constructor (void)\n{\n"
                      "  g_static_resource_init (&static_resource);\n}\n\n"
                      "static void %sresource_destructor (void)\n{\n"
                      "  g_static_resource_fini (&static_resource);\n}\n",
                      id, id, id, id, id, id);
    }
}

std::string source_text(const CodegenOptions& options, const guint8* bundle, gsize size) {
    TextOut out(nullptr);
    emit_source(options, bundle, size, &out);
    return std::move(out.text);
}

bool write_source(const CodegenOptions& options, const guint8* bundle, gsize size, FILE* stream) {
    TextOut out(stream);
    emit_source(options, bundle, size, &out);
    // Writes what is left and also reports a failure from any earlier flush, as generation does
    // not stop at one. The stream stays open for the caller.
    return out.flush();
}

std::string make_escape(const std::string& name) {
    std::string out;
    out.reserve(name.size());
    for (gsize i = 0; i < name.size(); i++) {
        const char c = name[i];
        if (c == ' ' || c == '\t') {
            // Backslashes directly before a blank must be doubled, or make would read them as
            // escapes. The originals are already in out, so one more is added for each, then one
            // for the blank: a single backslash before a space becomes three. Counting in name
            // rather than out leaves the added ones uncounted.
            for (gsize j = i; j > 0 && name[j - 1] == '\\'; j--) out.push_back('\\');
            out.push_back('\\');
            out.push_back(c);
        } else if (c == '#') {
            out.append("\\#");
        } else if (c == '$') {
            out.append("$$");
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string dependency_text(const std::string& target, const std::string& description,
                            const std::vector<std::string>& files, bool phony_targets) {
    // The description comes first and is skipped in files by exact text, so “./d.xml” would be
    // listed beside “d.xml”.
    std::string out = make_escape(target) + ": " + make_escape(description);
    for (const auto& file : files)
        if (file != description) out += " " + make_escape(file);
    out += "\n";
    if (phony_targets) {
        // An empty rule per file lets make go on after a listed file has been deleted. The
        // description gets none, so its absence still stops make.
        out += "\n";
        for (const auto& file : files)
            if (file != description) out += make_escape(file) + ":\n\n";
    }
    return out;
}
