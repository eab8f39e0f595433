// The agent state behind one agent handle: its role and identity, its streams with their
// components and gatherers, and the check-list set; the poll step, the transmit step and the
// per-stream operations the C interface calls under the agent mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "candidate.hpp"
#include "conncheck/checklist_set.hpp"
#include "conncheck/types.hpp"
#include "error.hpp"
#include "gathering.hpp"

namespace kelp_ice {

enum class GatheringState : std::uint8_t { NotStarted = 0, Running = 1, Complete = 2 };

struct ComponentState {
    std::optional<SelectedPair> selected_pair;
    std::optional<StunGatherer> gatherer;
    std::size_t id = 0;
    ComponentConnectionState state = ComponentConnectionState::New;
    GatheringState gathering_state = GatheringState::NotStarted;
};

struct StreamState {
    std::vector<std::optional<ComponentState>> components;  // slot i holds component i + 1
    std::optional<Credentials> local_credentials;
    std::optional<Credentials> remote_credentials;
    std::size_t id = 0;
    std::size_t checklist_id = 0;

    ComponentState* component(std::size_t component_id);
};

struct AgentSocket {
    std::size_t stream_id = 0;
    std::size_t component_id = 0;
    TransportType transport = TransportType::Udp;
    SocketAddr from;
    SocketAddr to;
};

struct AgentPoll {
    enum class Kind : std::uint32_t {
        Closed = 0,
        WaitUntil = 1,
        AllocateSocket = 2,
        RemoveSocket = 3,
        SelectedPair = 4,
        ComponentStateChange = 5,
        GatheredCandidate = 6,
        GatheringComplete = 7,
    };
    Kind kind = Kind::Closed;
    Instant wait_until;                    // WaitUntil
    AgentSocket socket;                    // AllocateSocket, RemoveSocket
    std::size_t stream_id = 0;             // the rest
    std::size_t component_id = 0;          // SelectedPair, ComponentStateChange, GatheringComplete
    std::optional<SelectedPair> selected;  // SelectedPair
    ComponentConnectionState state = ComponentConnectionState::New;  // ComponentStateChange
    std::optional<GatheredCandidate> gathered;                       // GatheredCandidate

    std::string debug_string() const;
};

struct AgentTransmit {
    std::size_t stream_id = 0;
    Transmit transmit;
};

class AgentState {
public:
    AgentState(bool controlling, bool trickle_ice);

    std::uint64_t id() const { return id_; }
    bool controlling() const { return checkset_.controlling(); }
    bool trickle_ice() const { return trickle_ice_; }
    std::uint64_t tie_breaker() const { return checkset_.tie_breaker(); }
    ConnCheckListSet& checkset() { return checkset_; }
    const std::vector<StreamState>& streams() const { return streams_; }

    std::uint64_t timing_advance_nanos() const;
    void set_timing_advance_nanos(std::uint64_t nanos);
    void set_request_retransmits(const RequestRto& rto);
    const std::optional<RequestRto>& gathering_rto() const { return gathering_rto_; }
    void close(Instant now);

    AgentPoll poll(Instant now);
    std::optional<AgentTransmit> poll_transmit(Instant now);

    // Streams and components. A stream or component id a handle names always exists.
    std::size_t add_stream();
    // The new component id, or AlreadyExists when the check list learnt the id from a remote
    // candidate first.
    AgentResult<std::size_t> add_component(std::size_t stream_id);
    StreamState& stream(std::size_t stream_id);
    ComponentState& component(std::size_t stream_id, std::size_t component_id);
    ConnCheckList* checklist(const StreamState& stream);

    // The stream's local or remote credentials, and its check list's.
    void set_credentials(std::size_t stream_id, Credentials credentials, bool local);

    // AlreadyInProgress when gathering was started on the component before.
    AgentResult<void> gather_candidates(std::size_t stream_id, std::size_t component_id,
                                        const std::vector<StunGatherer::Socket>& sockets,
                                        const std::vector<StunGatherer::StunServer>& stun_servers,
                                        std::vector<StunGatherer::TurnServer> turn_servers);

    // Candidate exchange.
    void add_remote_candidate(std::size_t stream_id, Candidate candidate);
    // True when added, false when redundant; an error for the caller's programming errors.
    AgentResult<bool> add_local_gathered_candidate(std::size_t stream_id,
                                                   GatheredCandidate gathered);
    void end_of_local_candidates(std::size_t stream_id);
    void end_of_remote_candidates(std::size_t stream_id);

    // Data path.
    AgentResult<AgentTransmit> send(std::size_t stream_id, std::size_t component_id,
                                    coral_msg::Bytes data, Instant now);
    AgentResult<void> set_selected_pair(std::size_t stream_id, std::size_t component_id,
                                        CandidatePair pair);
    std::optional<PendingRecv> poll_recv(std::size_t stream_id);

    // Incoming bytes and allocated sockets; the reply borrows `data`.
    AgentResult<HandleRecvReply> handle_incoming_data(std::size_t stream_id,
                                                      std::size_t component_id,
                                                      TransportType transport,
                                                      const SocketAddr& from, const SocketAddr& to,
                                                      coral_msg::Bytes data, Instant now);
    void handle_allocated_socket(std::size_t stream_id, std::size_t component_id,
                                 TransportType transport, const SocketAddr& from,
                                 const SocketAddr& to, const std::optional<SocketAddr>& local,
                                 Instant now);

private:
    StreamState* stream_by_checklist(std::size_t checklist_id);
    std::optional<AgentPoll> poll_gatherers(Instant now, std::optional<Instant>& wait);

    std::uint64_t id_;
    bool trickle_ice_;
    bool closing_ = false;
    ConnCheckListSet checkset_;
    std::vector<StreamState> streams_;
    std::optional<RequestRto> gathering_rto_;
};

// Process-wide agent ids, from 0.
std::uint64_t next_agent_id();

}  // namespace kelp_ice
