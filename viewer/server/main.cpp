// mrw-dots-viewer: parse the command line, set up logging, build the shared state and serve.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "args.hpp"
#include "http_server.hpp"
#include "mrw_dots.hpp"
#include "support/logging.hpp"

namespace {

support::LogFilter log_filter(bool verbose) {
    if (const char* env = std::getenv("SPDLOG_LEVEL")) {
        if (auto filter = support::LogFilter::parse(env)) return *filter;
    }
    return *support::LogFilter::parse(viewer::build_log_filter(verbose));
}

int run(int argc, char** argv) {
    auto parsed = viewer::Args::parse(std::vector<std::string>(argv, argv + argc));
    if (auto* exit = std::get_if<viewer::Args::Exit>(&parsed)) return exit->status;
    auto args = std::get<viewer::Args>(std::move(parsed));

    support::logging::install(log_filter(args.verbose), support::logging::color_wanted());

    auto dots = viewer::MrwDots::create(std::move(args));
    if (!dots) {
        std::fputs(support::format_error_report(dots.error()).c_str(), stderr);
        return 1;
    }
    auto served = viewer::run_server(*dots);
    if (!served) {
        std::fputs(support::format_error_report(served.error()).c_str(), stderr);
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Only SIGPIPE is ignored: a write to a client or pipe that has gone fails with EPIPE instead
    // of ending the process. SIGINT and SIGTERM are left to the server's signal set, which stops
    // it.
    std::signal(SIGPIPE, SIG_IGN);
    const int status = run(argc, argv);
    // Other threads (the watcher, the delayed opener) may still run: end without running static
    // destructors under them.
    support::logging::flush_all();
    std::fflush(nullptr);
    std::_Exit(status);
}
