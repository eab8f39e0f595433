#include "agent_log.hpp"

#include <cstdlib>
#include <mutex>
#include <string_view>

#include "stun/attributes.hpp"
#include "support/logging.hpp"

namespace kelp_log {

#define KELP_TARGET(fn, name)                              \
    const std::shared_ptr<spdlog::logger>& fn() {          \
        static const auto l = support::logging::get(name); \
        return l;                                          \
    }
KELP_TARGET(agent, "kelp_proto::agent")
KELP_TARGET(capi, "kelp_proto::capi")
KELP_TARGET(component, "kelp_proto::component")
KELP_TARGET(gathering, "kelp_proto::gathering")
KELP_TARGET(stream, "kelp_proto::stream")
KELP_TARGET(tcp, "kelp_proto::tcp")
#undef KELP_TARGET

// Errors only, and the refusal of a TURN server's certificate (a warning of the TLS clients),
// which otherwise would leave a missing relayed candidate unexplained.
constexpr const char* kDefaultFilter = "error,reef_client_openssl=warn,reef_client_builtin=warn";

support::LogFilter filter_from_env(const char* value) {
    if (value != nullptr) {
        const std::string_view text(value);
        const coral_msg::Bytes bytes(reinterpret_cast<const std::uint8_t*>(text.data()),
                                     text.size());
        if (!coral_msg::is_valid_utf8(bytes)) return *support::LogFilter::parse(kDefaultFilter);
        if (auto parsed = support::LogFilter::parse(value)) return *parsed;
    }
    return *support::LogFilter::parse(kDefaultFilter);
}

void init_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        // A host that set up logging itself keeps its own set-up.
        support::logging::install_if_none(filter_from_env(std::getenv("KELP_LOG")),
                                          support::logging::color_wanted());
    });
}

}  // namespace kelp_log
