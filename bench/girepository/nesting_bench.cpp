// Time and peak memory of typelib-compiler on GIR files nested ever deeper, up to the nesting
// limit: <type> elements inside one parameter, and anonymous records inside one record.
// Each file holds sixteen such nestings side by side. The time is that of parsing and building
// the typelib in this process (time_per_level, for one nesting); the memory is the peak of a
// whole run of the program beyond the same file at depth 1, measured in the same run
// (extra_kb_per_100_levels, for one nesting). Equal figures at every depth mean time and memory
// linear in the depth. TYPELIB_COMPILER in the environment names another program to measure
// the memory of.
#include <benchmark/benchmark.h>

#include "girnode.h"
#include "girparser.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace {

std::string data_root;

const char* compiler() {
    const char* chosen = g_getenv("TYPELIB_COMPILER");
    return chosen ? chosen : TYPELIB_COMPILER;
}

enum Shape { TYPES, RECORDS };

/* Sixteen nestings side by side, each ending in a basic type of its own so that no two share a
 * type blob: enough memory for the peak of a whole run to show it. */
const char* const kInnermost[] = {
    "gboolean", "gint8",  "guint8",  "gint16", "guint16", "gint32",   "guint32",  "gint64",
    "guint64",  "gfloat", "gdouble", "GType",  "utf8",    "filename", "gunichar", "gpointer"};

/* The GIR text of one shape at one depth (levels of the nesting that grows). */
std::string gir_text(Shape shape, int depth) {
    std::string body;
    for (int n = 0; n < int(G_N_ELEMENTS(kInnermost)); n++) {
        const std::string id = std::to_string(n);
        const std::string innermost = std::string("<type name=\"") + kInnermost[n] + "\"/>";
        switch (shape) {
            case TYPES:
                body += "<function name=\"f" + id + "\" c:identifier=\"f" + id +
                        "\"><return-value transfer-ownership=\"none\"><type name=\"none\"/>"
                        "</return-value><parameters><parameter name=\"p\" "
                        "transfer-ownership=\"none\">";
                for (int i = 1; i < depth; i++) body += "<type name=\"GLib.List\">";
                body += innermost;
                for (int i = 1; i < depth; i++) body += "</type>";
                body += "</parameter></parameters></function>";
                break;
            case RECORDS:
                body += "<record name=\"R" + id + "\">";
                for (int i = 0; i < depth; i++) body += "<record>";
                body += "<field name=\"x\">" + innermost + "</field>";
                for (int i = 0; i < depth; i++) body += "</record>";
                body += "</record>";
                break;
        }
    }
    return "<repository version=\"1.2\"><namespace name=\"Deep\" version=\"1.0\">" + body +
           "</namespace></repository>";
}

std::string gir_file(Shape shape, int depth) {
    static std::map<std::pair<int, int>, std::string> files;
    auto key = std::make_pair(int(shape), depth);
    auto it = files.find(key);
    if (it != files.end()) return it->second;
    std::string dir = data_root + "/" + std::to_string(shape) + "-" + std::to_string(depth);
    g_mkdir_with_parents(dir.c_str(), 0755);
    std::string path = dir + "/Deep-1.0.gir";
    std::string text = gir_text(shape, depth);
    if (!g_file_set_contents(path.c_str(), text.c_str(), -1, nullptr)) {
        fprintf(stderr, "cannot write %s\n", path.c_str());
        exit(1);
    }
    return files[key] = path;
}

/* Peak resident memory (KB) of one whole run of the program on the file. */
long peak_of_run(const std::string& gir) {
    std::string out = data_root + "/out.typelib";
    std::vector<std::string> args = {compiler(), gir, "-o", out};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        perror("posix_spawn");
        exit(1);
    }
    int status = 0;
    struct rusage usage;
    wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "typelib-compiler failed on %s (status %d)\n", gir.c_str(), status);
        exit(1);
    }
    return usage.ru_maxrss;
}

long median_peak(const std::string& gir, int runs) {
    std::vector<long> peaks;
    for (int i = 0; i < runs; i++) peaks.push_back(peak_of_run(gir));
    std::sort(peaks.begin(), peaks.end());
    return peaks[peaks.size() / 2];
}

void quiet(const char*, GLogLevelFlags, const char*, gpointer) {}

/* Parses and builds the text in this process, as typelib-compiler does. */
void compile_in_process(const std::string& text) {
    GIrParser* parser = _g_ir_parser_new();
    g_autoptr(GError) error = nullptr;
    GIrModule* module = _g_ir_parser_parse_string(parser, "Deep", "Deep-1.0.gir", text.c_str(),
                                                  gssize(text.size()), &error);
    if (module == nullptr) {
        fprintf(stderr, "parse failed: %s\n", error->message);
        exit(1);
    }
    const guint8* data;
    gsize len;
    GITypelib* typelib = _g_ir_module_build_typelib(module, &data, &len);
    benchmark::DoNotOptimize(len);
    g_typelib_free(typelib);
    _g_ir_parser_free(parser);
}

/* The deepest of each shape that the compiler takes: element nesting is bounded by
 * G_IR_MAX_DEPTH and the file's own elements take part of it. */
const int kTypeRoom = G_IR_MAX_DEPTH - 5;
const int kRecordRoom = G_IR_MAX_DEPTH - 5;
const int kDepths[] = {1, 125, 250, 500, G_IR_MAX_DEPTH - 5};

/* Peak memory of whole runs by shape and depth, measured before anything runs in this process:
 * a spawned child starts in this process's memory, and its peak includes what that held. */
std::map<std::pair<int, int>, long> peaks_kb;

void measure_peaks() {
    for (Shape shape : {TYPES, RECORDS})
        for (int depth : kDepths) peaks_kb[{shape, depth}] = median_peak(gir_file(shape, depth), 9);
}

void BM_Nesting(benchmark::State& state, Shape shape) {
    const int depth = int(state.range(0));
    const std::string text = gir_text(shape, depth);
    for (auto _ : state) compile_in_process(text);
    state.counters["time_per_level"] = benchmark::Counter(
        double(depth), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    const long peak = peaks_kb.at({shape, depth});
    state.counters["peak_kb"] = double(peak);
    state.counters["extra_kb_per_100_levels"] =
        double(peak - peaks_kb.at({shape, 1})) * 100.0 / (depth - 1) / G_N_ELEMENTS(kInnermost);
}

BENCHMARK_CAPTURE(BM_Nesting, types, TYPES)
    ->Arg(125)
    ->Arg(250)
    ->Arg(500)
    ->Arg(kTypeRoom)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Nesting, anonymous_records, RECORDS)
    ->Arg(125)
    ->Arg(250)
    ->Arg(500)
    ->Arg(kRecordRoom)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    g_log_set_default_handler(quiet, nullptr);
    g_autofree char* root = g_dir_make_tmp("nesting-bench-XXXXXX", nullptr);
    data_root = root;
    printf("peak memory of: %s\n", compiler());
    measure_peaks();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_autofree char* cmd = g_strdup_printf("rm -rf '%s'", data_root.c_str());
    return system(cmd) == 0 ? 0 : 1;
}
