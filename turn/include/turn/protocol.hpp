// The transport-independent TURN state machine of one connection to one TURN server: the
// allocation handshake, refreshes, permissions, RFC 6062 peer connections, polling and deletion.
// No I/O: every call takes the time; received messages are handed in; what is to be sent comes
// out of poll_transmit.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "stun/agent.hpp"
#include "stun/auth.hpp"
#include "stun/message.hpp"
#include "turn/config.hpp"
#include "turn/events.hpp"
#include "turn/framing.hpp"

namespace reef_client {

using coral_agent::Duration;
using coral_agent::LongTermClientAuth;
using coral_agent::StunAgent;
using coral_msg::Message;
using coral_msg::TransactionId;

// Plain 32-bit seconds, unlike the Durations below, because that is the form of the LIFETIME
// attribute in TURN messages. 1800 s is half an hour.
inline constexpr std::uint32_t ALLOCATION_LIFETIME_SECS = 1800;
inline constexpr std::uint32_t MIN_REFRESH_LIFETIME_SECS = 600;
// The TURN standard fixes this at five minutes. Permission messages carry no lifetime, so the
// client has to keep the time itself.
inline constexpr Duration PERMISSION_LIFETIME = Duration::from_secs(300);
// Subtracted from the lifetime above, this leaves 300 - 60 = 240 s of a permission's life before
// the refresh window opens.
inline constexpr Duration PERMISSION_REFRESH_AHEAD = Duration::from_secs(60);
inline constexpr Duration REQUEST_SPACING = Duration::from_millis(50);
// 39.5 s, written as whole seconds plus nanoseconds. It equals the usual STUN transaction timeout
// over a reliable transport.
inline constexpr Duration CONNECTION_BIND_DEADLINE = Duration{39, 500000000};
// How long a handed-out request for a data connection waits for the caller's answer.
inline constexpr Duration TCP_ALLOCATE_DEADLINE = Duration{39, 500000000};
inline constexpr std::uint64_t MAX_CHALLENGE_RESENDS = 8;

// Keyed by IP address without a port, as TURN grants it. `pending_refresh` can hold several
// transaction ids, so an answer has to be looked up among all of them.
struct Permission {
    bool expired = false;
    Instant expires_at;
    IpAddr ip;
    std::vector<TransactionId> pending_refresh;
    std::string to_string() const;
};

// Wraps a complete Permission, the same type an allocation keeps in `permissions`, so a granted
// one needs no conversion.
struct PendingPermission {
    Permission permission;
    std::vector<TransactionId> transaction_ids;
};

// The requested lifetime is kept with the id because it changes what a success means: in TURN, a
// refresh with lifetime 0 deletes the allocation.
struct PendingRefresh {
    TransactionId id;
    std::uint32_t lifetime = 0;
};

// A CONNECT success carries a connection id but not the peer's address, so the peer is remembered
// here and found again through the transaction id.
struct PendingTcpTurn {
    SocketAddr peer;
    TransactionId id;
};

struct PendingTcpAllocate {
    std::uint32_t connection_id = 0;
    SocketAddr peer_addr;
    std::optional<Instant> initiation_time;
    // The id a response to the server's request must echo; empty where there is no request to
    // answer.
    std::optional<TransactionId> request_transaction_id;
};

struct ConnectionBindInFlight {
    TransactionId id;
    Instant deadline;
    std::uint32_t connection_id = 0;
};

// `pending_transaction_id` has a value while the CONNECTION-BIND for this connection is in flight.
// The address pair says which local socket carries which peer's data.
struct TcpDataChannel {
    std::optional<ConnectionBindInFlight> pending_transaction_id;
    SocketAddr local_addr;
    SocketAddr peer_addr;
};

// Owns everything that depends on one relayed address: permissions, peer connections and the
// requests in flight for them. Erasing an allocation therefore drops the ids its late responses
// would be matched against.
struct Allocation {
    SocketAddr relayed_address;
    TransportType transport = TransportType::Udp;
    bool expired = false;
    Duration lifetime;
    Instant expires_at;
    std::vector<Permission> permissions;
    std::deque<PendingPermission> pending_permissions;
    std::vector<PendingTcpTurn> pending_tcp_turn;
    std::vector<PendingTcpAllocate> pending_tcp_allocate;
    std::vector<TcpDataChannel> tcp_data;
    std::vector<PendingRefresh> pending_refresh;

