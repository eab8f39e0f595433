// The connectivity-check request and the server-reflexive candidate of a mapped address.
#include "conncheck/request.hpp"

#include "stun/attributes.hpp"
#include "stun/ice_attributes.hpp"
#include "stun/message.hpp"
#include "stun/writer.hpp"

namespace kelp_ice {

using coral_msg::StunWriteError;

// Writes the attributes in wire order and stops at the first one that is refused, so the caller
// gets either a finished message or the error, not a partial request.
support::Result<CheckRequest, StunWriteError> build_check_request(std::uint32_t priority,
                                                                  bool nominate, bool controlling,
                                                                  std::uint64_t tie_breaker,
                                                                  std::string_view local_ufrag,
                                                                  const Credentials& remote) {
    // The receiver's fragment comes first: with remote "abcd" and local "wxyz" the text is
    // "abcd:wxyz". The text can be refused, so it is checked before the writer is made.
    std::string username = remote.ufrag + ":" + std::string(local_ufrag);
    auto user = coral_msg::Username::create(username);
    if (!user) return support::fail(user.error());

    auto w = coral_msg::Message::builder_request(coral_msg::BINDING);
    if (auto r = w.add_attribute(coral_msg::Priority(priority)); !r)
        return support::fail(r.error());
    // Exactly one role attribute is written, and either one carries the tie-breaker that settles a
    // role conflict.
    if (controlling) {
        if (auto r = w.add_attribute(coral_msg::IceControlling(tie_breaker)); !r)
            return support::fail(r.error());
    } else {
        if (auto r = w.add_attribute(coral_msg::IceControlled(tie_breaker)); !r)
            return support::fail(r.error());
    }
    if (nominate)
        if (auto r = w.add_attribute(coral_msg::UseCandidate()); !r)
            return support::fail(r.error());
    if (auto r = w.add_attribute(*user); !r) return support::fail(r.error());
    // The peer verifies the request with its own password, so the key is made from the remote
    // credentials rather than the local ones.
    const auto key = coral_msg::to_key(
        coral_msg::IntegrityCredentials(coral_msg::ShortTermCredentials{remote.passwd}),
        coral_msg::IntegrityAlgorithm::Sha1);
    // The integrity hash covers the attributes written before it and FINGERPRINT has to come last,
    // so a new attribute belongs above this step.
    if (auto r = w.add_message_integrity(key, coral_msg::IntegrityAlgorithm::Sha1); !r)
        return support::fail(r.error());
    if (auto r = w.add_fingerprint(); !r) return support::fail(r.error());
    // The id is read before finish(), which consumes the writer.
    const auto tid = w.transaction_id();
    return CheckRequest{std::move(w).finish(), tid};
}

namespace {

bool unusable_mapped(const SocketAddr& a) {
    const auto& ip = a.ip;
    if (a.is_v4()) {
        const bool zero = ip[0] == 0 && ip[1] == 0 && ip[2] == 0 && ip[3] == 0;
        const bool broadcast = ip[0] == 255 && ip[1] == 255 && ip[2] == 255 && ip[3] == 255;
        // Masking with 0xF0 and comparing with 224 matches first bytes 224 to 239, the IPv4
        // multicast range.
        return zero || broadcast || ip[0] == 127 || (ip[0] == 169 && ip[1] == 254) ||
               (ip[0] & 0xF0) == 224;
    }
    // Only the first 15 bytes are folded, so the last one can tell the unspecified address (0)
    // from loopback (1).
    bool all_zero = true;
    for (std::size_t i = 0; i < 15; ++i) all_zero = all_zero && ip[i] == 0;
    return (all_zero && (ip[15] == 0 || ip[15] == 1)) || ip[0] == 0xFF;
}

}  // namespace

// The result is also empty when the builder refuses the candidate, so callers cannot tell that
// case from an unusable address.
std::optional<Candidate> srflx_candidate_from_mapped(
    const SocketAddr& mapped, TransportType transport, std::uint32_t other_preference,
    std::size_t component_id, std::string_view foundation, const SocketAddr& base_address,
    const std::optional<SocketAddr>& related_address, std::optional<TcpType> tcp_type) {
    if (unusable_mapped(mapped)) return std::nullopt;
    SocketAddr address = mapped;
    // An active TCP candidate accepts no connections, so its port is replaced by the discard port:
    // a mapped port of 40000 is advertised as 9. Passive and UDP candidates keep the mapped port.
    if (transport == TransportType::Tcp && tcp_type == TcpType::Active) address.port = 9;
    const auto priority = candidate_priority(CandidateType::ServerReflexive, transport, tcp_type,
                                             other_preference, component_id);
    auto builder = Candidate::builder(component_id, CandidateType::ServerReflexive, transport,
                                      std::string(foundation), address);
    builder.priority(priority).base_address(base_address);
    if (related_address) builder.related_address(*related_address);
    if (tcp_type) builder.tcp_type(*tcp_type);
    auto c = builder.build();
    if (!c) return std::nullopt;
    return std::move(*c);
}

}  // namespace kelp_ice
