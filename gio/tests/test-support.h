/* Fixtures shared by the resource tool tests: a scratch directory removed afterwards, file
 * helpers, and running the real programs with a chosen environment. */
#pragma once

#include <gio/gio.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

// A path that does not exist, the empty one included, is quietly ignored. g_lstat looks at a
// symbolic link itself, so a link is unlinked and the tree it points to is left alone.
inline void remove_tree(const std::string& path) {
    GStatBuf st;
    if (g_lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        // A directory can only be removed once it is empty, so its contents go first.
        // g_dir_read_name leaves out "." and "..", which keeps the recursion from climbing
        // upwards.
        if (GDir* dir = g_dir_open(path.c_str(), 0, nullptr)) {
            while (const gchar* name = g_dir_read_name(dir)) remove_tree(path + "/" + name);
            g_dir_close(dir);
        }
        g_rmdir(path.c_str());
    } else {
        g_unlink(path.c_str());
    }
}

class TempDir {
public:
    TempDir() {
        g_autofree gchar* dir = g_dir_make_tmp("resbundle-test-XXXXXX", nullptr);
        // When no directory could be made the path stays empty, and the destructor then removes
        // nothing.
        path_ = dir ? dir : "";
    }
    ~TempDir() { remove_tree(path_); }
    // A copy would delete the same directory when it dies, while the other object still uses it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Makes missing parent directories first. The ASSERT returns from this helper only, so the calling
// test goes on after a failed write.
inline void write_file(const std::string& path, const std::string& contents) {
    g_autofree gchar* dir = g_path_get_dirname(path.c_str());
    g_mkdir_with_parents(dir, 0755);
    // The length is passed explicitly so that contents with zero bytes are written whole.
    ASSERT_TRUE(g_file_set_contents(path.c_str(), contents.data(),
                                    static_cast<gssize>(contents.size()), nullptr))
        << path;
}

// An unreadable file gives a marker text, which tells it apart from an empty file in a failed
// comparison.
inline std::string read_file(const std::string& path) {
    gchar* data = nullptr;
    gsize size = 0;
    if (!g_file_get_contents(path.c_str(), &data, &size, nullptr)) return "<unreadable>";
    std::string out(data, size);
    g_free(data);
    return out;
}

inline bool exists(const std::string& path) {
    return g_file_test(path.c_str(), G_FILE_TEST_EXISTS);
}

// Names come in whatever order the directory yields them, so a test must not depend on it. A
// directory that cannot be opened gives an empty list.
inline std::vector<std::string> list_dir(const std::string& path) {
    std::vector<std::string> names;
    if (GDir* dir = g_dir_open(path.c_str(), 0, nullptr)) {
        while (const gchar* name = g_dir_read_name(dir)) names.emplace_back(name);
        g_dir_close(dir);
    }
    return names;
}

// A final newline adds no empty line: "a\nb" and "a\nb\n" both give two lines, and an empty text
// gives none. Empty lines in between are kept.
inline std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    gsize start = 0;
    for (gsize end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

inline std::string bin(const char* program) {
    const gchar* dir = g_getenv("MORWEN_BIN_DIR");
    return std::string(dir ? dir : ".") + "/" + program;
}

struct RunResult {
    int status = -1;  // exit status; -1 when the program did not exit normally
    std::string out;
    std::string err;
};

// One row of a command-line table: the arguments and everything the run must give back.
struct ExpectedRun {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
};

struct RunOptions {
    std::string cwd;
    // Variables to set; a value of nullopt unsets the variable.
    std::map<std::string, std::optional<std::string>> env;
    std::string stdout_path;  // when set, standard output goes to this file
};

// Waits for the program to end. If it cannot be started or its output cannot be read, the current
// test is marked as failed and the status stays -1.
inline RunResult run(const std::vector<std::string>& args, const RunOptions& options = {}) {
    RunResult result;
    // Standard output is piped only when no file is to receive it, because the launcher accepts
    // just one destination for it.
    g_autoptr(GSubprocessLauncher) launcher =
        g_subprocess_launcher_new(static_cast<GSubprocessFlags>(
            G_SUBPROCESS_FLAGS_STDERR_PIPE |
            (options.stdout_path.empty() ? G_SUBPROCESS_FLAGS_STDOUT_PIPE : 0)));
    if (!options.stdout_path.empty())
        g_subprocess_launcher_set_stdout_file_path(launcher, options.stdout_path.c_str());
    if (!options.cwd.empty()) g_subprocess_launcher_set_cwd(launcher, options.cwd.c_str());
    for (const auto& [name, value] : options.env) {
        if (value)
            g_subprocess_launcher_setenv(launcher, name.c_str(), value->c_str(), TRUE);
        else
            g_subprocess_launcher_unsetenv(launcher, name.c_str());
    }
    // The array borrows the strings in args and needs the closing null that spawnv looks for.
    std::vector<const gchar*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    g_autoptr(GError) error = nullptr;
    g_autoptr(GSubprocess) process = g_subprocess_launcher_spawnv(launcher, argv.data(), &error);
    if (!process) {
        ADD_FAILURE() << "cannot start " << args[0] << ": " << error->message;
        return result;
    }
    g_autoptr(GBytes) out = nullptr;
    g_autoptr(GBytes) err = nullptr;
    // Reads both pipes together and waits for the exit, so a program that fills one of them cannot
    // block. The exit status can be asked for only after this.
    if (!g_subprocess_communicate(process, nullptr, nullptr, &out, &err, &error)) {
        ADD_FAILURE() << error->message;
        return result;
    }
    auto text = [](GBytes* bytes) {
        // There are no bytes when output went to a file, and out is then empty.
        if (!bytes) return std::string();
        gsize size = 0;
        const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
        return std::string(data, size);
    };
    result.out = text(out);
    result.err = text(err);
    // The exit status may be read only after a normal exit; a program ended by a signal keeps -1.
    if (g_subprocess_get_if_exited(process)) result.status = g_subprocess_get_exit_status(process);
    return result;
}

}  // namespace test_support