    Instant refresh_time() const;
    bool has_permission(const IpAddr& ip) const;
};

// The usual path is Initial, InitialSent, Authenticating, Authenticated. The first ALLOCATE goes
// out without credentials, because the realm and nonce needed to sign one arrive only in the
// server's challenge.
enum class AuthStateKind { Initial, InitialSent, Authenticating, Authenticated, Error };
std::string_view to_string(AuthStateKind s);

// The caller drives it by handing in messages and the current time, then draining poll_transmit,
// poll_event and poll. Requests such as create_permission report only local refusals directly; the
// server's verdict comes later as an event. Instances come from create, since the constructor is
// private and create can refuse a configuration.
class TurnClientProtocol {
public:
    // Refused with its text: no families, or a TCP allocation over a UDP connection.
    static support::Result<TurnClientProtocol, std::string> create(StunAgent agent,
                                                                   const TurnConfig& config);

    TransportType transport() const { return stun_agent_.transport(); }
    const SocketAddr& local_addr() const { return stun_agent_.local_addr(); }
    // Dereferenced without a check, so the agent passed to create must have a remote address set.
    const SocketAddr& remote_addr() const { return *stun_agent_.remote_addr(); }
    TransportType allocation_transport() const { return allocation_transport_; }
    std::span<const AddressFamily> families() const { return families_.items(); }
    AuthStateKind state() const { return state_; }
    std::uint64_t request_count() const { return request_count_; }
    // The unfiltered list: check `expired` on each entry, or use relayed_addresses for the live
    // ones.
    const std::vector<Allocation>& allocations() const { return allocations_; }

    // (transport, relayed address) of every allocation that has not expired.
    std::vector<std::pair<TransportType, SocketAddr>> relayed_addresses() const;
    // The unexpired permissions' peers of the unexpired allocations with that transport and
    // address.
    std::vector<IpAddr> permissions_for_relayed(TransportType transport,
                                                const SocketAddr& relayed) const;
    bool have_permission(TransportType transport, const IpAddr& ip) const;

    // One parsed STUN message with the connection it arrived on.
    TurnRecvRet handle_message(const Message& msg, TransportType transport, const SocketAddr& from,
                               const SocketAddr& to, Instant now);

    // Returns one result per call. Anything other than WaitUntil should be acted on and poll
    // called again, since more may be waiting behind it.
    TurnPollRet poll(Instant now);
    std::optional<Transmit> poll_transmit(Instant now);
    std::optional<TurnEvent> poll_event();

    // Success means the requests were accepted for sending, not that the server has deleted
    // anything. The messages still have to be fetched with poll_transmit.
    support::Result<void, DeleteError> delete_allocations(Instant now);
    support::Result<void, CreatePermissionError> create_permission(TransportType transport,
                                                                   const IpAddr& peer, Instant now);
    support::Result<void, TcpConnectError> tcp_connect(const SocketAddr& peer, Instant now);
    // Answers an AllocateTcpSocket result: `id`, `socket` and `peer` repeat its values, and
    // `local` is the address of the opened connection. The TLS clients add a session for `local`
    // after this call and before writing the queued messages, so that those for the new connection
    // have a session to go into.
    support::Result<void, TcpAllocateError> allocated_tcp_socket(
        std::uint32_t id, const Socket5Tuple& socket, const SocketAddr& peer,
        const std::optional<SocketAddr>& local, Instant now);
    // True when that was a data connection, whose TcpClose the next poll reports.
    bool remove_tcp_socket(const SocketAddr& local, const SocketAddr& remote);
    // Hands the transmission straight back instead of queueing it. The payload is still unframed;
    // build_turn_transmit makes the wire bytes.
    support::Result<PendingTurnTransmit, SendError> send_to(TransportType transport,
                                                            const SocketAddr& peer, Data payload,
                                                            Instant now);
    // The transport under the client failed.
    void protocol_error();
    // The stream of this TCP connection can never be framed again: a data connection fails like
    // a refused CONNECTION-BIND, the control connection fails the client.
    void tcp_stream_broken(const SocketAddr& local);

    std::string debug_string() const;

private:
    TurnClientProtocol(StunAgent agent, const TurnConfig& config);

