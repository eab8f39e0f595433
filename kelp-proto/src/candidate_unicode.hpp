// The letters and numbers of every script that SDP foundations may be made of.
#pragma once

namespace kelp_ice {

// ASCII letters and digits, and any code point that is Unicode Alphabetic or numeric (general
// category Nd, Nl or No).
bool is_unicode_alphanumeric(char32_t c);

}  // namespace kelp_ice
