// One stream's check list: its candidates, the checks formed from them in descending pair
// priority, the valid and nominated lists, the triggered queue, its STUN agents and TURN clients,
// and the events it has for the poll step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "conncheck/types.hpp"
#include "stun/agent.hpp"
#include "stun/auth.hpp"
#include "turn/events.hpp"
#include "turn/turn_client.hpp"

namespace kelp_ice {

using coral_agent::ShortTermAuth;
using coral_agent::StunAgent;
using reef_client::IpAddr;
using reef_client::TurnClient;

// How checks from a local candidate are sent.
struct LocalCandidateVariant {
    enum class Kind : std::uint8_t { Agent = 0, TcpListener = 1, TcpActive = 2 };
    Kind kind = Kind::Agent;
    StunAgentId agent = 0;  // Agent
};

struct ConnCheckLocalCandidate {
    Candidate candidate;
    LocalCandidateVariant variant;
};

// The STUN agent a check sends through: `Agent`, or `Tcp` whose agent exists once the TCP
// connection is up.
struct ConnCheckVariant {
    enum class Kind : std::uint8_t { Agent, Tcp };
    Kind kind = Kind::Agent;
    std::optional<StunAgentId> agent;  // always set for Agent

    static ConnCheckVariant of_agent(StunAgentId id) { return {Kind::Agent, id}; }
    static ConnCheckVariant tcp() { return {Kind::Tcp, std::nullopt}; }
};

struct ConnCheck {
    ConnCheckId conncheck_id = 0;
    std::size_t checklist_id = 0;
    bool nominate = false;
    CandidatePair pair;
    ConnCheckVariant variant;
    bool controlling = false;
    CheckState state = CheckState::Frozen;
    std::optional<TransactionId> stun_request;
    Credentials remote_credentials;

