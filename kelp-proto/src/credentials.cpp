/*
 * Formats credentials for logs with a fixed mask replacing the password.
 */
#include "credentials.hpp"

namespace kelp_ice {

std::string Credentials::to_log_string() const { return "Credentials { ufrag: \"" + ufrag + "\", passwd: \"****\" }"; }

}  // namespace kelp_ice
