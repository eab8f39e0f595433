// Opening an address with the user's default handler for it.
#pragma once

#include <string>

#include "support/result.hpp"

namespace platform {

// Starts the desktop opener ("xdg-open", looked up on PATH) on `url` with an argument vector and
// no shell. The child inherits no descriptor beyond standard input, output and error. A failure to
// start it is an error with the system's reason.
support::Result<void> open_url(const std::string& url);

}  // namespace platform
