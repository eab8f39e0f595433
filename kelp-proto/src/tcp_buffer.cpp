/*
 * Turns a TCP byte stream back into length-prefixed messages and builds the same frames for
 * sending. Bytes stay buffered until a whole message is there, so one push may yield several pops
 * or none.
 */
#include "tcp_buffer.hpp"

#include "agent_log.hpp"

namespace kelp_ice {

std::optional<std::vector<std::uint8_t>> TcpBuffer::pop() {
    const std::size_t n = buf_.size();
    if (n < 2) {
        KELP_LOG(kelp_log::tcp(), Trace, "running buffer is currently too small ({} bytes) to provide data", n);
        return std::nullopt;
    }
    const std::size_t len = (std::size_t{buf_[0]} << 8) | buf_[1];
    // Nothing is consumed on a short buffer, so the prefix is read again next time: bytes 00 05
    // give len 5 and need 7 bytes in all. A zero length yields an empty payload, not nullopt.
    if (n < len + 2) {
        KELP_LOG(kelp_log::tcp(), Trace, "not enough data, buf length {} data specifies length {}", n, len);
        return std::nullopt;
    }
    std::vector<std::uint8_t> payload(buf_.begin() + 2, buf_.begin() + static_cast<std::ptrdiff_t>(len + 2));
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(len + 2));
    KELP_LOG(kelp_log::tcp(), Trace, "return {} bytes", len);
    return payload;
}

std::vector<std::uint8_t> tcp_frame(std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> out;
    out.reserve(payload.size() + 2);
    out.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(payload.size() & 0xFF));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

}  // namespace kelp_ice
