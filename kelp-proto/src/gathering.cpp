/*
 * Gathers the ICE candidates of one component without doing any I/O itself. The constructor queues
 * host candidates and lists the STUN and TURN requests; poll() starts them, hands out candidates
 * and says what to wait for, while poll_transmit() yields bytes to send and handle_data() takes
 * bytes received. A TCP request first needs a socket: poll() asks for it, and allocated_socket()
 * brings the answer. STUN replies put server-reflexive candidates in the queue that poll() drains,
 * and a TURN allocation becomes a relayed candidate that takes its client along.
 */
#include "gathering.hpp"

#include <algorithm>

#include "agent_log.hpp"
#include "conncheck/request.hpp"
#include "stun/message.hpp"
#include "stun/writer.hpp"

namespace kelp_ice {

namespace {

// The wake-up time reported while a TCP socket is awaited. It keeps poll() from reporting Complete
// too early; nothing is cancelled when it passes, and the next poll just sets a new one.
constexpr coral_agent::Duration TCP_SOCKET_WAIT = coral_agent::Duration::from_secs(600);
constexpr std::uint16_t ALLOCATE = 0x0003;

SocketAddr with_port(SocketAddr a, std::uint16_t port) {
    a.port = port;
    return a;
}

std::string transport_name(TransportType t) {
    return std::string(coral_msg::to_string(t));
}

// None when the configuration cannot make a client (logged) or makes none for this transport.
std::unique_ptr<TurnClient> make_turn_client(const SocketAddr& local, const TurnServerConfig& cfg) {
    if (select_turn_client(cfg) == TurnClientKind::None) return nullptr;
    auto client = create_turn_client(cfg, local);
    if (!client) {
        KELP_LOG(kelp_log::gathering(), Warn, "cannot create TURN client: {}", client.error());
        return nullptr;
    }
    return std::make_unique<TurnClient>(std::move(*client));
}

// Each call makes a new message with its own transaction, so the caller must keep the bytes if it
// needs the id later. Failure to add the one attribute ends the process, as there is no request to
// fall back to.
std::vector<std::uint8_t> binding_request() {
    auto writer = coral_msg::Message::builder_request(coral_msg::BINDING);
    if (!writer.add_fingerprint()) {
        KELP_LOG(kelp_log::gathering(), Error,
                 "cannot write the FINGERPRINT of a gathering request");
        std::abort();
    }
    return std::move(writer).finish();
}

// Must run after the send, because the lookup finds the request in the agent by its transaction
// id. With no configured value, or when the lookup finds nothing, the agent's own timing stays in
// force.
void apply_rto(StunAgent& agent, const coral_msg::TransactionId& id,
               const std::optional<RequestRto>& rto) {
    if (!rto) return;
    if (auto req = coral_agent::StunRequestMut::lookup(agent, id)) req->set_request_rto(*rto);
}

}  // namespace

namespace {

// Why an address can give no candidate, or NULL when it can.
const char* unusable_reason(const SocketAddr& addr) {
    const auto& ip = addr.ip;
    // For IPv4 only the first four bytes of the address array are examined. Broadcast and
    // link-local are tested in this branch alone.
    if (addr.is_v4()) {
        if (ip[0] == 0 && ip[1] == 0 && ip[2] == 0 && ip[3] == 0) return "unspecified";
        if (ip[0] == 255 && ip[1] == 255 && ip[2] == 255 && ip[3] == 255) return "broadcast";
        if (ip[0] == 127) return "loopback";
        if (ip[0] == 169 && ip[1] == 254) return "link-local";
        // The mask keeps the high four bits, so 224 (0xE0) to 239 (0xEF) match and 240 (0xF0) does
        // not.
        if ((ip[0] & 0xF0) == 0xE0) return "multicast";
        return nullptr;
    }
    if (std::all_of(ip.begin(), ip.end(), [](std::uint8_t b) { return b == 0; }))
        return "unspecified";
    // The all-zero case has already returned, so this test needs fifteen zero bytes followed by a
    // 1.
    if (std::all_of(ip.begin(), ip.end() - 1, [](std::uint8_t b) { return b == 0; }) && ip[15] == 1)
        return "loopback";
    return ip[0] == 0xFF ? "multicast" : nullptr;
}

}  // namespace

bool address_is_usable(const SocketAddr& addr) {
    return unusable_reason(addr) == nullptr;
}

std::string GatherPoll::debug_string() const {
    switch (kind) {
        case Kind::AllocateSocket:
            return "AllocateSocket { component_id: " + std::to_string(component_id) +
                   ", transport: " + transport_name(transport) +
                   ", local_addr: " + local_addr.to_string() +
                   ", remote_addr: " + remote_addr.to_string() + " }";
        case Kind::WaitUntil:
            return "WaitUntil(" + wait_until.to_string() + ")";
        // A result of this kind must have its candidate set, since it is dereferenced here.
        case Kind::NewCandidate:
            return "NewCandidate(" + candidate->candidate.to_sdp_string() + ")";
        case Kind::Complete:
            return "Complete(" + std::to_string(component_id) + ")";
        case Kind::Finished:
            return "Finished";
    }
    return "Finished";
}

// Nothing is sent here: host candidates go straight to the queue and servers become gather
// requests that start on the first poll. Sockets and servers listed earlier get higher
// preferences.
StunGatherer::StunGatherer(std::size_t component_id, const std::vector<Socket>& sockets,
                           const std::vector<StunServer>& stun_servers,
                           std::vector<TurnServer> turn_servers, std::optional<RequestRto> rto)
    : component_id_(component_id) {
    const std::size_t n_sockets = sockets.size();
    const std::size_t n_turn = turn_servers.size();
    std::size_t hosts = 0;
    // Each host candidate takes the next number as its foundation, so the active and passive
    // candidates of one TCP socket get different ones. Host candidates carry no TURN client, hence
    // the null.
    auto host = [&](TransportType transport, SocketAddr addr, std::optional<TcpType> tcp_type,
                    std::uint32_t other) {
        auto builder = Candidate::builder(component_id, CandidateType::Host, transport,
                                          std::to_string(hosts++), addr);
        builder.priority(
            candidate_priority(CandidateType::Host, transport, tcp_type, other, component_id));
        if (tcp_type) builder.tcp_type(*tcp_type);
        candidates_.push_back(GatheredCandidate{std::move(*builder.build()), nullptr});
    };
    for (std::size_t i = 0; i < n_sockets; ++i) {
        const auto& s = sockets[i];
        if (const char* reason = unusable_reason(s.addr)) {
            KELP_LOG(kelp_log::gathering(), Debug, "no host candidate for {} socket {}: {} address",
                     coral_msg::to_string(s.transport), s.addr.to_string(), reason);
            // Skipping the socket here also skips its STUN requests, so an unusable local address
            // is never used as a base for them.
            continue;
        }
        // Preferences go down in steps of two, leaving the odd value above each for a passive TCP
        // candidate. With two sockets and one TURN server, the sockets get 6 and 4 and the server
        // gets 2; a passive candidate on the first socket gets 7.
        const auto u = static_cast<std::uint32_t>(2 * (n_sockets - i + n_turn));
        if (s.transport == TransportType::Udp) {
            host(TransportType::Udp, s.addr, std::nullopt, u);
        } else {
            // One TCP socket gives two candidates. The active one advertises the discard port 9,
            // because it only opens connections; the passive one keeps the real port and ranks
            // just above it.
            host(TransportType::Tcp, with_port(s.addr, 9), TcpType::Active, u);
            host(TransportType::Tcp, s.addr, TcpType::Passive, u + 1);
        }
        for (const auto& server : stun_servers) {
            // A server is asked only from sockets of its own transport and address family; other
            // combinations produce no request.
            if (server.transport != s.transport || server.addr.family != s.addr.family) continue;
            gather_requests_.push_back(GatherRequest{s.addr, server.addr, std::nullopt,
                                                     component_id, s.transport, u, false, false,
                                                     std::nullopt});
        }
    }
    for (std::size_t j = 0; j < n_turn; ++j) {
        auto& t = turn_servers[j];
        if (t.local.family != t.config.turn_server.family) continue;
        // The transport and server address are copied out first, because the configuration is
        // moved into the request below.
        const auto transport = t.config.client_transport;
        const auto server = t.config.turn_server;
        gather_requests_.push_back(GatherRequest{
            t.local, server, std::move(t.config), component_id, transport,
            static_cast<std::uint32_t>(2 * (n_turn - j)), false, false, std::nullopt});
    }
    // Later candidates continue the numbering after the hosts: with three host candidates,
    // numbered 0 to 2, the next foundation is "3".
    foundation_ = hosts;
    // Comes after the loops because it writes the timing into the TURN configurations already
    // stored in the requests.
    if (rto) set_request_rto(*rto);
}

// TURN requests that have started keep the timing their client was made with. STUN requests read
// rto_ when they are sent, so a TCP one whose binding is still unsent picks up the new value.
void StunGatherer::set_request_rto(const RequestRto& rto) {
    for (auto& g : gather_requests_)
        if (!g.started && g.turn) g.turn->turn_config.set_request_rto(rto);
    rto_ = rto;
}

std::string StunGatherer::next_foundation() {
    return std::to_string(foundation_++);
}

StunGatherer::Request StunGatherer::new_request(const GatherRequest& g, const SocketAddr& base) {
    Request r;
    r.protocol = g.transport;
    // A UDP binding is sent as soon as its request starts, so it is marked as sent here. For TCP
    // the flag stays false until poll_transmit() reaches the request.
    r.sent = g.transport == TransportType::Udp;  // requests over TCP are sent by the transmit step
    r.base_addr = base;
    r.server = g.server;
    r.other_preference = g.other_preference;
    r.component_id = g.component_id;
    return r;
}

void StunGatherer::start_over_tcp(GatherRequest& g, const TcpConnection& connection) {
    // Set before anything can fail, so a request whose TURN client cannot be made is dropped
    // instead of being tried again on each poll.
    g.started = true;
    KELP_LOG(kelp_log::gathering(), Info, "adding TCP socket with local addr {}",
             connection.local.to_string());
    // The base is the connection's real local address, not the port 9 placeholder used to ask for
    // it. handle_data() compares this base with the destination of incoming data.
    Request r = new_request(g, connection.local);
    if (g.turn) {
        auto client = make_turn_client(connection.local, *g.turn);
        if (!client) return;
        r.agent = std::move(client);
    } else {
        auto builder =
            StunAgent::builder(TransportType::Tcp, connection.local).remote_addr(g.server);
        if (rto_) builder.request_retransmits(*rto_);
        r.agent = builder.build();
    }
    requests_.push_back(std::move(r));
}

// Starts what can be started and returns early with at most one socket request; the caller must
// poll again for the rest. UDP requests start at once, while a TCP request starts only when a
// connection for it is known. Each request still waiting for its socket makes sure that a wake-up
// time is set.
std::optional<GatherPoll> StunGatherer::start_requests(Instant now, std::optional<Instant>& wake) {
    for (auto& g : gather_requests_) {
        if (g.started) continue;
        if (g.transport == TransportType::Udp) {
            g.started = true;
            Request r = new_request(g, g.base);
            if (g.turn) {
                auto client = make_turn_client(g.base, *g.turn);
                // The request is already marked as started, so this drops it for good.
                if (!client) continue;
                r.agent = std::move(client);
            } else {
                auto agent =
                    StunAgent::builder(TransportType::Udp, g.base).remote_addr(g.server).build();
                KELP_LOG(kelp_log::gathering(), Trace, "adding gather request UDP from {} to {}",
                         g.base.to_string(), g.server.to_string());
                auto bytes = binding_request();
                auto sent = coral_agent::stun_agent_send_request(agent, bytes, g.server, now);
                if (!sent) {
                    KELP_LOG(kelp_log::gathering(), Error, "cannot send a gathering request: {}",
                             sent.error().to_string());
                    std::abort();
                }
                apply_rto(
                    agent,
                    coral_msg::TransactionId::from_bytes(coral_msg::Bytes(bytes).subspan(8, 12)),
                    rto_);
                // The queued transmission must own its data, because the request bytes end with
                // this block.
                transmits_.push_back(std::move(*sent).into_owned());
                r.agent = std::move(agent);
            }
            requests_.push_back(std::move(r));
            continue;
        }
        const SocketAddr local = with_port(g.base, 9);
        // Connections are found by the address that was asked for, since the caller may report
        // another local address. This lets a second request to the same server share an open
        // connection.
        auto conn = std::find_if(tcp_connections_.begin(), tcp_connections_.end(),
                                 [&](const TcpConnection& c) {
                                     return c.requested_local == local && c.remote == g.server;
                                 });
        if (conn != tcp_connections_.end()) {
            start_over_tcp(g, *conn);
            continue;
        }
        // Two requests can want the same local and remote address. Only the first asks; the second
        // waits here and finds the connection on a later poll. If connecting failed, the pending
        // entry is gone and the second request asks for itself.
        const bool pending =
            std::any_of(pending_tcp_.begin(), pending_tcp_.end(),
                        [&](const PendingTcp& p) { return p.from == local && p.to == g.server; });
        if (g.asked || pending) {
            if (!wake) wake = now.add(TCP_SOCKET_WAIT);
            continue;
        }
        g.asked = true;
        g.asked_at = now;
        pending_tcp_.push_back(PendingTcp{local, g.server});
        KELP_LOG(kelp_log::gathering(), Trace, "adding gather request TCP {} from {} to {}",
                 local.to_string(), g.base.to_string(), g.server.to_string());
        GatherPoll ret;
        ret.kind = GatherPoll::Kind::AllocateSocket;
        ret.component_id = g.component_id;
        ret.transport = TransportType::Tcp;
        ret.local_addr = local;
        ret.remote_addr = g.server;
        return ret;
    }
    return std::nullopt;
}

// The order of the steps matters: socket requests go out first, then queued candidates, then
// progress on running requests. Complete is therefore reported only once the candidate queue is
// empty and nothing is left to wait for.
GatherPoll StunGatherer::poll(Instant now) {
    SUPPORT_SPAN(span, kelp_log::gathering(), Trace, "gatherer_poll", "now=" + now.to_string());
    GatherPoll ret = [&] {
        std::optional<Instant> wake;
        if (auto socket = start_requests(now, wake)) return std::move(*socket);

        if (!candidates_.empty()) {
            GatherPoll r;
            r.kind = GatherPoll::Kind::NewCandidate;
            r.candidate = std::move(candidates_.front());
            candidates_.pop_front();
            KELP_LOG(kelp_log::gathering(), Info, "produced {}",
                     r.candidate->candidate.to_sdp_string());
            // A copy is kept in produced_, newest first, because the candidate itself moves out to
            // the caller.
            produced_.push_front(r.candidate->candidate);
            return r;
        }

        // Keeps the earliest time, so one wake-up serves the request that is due first: with 600 s
        // pending for a socket and a retransmission due in 1 s, the caller is told 1 s.
        auto lower = [&](Instant t) {
            if (!wake || t < *wake) wake = t;
        };
        for (auto it = requests_.begin(); it != requests_.end(); ++it) {
            auto& r = *it;
            if (r.completed) continue;
            if (auto* client_ptr = std::get_if<std::unique_ptr<TurnClient>>(&r.agent)) {
                auto& client = **client_ptr;
                std::optional<Candidate> relayed;
                // Events are taken until an allocation is created or none are left. A failed
                // allocation ends the request but not the loop, so an event queued behind it is
                // still seen.
                while (auto event = client.poll_event()) {
                    using K = reef_client::TurnEvent::Kind;
                    if (event->kind == K::AllocationCreateFailed) {
                        KELP_LOG(kelp_log::gathering(), Debug,
                                 "failed to create allocation on server {} for family {}",
                                 r.server.to_string(),
                                 event->family == reef_msg::AddressFamily::IPV4 ? "IPV4" : "IPV6");
                        r.completed = true;
                    } else if (event->kind == K::AllocationCreated) {
                        r.completed = true;
                        const auto transport = event->transport;
                        std::optional<TcpType> tcp_type;
                        // A relayed TCP candidate is offered as passive: peers connect to the
                        // address on the server.
                        if (transport == TransportType::Tcp) tcp_type = TcpType::Passive;
                        auto builder =
                            Candidate::builder(r.component_id, CandidateType::Relayed, transport,
                                               next_foundation(), event->addr);
                        // A relayed candidate is its own base. The related address is the client's
                        // local address.
                        builder
                            .priority(candidate_priority(CandidateType::Relayed, transport,
                                                         tcp_type, r.other_preference,
                                                         r.component_id))
                            .base_address(event->addr)
                            .related_address(client.local_addr());
                        if (tcp_type) builder.tcp_type(*tcp_type);
                        relayed = std::move(*builder.build());
                        break;
                    }
                }
                if (relayed) {
                    GatherPoll out;
                    out.kind = GatherPoll::Kind::NewCandidate;
                    // The client moves out with the candidate, because it owns the allocation
                    // behind that address. The emptied request must then leave the list.
                    out.candidate = GatheredCandidate{std::move(*relayed), std::move(*client_ptr)};
                    // Erasing invalidates both the iterator and r, which is why the function
                    // returns from here without touching either again.
                    requests_.erase(it);
                    KELP_LOG(kelp_log::gathering(), Info, "produced {}",
                             out.candidate->candidate.to_sdp_string());
                    produced_.push_front(out.candidate->candidate);
                    return out;
                }
                auto p = client.poll(now);
                if (p.kind == reef_client::TurnPollRet::Kind::WaitUntil)
                    lower(p.wait_until);
                else if (p.kind == reef_client::TurnPollRet::Kind::Closed)
                    r.completed = true;
            } else {
                auto& agent = std::get<StunAgent>(r.agent);
                auto p = coral_agent::stun_agent_poll(agent, now);
                if (p.kind == coral_agent::StunAgentPollRet::Kind::WaitUntil)
                    lower(p.wait_until);
                else
                    r.completed = true;
            }
        }
        GatherPoll r;
        // Without a wake-up time, no request is waiting. The first such poll reports Complete with
        // the component id, and later ones report Finished.
        if (wake) {
            r.kind = GatherPoll::Kind::WaitUntil;
            r.wait_until = *wake;
        } else if (completed_) {
            r.kind = GatherPoll::Kind::Finished;
        } else {
            completed_ = true;
            r.kind = GatherPoll::Kind::Complete;
            r.component_id = component_id_;
        }
        return r;
    }();
    KELP_LOG(kelp_log::gathering(), Trace, "gatherer poll ret {}", ret.debug_string());
    return ret;
}

// Sends the first binding of a TCP request. If the send is refused, sent stays false and the next
// poll_transmit() tries again.
std::optional<Transmit> StunGatherer::send_binding(Request& r, Instant now) {
    auto& agent = std::get<StunAgent>(r.agent);
    auto bytes = binding_request();
    auto sent = coral_agent::stun_agent_send_request(agent, bytes, r.server, now);
    if (!sent) return std::nullopt;
    r.sent = true;
    apply_rto(agent, coral_msg::TransactionId::from_bytes(coral_msg::Bytes(bytes).subspan(8, 12)),
              rto_);
    return std::move(*sent).into_owned();
}

// Returns one transmission per call, so the caller should repeat until it gets none. The UDP
// bindings queued by poll() go first, then the running requests are asked in list order.
std::optional<Transmit> StunGatherer::poll_transmit(Instant now) {
    SUPPORT_SPAN(span, kelp_log::gathering(), Trace, "gatherer_poll_transmit",
                 "now=" + now.to_string());
    std::optional<Transmit> out;
    if (!transmits_.empty()) {
        out = std::move(transmits_.front());
        transmits_.pop_front();
    } else {
        for (auto& r : requests_) {
            if (r.completed) continue;
            if (auto* client = std::get_if<std::unique_ptr<TurnClient>>(&r.agent)) {
                r.sent = true;
                if (auto t = (*client)->poll_transmit(now)) out = std::move(*t).into_owned();
            } else if (!r.sent) {
                // The agent has no request to retransmit until the first binding has gone out.
                out = send_binding(r, now);
            } else if (auto t = coral_agent::stun_agent_poll_transmit(std::get<StunAgent>(r.agent),
                                                                      now)) {
                out = std::move(*t).into_owned();
            }
            if (out) break;
        }
    }
    if (out)
        KELP_LOG(kelp_log::gathering(), Trace, "returning {} byte {} transmission from {} -> {}",
                 out->data.size(), transport_name(out->transport), out->from.to_string(),
                 out->to.to_string());
    return out;
}

void StunGatherer::queue_srflx(const Request& r, const SocketAddr& mapped, TransportType transport,
                               std::optional<TcpType> tcp_type, const SocketAddr& base) {
    if (!address_is_usable(mapped)) return;
    // RFC 8839 5.1: the related address of a server-reflexive candidate is its base.
    auto candidate =
        srflx_candidate_from_mapped(mapped, transport, r.other_preference, r.component_id,
                                    std::to_string(foundation_), base, base, tcp_type);
    if (!candidate) return;
    ++foundation_;
    candidates_.push_back(GatheredCandidate{std::move(*candidate), nullptr});
}

// Returning false leaves the request open and lets handle_data() offer the same bytes to the next
// one. This happens when they are not a STUN message or the agent does not accept it.
bool StunGatherer::handle_stun_udp(Request& r, const SocketAddr& from, coral_msg::Bytes data) {
    auto msg = coral_msg::message_from_bytes(data);
    if (!msg) return false;
    KELP_LOG(kelp_log::gathering(), Trace, "parsed STUN message {}", msg->to_string());
    if (!coral_agent::stun_handle_message(std::get<StunAgent>(r.agent), *msg, from)) return false;
    // An accepted reply ends the request even when it has no mapped address, in which case no
    // candidate is made.
    r.completed = true;
    if (auto xor_addr = msg->xor_mapped_address()) {
        const auto mapped = xor_addr->addr(msg->transaction_id());
        queue_srflx(r, mapped, TransportType::Udp, std::nullopt, r.base_addr);
    }
    return true;
}

// TCP has no message boundaries, so bytes are collected per connection until the length in the
// STUN header is reached. Every return is true: bytes arriving on this connection count as handled
// even when they give no candidate.
bool StunGatherer::handle_stun_tcp(Request& r, const SocketAddr& from, const SocketAddr& to,
                                   coral_msg::Bytes data) {
    auto conn =
        std::find_if(tcp_connections_.begin(), tcp_connections_.end(),
                     [&](const TcpConnection& c) { return c.local == to && c.remote == from; });
    // A STUN request over TCP is created only from a stored connection, so a missing one means the
    // gatherer's own lists disagree.
    if (conn == tcp_connections_.end()) {
        KELP_LOG(kelp_log::gathering(), Error, "no TCP connection {} -> {} for a gather request",
                 to.to_string(), from.to_string());
        std::abort();
    }
    conn->buffer.insert(conn->buffer.end(), data.begin(), data.end());
    // The rest of a response split over several segments is still to come.
    if (conn->buffer.size() < coral_msg::HEADER_LEN) return true;
    auto header = coral_msg::MessageHeader::from_bytes(conn->buffer);
    const bool response =
        header && header->mtype.is_response() &&
        (header->mtype.method() == coral_msg::BINDING || header->mtype.method() == ALLOCATE);
    // The length field excludes the header: a response with 12 bytes of attributes is 20 + 12 = 32
    // bytes long. If the first segment brings 25 bytes, they stay buffered until the other 7
    // arrive.
    const std::size_t whole = header ? coral_msg::HEADER_LEN + header->length : 0;
    // Judged as soon as the header is there: a stream that does not begin with a binding or
    // allocate response ends the request without waiting for the rest.
    if (!response) {
        r.completed = true;
        return true;
    }
    if (conn->buffer.size() < whole) return true;
    // The message is cut out before parsing, so bytes of a following message stay at the front of
    // the buffer.
    std::vector<std::uint8_t> bytes(conn->buffer.begin(),
                                    conn->buffer.begin() + static_cast<std::ptrdiff_t>(whole));
    conn->buffer.erase(conn->buffer.begin(),
                       conn->buffer.begin() + static_cast<std::ptrdiff_t>(whole));
    auto msg = coral_msg::message_from_bytes(bytes);
    if (!msg) {
        r.completed = true;
        return true;
    }
    KELP_LOG(kelp_log::gathering(), Trace, "parsed STUN message {} from {} to {}", msg->to_string(),
             from.to_string(), to.to_string());
    // When the agent does not accept the message, its bytes are already gone from the buffer but
    // the request stays open for a later response.
    if (!coral_agent::stun_handle_message(std::get<StunAgent>(r.agent), *msg, from)) return true;
    r.completed = true;
    if (auto xor_addr = msg->xor_mapped_address()) {
        const auto mapped = xor_addr->addr(msg->transaction_id());
        if (address_is_usable(mapped)) {
            // One mapped address gives two candidates, mirroring the TCP host pair. The active one
            // has port 9 in both base and address; the passive one keeps the real ports. They
            // share a preference but get separate foundations.
            queue_srflx(r, mapped, TransportType::Tcp, TcpType::Active, with_port(conn->local, 9));
            queue_srflx(r, mapped, TransportType::Tcp, TcpType::Passive, conn->local);
        }
    }
    return true;
}

// Offers the data to each open request with the same transport, server and base until one takes
// it. For TCP, the destination must be the real local address reported through allocated_socket().
// False tells the caller that nothing here wanted the bytes.
bool StunGatherer::handle_data(TransportType transport, const SocketAddr& from,
                               const SocketAddr& to, coral_msg::Bytes data, Instant now) {
    SUPPORT_SPAN(span, kelp_log::gathering(), Trace, "gatherer_handle_data",
                 "now=" + now.to_string() + " transport=" + transport_name(transport) +
                     " from=" + from.to_string() + " to=" + to.to_string());
    KELP_LOG(kelp_log::gathering(), Trace, "received {} bytes over {}: {} -> {}", data.size(),
             transport_name(transport), from.to_string(), to.to_string());
    KELP_LOG(kelp_log::gathering(), Trace, "requests {}", requests_.size());
    bool handled = false;
    coral_msg::Bytes bytes = data;
    // Declared outside the loop because bytes may point into it while later requests are tried.
    std::optional<Transmit> given_back;
    for (auto& r : requests_) {
        if (r.completed || r.protocol != transport || r.server != from || r.base_addr != to)
            continue;
        if (auto* client = std::get_if<std::unique_ptr<TurnClient>>(&r.agent)) {
            auto ret = (*client)->recv(
                Transmit{coral_msg::Data::borrowed(bytes), transport, from, to}, now);
            using K = reef_client::TurnClientRecvRet::Kind;
            if (ret.kind == K::Ignored) {
                // A client that ignores the data can hand it back. It is made owned before bytes
                // is pointed at it, so the next matching request reads valid memory.
                if (ret.ignored) {
                    given_back = std::move(*ret.ignored).into_owned();
                    bytes = given_back->data.bytes();
                }
                continue;
            }
            // An ICMP report is only logged; like any other result except Ignored, it counts as
            // handled.
            if (ret.kind == K::PeerIcmp)
                KELP_LOG(kelp_log::gathering(), Debug,
                         "gathering received ICMP(type:{}, code:{}) over TURN from {}:{}",
                         ret.icmp.icmp_type, ret.icmp.icmp_code, transport_name(ret.icmp.transport),
                         ret.icmp.peer.to_string());
            handled = true;
            break;
        }
        handled = transport == TransportType::Udp ? handle_stun_udp(r, from, bytes)
                                                  : handle_stun_tcp(r, from, to, bytes);
        if (handled) break;
    }
    KELP_LOG(kelp_log::gathering(), Trace, "handled {}", handled);
    return handled;
}

// Answers an AllocateSocket result. The from and to arguments must repeat the addresses of that
// result, with port 9 as the local port, while socket holds the real local address or is empty if
// connecting failed. UDP answers are ignored, as UDP requests never ask for a socket.
void StunGatherer::allocated_socket(TransportType transport, const SocketAddr& from,
                                    const SocketAddr& to, const std::optional<SocketAddr>& socket) {
    SUPPORT_SPAN(span, kelp_log::gathering(), Debug, "gatherer_allocated_socket",
                 "transport=" + transport_name(transport) + " local_addr=" + from.to_string() +
                     " remote_addr=" + to.to_string() +
                     " socket=" + (socket ? socket->to_string() : "None"));
    if (transport != TransportType::Tcp) return;
    // Removed on failure too, so another request for the same addresses can ask again.
    std::erase_if(pending_tcp_, [&](const PendingTcp& p) { return p.from == from && p.to == to; });
    for (auto& g : gather_requests_) {
        if (g.transport != TransportType::Tcp || !g.asked || g.started) continue;
        if (with_port(g.base, 9) != from || g.server != to) continue;
        if (!socket) {
            g.started = true;  // dropped: the caller could not connect
            continue;
        }
        // An existing entry is reused, which keeps a single receive buffer per connection. A new
        // one records both the requested and the real local address, as later lookups use either.
        auto conn = std::find_if(
            tcp_connections_.begin(), tcp_connections_.end(),
            [&](const TcpConnection& c) { return c.requested_local == from && c.remote == to; });
        if (conn == tcp_connections_.end()) {
            tcp_connections_.push_back(TcpConnection{from, *socket, to, {}});
            conn = tcp_connections_.end() - 1;
        }
        start_over_tcp(g, *conn);
    }
}

}  // namespace kelp_ice
