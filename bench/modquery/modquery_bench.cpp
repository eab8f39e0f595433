// Times whole modquery runs: a generated database of 5,000 packages each requiring three
// others, a 20,000-deep requirement chain, and a query over this system's own package files.
// Each figure is also given as a ratio to a bare process start (--version) measured in the
// same run.
#include <benchmark/benchmark.h>

#include <glib.h>
#include <glib/gstdio.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// Spawns modquery as a child process again and again and reports the wall-clock time of each run.
// The program first writes its generated package files under a temporary directory, whose path is
// kept in data_root. Each benchmark then hands its arguments and a database name to one shared
// runner, which starts a child per iteration and reports the measured time itself. The mean is
// also divided by a process-start time measured once and kept. Generation has to come before the
// benchmarks and removal after them, since the paths are built from data_root.
extern char** environ;

namespace {

// Set by generate_databases; make_dir and run_benchmark build their paths from it, so it must be
// filled before either is called.
std::string data_root;

void write_file(const std::string& path, const std::string& text) {
    g_autoptr(GError) error = nullptr;
    if (!g_file_set_contents(path.c_str(), text.c_str(), -1, &error)) {
        fprintf(stderr, "%s\n", error->message);
        exit(1);
    }
}

std::string make_dir(const std::string& name) {
    const std::string dir = data_root + "/" + name;
    g_mkdir_with_parents(dir.c_str(), 0755);
    return dir;
}

void generate_databases() {
    g_autofree char* root = g_dir_make_tmp("modquery-bench-XXXXXX", nullptr);
    data_root = root;
    const std::string wide = make_dir("wide");
    const int count = 5000;
    for (int i = 0; i < count; i++) {
        std::string text = "Name: p" + std::to_string(i) + "\nDescription: generated\nVersion: 1." +
                           std::to_string(i) + "\n";
        std::string requires_;
        for (int j = 1; j <= 3; j++) {
            // The modulo wraps the requirements round: p0 needs p7, p14 and p21, while p4999 needs
            // p6, p13 and p20. As 7 and 5000 share no factor, steps of 7 from p0 reach all 5,000
            // packages, and the graph has cycles.
            const int dep = (i + j * 7) % count;
            requires_ += (requires_.empty() ? "" : ", ") + ("p" + std::to_string(dep)) + " >= 1";
        }
        text += "Requires: " + requires_ + "\n";
        text += "Cflags: -I/opt/p" + std::to_string(i) + "/include -DP" + std::to_string(i) + "\n";
        text += "Libs: -L/opt/p" + std::to_string(i) + "/lib -lp" + std::to_string(i) + "\n";
        text += "Libs.private: -lm -pthread\n";
        write_file(wide + "/p" + std::to_string(i) + ".pc", text);
    }
    const std::string chain = make_dir("chain");
    const int depth = 20000;
    for (int i = 0; i < depth; i++) {
        std::string text = "Name: c" + std::to_string(i) + "\nDescription: chain\nVersion: 1\n";
        // The last package, c19999, requires nothing, so the chain ends there instead of naming a
        // file that does not exist.
        if (i + 1 < depth) text += "Requires: c" + std::to_string(i + 1) + "\n";
        text += "Cflags: -I/opt/c" + std::to_string(i) + "\nLibs: -lc" + std::to_string(i) + "\n";
        write_file(chain + "/c" + std::to_string(i) + ".pc", text);
    }
}

// Runs modquery once with the given arguments and MODQUERY_LIBDIR; nullptr keeps the default
// search path. Output goes to /dev/null.
double run_once(const std::vector<std::string>& args, const char* libdir) {
    std::vector<std::string> env_strings;
    // Inherited MODQUERY_ variables are dropped so that the caller's settings cannot change what
    // is measured.
    for (char** e = environ; *e; e++)
        if (!g_str_has_prefix(*e, "MODQUERY_")) env_strings.emplace_back(*e);
    if (libdir != nullptr) env_strings.push_back(std::string("MODQUERY_LIBDIR=") + libdir);
    std::vector<char*> envp;
    // Pointers are taken only once env_strings is complete: a later push_back could reallocate it
    // and leave them dangling. The same order holds for argv_strings below.
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<std::string> argv_strings = {MODQUERY_BIN};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // The clock runs from just before the spawn until the child is reaped, so process creation and
    // exit count but building the arguments and environment does not.
    const auto start = std::chrono::steady_clock::now();
    pid_t pid;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
        perror("posix_spawn");
        exit(1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const auto end = std::chrono::steady_clock::now();
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "modquery failed (status %d)\n", status);
        exit(1);
    }
    return std::chrono::duration<double>(end - start).count();
}

// Runs the 50 starts on the first call only; later calls return the stored median, the element at
// index 25 after sorting.
double process_start_seconds() {
    static double baseline = [] {
        std::vector<double> times;
        for (int i = 0; i < 50; i++) times.push_back(run_once({"--version"}, nullptr));
        std::sort(times.begin(), times.end());
        return times[times.size() / 2];
    }();
    return baseline;
}

void run_benchmark(benchmark::State& state, const std::vector<std::string>& args,
                   const std::string& libdir_name) {
    const std::string libdir = libdir_name.empty() ? "" : data_root + "/" + libdir_name;
    const double baseline = process_start_seconds();
    double total = 0;
    for (auto _ : state) {
        // An empty name passes nullptr, not an empty string, which would still set
        // MODQUERY_LIBDIR.
        const double t = run_once(args, libdir_name.empty() ? nullptr : libdir.c_str());
        state.SetIterationTime(t);
        total += t;
    }
    // Mean seconds per run over the baseline: 10 runs totalling 0.5 s against a 0.001 s start give
    // 50.
    state.counters["x_process_start"] = total / state.iterations() / baseline;
}

void BM_ProcessStart(benchmark::State& state) {
    run_benchmark(state, {"--version"}, "");
}
void BM_Wide5000Static(benchmark::State& state) {
    run_benchmark(state, {"--cflags", "--libs", "--static", "p0"}, "wide");
}
void BM_Chain20000(benchmark::State& state) {
    run_benchmark(state, {"--cflags", "--libs", "c0"}, "chain");
}
void BM_RealSystemGio(benchmark::State& state) {
    run_benchmark(state, {"--cflags", "--libs", "gio-2.0"}, "");
}
void BM_RealSystemFontconfigStatic(benchmark::State& state) {
    run_benchmark(state, {"--cflags", "--libs", "--static", "fontconfig"}, "");
}

// UseManualTime makes the library use the values given to SetIterationTime rather than its own
// timing of the loop.
BENCHMARK(BM_ProcessStart)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Wide5000Static)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_Chain20000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_RealSystemGio)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RealSystemFontconfigStatic)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    generate_databases();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_autofree char* cmd = g_strdup_printf("rm -rf '%s'", data_root.c_str());
    return system(cmd) == 0 ? 0 : 1;
}