    // A new Frozen check with the next id from the process-wide counter.
    static ConnCheck create(std::size_t checklist_id, CandidatePair pair, ConnCheckVariant variant,
                            bool nominate, bool controlling, Credentials remote_credentials);
    std::optional<StunAgentId> agent_id() const { return variant.agent; }
    std::string debug_string() const;
};

struct CheckListAgent {
    std::optional<StunAgentId> turn;
    StunAgent agent;
    StunAgentId id = 0;
};

struct CheckTurnClient {
    TurnClient client;
    std::vector<SocketAddr> local_tcp_sockets;
    StunAgentId id = 0;
};

struct PendingTurnPermission {
    StunAgentId turn_id = 0;
    TransportType transport = TransportType::Udp;
    IpAddr peer;
};

struct PendingTurnTcp {
    StunAgentId turn_id = 0;
    ConnCheckId conncheck_id = 0;
    SocketAddr relayed_addr;
    SocketAddr turn_addr;
    SocketAddr peer_addr;
    std::optional<std::uint32_t> turn_connect_id;
    bool allocated = false;
};

// Application data received over TCP or through TURN, waiting for the stream's receive call.
struct PendingRecv {
    std::size_t component_id = 0;
    std::vector<std::uint8_t> data;
};

// What one part of a list's poll step decided. The set's poll step acts on it, and takes the
// earliest wake-up time of all its lists (paced by Ta).
struct ListPollPart {
    std::optional<Instant> wake;  // when this part has something to do again
    bool transmit_due = false;    // a TURN client has something to send now
    bool turn_active = false;     // a TURN client still asks to be polled
    std::optional<CheckListSetPollRet>
        result;  // the poll step ends with this (a socket to open or close)
    // Checks whose TCP connection through a TURN client came up: their requests go out through it.
    std::vector<std::pair<ConnCheckId, StunAgentId>> connected;
};

// How a check the list started goes out.
struct CheckStart {
    enum class Kind : std::uint8_t {
        Request,         // a request through the check's STUN agent (and `turn_id`, when relayed)
        AllocateSocket,  // the application opens the TCP connection `socket` first
        TurnConnect,     // the TURN client connects to the peer first (RFC 6062)
    };
    Kind kind = Kind::Request;
    std::optional<StunAgentId> turn_id;
    RemoveSocket socket;
};

// A transmission of one of the list's STUN agents (a retransmitted request), with how it leaves.
struct StunAgentTransmit {
    Transmit transmit;
    TransportType transport = TransportType::Udp;
    std::optional<StunAgentId> turn;
};

// Why a local candidate was not taken (the caller's programming errors and redundancy).
enum class AddLocalCandidateError {
    Redundant,             // not an error: the result is simply "not added"
    AfterEndOfCandidates,  // "Attempt made to add a local candidate after end-of-candidate
                           // received"
    UnknownComponent,      // "Attempt made to add a local candidate without a corresponding
                           // add_component()"
    MissingTcpType,
    MissingTurnClient,
};
std::string_view to_string(AddLocalCandidateError e);

// RFC 4571 reassembly: the payload of the first complete frame, removed from the buffer.
std::optional<std::vector<std::uint8_t>> tcp_buffer_pop(std::vector<std::uint8_t>& buffer);
// The 2-byte big-endian length prefix followed by the bytes.
std::vector<std::uint8_t> tcp_frame(coral_msg::Bytes bytes);

// The client's server connection is on that 5-tuple (the remote address counts for TCP only).
bool turn_client_uses_5tuple(const TurnClient& client, TransportType transport,
                             const SocketAddr& local, const std::optional<SocketAddr>& remote);

// Limits far above what real agents exchange (a few host, reflexive and relayed candidates per
// component). They bound what a peer, or anyone who saw the signalling, can make a list hold:
// further peer-reflexive remote candidates are refused, further pairs are not formed.
inline constexpr std::size_t kMaxPeerReflexiveCandidatesPerComponent = 100;
inline constexpr std::size_t kMaxChecksPerComponent = 1000;

// The controlling agent holds back its nomination while a pair of higher priority than the best
// valid one can still succeed, for at most this many Ta after all components had a valid pair.
inline constexpr std::uint64_t kNominationHoldTas = 3;

// Checks of one path: same component, transport, local base and TCP type, and the same remote
// candidate. The valid pair of a check and the check itself share a path.
bool same_path(const CandidatePair& a, const CandidatePair& b);

class ConnCheckList {
public:
    // A Running list; both auths keyed with the given passwords for MESSAGE-INTEGRITY (SHA-1).
    ConnCheckList(std::size_t checklist_id, bool controlling, bool trickle_ice,
                  Credentials local_credentials, Credentials remote_credentials);
    // Random credentials (4-character user fragments, 22-character passwords) and a fresh id.
    static ConnCheckList create(bool controlling, bool trickle_ice);

    ConnCheckList(ConnCheckList&&) = default;
    ConnCheckList& operator=(ConnCheckList&&) = default;

    // ---- read access ----
    std::size_t checklist_id() const { return checklist_id_; }
    CheckListState state() const { return state_; }
    bool controlling() const { return controlling_; }
    bool trickle_ice() const { return trickle_ice_; }
    bool local_end_of_candidates() const { return local_end_of_candidates_; }
    bool remote_end_of_candidates() const { return remote_end_of_candidates_; }
    const Credentials& local_credentials() const { return local_credentials_; }
    const Credentials& remote_credentials() const { return remote_credentials_; }
    const std::vector<std::pair<std::size_t, ComponentConnectionState>>& components() const {
        return components_;
    }
    const std::vector<ConnCheckLocalCandidate>& local_candidates() const {
        return local_candidates_;
    }
    const std::vector<Candidate>& remote_candidates() const { return remote_candidates_; }
    const std::deque<ConnCheck>& checks() const { return checks_; }
    // The queued triggered checks, oldest first (nominating ones ahead of the rest).
    std::deque<ConnCheckId> triggered() const;
    const std::vector<ConnCheckId>& valid() const { return valid_; }
    const std::vector<ConnCheckId>& nominated() const { return nominated_; }
    const std::deque<ConnCheckEvent>& events() const { return events_; }
    const std::vector<CheckListAgent>& agents() const { return agents_; }
    const std::vector<CheckTurnClient>& turn_clients() const { return turn_clients_; }
    const std::vector<CheckTurnClient>& closing_turn_clients() const {
        return closing_turn_clients_;
    }
    const std::deque<PendingTurnPermission>& pending_turn_permissions() const {
        return pending_turn_permissions_;
    }
    const std::vector<PendingTurnTcp>& pending_turn_tcp() const { return pending_turn_tcp_; }
    bool has_pending_recv() const { return !pending_recv_.empty(); }

