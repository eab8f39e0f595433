// The agent's check-list set: one check list per stream, the shared role and tie-breaker, the
// queues of outgoing STUN messages and ready transmissions, pacing by Ta, and the entry points the
// agent drives: the poll step, the transmit step, incoming bytes and allocated sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "conncheck/checklist.hpp"
#include "conncheck/types.hpp"
#include "error.hpp"
#include "stun/message.hpp"

namespace kelp_ice {

using coral_msg::Message;

struct OutgoingStunMessage {
    std::size_t checklist_id = 0;
    StunAgentId agent_id = 0;
    bool is_request = false;
    std::vector<std::uint8_t> data;
    SocketAddr to;
    std::optional<StunAgentId> turn_id;
};

// A transmission of a check list; the agent finds the stream by checklist_id.
struct CheckListTransmit {
    std::size_t checklist_id = 0;
    Transmit transmit;
};

// The check list's share of the reply to received bytes.
struct IncomingDataResult {
    std::optional<coral_msg::Bytes> data;  // UDP application data, borrowed from the input
    bool handled = false;
    bool have_more_data = false;
};

// The whole reply of the stream's incoming-data entry point (TURN path included).
struct HandleRecvReply {
    bool handled = false;
    bool have_more_data = false;
    std::optional<coral_msg::Bytes> data;  // the caller's own bytes
};

class ConnCheckListSet {
public:
    ConnCheckListSet(bool controlling, std::uint64_t tie_breaker);

    // ---- lists ----
    // Appends a list; returns its checklist id.
    std::size_t add_list(ConnCheckList list);
    std::vector<ConnCheckList>& lists() { return lists_; }
    const std::vector<ConnCheckList>& lists() const { return lists_; }
    ConnCheckList* list_by_id(std::size_t checklist_id);
    const ConnCheckList* list_by_id(std::size_t checklist_id) const;
    std::optional<std::size_t> position_of(std::size_t checklist_id) const;

    // ---- agent-wide settings ----
    bool controlling() const { return controlling_; }
    // The role of the set and every list; lists re-sort their checks.
    void set_controlling(bool controlling);
    std::uint64_t tie_breaker() const { return tie_breaker_; }
    Duration timing_advance() const { return timing_advance_; }
    // Values of 5 ms and below are stored as 5 ms.
    void set_timing_advance(Duration ta);
    const std::optional<RequestRto>& request_rto() const { return request_rto_; }
    // Stores the setting and moves every outstanding check request to it.
    void set_request_rto(const RequestRto& rto);
    std::optional<Instant> last_send_time() const { return last_send_time_; }
    // How long a component with nothing left to check waits for the peer's checks before it
    // fails: the lifetime of one check transaction (39.5 s with the default retransmissions).
    Duration peer_check_window() const;
    // How long the controlling agent holds its nomination for a better pair: kNominationHoldTas Ta.
    Duration nomination_hold() const;
    bool closing() const { return closing_; }
    // Ends every check, starts releasing every TURN client and fails every list.
    void close(Instant now);

    // ---- the poll step ----
    CheckListSetPollRet check_set_poll(Instant now);

    // ---- the transmit step's check-list half ----
    std::optional<CheckListTransmit> poll_transmit(Instant now);

    // ---- incoming bytes ----
    // The stream's received bytes after gathering had its share: TURN clients of the set first,
    // then the check list. Fails (nothing changed) when application data of the list is still
    // queued and the bytes take the direct path ("Previous data has not been complete handled
    // yet").
    support::Result<HandleRecvReply, AgentError> handle_incoming_data(
        std::size_t checklist_id, std::size_t component_id, TransportType transport,
        const SocketAddr& from, const SocketAddr& to, coral_msg::Bytes data, Instant now);
    // The classification of bytes for list `position` (direct path or a TURN client's peer data).
    support::Result<IncomingDataResult, AgentError> incoming_data_or_stun(
        std::size_t position, std::size_t component_id, TransportType transport,
        const SocketAddr& from, const SocketAddr& to, coral_msg::Bytes data,
        std::optional<StunAgentId> turn_id, Instant now);
    bool conncheck_incoming_data(std::size_t position, const Message& msg, TransportType transport,
                                 const SocketAddr& from, const SocketAddr& to, StunAgentId agent_id,
                                 std::optional<StunAgentId> turn_id, Instant now);
    void handle_stun_response(std::size_t position, const Message& response, const SocketAddr& from,
                              Instant now);

