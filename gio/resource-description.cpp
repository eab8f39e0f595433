/* Parses the resource description, locates each listed file, runs the preprocess programs,
 * compresses, and turns the resulting file table into the bundle's root table. */
#include "resource-description.h"

#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <glib/gstdio.h>

#include "i18n.h"

// Turns an XML resource description into an in-memory file table, and that table into a GVDB root
// table. resource_description_parse hands one ParseState to the GMarkup callbacks: start_element
// stores attributes, text gathers the file name, and end_file does the work of an entry at its
// closing tag, through locate, preprocess and compress, before adding it to the FileTable. An
// error in a callback ends the parse but leaves earlier entries in the table. resource_table_build
// comes last and needs a table filled with collect on, because it packs the content of each entry.
ResourceFile::ResourceFile(ResourceFile&& other) noexcept
    : key(std::move(other.key)),
      filename(std::move(other.filename)),
      content(std::exchange(other.content, nullptr)),
      size(other.size),
      flags(other.flags) {}

ResourceFile::~ResourceFile() {
    // Null after a move, which hands the reference over, and for entries parsed with collect off.
    if (content) g_bytes_unref(content);
}

// The caller checks contains() first: for a repeated key, emplace would keep the old index while
// the vector still grew by a second entry.
void FileTable::add(ResourceFile file) {
    // Must come before the push: the key is read here and moved away on the next line. The stored
    // number is the position the file is about to take.
    index_.emplace(file.key, files_.size());
    files_.push_back(std::move(file));
}

// The environment wins over PATH, and its value is taken without a check, so a wrong path shows up
// only when run_tool starts it.
static std::optional<std::string> find_tool(const char* variable, const char* program) {
    // A variable that is set counts even when empty: that empty name is then what is started.
    if (const gchar* value = g_getenv(variable)) return std::string(value);
    g_autofree gchar* found = g_find_program_in_path(program);
    if (found) return std::string(found);
    return std::nullopt;
}

// The values fill the struct by position. The three fields share one type, so swapping two of them
// would still compile and would start the wrong program.
PreprocessTools PreprocessTools::from_environment() {
    return {find_tool("XMLLINT", "xmllint"), find_tool("JSON_GLIB_FORMAT", "json-glib-format"),
            find_tool("GDK_PIXBUF_PIXDATA", "gdk-pixbuf-pixdata")};
}

namespace {

// Temporary files made for one <file> entry; all are gone when the entry is done, whatever
// happened to it.
class TempFiles {
public:
    TempFiles() = default;
    // A copy would hold the same names, and the first of the two to be destroyed would delete
    // files the other still needs.
    TempFiles(const TempFiles&) = delete;
    TempFiles& operator=(const TempFiles&) = delete;
    ~TempFiles() {
        for (const auto& name : names_) g_unlink(name.c_str());
    }

