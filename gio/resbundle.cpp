/* resbundle: lists the resources of a compiled bundle file and extracts one to standard
 * output. Resources inside program files are not read. */
#include <gio/gio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "bundle-reader.h"
#include "i18n.h"
#include "output.h"

namespace {

struct Command {
    const char* name;
    const char* parameters;
    const char* description;
};

// The table serves the help text only: main compares command names itself, so a new command needs
// an entry here, a line in append_general_usage and a branch in main. N_ just marks strings for
// extraction; translation waits for _() in append_command_usage, because main calls
// resbundle_init_i18n after this array is initialised.
const Command kCommands[] = {
    {"help", N_("[COMMAND]"), N_("Print help")},
    {"sections", N_("FILE"), N_("List sections containing resources in an elf FILE")},
    {"list", N_("FILE [PATH]"),
     N_("List resources\nIf SECTION is given, only list resources in this section\nIf PATH is "
        "given, only list matching resources")},
    {"details", N_("FILE [PATH]"),
     N_("List resources with details\nIf SECTION is given, only list resources in this "
        "section\nIf PATH is given, only list matching resources\nDetails include the section, "
        "size and compression")},
    {"extract", N_("FILE PATH"), N_("Extract a resource file to stdout")},
};

void append_general_usage(GString* out) {
    g_string_append(out, _("Usage:\n"
                           "  resbundle [--section SECTION] COMMAND [ARGS…]\n"
                           "\n"
                           "Commands:\n"
                           "  help                      Show this information\n"
                           "  sections                  List resource sections\n"
                           "  list                      List resources\n"
                           "  details                   List resources with details\n"
                           "  extract                   Extract a resource\n"
                           "\n"
                           "Use “resbundle help COMMAND” to get detailed help.\n\n"));
}

// The help of one command; false when there is no such command (the text then says so).
bool append_command_usage(GString* out, const char* name) {
    const auto* command =
        std::find_if(std::begin(kCommands), std::end(kCommands),
                     [name](const Command& c) { return strcmp(c.name, name) == 0; });
    if (command == std::end(kCommands)) {
        g_string_append_printf(out, _("Unknown command %s\n\n"), name);
        append_general_usage(out);
        return false;
    }

    const bool has_section =
        strcmp(name, "list") == 0 || strcmp(name, "details") == 0 || strcmp(name, "extract") == 0;
    g_autofree gchar* section =
        has_section ? g_strdup_printf("[--section %s]", _("SECTION")) : g_strdup("");
    const char* parameters = _(command->parameters);
    g_string_append_printf(out, _("Usage:\n  resbundle %s%s%s %s\n\n%s\n\n"), section,
                           has_section ? " " : "", name, parameters, _(command->description));
    g_string_append(out, _("Arguments:\n"));
    if (has_section) g_string_append(out, _("  SECTION   An (optional) elf section name\n"));
    // The argument lines are chosen by searching the translated parameters for translated
    // placeholders. A translation of FILE must therefore appear verbatim inside that of, say,
    // “FILE [PATH]”, or the argument goes unexplained.
    if (strstr(parameters, _("[COMMAND]")))
        g_string_append(out, _("  COMMAND   The (optional) command to explain\n"));
    if (strstr(parameters, _("FILE"))) {
        if (strcmp(name, "sections") == 0)
            g_string_append(out, _("  FILE      An elf file (a binary or a shared library)\n"));
        else
            g_string_append(out, _("  FILE      An elf file (a binary or a shared library)\n"
                                   "            or a compiled resource file\n"));
    }
    // The bracketed form is tested first because plain PATH is also found inside [PATH]; the other
    // order would describe an optional path as required.
    if (strstr(parameters, _("[PATH]")))
        g_string_append(out, _("  PATH      An (optional) resource path (may be partial)\n"));
    else if (strstr(parameters, _("PATH")))
        g_string_append(out, _("  PATH      A resource path\n"));
    g_string_append(out, "\n");
    return true;
}

// The file's bytes as a bundle, or NULL when it cannot be read or does not hold up as one:
// anything GIO's trusting reader could loop or crash on is refused before it looks.
GResource* load_bundle(const char* file) {
    gchar* data = nullptr;
    gsize size = 0;
    GResource* resource = nullptr;
    // The cause of a read error is dropped, so an unreadable file and a refused bundle end in the
    // same two messages and a NULL result.
    if (g_file_get_contents(file, &data, &size, nullptr)) {
        // GBytes takes over the buffer, so data must not be freed here. This reference ends with
        // the block; the returned resource has to keep the bytes alive by its own.
        g_autoptr(GBytes) bytes = g_bytes_new_take(data, size);
        resource = bundle_open_checked(bytes, nullptr);
    }
    if (!resource) {
        g_printerr(_("Don't know how to handle %s\n"), file);
        g_printerr(_("resbundle is built without elf support\n"));
    }
    return resource;
}

int cmd_list(const char* file, const char* prefix, bool details) {
    g_autoptr(GResource) resource = load_bundle(file);
    if (!resource) return 1;
    // Bundle files have no sections; the name printed is always empty.
    const char* section = "";
    g_autoptr(GError) error = nullptr;
    // The exit status follows the return value of bundle_walk alone; messages reaching the second
    // callback are printed but not counted here. prefix is null when no PATH was typed. Details
    // pad the size to six columns, so 1234 is printed with two spaces before it, and sizes above
    // six digits push the rest to the right.
    const gboolean walked = bundle_walk(
        resource, prefix,
        [&](const char* path, gsize size, guint32 flags) {
            if (details)
                g_print("%s%s%6llu %s %s\n", section, *section ? " " : "",
                        static_cast<unsigned long long>(size),
                        (flags & G_RESOURCE_FLAGS_COMPRESSED) ? "c" : "u", path);
            else
                g_print("%s\n", path);
        },
        [](const GError* enumerate_error) { g_printerr("%s\n", enumerate_error->message); },
        &error);
    if (!walked) {
        g_printerr("%s: %s\n", file, error->message);
        return 1;
    }
    return 0;
}

int cmd_sections(const char* file) {
    g_autoptr(GResource) resource = load_bundle(file);
    return resource ? 0 : 1;
}

int cmd_extract(const char* file, const char* path) {
    g_autoptr(GResource) resource = load_bundle(file);
    if (!resource) return 1;
    g_autoptr(GError) error = nullptr;
    g_autoptr(GBytes) bytes = nullptr;
    // The lookup runs only after the check has passed. A failed check leaves bytes NULL, so the
    // one test below covers both steps and relies on whichever failed having set error.
    if (bundle_check_resource_data(resource, path, &error))
        bytes = g_resource_lookup_data(resource, path, G_RESOURCE_LOOKUP_FLAGS_NONE, &error);
    if (!bytes) {
        g_printerr("%s\n", error->message);
        return 1;
    }
    gsize size = 0;
    const void* data = g_bytes_get_data(bytes, &size);
    if (!write_all(stdout, data, size)) {
        g_printerr(_("Data truncated\n"));
        // Reported here: the check at exit must not report it again.
        discard_stdout();
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    resbundle_init_i18n();
    // Registered before the first output, so the check runs on every way out of main, the early
    // returns included.
    atexit(check_stdout_at_exit);

    g_autoptr(GString) usage = g_string_new(nullptr);
    if (argc < 2) {
        append_general_usage(usage);
        g_printerr("%s\n", usage->str);
        return 1;
    }

    char** args = argv + 1;
    int n = argc - 1;
    // Three arguments are the least that leave a command once the pair is removed: “--section x
    // list” becomes “list” with n = 1. The option is recognised only in first place.
    if (n >= 3 && strcmp(args[0], "--section") == 0) {
        // Only program files have sections; the name changes nothing for a bundle file.
        args += 2;
        n -= 2;
    }

    const char* command = args[0];
    if (strcmp(command, "help") == 0) {
        if (n < 2) {
            append_general_usage(usage);
            g_print("%s", usage->str);
            return 0;
        }
        // Requested help goes to stdout with status 0. For an unknown name the same buffer holds
        // the complaint and the general usage, and goes to stderr with status 1.
        if (append_command_usage(usage, args[1])) {
            g_print("%s", usage->str);
            return 0;
        }
        g_printerr("%s", usage->str);
        return 1;
    }
    if (strcmp(command, "extract") == 0 && n == 3) return cmd_extract(args[1], args[2]);
    if (strcmp(command, "sections") == 0 && n == 2) return cmd_sections(args[1]);
    if ((strcmp(command, "list") == 0 || strcmp(command, "details") == 0) && (n == 2 || n == 3))
        return cmd_list(args[1], n == 3 ? args[2] : nullptr, strcmp(command, "details") == 0);

    // Reached by unknown commands and by known ones with a wrong argument count: “extract a”
    // prints the help of extract, “foo” the general usage. The return value can be ignored because
    // both end in status 1.
    append_command_usage(usage, command);
    g_printerr("%s\n", usage->str);
    return 1;
}
