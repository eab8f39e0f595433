/* resbundle-compile: compiles a resource description into a bundle, or into C source or a
 * header embedding or declaring it, with make-style dependency output. */
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "i18n.h"
#include "output.h"
#include "resource-codegen.h"
#include "resource-description.h"

namespace {

// main turns the command line into a Request and hands it to compile, which decides what is
// written. compile checks the targets before it reads anything, parses the description into a
// FileTable, writes the dependency file if one was asked for, and then either lists the files or
// passes the table to write_output for a bundle, source or header. Errors are printed where they
// occur and travel back as false, null or 1, so callers add no second message and the value of
// compile becomes the exit status.
bool extension_in(const char* name, std::initializer_list<const char*> extensions) {
    const char* dot = strrchr(name, '.');
    if (!dot) return false;
    for (const char* ext : extensions)
        if (g_ascii_strcasecmp(dot + 1, ext) == 0) return true;
    return false;
}

// Removes the suffix once, matching case, and returns a name without it unchanged:
// "app.gresource.xml" without ".xml" is "app.gresource".
std::string strip_suffix(std::string name, const char* suffix) {
    const gsize n = strlen(suffix);
    if (name.size() >= n && name.compare(name.size() - n, n, suffix) == 0)
        name.resize(name.size() - n);
    return name;
}

// The output goes next to the description, whatever the current directory. "res/app.gresource.xml"
// gives "res/app.gresource" for a bundle, "res/app.c" for source and "res/app.h" for a header; a
// plain "app.xml" still becomes "./app.gresource".
std::string derive_target(const char* srcfile, bool source, bool header) {
    g_autofree gchar* dir = g_path_get_dirname(srcfile);
    g_autofree gchar* base_full = g_path_get_basename(srcfile);
    std::string base = strip_suffix(base_full, ".xml");
    if (source)
        base = strip_suffix(base, ".gresource") + ".c";
    else if (header)
        base = strip_suffix(base, ".gresource") + ".h";
    else if (!g_str_has_suffix(base.c_str(), ".gresource"))
        base += ".gresource";
    g_autofree gchar* target = g_build_filename(dir, base.c_str(), nullptr);
    return target;
}

// Compares device and inode instead of names, so "app.gresource" and "./app.gresource", or a link
// to the same file, count as equal. If either cannot be examined, as with a target that does not
// exist yet, the answer is false.
bool same_file(const char* a, const char* b) {
    GStatBuf sa, sb;
    return g_stat(a, &sa) == 0 && g_stat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// The text files go through the C library; a failure leaves no partial file.
template <typename Produce>
bool write_generated(const std::string& target, Produce produce) {
    gboolean open_failed = FALSE;
    if (write_text_file(target.c_str(), produce, &open_failed)) return true;
    // Saved at once, because translating and formatting the message may change errno before it is
    // printed.
    const int saved = errno;
    if (open_failed) {
        g_printerr(_("can't write to file %s"), target.c_str());
    } else {
        g_autofree gchar* message = g_strdup_printf(_("can't write to file %s"), target.c_str());
        g_printerr("%s: %s\n", message, g_strerror(saved));
    }
    return false;
}

bool write_stdout(const std::string& text) {
    if (write_all(stdout, text.data(), text.size())) return true;
    g_printerr(_("Error writing to standard output: %s\n"), g_strerror(errno));
    // The failure has been reported here, so the check at exit must find a clean stream; the exit
    // status then comes from the false returned to compile.
    discard_stdout();
    return false;
}

// The bundle's bytes by way of a temporary file, which is always removed.
GBytes* bundle_through_temp_file(GvdbTable* table) {
    gchar* name = nullptr;
    const gint fd = g_file_open_tmp("resource-XXXXXX.gresource", &name, nullptr);
    if (fd < 0) {
        g_printerr(_("Can't open temp file\n"));
        return nullptr;
    }
    // Only the unique name is needed. The bundle is written and read back by path, so the
    // descriptor is closed before that.
    close(fd);
    g_autofree gchar* temp = name;

    g_autoptr(GError) error = nullptr;
    GBytes* bytes = nullptr;
    if (!gvdb_table_write_contents(table, temp, FALSE, &error)) {
        g_printerr("%s\n", error->message);
    } else {
        gchar* data = nullptr;
        gsize size = 0;
        if (g_file_get_contents(temp, &data, &size, nullptr))
            bytes = g_bytes_new_take(data, size);
        else
            g_printerr(_("can't read back temporary file"));
    }
    // Reached after success and after either failure; by now the contents are in memory and no
    // longer depend on the file.
    g_unlink(temp);
    return bytes;
}

// What one run is asked to do, from the command line.
struct Request {
    // Borrowed from argv, as dependency_file is from a string owned by main; both outlive the call
    // to compile.
    const char* srcfile = nullptr;
    std::string target;
    const char* dependency_file = nullptr;  // "-" for standard output
    bool generate_source = false;
    bool generate_header = false;
    bool generate_dependencies = false;
    bool phony_targets = false;
    DescriptionOptions description;
    CodegenOptions codegen;
};

// Refuses to replace the description itself or anything that is not a regular file.
bool targets_are_replaceable(const Request& request) {
    // A description named *.gresource would otherwise be replaced by its own bundle.
    if (!request.generate_dependencies && same_file(request.srcfile, request.target.c_str())) {
        g_printerr(_("The output file %s would replace the resource description\n"),
                   request.target.c_str());
        return false;
    }
    // When only dependencies are listed, the target is just a name in the dependency rule and is
    // not written, so what exists at that path does not matter.
    if (!request.generate_dependencies && !target_is_replaceable(request.target.c_str()))
        return false;
    if (request.dependency_file && !g_str_equal(request.dependency_file, "-") &&
        !target_is_replaceable(request.dependency_file))
        return false;
    return true;
}

bool read_description(const Request& request, FileTable* files) {
    g_autoptr(GError) error = nullptr;
    gchar* description = nullptr;
    gsize description_size = 0;
    if (!g_file_get_contents(request.srcfile, &description, &description_size, &error)) {
        g_printerr("%s\n", error->message);
        return false;
    }
    // Ownership is taken after the read has succeeded, and the text is then freed on the parse
    // error path as well as on success.
    g_autofree gchar* description_owned = description;
    if (!resource_description_parse(description, description_size, request.description, files,
                                    &error)) {
        g_printerr("%s: %s.\n", request.srcfile, error->message);
        return false;
    }
    return true;
}

bool write_dependency_file(const Request& request, const FileTable& files) {
    // Collects the names of the files in the table as the prerequisites; the description itself is
    // passed separately.
    std::vector<std::string> names;
    for (const auto& file : files.files()) names.push_back(file.filename);
    const std::string text =
        dependency_text(request.target, request.srcfile, names, request.phony_targets);
    // A dependency file name of "-" is never treated as a path, which is why
    // targets_are_replaceable skips it too.
    if (g_str_equal(request.dependency_file, "-")) return write_stdout(text + "\n");
    g_autoptr(GError) error = nullptr;
    if (!g_file_set_contents(request.dependency_file, text.data(), static_cast<gssize>(text.size()),
                             &error)) {
        g_printerr(_("Error writing dependency file: %s\n"), error->message);
        return false;
    }
    return true;
}

// The bundle itself, or the header or C source that declares or embeds it.
int write_output(const Request& request, const FileTable& files) {
    g_autoptr(GvdbTable) table = resource_table_build(files);
    g_autoptr(GBytes) bundle = nullptr;
    // The three kinds of output part here: source needs the bundle's bytes in memory, a bundle
    // goes straight to the target and returns, and a header needs neither and leaves bundle null.
    if (request.generate_source && !request.generate_header) {
        bundle = bundle_through_temp_file(table);
        if (!bundle) return 1;
    } else if (!request.generate_header) {
        g_autoptr(GError) error = nullptr;
        if (!gvdb_table_write_contents(table, request.target.c_str(), FALSE, &error)) {
            g_printerr("%s\n", error->message);
            return 1;
        }
        return 0;
    }

    // Must come before the bundle's data is used, because bundle is null for a header. Past this
    // block only a source run remains, and its bundle has been checked.
    if (request.generate_header) {
        const std::string text = header_text(request.codegen);
        return write_generated(request.target,
                               [&](FILE* out) {
                                   return fwrite(text.data(), 1, text.size(), out) == text.size();
                               })
                   ? 0
                   : 1;
    }

    gsize size = 0;
    const auto* data = static_cast<const guint8*>(g_bytes_get_data(bundle, &size));
    // The lambda refers to data inside bundle, which stays alive until this function returns;
    // write_generated calls it before then.
    auto write = [&](FILE* out) { return write_source(request.codegen, data, size, out); };
    return write_generated(request.target, write) ? 0 : 1;
}

// The order matters: a refused target stops the run before anything is written, and a description
// that cannot be parsed leaves existing outputs as they were.
int compile(const Request& request) {
    if (!targets_are_replaceable(request)) return 1;
    FileTable files;
    if (!read_description(request, &files)) return 1;
    // Comes before the dependency list branch, so both can be asked for in one run. A failure here
    // ends the run before the main output is touched.
    if (request.dependency_file && !write_dependency_file(request, files)) return 1;
    if (request.generate_dependencies) {
        // No bundle is built in this mode, so a header or source would have nothing to name.
        std::string list;
        for (const auto& file : files.files()) list += file.filename + "\n";
        return write_stdout(list) ? 0 : 1;
    }
    return write_output(request, files);
}

}  // namespace

int main(int argc, char** argv) {
    resbundle_init_i18n();
    atexit(check_stdout_at_exit);

    // The option parser stores a gboolean, which is an int, through these pointers. The bool
    // members of Request are smaller, so the flags are collected here and copied over afterwards.
    gboolean show_version = FALSE;
    g_autofree gchar* target = nullptr;
    g_auto(GStrv) sourcedirs = nullptr;
    gboolean generate_automatic = FALSE;
    gboolean generate_source = FALSE;
    gboolean generate_header = FALSE;
    gboolean generate_dependencies = FALSE;
    g_autofree gchar* dependency_file = nullptr;
    gboolean phony_targets = FALSE;
    gboolean manual_register = FALSE;
    gboolean internal = FALSE;
    gboolean external_data = FALSE;
    g_autofree gchar* c_name = nullptr;
    g_autofree gchar* compiler = nullptr;

    const GOptionEntry entries[] = {
        {"version", 0, 0, G_OPTION_ARG_NONE, &show_version, N_("Show program version and exit"),
         nullptr},
        {"target", 0, 0, G_OPTION_ARG_FILENAME, &target, N_("Name of the output file"), N_("FILE")},
        {"sourcedir", 0, 0, G_OPTION_ARG_FILENAME_ARRAY, &sourcedirs,
         N_("The directories to load files referenced in FILE from (default: current "
            "directory)"),
         N_("DIRECTORY")},
        {"generate", 0, 0, G_OPTION_ARG_NONE, &generate_automatic,
         N_("Generate output in the format selected for by the target filename extension"),
         nullptr},
        {"generate-header", 0, 0, G_OPTION_ARG_NONE, &generate_header, N_("Generate source header"),
         nullptr},
        {"generate-source", 0, 0, G_OPTION_ARG_NONE, &generate_source,
         N_("Generate source code used to link in the resource file into your code"), nullptr},
        {"generate-dependencies", 0, 0, G_OPTION_ARG_NONE, &generate_dependencies,
         N_("Generate dependency list"), nullptr},
        {"dependency-file", 0, 0, G_OPTION_ARG_FILENAME, &dependency_file,
         N_("Name of the dependency file to generate"), N_("FILE")},
        {"generate-phony-targets", 0, 0, G_OPTION_ARG_NONE, &phony_targets,
         N_("Include phony targets in the generated dependency file"), nullptr},
        {"manual-register", 0, 0, G_OPTION_ARG_NONE, &manual_register,
         N_("Don’t automatically create and register resource"), nullptr},
        {"internal", 0, 0, G_OPTION_ARG_NONE, &internal,
         N_("Don’t export functions; declare them G_GNUC_INTERNAL"), nullptr},
        {"external-data", 0, 0, G_OPTION_ARG_NONE, &external_data,
         N_("Don’t embed resource data in the C file; assume it's linked externally instead"),
         nullptr},
        {"c-name", 0, 0, G_OPTION_ARG_STRING, &c_name,
         N_("C identifier name used for the generated source code"), N_("IDENTIFIER")},
        {"compiler", 'C', 0, G_OPTION_ARG_STRING, &compiler,
         N_("The target C compiler (default: the CC environment variable)"), N_("COMMAND")},
        {},
    };

    // N_ only marks the text for extraction. The lookup happens when the help is printed, through
    // the translation domain set on the next line.
    g_autoptr(GOptionContext) context = g_option_context_new(N_("FILE"));
    g_option_context_set_translation_domain(context, GETTEXT_PACKAGE);
    g_option_context_set_summary(
        context, N_("Compile a resource specification into a resource file.\n"
                    "Resource specification files have the extension .gresource.xml,\n"
                    "and the resource file have the extension called .gresource."));
    g_option_context_add_main_entries(context, entries, GETTEXT_PACKAGE);

    g_autoptr(GError) error = nullptr;
    // Parsing removes the options it recognises from argv, which is why the later test for argc ==
    // 2 means the program name and exactly one file.
    if (!g_option_context_parse(context, &argc, &argv, &error)) {
        g_printerr("%s\n", error->message);
        return 1;
    }
    // Tested before the argument count, so that --version works without a description file.
    if (show_version) {
        g_print("2.82.4\n");
        return 0;
    }
    if (argc != 2) {
        g_printerr(_("You should give exactly one file name\n"));
        return 1;
    }
    const char* srcfile = argv[1];

    Request request;
    request.srcfile = srcfile;
    request.dependency_file = dependency_file;
    request.generate_dependencies = generate_dependencies;
    request.phony_targets = phony_targets;
    request.description.tools = PreprocessTools::from_environment();
    // sourcedirs stays null when the option is not given, hence the first test; repeated options
    // are added in command line order.
    for (gchar** dir = sourcedirs; dir && *dir; dir++)
        request.description.sourcedirs.emplace_back(*dir);
    // Off when only dependencies are listed: compile then takes nothing but file names from the
    // table and builds no bundle.
    request.description.collect = !generate_dependencies;

    if (target) {
        // Automatic choice needs a target name to look at, so without --target it has no effect.
        // "out.H" selects a header, since case is ignored, while "out.gresource" matches neither
        // list and leaves the flags as given.
        if (generate_automatic) {
            if (extension_in(target, {"c", "cc", "cpp", "cxx", "c++"}))
                generate_source = TRUE;
            else if (extension_in(target, {"h", "hh", "hpp", "hxx", "h++"}))
                generate_header = TRUE;
        }
        request.target = target;
    } else {
        request.target = derive_target(srcfile, generate_source, generate_header);
    }
    // Copied only now, because the target's extension may have switched one of the flags on above.
    request.generate_source = generate_source;
    request.generate_header = generate_header;

    request.codegen.identifier = c_name ? std::string(c_name) : c_identifier_from_filename(srcfile);
    request.codegen.internal = internal;
    request.codegen.manual_register = manual_register;
    request.codegen.external_data = external_data;
    request.codegen.compiler = compiler_kind_for_target(compiler);
    return compile(request);
}