    // Returns the name of a new, empty temporary file, or null with error set. The pointer belongs
    // to names_ and may dangle after the next make(), when the vector can move its strings, so
    // preprocess copies it into input before it asks for another file.
    const gchar* make(GError** error) {
        gchar* name = nullptr;
        const gint fd = g_file_open_tmp("resource-XXXXXXXX", &name, error);
        if (fd < 0) return nullptr;
        // Only the name is needed, since the programs open the file themselves. The file stays on
        // disk, which keeps the name reserved.
        close(fd);
        names_.emplace_back(name);
        g_free(name);
        return names_.back().c_str();
    }

private:
    std::vector<std::string> names_;
};

// Runs a program and blocks until it ends. args must hold at least the program name. Standard
// output is discarded, so a program has to write its result to a file named in its arguments.
gboolean run_tool(const std::vector<std::string>& args, GError** error) {
    if (args[0].empty()) {
        // An empty program name (a variable set to "") is refused before any start attempt;
        // say so the way a failed start does.
        g_set_error(error, G_SPAWN_ERROR, G_SPAWN_ERROR_NOENT,
                    _("Failed to execute child process “%s” (%s)"), "", g_strerror(ENOENT));
        return FALSE;
    }
    // Borrows the strings of args, which outlive the call, and ends with the null that
    // g_subprocess_newv needs to find the end.
    std::vector<const gchar*> argv;
    for (const auto& arg : args) argv.push_back(arg.c_str());
    argv.push_back(nullptr);
    // An argument vector, no shell: file names reach the program as they are.
    g_autoptr(GSubprocess) process =
        g_subprocess_newv(argv.data(), G_SUBPROCESS_FLAGS_STDOUT_SILENCE, error);
    if (!process) return FALSE;
    // A non-zero exit status or death by a signal counts as a failure too, not just a failed
    // start.
    return g_subprocess_wait_check(process, nullptr, error);
}

// One bit per step, so a set of steps fits in one number: XML and pixdata together give 1 | 4 = 5.
enum PreprocessStep : guint { kXmlStripBlanks = 1, kJsonStripBlanks = 2, kToPixdata = 4 };

// Passed to the parser callbacks as user_data. It borrows options and table, which must outlive
// the parse.
struct ParseState {
    const DescriptionOptions* options = nullptr;
    FileTable* table = nullptr;
    // Lasts from a <gresource> tag to its end tag, so it is shared by the files in between; no
    // value means keys start right below "/".
    std::optional<std::string> prefix;

    // The <file> being read.
    std::optional<std::string> alias;
    gboolean compressed = FALSE;
    std::optional<std::string> preprocess;
    // The name can arrive in several pieces, for instance around a CDATA section, so it is
    // complete only at the end tag.
    std::string text;

    // Kept for the whole parse, so a missing program is reported once and not again for each file
    // that asks for it.
    bool told_no_xmllint = false;
    bool told_no_json_glib_format = false;