    // ---- components, candidates and credentials (the stream's exports) ----
    // False when the id is already registered ("Component with ID {} already exists in
    // checklist!").
    bool add_component(std::size_t component_id);
    // Accepted when peer-reflexive or before the remote end of candidates, a peer-reflexive one
    // while its component holds fewer than kMaxPeerReflexiveCandidatesPerComponent; pairs it.
    // False when refused.
    bool add_remote_candidate(Candidate candidate);
    // The first remote candidate of that component and transport with that address.
    const Candidate* find_remote_candidate(std::size_t component_id, TransportType transport,
                                           const SocketAddr& address) const;
    // The stream's locally gathered candidate with the TURN client of a relayed one: redundancy,
    // STUN agent or TCP variant, TURN client hand-over, pairing. Ok(true) when added, Ok(false)
    // when dropped as redundant; an error for the caller's programming errors (nothing added).
    support::Result<bool, AddLocalCandidateError> add_local_gathered_candidate(
        Candidate candidate, std::optional<TurnClient> turn);
    void end_of_local_candidates();
    void end_of_remote_candidates();
    void set_local_credentials(Credentials credentials);
    void set_remote_credentials(Credentials credentials);
    // The oldest queued application data.
    std::optional<PendingRecv> poll_recv();

    // ---- pairing and the check list proper ----
    void generate_checks();
    bool add_check(ConnCheck check);
    void insert_check(ConnCheck check);
    // Takes the check out of the list (and out of the triggered queue).
    std::optional<ConnCheck> remove_check(ConnCheckId id);
    ConnCheck* find_check(ConnCheckId id);
    const ConnCheck* find_check(ConnCheckId id) const;
    // The check whose outstanding request has this transaction id.
    ConnCheck* find_check_by_request(const TransactionId& id);
    // Records the check's outstanding request (none: no request).
    void set_check_request(ConnCheck& check, std::optional<TransactionId> id);
    ConnCheck* next_waiting();
    // Fails the components that have nothing left that can succeed once both ends of candidates
    // are known: no selected pair, no check that is waiting, frozen or in progress, no valid pair
    // the controlling agent can still nominate (the controlled agent's valid pairs count only
    // while the peer checks), and no check of the peer for `peer_window` (since the candidates
    // were complete, or since its last request). Returns the next time this can change, when a
    // component is still inside that window.
    std::optional<Instant> check_for_failure(Instant now, Duration peer_window);
    void set_checklist_state(CheckListState s);
    static void set_check_state(ConnCheck& check, CheckState s);
    void dump_check_state() const;
    // Role change: the list's role, then a stable re-sort under it.
    void set_controlling(bool controlling);

