// ICE candidates: the record, its builder, the RFC 8445 / RFC 6544 priority, the pair of a local
// and a remote candidate, and the SDP "a=candidate:" text in both directions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "stun/types.hpp"
#include "support/result.hpp"

namespace kelp_ice {

using coral_msg::SocketAddr;
using coral_msg::TransportType;

enum class CandidateType : std::uint32_t {
    Host = 0,
    PeerReflexive = 1,
    ServerReflexive = 2,
    Relayed = 3,
};

// "host", "prflx", "srflx", "relay".
std::string_view to_sdp_name(CandidateType type);
// 126, 110, 100, 0.
std::uint32_t type_preference(CandidateType type);

enum class TcpType : std::uint32_t {
    Active = 0,
    Passive = 1,
    So = 2,
};

// "active", "passive", "so".
std::string_view to_sdp_name(TcpType type);

// Why an SDP candidate line was refused; the C parse exports return -(value + 1).
enum class ParseCandidateError : std::uint32_t {
    NotCandidate = 0,
    BadFoundation,
    BadComponentId,
    BadTransportType,
    BadPriority,
    BadAddress,
    BadCandidateType,
    BadExtension,
    Malformed,
};

std::string_view to_string(ParseCandidateError error);
// The agent error that carries a candidate parse failure.
AgentError candidate_parse_error(ParseCandidateError error);

using CandidateExtension = std::pair<std::string, std::string>;

// priority = type preference * 2^24 + (local + other preference) * 2^8 + 256 - component id,
// in wrapping 32-bit arithmetic; the local preference follows the transport and TCP type.
std::uint32_t candidate_priority(CandidateType type, TransportType transport,
                                 std::optional<TcpType> tcp_type, std::uint32_t other_preference,
                                 std::size_t component_id);

class CandidateBuilder;
struct Candidate;

// The priority a check from `local` announces in PRIORITY (RFC 8445 7.1.1): the candidate's own,
// with the type preference (and, for TCP, the direction preference) of a peer-reflexive one.
std::uint32_t peer_reflexive_priority(const Candidate& local);

struct Candidate {
    std::size_t component_id = 1;
    CandidateType candidate_type = CandidateType::Host;
    TransportType transport_type = TransportType::Udp;
    std::string foundation;
    std::uint32_t priority = 0;
    SocketAddr address;
    SocketAddr base_address;
    std::optional<SocketAddr> related_address;
    std::optional<TcpType> tcp_type;  // present exactly for TCP
    std::vector<CandidateExtension> extensions;

    bool operator==(const Candidate&) const = default;

    static CandidateBuilder builder(std::size_t component_id, CandidateType type,
                                    TransportType transport, std::string foundation,
                                    SocketAddr address);

    // "a=candidate:..." without a line terminator; extensions are written after the known fields.
    std::string to_sdp_string() const;
    // One "a=candidate:" line; the parsed priority is kept as given.
    static support::Result<Candidate, ParseCandidateError> from_sdp_string(std::string_view text);
};

class CandidateBuilder {
public:
    CandidateBuilder(std::size_t component_id, CandidateType type, TransportType transport,
                     std::string foundation, SocketAddr address);

    CandidateBuilder& priority(std::uint32_t priority);
    CandidateBuilder& base_address(SocketAddr base);
    CandidateBuilder& related_address(SocketAddr related);
    CandidateBuilder& tcp_type(TcpType type);
    CandidateBuilder& extension(std::string name, std::string value);

    // Refuses a TCP candidate without a TCP type and a UDP one with a TCP type (Failed, with the
    // reason as detail).
    AgentResult<Candidate> build() const;

private:
    Candidate c_;
    std::optional<std::uint32_t> priority_;
    std::optional<SocketAddr> base_;
};

struct CandidatePair {
    Candidate local;
    Candidate remote;

    bool operator==(const CandidatePair&) const = default;

    // Refuses candidates of different components, then of different transports (Failed, with the
    // reason as detail).
    static AgentResult<CandidatePair> create(Candidate local, Candidate remote);
};

}  // namespace kelp_ice