    // Clears what belongs to one entry. The prefix and the told_ flags stay, as they outlive a
    // single file.
    void forget_file() {
        alias.reset();
        compressed = FALSE;
        preprocess.reset();
        text.clear();
    }
};

void set_missing_tool_message(GString* out, const char* step, const char* variable,
                              const char* program) {
    // Replaces whatever the string held, which lets preprocess use one GString for more than one
    // step.
    g_string_printf(out, _("%s preprocessing requested, but %s is not set, and %s is not in PATH"),
                    step, variable, program);
}

// Takes ownership of a string allocated by GLib and frees it. Null and "" stay distinct: alias=""
// counts as an alias, so without a prefix the key becomes "/" and end_file refuses it, while a
// missing alias falls back to the element text.
std::optional<std::string> take_string(gchar* value) {
    if (!value) return std::nullopt;
    std::string result(value);
    g_free(value);
    return result;
}

void start_element(GMarkupParseContext* context, const gchar* element_name,
                   const gchar** attribute_names, const gchar** attribute_values,
                   gpointer user_data, GError** error) {
    auto* state = static_cast<ParseState*>(user_data);
    const GSList* stack = g_markup_parse_context_get_element_stack(context);
    // The head of the stack is the element just opened, so the one after it is its container;
    // there is none for the root element.
    const gchar* container = stack->next ? static_cast<const gchar*>(stack->next->data) : nullptr;

    if (container == nullptr) {
        if (strcmp(element_name, "gresources") == 0) return;
    } else if (strcmp(container, "gresources") == 0) {
        if (strcmp(element_name, "gresource") == 0) {
            gchar* prefix = nullptr;
            if (g_markup_collect_attributes(
                    element_name, attribute_names, attribute_values, error,
                    static_cast<GMarkupCollectType>(G_MARKUP_COLLECT_STRDUP |
                                                    G_MARKUP_COLLECT_OPTIONAL),
                    "prefix", &prefix, G_MARKUP_COLLECT_INVALID))
                state->prefix = take_string(prefix);
            return;
        }
    } else if (strcmp(container, "gresource") == 0) {
        if (strcmp(element_name, "file") == 0) {
            gchar* alias = nullptr;
            gchar* preprocess = nullptr;
            gboolean compressed = FALSE;
            const auto optional_string = static_cast<GMarkupCollectType>(G_MARKUP_COLLECT_STRDUP |
                                                                         G_MARKUP_COLLECT_OPTIONAL);
            // The strings are handed over only on success. On failure GLib frees what it had
            // collected, and the entry's state stays untouched.
            if (g_markup_collect_attributes(
                    element_name, attribute_names, attribute_values, error, optional_string,
                    "alias", &alias,
                    static_cast<GMarkupCollectType>(G_MARKUP_COLLECT_BOOLEAN |
                                                    G_MARKUP_COLLECT_OPTIONAL),
                    "compressed", &compressed, optional_string, "preprocess", &preprocess,
                    G_MARKUP_COLLECT_INVALID)) {
                state->alias = take_string(alias);
                state->preprocess = take_string(preprocess);
                state->compressed = compressed;
                state->text.clear();
            }
            return;
        }
    }

    if (container)
        g_set_error(error, G_MARKUP_ERROR, G_MARKUP_ERROR_UNKNOWN_ELEMENT,
                    _("Element <%s> not allowed inside <%s>"), element_name, container);
    else
        g_set_error(error, G_MARKUP_ERROR, G_MARKUP_ERROR_UNKNOWN_ELEMENT,
                    _("Element <%s> not allowed at toplevel"), element_name);
}

// Finds the file of an entry: the first source directory that has it, else as written.
std::optional<std::string> locate(const ParseState& state, const std::string& name,
                                  GError** error) {
    const auto& dirs = state.options->sourcedirs;
    if (!dirs.empty()) {
        // Source directories do not apply to an absolute path. It is not tested here, so with
        // collect on a missing file is reported by the later read.
        if (g_path_is_absolute(name.c_str())) return name;
        for (const auto& dir : dirs) {
            g_autofree gchar* path = g_build_path("/", dir.c_str(), name.c_str(), nullptr);
            if (g_file_test(path, G_FILE_TEST_EXISTS)) return std::string(path);
        }
        // With source directories given, the current directory is not a fallback for collecting.
        // When only listing, the name is passed on as written.
        if (state.options->collect) {
            g_set_error(error, G_IO_ERROR, G_IO_ERROR_FAILED,
                        _("Failed to locate “%s” in any source directory"), name.c_str());
            return std::nullopt;
        }
        return name;
    }
    if (state.options->collect && !g_file_test(name.c_str(), G_FILE_TEST_EXISTS)) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_FAILED,
                    _("Failed to locate “%s” in current directory"), name.c_str());
        return std::nullopt;
    }
    return name;
}