    // ---- valid list, nomination and selection ----
    void add_valid(ConnCheckId id, const CandidatePair& pair);
    void remove_valid(const CandidatePair& pair);
    bool is_valid(ConnCheckId id) const;
    // Regular nomination by the controlling agent, at once.
    void nominate() { (void)nominate(Instant{}, Duration::zero()); }
    // Nominates, per component without a nomination under way, its valid pair of the highest
    // priority; while a check of higher priority can still succeed, waits up to `hold` (the
    // returned time is when to try again).
    std::optional<Instant> nominate(Instant now, Duration hold);
    // Returns the component's other checks it dropped, so that their sockets can be released.
    std::vector<ConnCheck> nominated_pair(const CandidatePair& pair);
    // The check `id`, valid, is the component's nominated pair; the same as nominated_pair.
    std::vector<ConnCheck> select_nominated(ConnCheckId id);
    std::optional<std::size_t> matching_check_idx(const CandidatePair& pair) const;
    ConnCheck* matching_check(const CandidatePair& pair);
    // The valid check of a path, preferring the one whose local candidate is reflexive (the
    // address the peer sees) over the one on its base.
    const ConnCheck* valid_check_of_path(const CandidatePair& pair) const;
    ConnCheck* valid_check_of_path(const CandidatePair& pair) {
        return const_cast<ConnCheck*>(std::as_const(*this).valid_check_of_path(pair));
    }
    // A nominating check goes to the front, behind earlier nominating ones.
    void add_triggered(const ConnCheck& check);
    void check_failed(ConnCheckId id);

    // ---- the peer's nominations (controlled side) ----
    // The peer's USE-CANDIDATE for a path is taken unless the component already has another
    // nominated path that is still alive.
    bool takes_peer_nomination(const CandidatePair& pair) const;
    void note_peer_nomination(const CandidatePair& pair);
    bool peer_nominated(const CandidatePair& pair) const;
    // A request of the peer for the component arrived: the component is not dead yet.
    void note_peer_request(std::size_t component_id, Instant now);
    const ConnCheck* nominated_check_of(std::size_t component_id) const;

    // ---- the list's share of the poll step, in the order the step runs them ----
    // Asks the TURN clients for the permissions that pairing queued.
    void request_turn_permissions(Instant now);
    // The active TURN clients: their events (failed permissions, TCP connections through them),
    // then their own timers.
    ListPollPart poll_turn_clients(Instant now);
    // The clients being released, until they are closed.
    ListPollPart poll_closing_turn_clients(Instant now);
    // The oldest queued event.
    std::optional<ConnCheckEvent> take_event();
    // The retransmission timers of the checks in progress: a request that ended unanswered fails
    // its check.
    ListPollPart poll_checks_in_progress(Instant now);
    // The oldest live triggered check that has no request yet, now in progress.
    std::optional<ConnCheckId> next_triggered();
    // The pair foundation of every check, true when a check of it is waiting, in progress or
    // waiting for its TURN permission: such a foundation unfreezes nothing now.
    std::map<std::string, bool> foundation_use() const;
    // Makes the first frozen check of each of `foundations` waiting; returns those it unfroze.
    std::set<std::string> unfreeze_first_of(const std::set<std::string>& foundations);
    // Starts the check: its component is connecting, and it says how the check goes out. None
    // when there is no such check.
    std::optional<CheckStart> start_check(ConnCheckId id, Instant now);

    // ---- the list's share of the transmit step ----
    // The first transmission any TURN client has, active clients first.
    std::optional<Transmit> poll_turn_transmit(Instant now);
    // The first retransmission any STUN agent has.
    std::optional<StunAgentTransmit> poll_agent_transmit(Instant now);

    // ---- received bytes ----
    const ShortTermAuth& local_auth() const { return local_auth_; }
    const ShortTermAuth& remote_auth() const { return remote_auth_; }
    // Application data for the stream's receive call.
    void queue_recv(std::size_t component_id, std::vector<std::uint8_t> data);
    // Appends TCP bytes of the connection and takes out every complete RFC 4571 frame.
    std::vector<std::vector<std::uint8_t>> take_tcp_frames(const SocketAddr& from,
                                                           const SocketAddr& to,
                                                           coral_msg::Bytes data);
    // A check of the pair that succeeded, and a waiting one.
    const ConnCheck* succeeded_check_of_pair(const CandidatePair& pair) const;
    ConnCheck* waiting_check_of_pair(const CandidatePair& pair);
    // An opened TCP socket for a connection through a TURN client (true), handed to that client.
    bool turn_tcp_socket_allocated(const SocketAddr& from, const SocketAddr& to,
                                   const std::optional<SocketAddr>& local, Instant now);
    // The TCP check in progress that waits for the application's connection from `from` to `to`.
    ConnCheck* check_awaiting_socket(std::size_t component_id, const SocketAddr& from,
                                     const SocketAddr& to);
    // Puts `check` in the place of check `old_id`: out of the valid list, into the triggered
    // queue when the old one was queued there.
    void replace_check(ConnCheckId old_id, ConnCheck check);

