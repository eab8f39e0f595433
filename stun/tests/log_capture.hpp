// Collects the records of one log target, at every level or from `level` up, for the life of the
// object.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "support/logging.hpp"

// Attaches a ring-buffer sink to a shared logger and sets its level, then undoes both on
// destruction, so captures of one target that overlap must end in reverse order for the first
// level to come back.
class LogCapture {
public:
    explicit LogCapture(const std::string& target,
                        spdlog::level::level_enum level = spdlog::level::trace)
        : logger_(support::logging::get(target)),
          sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096)),
          old_level_(logger_->level()) {
        // Lines read as level, space, text.
        sink_->set_pattern("%l %v");
        logger_->sinks().push_back(sink_);
        logger_->set_level(level);
    }
    ~LogCapture() {
        auto& sinks = logger_->sinks();
        // Removes this object's sink by pointer, leaving the logger's others attached.
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
        logger_->set_level(old_level_);
    }
    // A copy would detach and restore a second time.
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Only the latest 4096 records are kept.
    std::vector<std::string> lines() const { return sink_->last_formatted(); }
    bool contains(const std::string& text) const {
        for (const auto& l : lines()) {
            if (l.find(text) != std::string::npos) return true;
        }
        return false;
    }

private:
    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
    spdlog::level::level_enum old_level_;
};
