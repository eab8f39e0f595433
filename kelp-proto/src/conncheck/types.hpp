// The vocabulary shared by the check-list engine and the agent around it: ids, credentials,
// check and check-list states, component states, selected pairs, check-list events and the
// result of the check-list set's poll step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "candidate.hpp"
#include "stun/agent.hpp"
#include "stun/types.hpp"

namespace kelp_ice {

using coral_agent::Duration;
using coral_agent::Instant;
using coral_agent::RequestRto;
using coral_agent::Transmit;
using coral_msg::SocketAddr;
using coral_msg::TransactionId;
using coral_msg::TransportType;

// Numbers the check lists' STUN agents and TURN clients from one process-wide counter.
using StunAgentId = std::uint64_t;
using ConnCheckId = std::uint64_t;

// Next values of the process-wide counters (atomic, from 0).
StunAgentId next_stun_agent_id();
ConnCheckId next_conncheck_id();
std::size_t next_checklist_id();

enum class ComponentConnectionState : std::uint32_t {
    New = 0,
    Connecting = 1,
    Connected = 2,
    Failed = 3
};
std::string_view to_string(ComponentConnectionState s);

// ICE short-term credentials. The password never appears in a display.
struct Credentials {
    std::string ufrag;
    std::string passwd;

    bool operator==(const Credentials&) const = default;
    // "Credentials { ufrag: \"abcd\", passwd: \"[redacted]\" }"
    std::string debug_string() const;
};

enum class CheckState : std::uint8_t {
    Waiting = 0,
    InProgress = 1,
    Succeeded = 2,
    Failed = 3,
    Frozen = 4
};
std::string_view to_string(CheckState s);

enum class CheckListState : std::uint8_t { Running = 0, Completed = 1, Failed = 2 };
std::string_view to_string(CheckListState s);

// The TURN server connection a relayed selected pair sends through.
struct SelectedTurn {
    TransportType transport = TransportType::Udp;
    SocketAddr local_addr;
    SocketAddr remote_addr;

    bool operator==(const SelectedTurn&) const = default;
};

struct SelectedPair {
    CandidatePair candidate_pair;
    StunAgentId local_stun_agent = 0;
    std::optional<SelectedTurn> turn;

    bool operator==(const SelectedPair&) const = default;
};

struct ConnCheckEvent {
    enum class Kind : std::uint32_t { ComponentState = 0, SelectedPair = 1 };
    Kind kind = Kind::ComponentState;
    std::size_t component_id = 0;
    ComponentConnectionState state = ComponentConnectionState::New;  // ComponentState
    std::shared_ptr<SelectedPair> selected;                          // SelectedPair

    static ConnCheckEvent component_state(std::size_t component_id, ComponentConnectionState s) {
        return {Kind::ComponentState, component_id, s, nullptr};
    }
    static ConnCheckEvent selected_pair(std::size_t component_id, SelectedPair pair) {
        return {Kind::SelectedPair, component_id, ComponentConnectionState::New,
                std::make_shared<SelectedPair>(std::move(pair))};
    }
    std::string debug_string() const;
};

// A socket the application must open (AllocateSocket) or close (RemoveSocket).
struct RemoveSocket {
    std::size_t checklist_id = 0;
    std::size_t component_id = 0;
    TransportType transport = TransportType::Udp;
    SocketAddr local_addr;
    SocketAddr remote_addr;

    bool operator==(const RemoveSocket&) const = default;
};

struct CheckListSetPollRet {
    enum class Kind { Closed, AllocateSocket, RemoveSocket, WaitUntil, Event, Completed };
    Kind kind = Kind::WaitUntil;
    std::size_t checklist_id = 0;                  // AllocateSocket, RemoveSocket, Event
    std::size_t component_id = 0;                  // AllocateSocket, RemoveSocket
    TransportType transport = TransportType::Udp;  // AllocateSocket, RemoveSocket
    SocketAddr local_addr;                         // AllocateSocket, RemoveSocket
    SocketAddr remote_addr;                        // AllocateSocket, RemoveSocket
    Instant wait_until;                            // WaitUntil
    ConnCheckEvent event;                          // Event

    static CheckListSetPollRet closed() { return with_kind(Kind::Closed); }
    static CheckListSetPollRet completed() { return with_kind(Kind::Completed); }
    static CheckListSetPollRet wait(Instant t) {
        auto r = with_kind(Kind::WaitUntil);
        r.wait_until = t;
        return r;
    }
    static CheckListSetPollRet socket(Kind k, const RemoveSocket& s) {
        auto r = with_kind(k);
        r.checklist_id = s.checklist_id;
        r.component_id = s.component_id;
        r.transport = s.transport;
        r.local_addr = s.local_addr;
        r.remote_addr = s.remote_addr;
        return r;
    }
    static CheckListSetPollRet of_event(std::size_t checklist_id, ConnCheckEvent e) {
        auto r = with_kind(Kind::Event);
        r.checklist_id = checklist_id;
        r.event = std::move(e);
        return r;
    }
    std::string debug_string() const;

private:
    static CheckListSetPollRet with_kind(Kind k) {
        CheckListSetPollRet r;
        r.kind = k;
        return r;
    }
};

// Candidate identity inside check lists: component, transport, base address, address and TCP
// type equal.
bool candidate_matches(const Candidate& a, const Candidate& b);
bool pair_matches(const CandidatePair& a, const CandidatePair& b);

// A one-line display of a candidate for the log.
std::string candidate_display(const Candidate& c);

// "<local foundation>:<remote foundation>".
std::string pair_foundation(const CandidatePair& pair);

// RFC 8445 6.1.2.3 with G the controlling side's candidate priority.
std::uint64_t pair_priority(const CandidatePair& pair, bool controlling);

}  // namespace kelp_ice