    // ---- STUN agents and TURN clients ----
    std::pair<StunAgentId, std::size_t> add_stun_agent(StunAgent agent,
                                                       std::optional<StunAgentId> turn);
    StunAgentId new_stun_agent_for(TransportType transport, const SocketAddr& local,
                                   const SocketAddr& remote);
    CheckListAgent* find_stun_agent(TransportType transport, const SocketAddr& local,
                                    const SocketAddr& remote);
    CheckListAgent* stun_agent_by_id(StunAgentId id);
    const CheckListAgent* stun_agent_by_id(StunAgentId id) const;
    std::optional<Candidate> find_local_candidate(TransportType transport,
                                                  const SocketAddr& local) const;
    // The local candidate of a valid pair whose check from `local` came back with `mapped`: the
    // gathered candidate with that address on the same base (server-reflexive), else a
    // peer-reflexive one (RFC 8445 7.2.5.3.1).
    Candidate mapped_local_candidate(const Candidate& local, const SocketAddr& mapped) const;
    CheckTurnClient* turn_client_for_relayed(TransportType transport, const SocketAddr& relayed);
    const CheckTurnClient* turn_client_for_relayed(TransportType transport,
                                                   const SocketAddr& relayed) const;
    CheckTurnClient* turn_client_for_relayed_any(TransportType transport,
                                                 const SocketAddr& relayed);
    CheckTurnClient* turn_client_for_incoming(TransportType transport, const SocketAddr& from,
                                              const SocketAddr& to);
    // Active clients first, then closing ones.
    CheckTurnClient* turn_client_by_id(StunAgentId id);
    // Adds a TURN client under a new id (the stream hands relayed candidates' clients over this
    // way).
    StunAgentId add_turn_client(TurnClient client);
    bool permission_ready(const ConnCheck& check) const;
    // A permission request failed: a later pairing may ask again.
    void forget_permission(StunAgentId turn_id, TransportType transport, const IpAddr& peer);
    // An active TURN client that no check uses any more starts releasing its allocation.
    void release_turn_client(StunAgentId id, Instant now);
    void cancel_check(ConnCheckId id);
    void cancel_check_retransmissions(ConnCheckId id);

    // Moves out the checks `drop` picks; the others keep their order.
    template <class Pred>
    std::vector<ConnCheck> take_checks(Pred drop) {
        std::vector<ConnCheck> taken;
        std::deque<ConnCheck> kept;
        for (auto& c : checks_)
            (drop(c) ? taken.emplace_back(std::move(c)) : kept.emplace_back(std::move(c)));
        checks_ = std::move(kept);
        for (const auto& c : taken) triggered_seq_.erase(c.conncheck_id);
        reindex();
        return taken;
    }
    std::size_t checks_of_component(std::size_t component_id) const;
    // The agent is closing (its checks taken out already): the TURN clients start releasing
    // their allocations, everything else goes, and the list has failed.
    void close(Instant now);

private:
    using PathKey = std::tuple<std::size_t, TransportType, SocketAddr, std::optional<TcpType>,
                               SocketAddr, SocketAddr, std::optional<TcpType>>;
    static PathKey path_key(const CandidatePair& pair);