    // The flag is stored because the transmit holds finished bytes, from which a request could be
    // told from a response or indication only by parsing them again.
    struct QueuedTransmit {
        Transmit transmit;
        bool is_request = false;
    };

    // Takes the writer by value and returns the finished bytes. Message integrity covers what
    // precedes it, so attributes must be added before this call.
    std::vector<std::uint8_t> sign(coral_msg::MessageWriter w) const;
    // The caller must store the returned id where the matching handler looks for it, or the
    // response cannot be tied to its request.
    std::pair<Transmit, TransactionId> send_request(std::vector<std::uint8_t> bytes, Instant now);
    std::pair<Transmit, TransactionId> send_initial_allocate(Instant now);
    std::pair<Transmit, TransactionId> send_authenticated_allocate(Instant now);
    // A lifetime of 0 asks the server to delete the allocation; any other value asks for it to be
    // extended.
    std::pair<Transmit, TransactionId> send_refresh(std::uint32_t lifetime, Instant now);
    std::pair<Transmit, TransactionId> send_create_permission(const IpAddr& peer, Instant now);
    std::pair<Transmit, TransactionId> send_connect(const SocketAddr& peer, Instant now);
    // Leaves from `local`, the new data connection, not from the control connection: the server
    // ties the connection id to the connection the request arrives on.
    std::pair<Transmit, TransactionId> send_connection_bind(const SocketAddr& local,
                                                            std::uint32_t connection_id,
                                                            Instant now);
    // Returns no transaction id, unlike the send functions above: a response reuses the id of the
    // request it answers and gets no reply of its own.
    Transmit send_connection_attempt_response(const TransactionId& request, const SocketAddr& peer,
                                              bool failed, Instant now);
    Transmit build_error_response(const Message& request, std::uint16_t code, Instant now);
    void add_family_attributes(coral_msg::MessageWriter& w) const;
    void queue(Transmit t, bool is_request);
    void fail_all_families(bool at_taking_end);
    void set_state(AuthStateKind s);

    TurnRecvRet handle_handshake(const Message& msg, const SocketAddr& from, Instant now);
    // A stale nonce error brings a fresh nonce, so the refused request can be signed again and
    // repeated under a new transaction id.
    TurnRecvRet handle_stale_nonce(const Message& msg, const SocketAddr& from, Instant now);
    TurnRecvRet handle_allocate_success(const Message& msg, Instant now);
    TurnRecvRet handle_allocate_error(const Message& msg, Instant now);
    TurnRecvRet handle_authenticated(const Message& msg, TransportType transport,
                                     const SocketAddr& from, const SocketAddr& to, Instant now);
    TurnRecvRet handle_data_indication(const Message& msg);
    TurnRecvRet handle_connection_attempt(const Message& msg, bool is_request, Instant now);
    TurnRecvRet handle_data_connection_message(const Message& msg, const SocketAddr& from,
                                               const SocketAddr& to, Instant now);
    void fail_data_connection(Allocation& a, std::size_t index);
    void handle_refresh_response(const Message& msg, Instant now);
    bool handle_permission_response(const Message& msg, Instant now);
    TurnRecvRet handle_connect_response(const Message& msg);

    std::optional<Transmit> due_refresh(Instant now);
    // Timeouts and expiries of one kept allocation; its wake-up candidate.
    Instant poll_allocation(Allocation& a, const std::optional<TransactionId>& finished,
                            Instant now, Instant v);

    TransportType allocation_transport_;
    // A copy of its own, so changing the TurnConfig after creation does not affect a running
    // client. SmallSet has no default constructor, so this must be set in the constructor's
    // initializer list.
    SmallSet<AddressFamily> families_;
    StunAgent stun_agent_;
    LongTermClientAuth stun_auth_;
    AuthStateKind state_ = AuthStateKind::Initial;
    std::vector<TransactionId> state_ids_;
    std::vector<Allocation> allocations_;
    std::deque<QueuedTransmit> pending_transmits_;
    // Empty until something has been sent, so the first request has no earlier one to keep its
    // distance from.
    std::optional<Instant> last_send_time_;
    std::deque<TurnEvent> pending_events_;
    // A queue because poll reports one TcpClose per call: two connections removed together take
    // two polls.
    std::deque<Socket5Tuple> pending_socket_removal_;
    std::uint64_t request_count_ = 0;
};

}  // namespace reef_client
