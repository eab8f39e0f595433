// The BINDING request a connectivity check sends, and the server-reflexive candidate made from a
// mapped address.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "conncheck/types.hpp"
#include "stun/types.hpp"

namespace kelp_ice {

struct CheckRequest {
    std::vector<std::uint8_t> bytes;
    TransactionId transaction_id;
};

// PRIORITY (the given value: peer_reflexive_priority of the local candidate for a check),
// ICE-CONTROLLING or ICE-CONTROLLED, USE-CANDIDATE when nominating, USERNAME "remote:local",
// MESSAGE-INTEGRITY keyed with the remote password, FINGERPRINT.
support::Result<CheckRequest, coral_msg::StunWriteError> build_check_request(
    std::uint32_t priority, bool nominate, bool controlling, std::uint64_t tie_breaker,
    std::string_view local_ufrag, const Credentials& remote);

// None for an unusable mapped address (unspecified, broadcast, loopback, link-local, multicast).
std::optional<Candidate> srflx_candidate_from_mapped(
    const SocketAddr& mapped, TransportType transport, std::uint32_t other_preference,
    std::size_t component_id, std::string_view foundation, const SocketAddr& base_address,
    const std::optional<SocketAddr>& related_address, std::optional<TcpType> tcp_type);

}  // namespace kelp_ice
