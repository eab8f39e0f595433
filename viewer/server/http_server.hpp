// The HTTP server: "/ws/" and "/snapshot/" open client sessions, everything else is served from
// the embedded files.
#pragma once

#include <memory>

#include "support/result.hpp"

namespace viewer {

class MrwDots;

// Hands over to a running instance, or binds and serves until a console interrupt.
support::Result<void> run_server(std::shared_ptr<MrwDots> dots);

}  // namespace viewer
