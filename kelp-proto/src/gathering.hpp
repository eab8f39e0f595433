// Candidate gathering of one component: host candidates from the caller's sockets, server-reflexive
// ones from STUN servers' answers, relayed ones from TURN allocations. Driven by the agent's poll,
// transmit, incoming-data and allocated-socket steps; it never sends, receives or reads a clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "candidate.hpp"
#include "stun/agent.hpp"
#include "turn/turn_client.hpp"
#include "turn_config.hpp"

namespace kelp_ice {

using coral_agent::Instant;
using coral_agent::RequestRto;
using coral_agent::StunAgent;
using coral_agent::Transmit;
using reef_client::TurnClient;

// A local candidate with the TURN client that owns its allocation (relayed candidates only).
struct GatheredCandidate {
    Candidate candidate;
    std::unique_ptr<TurnClient> turn_agent;
};

struct GatherPoll {
    enum class Kind {
        AllocateSocket = 0,
        WaitUntil = 1,
        NewCandidate = 2,
        Complete = 3,
        Finished = 4
    };
    Kind kind = Kind::Finished;
    std::size_t component_id = 0;                  // AllocateSocket, Complete
    TransportType transport = TransportType::Tcp;  // AllocateSocket
    SocketAddr local_addr;                         // AllocateSocket
    SocketAddr remote_addr;                        // AllocateSocket
    Instant wait_until;                            // WaitUntil
    std::optional<GatheredCandidate> candidate;    // NewCandidate

    std::string debug_string() const;
};

// An IPv4 address other than unspecified, broadcast, loopback, link-local and multicast; an IPv6
// one other than unspecified, loopback and multicast.
bool address_is_usable(const SocketAddr& addr);

class StunGatherer {
public:
    struct Socket {
        TransportType transport = TransportType::Udp;
        SocketAddr addr;
    };
    struct StunServer {
        TransportType transport = TransportType::Udp;
        SocketAddr addr;
    };
    struct TurnServer {
        SocketAddr local;
        TurnServerConfig config;
    };

    StunGatherer(std::size_t component_id, const std::vector<Socket>& sockets,
                 const std::vector<StunServer>& stun_servers, std::vector<TurnServer> turn_servers,
                 std::optional<RequestRto> rto);
    StunGatherer(const StunGatherer&) = delete;
    StunGatherer& operator=(const StunGatherer&) = delete;
    StunGatherer(StunGatherer&&) = default;
    StunGatherer& operator=(StunGatherer&&) = default;

    std::size_t component_id() const { return component_id_; }

    GatherPoll poll(Instant now);
    std::optional<Transmit> poll_transmit(Instant now);
    // True when a gather request took the bytes.
    bool handle_data(TransportType transport, const SocketAddr& from, const SocketAddr& to,
                     coral_msg::Bytes data, Instant now);
    void allocated_socket(TransportType transport, const SocketAddr& from, const SocketAddr& to,
                          const std::optional<SocketAddr>& socket);
    void set_request_rto(const RequestRto& rto);

    // Copies of every candidate handed out, newest first.
    const std::deque<Candidate>& produced() const { return produced_; }

private:
    struct GatherRequest {
        SocketAddr base;
        SocketAddr server;
        std::optional<TurnServerConfig> turn;
        std::size_t component_id = 0;
        TransportType transport = TransportType::Udp;
        std::uint32_t other_preference = 0;
        bool started = false;
        bool asked = false;
        std::optional<Instant> asked_at;
    };
    struct Request {
        TransportType protocol = TransportType::Udp;
        bool sent = true;  // TCP requests start unsent
        std::variant<std::unique_ptr<TurnClient>, StunAgent> agent;
        SocketAddr base_addr;
        SocketAddr server;
        std::uint32_t other_preference = 0;
        std::size_t component_id = 0;
        bool completed = false;
    };
    struct TcpConnection {
        SocketAddr requested_local;
        SocketAddr local;
        SocketAddr remote;
        std::vector<std::uint8_t> buffer;
    };
    struct PendingTcp {
        SocketAddr from;
        SocketAddr to;
    };

    static Request new_request(const GatherRequest& g, const SocketAddr& base);
    std::optional<GatherPoll> start_requests(Instant now, std::optional<Instant>& wake);
    void start_over_tcp(GatherRequest& request, const TcpConnection& connection);
    bool handle_stun_udp(Request& request, const SocketAddr& from, coral_msg::Bytes data);
    bool handle_stun_tcp(Request& request, const SocketAddr& from, const SocketAddr& to,
                         coral_msg::Bytes data);
    void queue_srflx(const Request& request, const SocketAddr& mapped, TransportType transport,
                     std::optional<TcpType> tcp_type, const SocketAddr& base);
    std::string next_foundation();
    std::optional<Transmit> send_binding(Request& request, Instant now);

    std::size_t component_id_;
    std::vector<GatherRequest> gather_requests_;
    std::vector<Request> requests_;
    std::deque<GatheredCandidate> candidates_;
    std::deque<Candidate> produced_;
    std::deque<Transmit> transmits_;
    std::vector<PendingTcp> pending_tcp_;
    std::vector<TcpConnection> tcp_connections_;
    std::size_t foundation_ = 0;
    bool completed_ = false;
    std::optional<RequestRto> rto_;
};

}  // namespace kelp_ice
