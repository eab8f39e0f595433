// Text and byte buffers handed to the caller: allocated here, released by kelp_string_free and
// kelp_free_data (and by the record release calls that own such buffers).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kelp_capi {

// A new NUL-terminated copy of `text`.
char* string_to_c(std::string_view text);
// A new buffer holding exactly `bytes` (NULL when empty).
std::uint8_t* bytes_to_c(std::span<const std::uint8_t> bytes);
void string_release(char* text);
void bytes_release(std::uint8_t* bytes);

}  // namespace kelp_capi