// Runs the requested steps in their fixed order; returns the path to read, which is the last
// step's output.
std::optional<std::string> preprocess(ParseState* state, const std::string& path, TempFiles* temps,
                                      GError** error) {
    guint steps = 0;
    if (state->preprocess) {
        // Parts are matched exactly, without trimming. An empty attribute gives no parts and so no
        // steps, but "xml-stripblanks," gives a second, empty part, which is refused as unknown.
        g_auto(GStrv) parts = g_strsplit(state->preprocess->c_str(), ",", -1);
        for (gchar** part = parts; *part; part++) {
            if (strcmp(*part, "xml-stripblanks") == 0)
                steps |= kXmlStripBlanks;
            else if (strcmp(*part, "json-stripblanks") == 0)
                steps |= kJsonStripBlanks;
            else if (strcmp(*part, "to-pixdata") == 0)
                steps |= kToPixdata;
            else {
                g_set_error(error, G_MARKUP_ERROR, G_MARKUP_ERROR_INVALID_CONTENT,
                            _("Unknown processing option “%s”"), *part);
                return std::nullopt;
            }
        }
    }

    const PreprocessTools& tools = state->options->tools;
    // A name that begins with "-" would reach the programs as an option.
    std::string input = !path.empty() && path[0] == '-' ? "./" + path : path;
    g_autoptr(GString) notice = g_string_new(nullptr);

    // Each step reads input and then points it at its own output, which chains the steps. A step
    // skipped for want of a program leaves input alone, so the next one reads the earlier result
    // or the original file.
    if (steps & kXmlStripBlanks) {
        if (tools.xmllint) {
            const gchar* out = temps->make(error);
            if (!out ||
                !run_tool({*tools.xmllint, "--nonet", "--noblanks", "--output", out, input}, error))
                return std::nullopt;
            input = out;
        } else if (!state->told_no_xmllint) {
            state->told_no_xmllint = true;
            set_missing_tool_message(notice, "xml-stripblanks", "XMLLINT", "xmllint");
            g_printerr("%s\n", notice->str);
        }
    }
    if (steps & kJsonStripBlanks) {
        if (tools.json_glib_format) {
            const gchar* out = temps->make(error);
            if (!out || !run_tool({*tools.json_glib_format, "--output", out, input}, error))
                return std::nullopt;
            input = out;
        } else if (!state->told_no_json_glib_format) {
            state->told_no_json_glib_format = true;
            set_missing_tool_message(notice, "json-stripblanks", "JSON_GLIB_FORMAT",
                                     "json-glib-format");
            g_printerr("%s\n", notice->str);
        }
    }
    // Unlike the two stripping steps, which only make the data smaller, this one changes its
    // format, so a missing program is an error here and not a notice.
    if (steps & kToPixdata) {
        if (!tools.gdk_pixbuf_pixdata) {
            set_missing_tool_message(notice, "to-pixdata", "GDK_PIXBUF_PIXDATA",
                                     "gdk-pixbuf-pixdata");
            g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, notice->str);
            return std::nullopt;
        }
        const gchar* out = temps->make(error);
        if (!out || !run_tool({*tools.gdk_pixbuf_pixdata, input, out}, error)) return std::nullopt;
        input = out;
    }
    return input;
}

// Returns a new reference to the zlib stream of data, or null with error set. path serves only the
// message.
GBytes* compress(const gchar* data, gsize size, const std::string& path, GError** error) {
    // Goes in as the room available and comes back from compress2 as the length actually written.
    uLongf bound = compressBound(static_cast<uLong>(size));
    auto* out = static_cast<Bytef*>(g_malloc(bound));
    if (compress2(out, &bound, reinterpret_cast<const Bytef*>(data), static_cast<uLong>(size), 9) !=
        Z_OK) {
        g_free(out);
        g_set_error(error, G_MARKUP_ERROR, G_MARKUP_ERROR_INVALID_CONTENT,
                    _("Error compressing file %s"), path.c_str());
        return nullptr;
    }
    // Gives back the unused room. The minimum of 1 matters because g_realloc to size 0 frees the
    // block and returns null.
    return g_bytes_new_take(g_realloc(out, bound ? bound : 1), bound);
}

