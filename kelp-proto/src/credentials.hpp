// ICE short-term credentials of a stream: the user fragment and the password.
#pragma once

#include <string>

namespace kelp_ice {

struct Credentials {
    std::string ufrag;
    std::string passwd;

    bool operator==(const Credentials&) const = default;
    // For logs: the user fragment only, the password masked.
    std::string to_log_string() const;
};

// The ice-char alphabet of RFC 8839 that every random text of the library is drawn from.
inline constexpr const char* ICE_ALPHABET = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+/";

}  // namespace kelp_ice