    // A TCP connection the poll step asked for was opened (local given) or failed (none).
    void handle_allocated_socket(std::size_t checklist_id, std::size_t component_id,
                                 TransportType transport, const SocketAddr& from,
                                 const SocketAddr& to, const std::optional<SocketAddr>& local,
                                 Instant now);

    // ---- data path ----
    // The STUN agent for an application-chosen pair, created and validated towards the remote
    // address when needed; none when the list does not exist.
    std::optional<StunAgentId> agent_for_selected_pair(std::size_t checklist_id,
                                                       const CandidatePair& pair);
    // Application data over a selected pair: direct (TCP framed) or through the list's TURN client.
    support::Result<Transmit, AgentError> send_data(std::size_t checklist_id,
                                                    const SelectedPair& pair, coral_msg::Bytes data,
                                                    Instant now);
    // Whether application data may be handed straight back for the list (nothing queued before it).
    bool direct_data_ready(std::size_t checklist_id) const;

    // ---- resources of dropped checks ----
    void purge_failed_checks(std::size_t position, Instant now);
    // Checks already taken out of list `position`: what only they used is released.
    void release_checks(std::size_t position, std::vector<ConnCheck> checks, Instant now);
    void release_check_resources(std::size_t position, ConnCheck check, Instant now);

    // The STUN messages waiting for the transmit step.
    const std::deque<OutgoingStunMessage>& outgoing() const { return outgoing_; }

private:
    // What serving one list decided: the poll step's result when it ends there, else what the
    // step gathers over its lists.
    struct ListServed {
        std::optional<CheckListSetPollRet> result;
        std::optional<Instant> wake;  // the list's earliest deadline, before pacing
        bool running = false;         // still checking
        bool failed = false;
        bool turn_active = false;   // a TURN client still asks to be polled
        bool transmit_due = false;  // a TURN client has something to send now
    };
    ListServed serve_list(std::size_t position, Instant now);
    // An event of list `position` for the poll step; a selected pair first drops the failed checks.
    CheckListSetPollRet hand_out_event(std::size_t position, ConnCheckEvent event, Instant now);
    std::optional<ConnCheckId> choose_next_check(std::size_t position);
    std::optional<CheckListSetPollRet> start_check(std::size_t position, ConnCheckId id,
                                                   Instant now);
    void queue_check_request(std::size_t position, ConnCheck& check,
                             std::optional<StunAgentId> turn_id);
    Instant earliest_send(Instant now) const;
    void lower_wait(Instant& wait, Instant t, Instant now) const;
    bool handle_binding_request_entry(std::size_t position, const Message& msg,
                                      TransportType transport, const SocketAddr& from,
                                      const SocketAddr& to, StunAgentId agent_id,
                                      std::optional<StunAgentId> turn_id, Instant now);
    // The response, or none when the request is dropped unanswered.
    std::optional<std::vector<std::uint8_t>> handle_binding_request(
        std::size_t position, const Candidate& local, StunAgentId agent_id, const Message& msg,
        const SocketAddr& from, Instant now);
    // The peer's check on `pair` (USE-CANDIDATE when `nominate`): the triggered check, or the
    // selection at once of a nominated pair that is already valid. False when the component
    // holds too many checks to add the one it needs.
    bool trigger_for_request(std::size_t position, const CandidatePair& pair, StunAgentId agent_id,
                             bool nominate, Instant now);
    void queue_response(std::size_t position, StunAgentId agent_id, std::vector<std::uint8_t> bytes,
                        const SocketAddr& to, std::optional<StunAgentId> turn_id);
    std::optional<Transmit> relay_or_frame(ConnCheckList& list, TransportType transport, Transmit t,
                                           std::optional<StunAgentId> turn_id, Instant now);

    std::vector<ConnCheckList> lists_;
    std::deque<OutgoingStunMessage> outgoing_;
    std::deque<CheckListTransmit> ready_;
    std::deque<RemoveSocket> remove_sockets_;
    std::optional<Instant> last_send_time_;
    std::size_t last_served_ = 0;
    Duration timing_advance_ = Duration::from_millis(50);
    std::optional<RequestRto> request_rto_;
    std::uint64_t tie_breaker_ = 0;
    bool controlling_ = false;
    bool completed_ = false;
    bool closing_ = false;
};

}  // namespace kelp_ice