// Adds the finished entry to the table, or sets error and adds nothing. The cheap checks on the
// key come first, so a bad or repeated key is reported before a file is looked up or a program
// started.
void end_file(ParseState* state, GError** error) {
    // The alias changes only the key under which the resource is stored; the file on disk is found
    // by the element text further down.
    const std::string& name = state->alias ? *state->alias : state->text;
    // g_build_path puts exactly one slash between the parts, so prefix "/org/x/" and name "a.txt"
    // give "/org/x/a.txt", as does "org/x". Keys thus begin with "/" whether or not the prefix
    // does.
    g_autofree gchar* key =
        state->prefix ? g_build_path("/", "/", state->prefix->c_str(), name.c_str(), nullptr)
                      : g_build_path("/", "/", name.c_str(), nullptr);

    // A key ending in "/" would be taken for the directory item of the same name.
    if (g_str_has_suffix(key, "/")) {
        g_set_error(error, G_MARKUP_ERROR, G_MARKUP_ERROR_INVALID_CONTENT,
                    _("Resource path “%s” ends in “/” and cannot name a file"), key);
        return;
    }
    if (state->table->contains(key)) {
        g_set_error(error, G_MARKUP_ERROR, G_MARKUP_ERROR_INVALID_CONTENT,
                    _("File %s appears multiple times in the resource"), key);
        return;
    }

    std::optional<std::string> path = locate(*state, state->text, error);
    if (!path) return;

    ResourceFile file;
    file.key = key;
    file.filename = *path;
    // When only listing, the entry goes in with null content and size 0, and no program is run.
    if (!state->options->collect) {
        state->table->add(std::move(file));
        return;
    }

    // Lives to the end of the function, so the output of the last step still exists when it is
    // read below.
    TempFiles temps;
    std::optional<std::string> input = preprocess(state, *path, &temps, error);
    if (!input) return;

    gchar* data = nullptr;
    gsize length = 0;
    GError* read_error = nullptr;
    if (!g_file_get_contents(input->c_str(), &data, &length, &read_error)) {
        g_set_error(error, G_MARKUP_ERROR, G_MARKUP_ERROR_INVALID_CONTENT,
                    _("Error reading file %s: %s"), input->c_str(), read_error->message);
        g_error_free(read_error);
        return;
    }
    // g_file_get_contents puts a zero byte after the data without counting it, which makes length
    // + 1 valid. Taking ownership before the size check means that the early returns free the data
    // too.
    g_autoptr(GBytes) whole = g_bytes_new_take(data, length + 1);  // with its zero byte
    // The size field is 32 bits wide, and the stored data carries one byte more.
    if (length >= G_MAXUINT32) {
        g_set_error(error, G_MARKUP_ERROR, G_MARKUP_ERROR_INVALID_CONTENT,
                    _("File %s is too large for a resource bundle"), input->c_str());
        return;
    }
    file.size = static_cast<guint32>(length);

    if (state->compressed) {
        // Compresses length bytes, without the zero byte, while file.size keeps the uncompressed
        // length. The buffer read here is still owned by whole.
        file.content = compress(data, length, *input, error);
        if (!file.content) return;
        file.flags |= kResourceFlagCompressed;
    } else {
        file.content = g_bytes_ref(whole);
    }
    state->table->add(std::move(file));
}

void end_element(GMarkupParseContext* context, const gchar* element_name, gpointer user_data,
                 GError** error) {
    auto* state = static_cast<ParseState*>(user_data);
    if (strcmp(element_name, "gresource") == 0) {
        // Without this, a following <gresource> whose attributes carry no prefix could be mixed up
        // with the one just closed.
        state->prefix.reset();
    } else if (strcmp(element_name, "file") == 0) {
        end_file(state, error);
        // Runs after success and failure alike, and only after end_file, which reads the alias and
        // text by reference.
        state->forget_file();
        // The parser adds the position only to errors of start tags and text; these come at
        // the end tag and need it as much.
        if (error && *error) {
            gint line = 0, column = 0;
            g_markup_parse_context_get_position(context, &line, &column);
            g_prefix_error(error, _("Error on line %d char %d: "), line, column);
        }
    }
}

void text(GMarkupParseContext* context, const gchar* text, gsize text_len, gpointer user_data,
          GError** error) {
    auto* state = static_cast<ParseState*>(user_data);
    gsize i = 0;
    while (i < text_len && g_ascii_isspace(text[i])) i++;
    // Indentation between elements ends up here and is ignored.
    if (i == text_len) return;

    const gchar* element = g_markup_parse_context_get_element(context);
    if (element && strcmp(element, "file") == 0) {
        state->text.append(text, text_len);
        return;
    }
    g_set_error(error, G_MARKUP_ERROR, G_MARKUP_ERROR_INVALID_CONTENT,
                _("text may not appear inside <%s>"), element ? element : "");
}

}  // namespace