    // One event of the active TURN client `client_id`; a check whose TCP connection through the
    // client came up, with that client.
    std::optional<std::pair<ConnCheckId, StunAgentId>> handle_turn_event(
        StunAgentId client_id, const reef_client::TurnEvent& event);
    // Rebuilds the lookups over `checks_` after it changed shape.
    void reindex();
    void index_check(std::size_t position);
    // Calls f with the position of every check of the pair's path.
    template <class F>
    void for_each_check_of_path(const CandidatePair& pair, F f) const {
        auto [lo, hi] = checks_by_path_.equal_range(path_key(pair));
        for (auto it = lo; it != hi; ++it)
            if (auto pos = check_pos_.find(it->second); pos != check_pos_.end()) f(pos->second);
    }
    bool has_component(std::size_t id) const;
    void sort_checks();
    ComponentConnectionState* component_state(std::size_t id);
    // The component stays, however long the peer is quiet: it has a selected pair or a check to
    // run, or (controlling agent) a valid pair to nominate or a passive TCP candidate.
    bool component_alive(std::size_t component_id) const;
    std::size_t valid_pair_count(std::size_t component_id) const;
    bool has_nomination(std::size_t component_id) const;
    const ConnCheck* best_valid_check(std::size_t component_id) const;
    bool higher_check_pending(const ConnCheck& best) const;

    std::vector<std::pair<std::size_t, ComponentConnectionState>> components_;
    Credentials local_credentials_;
    Credentials remote_credentials_;
    std::vector<ConnCheckLocalCandidate> local_candidates_;
    std::vector<Candidate> remote_candidates_;
    // Queued triggered checks with the number they were queued under; an entry counts only
    // while `triggered_seq_` holds that number for its id (removal leaves the entry behind).
    std::deque<std::pair<ConnCheckId, std::uint64_t>> triggered_;
    std::unordered_map<ConnCheckId, std::uint64_t> triggered_seq_;
    std::uint64_t next_triggered_seq_ = 0;
    std::deque<ConnCheck> checks_;
    // Lookups over `checks_`: position by id, ids by path, id by outstanding request.
    std::unordered_map<ConnCheckId, std::size_t> check_pos_;
    std::multimap<PathKey, ConnCheckId> checks_by_path_;
    std::map<TransactionId, ConnCheckId> checks_by_request_;
    std::vector<ConnCheckId> valid_;
    std::unordered_map<ConnCheckId, std::size_t> valid_count_;
    std::vector<ConnCheckId> nominated_;
    std::deque<ConnCheckEvent> events_;
    std::vector<CheckListAgent> agents_;
    std::vector<CheckTurnClient> turn_clients_;
    std::vector<CheckTurnClient> closing_turn_clients_;
    std::deque<PendingTurnPermission> pending_turn_permissions_;
    std::set<std::tuple<StunAgentId, TransportType, IpAddr>> requested_permissions_;
    std::deque<PendingRecv> pending_recv_;
    std::vector<PendingTurnTcp> pending_turn_tcp_;
    ShortTermAuth local_auth_;
    ShortTermAuth remote_auth_;
    std::size_t checklist_id_ = 0;
    std::map<std::pair<SocketAddr, SocketAddr>, std::vector<std::uint8_t>> tcp_buffers_;
    // Remote candidates by (component, transport, address), and how many peer-reflexive ones
    // each component holds.
    std::map<std::tuple<std::size_t, TransportType, SocketAddr>, std::size_t> remote_by_address_;
    std::map<std::size_t, std::size_t> peer_reflexive_count_;
    // The path of each component the peer nominated (controlled side).
    std::map<std::size_t, CandidatePair> peer_nominations_;
    // When the list first saw both ends of candidates, and the last request of the peer per
    // component: a component is failed only a peer window after the later of the two.
    std::optional<Instant> candidates_complete_since_;
    std::map<std::size_t, Instant> last_peer_request_;
    std::optional<Instant> nomination_hold_until_;
    bool remote_cap_logged_ = false;
    bool check_cap_logged_ = false;
    bool controlling_ = false;
    bool trickle_ice_ = false;
    bool local_end_of_candidates_ = false;
    bool remote_end_of_candidates_ = false;
    CheckListState state_ = CheckListState::Running;
};

}  // namespace kelp_ice
