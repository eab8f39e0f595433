// The TURN state machine: construction, the allocation handshake, challenges and resends,
// refreshes and the receive dispatch.
#include "turn/protocol.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "log.hpp"
#include "stun/writer.hpp"

namespace reef_client {

using coral_msg::MessageClass;
using coral_msg::MessageType;
using coral_msg::MessageWriter;
namespace msg = reef_msg;

namespace {

// Reports broken preconditions by ending the process. It serves the failures that callers have no
// way to recover from, while a bad configuration comes back as a failed Result from create.
[[noreturn]] void programming_error(const char* text) {
    std::fputs(text, stderr);
    std::fputc('\n', stderr);
    std::abort();
}

// Linear scan, used to match a response's transaction id against the list of ids recorded for a
// request and its resends.
template <class T>
bool contains(const std::vector<T>& v, const T& x) {
    return std::find(v.begin(), v.end(), x) != v.end();
}

}  // namespace

// The switch has no default, so a compiler that warns about unhandled enumerators can point here
// when a state is added.
std::string_view to_string(AuthStateKind s) {
    switch (s) {
        case AuthStateKind::Initial:
            return "Initial";
        case AuthStateKind::InitialSent:
            return "InitialSent";
        case AuthStateKind::Authenticating:
            return "Authenticating";
        case AuthStateKind::Authenticated:
            return "Authenticated";
        case AuthStateKind::Error:
            return "Error";
    }
    // Reached only when s holds a value outside the enumerators; the caller then gets an empty
    // view.
    return {};
}

// The doubled braces are fmt's escape for literal ones, so the output reads "Permission { expired:
// false, ... }".
std::string Permission::to_string() const {
    return fmt::format("Permission {{ expired: {}, expires_at: {}, ip: {} }}", expired,
                       expires_at.to_string(), ip.to_string());
}

// A lifetime above 120 s is refreshed 60 s before expiry, a shorter one half its lifetime before.
// With 600 s that is 540 s in, with 100 s it is 50 s in; at exactly 120 s both rules give 60 s, so
// there is no jump between the branches.
Instant Allocation::refresh_time() const {
    if (lifetime > Duration::from_secs(120)) return expires_at.sub(Duration::from_secs(60));
    return expires_at.sub(
        Duration::from_nanos(static_cast<std::uint64_t>(lifetime.as_nanos_i64().value_or(0)) / 2));
}

// Compares the address without a port and looks at the permission's own expired flag. The
// allocation's expired flag is not consulted, so have_permission tests that one separately.
bool Allocation::has_permission(const IpAddr& ip) const {
    return std::any_of(permissions.begin(), permissions.end(),
                       [&](const Permission& p) { return p.ip == ip && !p.expired; });
}

// Checks what the constructor takes for granted, so these tests must come before it runs.
// Configuration mistakes are returned as text, while an agent without a remote address aborts.
support::Result<TurnClientProtocol, std::string> TurnClientProtocol::create(
    StunAgent agent, const TurnConfig& config) {
    // The constructor seeds families_ with front() of this list, which needs at least one element.
    if (config.address_families().empty())
        return support::fail(std::string("Incorrect number of address families"));
    // A TCP allocation is possible only when the client itself reaches the server over TCP. A UDP
    // allocation passes this test with either agent transport.
    if (config.allocation_transport() == TransportType::Tcp &&
        agent.transport() == TransportType::Udp)
        return support::fail(
            std::string("Cannot create TCP allocation without a TCP client connection"));
    // Requests and responses built here are addressed to remote_addr(), so the client cannot work
    // without one.
    if (!agent.remote_addr()) programming_error("a TURN client needs the server's address");
    return TurnClientProtocol(std::move(agent), config);
}

TurnClientProtocol::TurnClientProtocol(StunAgent agent, const TurnConfig& config)
    : allocation_transport_(config.allocation_transport()),
      families_(config.address_families().front()),
      stun_agent_(std::move(agent)) {
    msg::register_turn_attributes();
    for (auto f : config.address_families()) families_.add(f);
    stun_auth_.set_credentials({config.credentials().username(), config.credentials().password()});
    // Both front() and subspan(1) need at least one algorithm in the list. The first goes in
    // through the setter and the remaining ones are added after it, in configuration order.
    const auto algos = config.supported_integrity();
    stun_auth_.set_supported_integrity(algos.front());
    for (auto a : algos.subspan(1)) stun_auth_.add_supported_integrity(a);
    stun_auth_.set_anonymous_username(config.anonymous_username());
}

// Expired allocations can still sit in allocations_, so they are filtered out here rather than
// assumed gone.
std::vector<std::pair<TransportType, SocketAddr>> TurnClientProtocol::relayed_addresses() const {
    std::vector<std::pair<TransportType, SocketAddr>> out;
    for (const auto& a : allocations_)
        if (!a.expired) out.emplace_back(a.transport, a.relayed_address);
    return out;
}

// An allocation must match in both transport and relayed address and be unexpired. With no match
// the list is empty, which looks the same to the caller as an allocation without active
// permissions.
std::vector<IpAddr> TurnClientProtocol::permissions_for_relayed(TransportType transport,
                                                                const SocketAddr& relayed) const {
    std::vector<IpAddr> out;
    for (const auto& a : allocations_) {
        if (a.transport != transport || a.relayed_address != relayed || a.expired) continue;
        for (const auto& p : a.permissions)
            if (!p.expired) out.push_back(p.ip);
    }
    return out;
}

// The answer covers all live allocations of the transport together and does not tell which of them
// holds the permission.
bool TurnClientProtocol::have_permission(TransportType transport, const IpAddr& ip) const {
    return std::any_of(allocations_.begin(), allocations_.end(), [&](const Allocation& a) {
        return a.transport == transport && !a.expired && a.has_permission(ip);
    });
}

std::string TurnClientProtocol::debug_string() const {
    std::string fams;
    for (auto f : families_.items())
        fams += (fams.empty() ? "" : ", ") + std::string(msg::to_string(f));
    return fmt::format(
        "TurnClientProtocol {{ allocation_transport: {}, families: [{}], state: {}, allocations: "
        "{}, "
        "request_count: {} }}",
        coral_msg::debug_name(allocation_transport_), fams, to_string(state_), allocations_.size(),
        request_count_);
}

// ---- message builders ----

std::vector<std::uint8_t> TurnClientProtocol::sign(MessageWriter w) const {
    // Takes the writer by value because signing is the last step: message integrity covers the
    // attributes before it, so everything else has to be added first. A signing failure aborts
    // instead of letting an unsigned request out.
    auto s = stun_auth_.client_sign_outgoing_message(std::move(w));
    if (!s) programming_error("signing a TURN request failed");
    return std::move(*s).finish();
}

// Registers the request with the STUN agent and returns the transmit together with its transaction
// id. The caller has to store that id where the response handlers look, since an answer with an
// unknown id is ignored or changes nothing.
std::pair<Transmit, TransactionId> TurnClientProtocol::send_request(std::vector<std::uint8_t> bytes,
                                                                    Instant now) {
    auto t = coral_agent::stun_agent_send_request_borrowed(stun_agent_, bytes, remote_addr(), now);
    if (!t) programming_error("the STUN agent refused a TURN request");
    // The id is read back from the encoded bytes, so the same path serves builders that let the
    // message choose its id and those that generate one beforehand.
    const auto id = coral_msg::MessageHeader::from_bytes(bytes)->transaction_id;
    // The transmit borrows from the local byte vector, which dies on return; into_owned gives it
    // its own copy.
    return {std::move(*t).into_owned(), id};
}

// IPv4 is what a TURN server allocates when no family is named, so it is never written out. IPv6
// alone is asked for with the requested-family attribute, whereas IPv4 plus IPv6 sends just the
// additional-family attribute for IPv6.
void TurnClientProtocol::add_family_attributes(MessageWriter& w) const {
    const auto fams = families_.items();
    if (fams.size() == 1) {
        if (fams[0] == AddressFamily::IPV6)
            (void)w.add_attribute(msg::RequestedAddressFamily(AddressFamily::IPV6));
        return;
    }
    for (auto f : fams)
        if (f != AddressFamily::IPV4)
            (void)w.add_attribute(msg::AdditionalAddressFamily(AddressFamily::IPV6));
}

// Any transport other than UDP maps to the TCP protocol number.
static std::uint8_t requested_protocol(TransportType t) {
    return t == TransportType::Udp ? msg::RequestedTransport::UDP : msg::RequestedTransport::TCP;
}

// Goes out unsigned, because the realm and nonce needed for signing arrive with the server's
// challenge. That challenge makes handle_handshake follow up with send_authenticated_allocate.
std::pair<Transmit, TransactionId> TurnClientProtocol::send_initial_allocate(Instant now) {
    REEF_LOG(reef_log::protocol(), Info, "sending initial ALLOCATE");
    // The 40 bytes are the 20-byte header, 8 each for lifetime and requested transport, and 4 for
    // the empty DONT-FRAGMENT. Each family adds at most one 8-byte attribute, so two families
    // reserve 56 and use 48.
    auto w = coral_msg::Message::builder_request(
        msg::ALLOCATE, MessageWriter::with_capacity(40 + 8 * families_.size()));
    (void)w.add_attribute(msg::Lifetime(ALLOCATION_LIFETIME_SECS));
    (void)w.add_attribute(msg::RequestedTransport(requested_protocol(allocation_transport_)));
    (void)w.add_attribute(msg::DontFragment{});
    add_family_attributes(w);
    return send_request(std::move(w).finish(), now);
}

// Serves the first challenge, later nonce changes and the IPv6-only retry. The families are read
// at call time, so a family must be removed from families_ before the call for the request to
// leave it out.
std::pair<Transmit, TransactionId> TurnClientProtocol::send_authenticated_allocate(Instant now) {
    REEF_LOG(reef_log::protocol(), Info, "sending authenticated ALLOCATE");
    auto w = coral_msg::Message::builder_request(
        msg::ALLOCATE,
        MessageWriter::with_capacity(stun_auth_.signature_bytes() + 36 + 8 * families_.size()));
    (void)w.add_attribute(msg::RequestedTransport(requested_protocol(allocation_transport_)));
    (void)w.add_attribute(msg::Lifetime(ALLOCATION_LIFETIME_SECS));
    add_family_attributes(w);
    return send_request(sign(std::move(w)), now);
}

// A lifetime of 0 asks the server to delete the allocation. The caller has to record the lifetime
// beside the returned id, because handle_refresh_response tells a deletion from a renewal by that
// record, not by the response.
std::pair<Transmit, TransactionId> TurnClientProtocol::send_refresh(std::uint32_t lifetime,
                                                                    Instant now) {
    REEF_LOG(reef_log::protocol(), Info, "sending REFRESH lifetime={}", lifetime);
    auto w = coral_msg::Message::builder_request(
        msg::REFRESH, MessageWriter::with_capacity(stun_auth_.signature_bytes() + 28));
    (void)w.add_attribute(msg::Lifetime(lifetime));
    return send_request(sign(std::move(w)), now);
}

// A permission covers an IP address as a whole, so the port is sent as 0.
std::pair<Transmit, TransactionId> TurnClientProtocol::send_create_permission(const IpAddr& peer,
                                                                              Instant now) {
    REEF_LOG(reef_log::protocol(), Info, "sending CREATE_PERMISSION peer_addr={}",
             peer.to_string());
    // The id is generated before the message because the address attribute is XORed with it; the
    // message must carry the same id or the server would decode a different IPv6 address.
    const auto id = TransactionId::generate();
    const msg::XorPeerAddress attr(peer.with_port(0), id);
    // The mask rounds the attribute value up to a multiple of four, as STUN pads attributes: 8
    // bytes for IPv4 and 20 for IPv6 stay as they are. The other 24 bytes are the message header
    // and the attribute's own 4-byte header.
    auto w = coral_msg::Message::builder(
        MessageType::from_class_method(MessageClass::Request, msg::CREATE_PERMISSION), id,
        MessageWriter::with_capacity(((attr.value_len() + 3) & ~std::size_t{3}) +
                                     stun_auth_.signature_bytes() + 24));
    (void)w.add_attribute(attr);
    return send_request(sign(std::move(w)), now);
}

// Unlike a permission, a CONNECT names one peer endpoint, so the port is kept. As there, the
// attribute and the message must share the id.
std::pair<Transmit, TransactionId> TurnClientProtocol::send_connect(const SocketAddr& peer,
                                                                    Instant now) {
    const auto id = TransactionId::generate();
    const msg::XorPeerAddress attr(peer, id);
    auto w = coral_msg::Message::builder(
        MessageType::from_class_method(MessageClass::Request, msg::CONNECT), id,
        MessageWriter::with_capacity(((attr.value_len() + 3) & ~std::size_t{3}) +
                                     stun_auth_.signature_bytes() + 24));
    (void)w.add_attribute(attr);
    return send_request(sign(std::move(w)), now);
}

// Ties a new TCP data connection, identified by its local address, to the connection id given. The
// response comes in on that same local address, which is how handle_message tells it from control
// traffic.
std::pair<Transmit, TransactionId> TurnClientProtocol::send_connection_bind(
    const SocketAddr& local, std::uint32_t connection_id, Instant now) {
    REEF_LOG(reef_log::protocol(), Info, "sending CONNECTION BIND local_addr={} remote_addr={}",
             local.to_string(), remote_addr().to_string());
    const auto id = TransactionId::generate();
    auto w = coral_msg::Message::builder(
        MessageType::from_class_method(MessageClass::Request, msg::CONNECTION_BIND), id,
        MessageWriter::with_capacity(stun_auth_.signature_bytes() + 28));
    (void)w.add_attribute(msg::ConnectionId(connection_id));
    // The agent addresses the transmit as control traffic, so the source and transport are
    // overwritten afterwards; the destination stays the server.
    auto t = send_request(sign(std::move(w)), now);
    // The agent keeps the transaction; the request itself leaves on the data connection.
    t.first.from = local;
    t.first.transport = TransportType::Tcp;
    return t;
}

// Reuses the request's transaction id, which is how the server pairs the answer with its request.
// The peer is used for the log line alone and is not part of the message.
Transmit TurnClientProtocol::send_connection_attempt_response(const TransactionId& request,
                                                              const SocketAddr& peer, bool failed,
                                                              Instant now) {
    REEF_LOG(reef_log::protocol(), Info, "sending CONNECTION ATTEMPT response peer_addr={}",
             peer.to_string());
    const auto cls = failed ? MessageClass::Error : MessageClass::Success;
    std::optional<coral_msg::ErrorCode> code;
    // Only a failure carries an error code; a success response consists of the header and the
    // signature.
    if (failed) code = *coral_msg::ErrorCode::builder(447).build();
    auto w = coral_msg::Message::builder(
        MessageType::from_class_method(cls, msg::CONNECTION_ATTEMPT), request,
        MessageWriter::with_capacity(stun_auth_.signature_bytes() + (code ? code->value_len() : 0) +
                                     20));
    if (code) (void)w.add_attribute(*code);
    // Sent through the agent's plain send rather than send_request, since a response expects no
    // answer and there is no new id to keep.
    auto t = coral_agent::stun_agent_send(stun_agent_, Data::owned(sign(std::move(w))),
                                          remote_addr(), now);
    if (!t) programming_error("the STUN agent refused a response");
    return std::move(*t);
}

// The request supplies the method and transaction id of the answer. code_value must be one the
// ErrorCode builder accepts, because the built result is used directly.
Transmit TurnClientProtocol::build_error_response(const Message& request, std::uint16_t code_value,
                                                  Instant now) {
    const auto code = *coral_msg::ErrorCode::builder(code_value).build();
    auto w = coral_msg::Message::builder_error_response(
        request,
        MessageWriter::with_capacity(stun_auth_.signature_bytes() + code.value_len() + 20));
    (void)w.add_attribute(code);
    auto t = coral_agent::stun_agent_send(stun_agent_, Data::owned(sign(std::move(w))),
                                          remote_addr(), now);
    if (!t) programming_error("the STUN agent refused a response");
    return std::move(*t);
}

// Takes ownership of the bytes so that the transmit can wait in the queue after the caller's
// buffers are gone. The is_request flag is stored with it.
void TurnClientProtocol::queue(Transmit t, bool is_request) {
    pending_transmits_.push_back({std::move(t).into_owned(), is_request});
}

// Adds one failure event for each family still in families_, so a family removed earlier is not
// reported twice. Pushing to the front reverses the order: families IPv4, IPv6 leave the IPv6
// event first.
void TurnClientProtocol::fail_all_families(bool at_taking_end) {
    for (auto f : families_.items()) {
        if (at_taking_end) {
            pending_events_.push_front(TurnEvent::allocation_create_failed(f));
        } else {
            pending_events_.push_back(TurnEvent::allocation_create_failed(f));
        }
    }
}

// The recorded ids belong to the state being left, so they are dropped with it. A new request's id
// must therefore be pushed after this call, not before.
void TurnClientProtocol::set_state(AuthStateKind s) {
    state_ = s;
    state_ids_.clear();
}

// Ends the handshake from outside the response handlers, with the same outcome as a refused
// ALLOCATE: the Error state and a failure event per family.
void TurnClientProtocol::protocol_error() {
    REEF_LOG(reef_log::protocol(), Warn, "protocol produced an error");
    set_state(AuthStateKind::Error);
    fail_all_families(false);
}

// ---- receiving ----

TurnRecvRet TurnClientProtocol::handle_message(const Message& m, TransportType transport,
                                               const SocketAddr& from, const SocketAddr& to,
                                               Instant now) {
    REEF_SPAN(span, reef_log::protocol(), Info, "turn_client_handle_message",
              "now=" + now.to_string());
    // The state alone picks the handler. Initial has no request outstanding and Error is an end
    // state here, so both leave the message to others.
    switch (state_) {
        case AuthStateKind::Initial:
        case AuthStateKind::Error:
            return TurnRecvRet::ignored();
        case AuthStateKind::InitialSent:
        case AuthStateKind::Authenticating:
            REEF_LOG(reef_log::protocol(), Trace, "received STUN message {}", m.to_string());
            return handle_handshake(m, from, now);
        case AuthStateKind::Authenticated:
            REEF_LOG(reef_log::protocol(), Trace, "received STUN message {}", m.to_string());
            // The control connection uses local_addr(); a message that arrived at another local
            // address belongs to a TCP data connection.
            if (to != local_addr()) return handle_data_connection_message(m, from, to, now);
            return handle_authenticated(m, transport, from, to, now);
    }
    return TurnRecvRet::ignored();
}

// Handles answers to ALLOCATE before an allocation exists. Validation has three outcomes: an
// error, a challenge to be answered with newly signed bytes (validated is false), and a response
// whose integrity checked out.
TurnRecvRet TurnClientProtocol::handle_handshake(const Message& m, const SocketAddr& from,
                                                 Instant now) {
    if (!m.is_response()) return TurnRecvRet::ignored();
    // A response to nothing we sent must not touch the credential state.
    if (!contains(state_ids_, m.transaction_id())) return TurnRecvRet::ignored();
    auto v = stun_auth_.client_validate_incoming_message(m);
    if (state_ == AuthStateKind::InitialSent) {
        // The first ALLOCATE was unsigned, so a challenge is the expected answer and the only one
        // that moves the handshake forward.
        if (v && !v->validated) {
            // The agent sees the response before anything is resent, so one it does not accept
            // from this sender triggers no new request.
            if (!coral_agent::stun_handle_message(stun_agent_, m, from))
                return TurnRecvRet::ignored();
            return handle_stale_nonce(m, from, now);
        }
        // Any other answer to the unsigned request, even a success, ends the handshake once the
        // agent accepts it as ours.
        if (!coral_agent::stun_handle_message(stun_agent_, m, from)) return TurnRecvRet::ignored();
        set_state(AuthStateKind::Error);
        fail_all_families(false);
        return TurnRecvRet::handled();
    }
    if (!v) {
        // A 401 to the signed ALLOCATE means the server refused the credentials: waiting for
        // another answer would only end in the transaction's time-out.
        const auto code = m.error_code();
        // The agent is asked last on purpose: short-circuiting keeps it from learning of a
        // response that is about to be ignored, so the transaction stays open for a proper answer.
        if (v.error().reason != coral_agent::LongTermClientAuthError::Reason::Unauthorized ||
            !code || code->code() != coral_msg::ErrorCode::UNAUTHORIZED ||
            !coral_agent::stun_handle_message(stun_agent_, m, from))
            return TurnRecvRet::ignored();
        REEF_LOG(reef_log::protocol(), Error, "TURN server {} refused the credentials: {} {}",
                 remote_addr().to_string(), code->code(), code->reason());
        set_state(AuthStateKind::Error);
        fail_all_families(false);
        return TurnRecvRet::handled();
    }
    // The signed request was challenged again, for instance because the nonce expired; validation
    // has already run, so the resend is signed with the current credential state.
    if (!v->validated) return handle_stale_nonce(m, from, now);
    if (!coral_agent::stun_handle_message(stun_agent_, m, from)) return TurnRecvRet::handled();
    if (m.has_class(MessageClass::Success)) return handle_allocate_success(m, now);
    if (m.has_class(MessageClass::Error)) return handle_allocate_error(m, now);
    return TurnRecvRet::ignored();
}

// Finds the request that owns the challenged transaction id and sends it again under a new id. It
// searches the handshake ids, then each allocation's refreshes, permissions and connects, and
// resent stops the search after the first match. The response must have gone through stun_auth_
// first, because the resend is signed from that state.
TurnRecvRet TurnClientProtocol::handle_stale_nonce(const Message& m, const SocketAddr& from,
                                                   Instant now) {
    const auto& log = reef_log::protocol();
    // Bounds the loop with a server that keeps challenging. The count rises after each resend, so
    // with a limit of N, counts 0 to N still resend, which makes N + 1 resends before giving up. A
    // successful refresh or permission response sets it back to 0.
    if (request_count_ > MAX_CHALLENGE_RESENDS) {
        REEF_LOG(log, Warn, "Too many STALE NONCE replies received, bailing");
        fail_all_families(false);
        set_state(AuthStateKind::Error);
        return TurnRecvRet::handled();
    }
    const auto id = m.transaction_id();
    bool resent = false;
    if ((state_ == AuthStateKind::InitialSent || state_ == AuthStateKind::Authenticating) &&
        contains(state_ids_, id)) {
        auto [t, nid] = send_authenticated_allocate(now);
        queue(std::move(t), true);
        // Assigned directly because set_state would clear state_ids_. Keeping the earlier ids lets
        // a late answer to a previous ALLOCATE still be recognised.
        state_ = AuthStateKind::Authenticating;
        state_ids_.push_back(nid);
        resent = true;
    }
    for (auto& a : allocations_) {
        if (resent) break;
        for (std::size_t i = 0; i < a.pending_refresh.size() && !resent; ++i) {
            if (a.pending_refresh[i].id != id) continue;
            REEF_LOG(log, Info,
                     "Received STALE_NONCE in response to REFRESH for transaction {}, resending",
                     id.to_string());
            // Copied out before the loop below appends to this same vector, since push_back may
            // move its elements. Walking by index and stopping on resent keeps the outer loop
            // valid as well.
            const auto lifetime = a.pending_refresh[i].lifetime;
            auto [t, nid] = send_refresh(lifetime, now);
            // A deleting REFRESH is recorded in every allocation.
            for (auto& b : allocations_)
                if (std::any_of(b.pending_refresh.begin(), b.pending_refresh.end(),
                                [&](const PendingRefresh& r) { return r.id == id; }))
                    b.pending_refresh.push_back({nid, lifetime});
            queue(std::move(t), true);
            resent = true;
        }
        for (auto& p : a.pending_permissions) {
            if (resent || !contains(p.transaction_ids, id)) continue;
            REEF_LOG(log, Info,
                     "Received STALE_NONCE in response to CREATE_PERMISSION {} for transaction {}, "
                     "resending",
                     p.permission.ip.to_string(), id.to_string());
            auto [t, nid] = send_create_permission(p.permission.ip, now);
            // The old id stays in the list, so a response to either attempt can be matched to this
            // permission.
            p.transaction_ids.push_back(nid);
            queue(std::move(t), true);
            resent = true;
        }
        for (auto& p : a.permissions) {
            if (resent || !contains(p.pending_refresh, id)) continue;
            REEF_LOG(log, Info,
                     "Received STALE_NONCE in response to CREATE_PERMISSION {} for transaction {}, "
                     "resending",
                     p.ip.to_string(), id.to_string());
            auto [t, nid] = send_create_permission(p.ip, now);
            p.pending_refresh.push_back(nid);
            queue(std::move(t), true);
            resent = true;
        }
        // A CONNECT challenged by a stale nonce is sent again rather than lost.
        for (auto& c : a.pending_tcp_turn) {
            if (resent || c.id != id) continue;
            auto [t, nid] = send_connect(c.peer, now);
            // The id is replaced, not appended: a pending connect tracks one transaction, so a
            // late answer to the old one no longer matches.
            c.id = nid;
            queue(std::move(t), true);
            resent = true;
        }
    }
    // No pending request owns this id, so nothing was sent, the count is unchanged and the agent
    // is not told.
    if (!resent) return TurnRecvRet::ignored();
    REEF_LOG(log, Trace, "resending request {} as a new transaction", id.to_string());
    // Counted only after a real resend. The agent is then given the response to the old
    // transaction; its verdict is not needed, as the replacement is already queued.
    ++request_count_;
    (void)coral_agent::stun_handle_message(stun_agent_, m, from);
    return TurnRecvRet::handled();
}

// Turns the response into one allocation per requested family that received a relayed address. A
// missing lifetime fails the whole attempt, since no expiry could be set.
TurnRecvRet TurnClientProtocol::handle_allocate_success(const Message& m, Instant now) {
    const auto& log = reef_log::protocol();
    auto lifetime = m.attribute<msg::Lifetime>();
    if (!lifetime) {
        REEF_LOG(log, Info, "Authenticating ALLOCATE response missing Lifetime attributes");
        set_state(AuthStateKind::Error);
        fail_all_families(false);
        return TurnRecvRet::handled();
    }
    // The response carries one lifetime, which applies to every relayed address in it and is
    // counted from the moment of receipt.
    const auto granted = Duration::from_secs(lifetime->seconds());
    const auto expires_at = now.add(granted);
    // Holds the families still waiting for an address. Each match removes one, and what is left at
    // the end is reported as failed.
    std::vector<AddressFamily> remaining(families_.items().begin(), families_.items().end());
    const std::size_t before = allocations_.size();
    for (std::size_t n = 0;; ++n) {
        auto r = m.nth_attribute<msg::XorRelayedAddress>(n);
        if (!r) {
            // Only a missing attribute ends the walk. An address that fails to parse is skipped,
            // and n still advances, so the ones after it are examined.
            if (r.error().kind == coral_msg::StunParseError::Kind::MissingAttribute) break;
            continue;
        }
        const auto relayed = r->second.addr(m.transaction_id());
        auto it = std::find(remaining.begin(), remaining.end(), msg::family_of(relayed));
        // Skips families that were not requested and second addresses of one already served. If
        // IPv4 and IPv6 were requested and two IPv4 addresses come back, the first becomes an
        // allocation and IPv6 is reported as failed.
        if (it == remaining.end()) continue;
        REEF_LOG(log, Info, "New allocation expiring in {}s at {} relayed={} transport={}",
                 lifetime->seconds(), expires_at.to_string(), relayed.to_string(),
                 coral_msg::to_string(allocation_transport_));
        Allocation a;
        a.relayed_address = relayed;
        a.transport = allocation_transport_;
        a.lifetime = granted;
        a.expires_at = expires_at;
        allocations_.push_back(std::move(a));
        pending_events_.push_back(TurnEvent::allocation_created(allocation_transport_, relayed));
        remaining.erase(it);
    }
    for (auto f : remaining) pending_events_.push_back(TurnEvent::allocation_create_failed(f));
    // Partial success is enough: one allocation out of two families still leads to Authenticated,
    // with a failure event for the other family.
    if (allocations_.size() == before) {
        REEF_LOG(log, Warn, "Authenticated ALLOCATE response missing XorRelayedAddress attributes");
        set_state(AuthStateKind::Error);
    } else {
        set_state(AuthStateKind::Authenticated);
    }
    return TurnRecvRet::handled();
}

// Ends the handshake for every error except a 440 answer to a dual-family request, which is
// retried for IPv6 alone.
TurnRecvRet TurnClientProtocol::handle_allocate_error(const Message& m, Instant now) {
    const auto& log = reef_log::protocol();
    auto code = m.error_code();
    if (!code) {
        REEF_LOG(log, Info, "Authenticating ALLOCATE error response missing ErrorCode attribute");
        set_state(AuthStateKind::Error);
        fail_all_families(false);
        return TurnRecvRet::handled();
    }
    // The retry can happen once at most, because removing IPv4 leaves one family and the size test
    // then fails.
    if (code->code() == 440 && families_.size() == 2 && families_.contains(AddressFamily::IPV4)) {
        // Must precede the send, which builds its family attributes from families_. With only IPv6
        // left, the request switches from the additional-family to the requested-family attribute.
        families_.remove(AddressFamily::IPV4);
        REEF_LOG(log, Info,
                 "Attempt to create dual IPv4/6 allocation failed with IPv4 failure. Attempting to "
                 "create IPv6-only allocation");
        // Reported now, since fail_all_families no longer covers IPv4 if the retry fails too.
        pending_events_.push_back(TurnEvent::allocation_create_failed(AddressFamily::IPV4));
        auto [t, nid] = send_authenticated_allocate(now);
        queue(std::move(t), true);
        // Drops the id of the refused request, so the new id has to be pushed afterwards; in the
        // reverse order it would be erased and the answer ignored.
        set_state(AuthStateKind::Authenticating);
        state_ids_.push_back(nid);
        return TurnRecvRet::handled();
    }
    REEF_LOG(log, Warn, "Unknown error code {} returned while authenticating: {}", code->code(),
             code->reason());
    set_state(AuthStateKind::Error);
    fail_all_families(false);
    return TurnRecvRet::handled();
}

// Dispatches control traffic once allocations exist. Responses and requests pass the credential
// check and then the agent before their handler runs, and whatever matches no branch stays
// ignored.
TurnRecvRet TurnClientProtocol::handle_authenticated(const Message& m, TransportType transport,
                                                     const SocketAddr& from, const SocketAddr& to,
                                                     Instant now) {
    REEF_SPAN(span, reef_log::protocol(), Trace, "handle_authenticated_stun",
              fmt::format("allocation_transport={} request_count={} transport={} from={}",
                          coral_msg::to_string(allocation_transport_), request_count_,
                          coral_msg::to_string(transport), from.to_string()));
    (void)to;
    TurnRecvRet ret = TurnRecvRet::ignored();
    // Indications branch off before the credential check because TURN indications are sent without
    // message integrity.
    if (m.has_class(MessageClass::Indication)) {
        if (m.has_method(msg::DATA)) ret = handle_data_indication(m);
        // RFC 6062 servers announce a peer's connection as an indication.
        else if (m.has_method(msg::CONNECTION_ATTEMPT))
            ret = handle_connection_attempt(m, false, now);
    } else if (auto v = stun_auth_.client_validate_incoming_message(m); !v) {
        ret = TurnRecvRet::ignored();
    } else if (!v->validated) {
        // Placed ahead of the agent call because handle_stale_nonce hands the response to the
        // agent itself, once it has found the request to resend.
        ret = handle_stale_nonce(m, from, now);
    } else if (!coral_agent::stun_handle_message(stun_agent_, m, from)) {
        ret = TurnRecvRet::ignored();
    } else if (m.has_class(MessageClass::Request)) {
        if (m.has_method(msg::CONNECTION_ATTEMPT)) ret = handle_connection_attempt(m, true, now);
    } else if (m.has_method(msg::REFRESH)) {
        handle_refresh_response(m, now);
        ret = TurnRecvRet::handled();
    } else if (m.has_method(msg::CREATE_PERMISSION)) {
        // A response that matches no pending permission is reported as ignored and leaves the
        // resend count alone.
        if (handle_permission_response(m, now)) {
            request_count_ = 0;
            ret = TurnRecvRet::handled();
        }
    } else if (m.has_method(msg::CONNECT)) {
        ret = handle_connect_response(m);
    }
    REEF_LOG(reef_log::protocol(), Trace, "return={}", ret.debug_string());
    return ret;
}

// Gathers the attributes in one pass and then looks for an allocation that permits the peer. A
// repeated attribute overrides the earlier one, and a malformed repeat clears it.
TurnRecvRet TurnClientProtocol::handle_data_indication(const Message& m) {
    std::optional<msg::XorPeerAddress> peer;
    std::optional<msg::DataAttribute> data;
    std::optional<msg::Icmp> icmp;
    auto it = m.iter_attributes();
    while (auto a = it.next()) {
        const auto& raw = a->first;
        if (raw.type == msg::XOR_PEER_ADDRESS) {
            auto v = msg::XorPeerAddress::from_raw(raw);
            peer = v ? std::optional(*v) : std::nullopt;
        } else if (raw.type == msg::DATA_ATTR) {
            auto v = msg::DataAttribute::from_raw(raw);
            data = v ? std::optional(std::move(*v)) : std::nullopt;
        } else if (raw.type == msg::ICMP) {
            auto v = msg::Icmp::from_raw(raw);
            icmp = v ? std::optional(*v) : std::nullopt;
        } else if (raw.type.code < 0x8000) {
            // Types below 0x8000 are comprehension-required in STUN, so an unknown one rejects the
            // whole indication; unknown types from 0x8000 up are skipped.
            return TurnRecvRet::ignored();
        }
    }
    if (!peer) return TurnRecvRet::ignored();
    const auto peer_addr = peer->addr(m.transaction_id());
    const auto ip = IpAddr::of(peer_addr);
    for (const auto& a : allocations_) {
        // The first allocation with an active permission for the peer's IP decides the result;
        // without one the indication is dropped.
        if (!a.has_permission(ip)) continue;
        if (data) {
            // The payload is returned as a range within the message instead of a copy, so data()
            // must point into m.bytes(). After a 20-byte header, a 12-byte IPv4 peer address and
            // the 4-byte data header, a 100-byte payload gives 36 to 136.
            const auto start = static_cast<std::size_t>(data->data().data() - m.bytes().data());
            return TurnRecvRet::peer_data(start, start + data->data().size(), a.transport,
                                          peer_addr);
        }
        // Considered only when there is no data attribute, so an indication carrying both is
        // delivered as data.
        if (icmp) {
            auto r = TurnRecvRet::of(TurnRecvRet::Kind::PeerIcmp);
            r.transport = allocation_transport_;
            r.peer = peer_addr;
            r.icmp_type = icmp->icmp_type();
            r.icmp_code = icmp->icmp_code();
            r.icmp_data = icmp->error_data();
            return r;
        }
        return TurnRecvRet::ignored();
    }
    return TurnRecvRet::ignored();
}

// Applies one REFRESH answer to every allocation that recorded its id; the loop does not stop at
// the first match because a deleting REFRESH is recorded in all of them.
void TurnClientProtocol::handle_refresh_response(const Message& m, Instant now) {
    const auto& log = reef_log::protocol();
    const auto id = m.transaction_id();
    // Error 437 counts as good so that a deleting REFRESH ends the same way whether the server
    // confirms it or answers with that code.
    const bool good =
        m.has_class(MessageClass::Success) ||
        (m.has_class(MessageClass::Error) && m.error_code() && m.error_code()->code() == 437);
    bool deleted = false, accepted = false;
    for (auto& a : allocations_) {
        auto it = std::find_if(a.pending_refresh.begin(), a.pending_refresh.end(),
                               [&](const PendingRefresh& r) { return r.id == id; });
        if (it == a.pending_refresh.end()) continue;
        REEF_LOG(log, Debug, "removed pending REFRESH transaction {} with requested lifetime of {}",
                 id.to_string(), it->lifetime);
        // After any other error the pending entry and the expiry time stay as they were.
        if (!good) continue;
        // Tests the lifetime that was requested, as stored when the REFRESH was sent, not the one
        // in the response.
        if (it->lifetime == 0) {
            a.pending_refresh.clear();
            request_count_ = 0;
            deleted = true;
            continue;
        }
        auto lifetime = m.attribute<msg::Lifetime>();
        if (!lifetime) continue;
        // The server's granted value is used, not the requested one. Clearing the whole list also
        // drops the ids of earlier attempts that this answer makes obsolete.
        if (lifetime->seconds() >= MIN_REFRESH_LIFETIME_SECS) {
            a.pending_refresh.clear();
            request_count_ = 0;
            a.expires_at = now.add(Duration::from_secs(lifetime->seconds()));
            accepted = true;
        } else {
            REEF_LOG(
                log, Warn,
                "Server provided an invalid lifetime value ({}) in the REFRESH response, ignoring",
                lifetime->seconds());
            // The server ends the allocation at its own time: keep refreshing on that schedule
            // instead of waiting for an answer that has already come.
            a.pending_refresh.clear();
            request_count_ = 0;
            // The lifetime is stored along with the expiry so that refresh_time follows the short
            // grant: 40 s, for example, would put the next refresh 20 s before expiry.
            a.lifetime = Duration::from_secs(lifetime->seconds());
            a.expires_at = now.add(a.lifetime);
        }
    }
    // Done after the loop because clearing allocations_ inside it would invalidate the iteration.
    // The Error state serves as the end state, so later messages are ignored, and no creation
    // failure is reported.
    if (deleted) {
        allocations_.clear();
        set_state(AuthStateKind::Error);
        REEF_LOG(log, Info, "Successfully deleted allocation");
    } else if (accepted) {
        REEF_LOG(log, Info, "Successfully refreshed allocation");
    }
}

}  // namespace reef_client
