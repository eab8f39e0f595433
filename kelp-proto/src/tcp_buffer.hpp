// RFC 4571 framing over a TCP byte stream: a 16-bit big-endian length before every message.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kelp_ice {

// The reassembly buffer of one TCP connection: keeps the incomplete tail between segments.
class TcpBuffer {
public:
    void push(std::span<const std::uint8_t> bytes) { buf_.insert(buf_.end(), bytes.begin(), bytes.end()); }
    std::size_t size() const { return buf_.size(); }
    // The payload of the first complete message, taken out of the buffer.
    std::optional<std::vector<std::uint8_t>> pop();

private:
    std::vector<std::uint8_t> buf_;
};

inline std::optional<std::vector<std::uint8_t>> tcp_buffer_pop(TcpBuffer& buffer) { return buffer.pop(); }

// The bytes with their RFC 4571 length prefix; the payload must fit 16 bits.
std::vector<std::uint8_t> tcp_frame(std::span<const std::uint8_t> payload);

}  // namespace kelp_ice
