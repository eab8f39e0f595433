// Shared sink, per-target loggers and spans.
#include "support/logging.hpp"

#include <cstdlib>
#include <map>
#include <mutex>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <unistd.h>

namespace support::logging {

namespace {

// Upper-case level padded to five characters, as in " INFO" or "TRACE".
class LevelFlag final : public spdlog::custom_flag_formatter {
public:
    // The level is the index into names, so the array must follow the order of spdlog's level
    // enum. Its critical level has no word of its own here and prints as "ERROR".
    void format(const spdlog::details::log_msg& msg, const std::tm&,
                spdlog::memory_buf_t& dest) override {
        static constexpr std::string_view names[] = {"TRACE", "DEBUG", " INFO", " WARN",
                                                     "ERROR", "ERROR", "  OFF"};
        const auto name = names[static_cast<int>(msg.level)];
        dest.append(name.data(), name.data() + name.size());
    }
    // The flag holds no state, so a new object is a full copy.
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<LevelFlag>();
    }
};

// The mutex guards filter, installed and loggers. Every logger made by get() writes to the one
// sink, so a change to the sink reaches them all.
struct Registry {
    std::mutex mutex;
    LogFilter filter;  // empty: everything off
    // Tells a filter that was installed from the initial empty one, which install_if_none could
    // not do by looking at the filter.
    bool installed = false;
    std::shared_ptr<spdlog::sinks::stderr_color_sink_mt> sink;
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;

    // Can run again on a live sink: it replaces the colour mode and the formatter as a whole.
    void configure_sink(bool color) {
        sink->set_color_mode(color ? spdlog::color_mode::always : spdlog::color_mode::never);
        auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc,
                                                                     std::string("\n"));
        // The '*' flag has to be registered before set_pattern, which compiles the pattern
        // straight away. Only the level stands between the colour marks, and the literal Z is
        // right because the formatter uses UTC.
        formatter->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v");
        sink->set_formatter(std::move(formatter));
    }
};

// Never destroyed: loggers stay usable from any thread until the process is gone.
Registry& registry() {
    // The initialiser of a function-local static runs once even when several threads arrive
    // together, so no lock is needed to create the registry.
    static Registry* r = [] {
        auto* reg = new Registry;
        reg->sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
        reg->configure_sink(color_wanted());
        return reg;
    }();
    return *r;
}

}  // namespace

spdlog::level::level_enum to_spdlog(LogLevel level) {
    switch (level) {
        case LogLevel::Trace:
            return spdlog::level::trace;
        case LogLevel::Debug:
            return spdlog::level::debug;
        case LogLevel::Info:
            return spdlog::level::info;
        case LogLevel::Warn:
            return spdlog::level::warn;
        case LogLevel::Error:
            return spdlog::level::err;
        case LogLevel::Off:
            return spdlog::level::off;
    }
    // Reached only for a value outside the enumerators, which then logs nothing.
    return spdlog::level::off;
}

// An empty NO_COLOR counts as unset. The terminal test looks at standard error because the sink
// writes there.
bool color_wanted() {
    const char* no_color = std::getenv("NO_COLOR");
    if (no_color != nullptr && *no_color != '\0') return false;
    return isatty(STDERR_FILENO) == 1;
}

namespace {

// The caller must hold r.mutex. The filter is kept for loggers created later, and those already
// handed out get their new level here, so it doesn't matter whether get() or install() came first.
void install_locked(Registry& r, const LogFilter& filter, bool color) {
    r.filter = filter;
    r.installed = true;
    r.configure_sink(color);
    for (auto& [target, logger] : r.loggers) logger->set_level(to_spdlog(filter.level_for(target)));
}

}  // namespace

void install(const LogFilter& filter, bool color) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    install_locked(r, filter, color);
}

// The test and the installation share one lock, so of several concurrent callers only one can get
// true.
bool install_if_none(const LogFilter& filter, bool color) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (r.installed) return false;
    install_locked(r, filter, color);
    return true;
}

// Returns the same logger for the same target each time. Before any filter is installed a new
// logger is off, since the empty filter yields Off; install_locked raises it later.
std::shared_ptr<spdlog::logger> get(std::string_view target) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (auto it = r.loggers.find(target); it != r.loggers.end()) return it->second;
    auto logger = std::make_shared<spdlog::logger>(std::string(target), r.sink);
    logger->set_level(to_spdlog(r.filter.level_for(target)));
    // Trace is the lowest level, so each record that passes is flushed at once and is not left in
    // a buffer if the process dies.
    logger->flush_on(spdlog::level::trace);
    r.loggers.emplace(std::string(target), logger);
    return logger;
}

void flush_all() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    for (auto& [target, logger] : r.loggers) logger->flush();
}

// The logger must not be null, as should_log is called on it here. Whether the span reports is
// settled now: raising the verbosity during its life does not make it log at the end.
Span::Span(std::shared_ptr<spdlog::logger> logger, LogLevel level, std::string name,
           std::string fields)
    : logger_(std::move(logger)),
      level_(to_spdlog(level)),
      name_(std::move(name)),
      fields_(std::move(fields)),
      start_(std::chrono::steady_clock::now()),
      enabled_(logger_->should_log(level_)) {}

Span::~Span() {
    if (!enabled_) return;
    const auto busy = std::chrono::steady_clock::now() - start_;
    const double micros = std::chrono::duration<double, std::micro>(busy).count();
    // Switches unit at one millisecond: 1500 µs prints as "1.50ms" and 250 µs as "250.0µs". The
    // braces in the format are doubled to print literally, giving name{fields}.
    if (micros >= 1000.0) {
        logger_->log(level_, "{}{{{}}}: close time.busy={:.2f}ms", name_, fields_, micros / 1000.0);
    } else {
        logger_->log(level_, "{}{{{}}}: close time.busy={:.1f}µs", name_, fields_, micros);
    }
}

}  // namespace support::logging