gboolean resource_description_parse(const gchar* text_data, gsize length,
                                    const DescriptionOptions& options, FileTable* table,
                                    GError** error) {
    // The two null entries leave comments and processing instructions ignored and give no callback
    // for errors, which are returned through error instead.
    static const GMarkupParser parser = {start_element, end_element, text, nullptr, nullptr};
    ParseState state;
    state.options = &options;
    state.table = table;
    g_autoptr(GMarkupParseContext) context =
        g_markup_parse_context_new(&parser,
                                   static_cast<GMarkupParseFlags>(G_MARKUP_TREAT_CDATA_AS_TEXT |
                                                                  G_MARKUP_PREFIX_ERROR_POSITION),
                                   &state, nullptr);
    // The second call finds what only the end can show, such as an element left open or an empty
    // document. It is skipped when the first has already failed and set error.
    return g_markup_parse_context_parse(context, text_data, static_cast<gssize>(length), error) &&
           g_markup_parse_context_end_parse(context, error);
}

// The directory key above key ("/a/b/c" and "/a/b/" give "/a/b/" and "/a/"); empty for "/".
static std::string parent_key(const std::string& key) {
    if (key.size() <= 1) return {};
    // Starting at size - 2 steps over a trailing slash. For "/a/b/" the search begins at index 3
    // and finds the slash at 2, giving "/a/"; for "/a" it begins at 0 and gives "/".
    const gsize slash = key.rfind('/', key.size() - 2);
    return slash == std::string::npos ? std::string() : key.substr(0, slash + 1);
}

// The directory item above key, made with the missing part of its chain. Iterative: a key
// of many levels must not run the stack out.
static GvdbItem* get_parent(GvdbTable* table, const std::string& key) {
    std::string dir = parent_key(key);
    if (dir.empty()) return nullptr;
    GvdbItem* parent = gvdb_builder_lookup(table, dir.c_str());
    if (parent) return parent;
    // For "/a/b/c" in an empty table this makes "/a/b/", and the loop then adds "/a/" and "/",
    // linking each to the one above. A later "/a/d/e" makes only "/a/d/" and links it to the
    // existing "/a/".
    parent = gvdb_builder_insert(table, dir.c_str());
    GvdbItem* below = parent;
    for (dir = parent_key(dir); !dir.empty(); dir = parent_key(dir)) {
        GvdbItem* above = gvdb_builder_lookup(table, dir.c_str());
        const bool existed = above != nullptr;
        if (!existed) above = gvdb_builder_insert(table, dir.c_str());
        gvdb_item_set_parent(below, above);
        // An existing directory was made by an earlier call, which linked it up to "/". Going on
        // would set its parent a second time, which the builder refuses.
        if (existed) break;
        below = above;
    }
    return parent;
}

// Inserts the files in table order, each followed by the directories it still lacks, so equal
// tables give equal insertion orders. The caller releases the returned table.
GvdbTable* resource_table_build(const FileTable& table) {
    GvdbTable* root = gvdb_builder_table_new(nullptr, nullptr);
    for (const ResourceFile& file : table.files()) {
        GvdbItem* item = gvdb_builder_insert(root, file.key.c_str());
        if (GvdbItem* parent = get_parent(root, file.key)) gvdb_item_set_parent(item, parent);
        // Wraps the stored bytes without copying them. TRUE skips the check for normal form, which
        // a plain byte array has whatever its contents.
        GVariant* data = g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, file.content, TRUE);
        gvdb_item_set_value(item, g_variant_new("(uu@ay)", file.size, file.flags, data));
    }
    return root;
}
