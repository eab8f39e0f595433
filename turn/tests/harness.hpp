// Drives a TURN client against a real server over real loopback sockets: hands out what the
// client sends, opens and closes the TCP connections it asks for, feeds it what arrives and
// collects its events and peer data. Also echo peers over UDP and TCP.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "coturn_server.hpp"
#include "turn/turn_client.hpp"

using coral_msg::TransportType;

namespace turn_test {

using coral_msg::SocketAddr;
using coturn_test::ByteVec;

// A connected TCP socket on loopback.
class TcpConn {
public:
    static std::unique_ptr<TcpConn> connect_to(const SocketAddr& to);
    explicit TcpConn(int fd);
    ~TcpConn();
    TcpConn(const TcpConn&) = delete;
    TcpConn& operator=(const TcpConn&) = delete;
    int fd() const { return fd_; }
    const SocketAddr& local() const { return local_; }
    bool write_all(coral_msg::Bytes b);
    // Bytes now available; an empty result with `closed` set at the end of the stream.
    ByteVec read_some(bool& closed);

private:
    int fd_;
    SocketAddr local_;
};

class UdpEchoPeer {
public:
    UdpEchoPeer();
    ~UdpEchoPeer();
    const SocketAddr& address() const { return sock_.local(); }

private:
    coturn_test::UdpSocket sock_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Accepts connections and echoes every byte on each.
class TcpEchoPeer {
public:
    TcpEchoPeer();
    ~TcpEchoPeer();
    const SocketAddr& address() const { return addr_; }

private:
    int listen_fd_ = -1;
    SocketAddr addr_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A UDP relay between one client and a server that drops the client's first datagram.
class LossyUdpRelay {
public:
    explicit LossyUdpRelay(const SocketAddr& server);
    ~LossyUdpRelay();
    const SocketAddr& address() const { return front_.local(); }
    int dropped() const { return dropped_; }

private:
    coturn_test::UdpSocket front_;  // the client's side
    coturn_test::UdpSocket back_;   // the server's side
    SocketAddr server_;
    std::atomic<bool> stop_{false};
    std::atomic<int> dropped_{0};
    std::thread thread_;
};

class Driver {
public:
    // Over UDP from a fresh socket, or over a fresh TCP connection to the server.
    static std::unique_ptr<Driver> udp(const SocketAddr& server, reef_client::TurnConfig config);
    static std::unique_ptr<Driver> tcp(const SocketAddr& server, reef_client::TurnConfig config);
    // Through OpenSSL: TLS over a TCP connection, or DTLS over a UDP socket.
    static std::unique_ptr<Driver> openssl(TransportType transport, const SocketAddr& server,
                                           reef_client::TurnConfig config,
                                           std::optional<std::string> server_name = {});
    // Through the second TLS library, over TLS on a TCP connection.
    static std::unique_ptr<Driver> builtin(const SocketAddr& server, reef_client::TurnConfig config,
                                           const std::string& server_name,
                                           const std::string& ca_file);
    std::string refusal;  // why a client could not be made

    reef_client::TurnClient& client() { return *client_; }
    // One round: send, poll, take events, wait up to `max_wait_ms` for bytes and feed them.
    void step(int max_wait_ms);
    // Steps until `done` holds or the time runs out.
    bool run_until(const std::function<bool()>& done, int timeout_ms);
    bool has_event(reef_client::TurnEvent::Kind kind) const;
    std::optional<SocketAddr> relayed() const;
    // Builds and sends one relayed payload; false when the client refused it.
    bool send_to(const SocketAddr& peer, coral_msg::Bytes payload);

    std::vector<reef_client::TurnEvent> events;
    std::map<SocketAddr, ByteVec> stream_data;              // TCP peers: all bytes in order
    std::vector<std::pair<SocketAddr, ByteVec>> datagrams;  // UDP peers
    bool closed = false;
    std::vector<SocketAddr> closed_sockets;
    // A STUN message went out as it stands (never right for the TLS kinds).
    bool sent_plain_stun = false;

private:
    Driver() = default;
    void send(const coral_agent::Transmit& t);
    void deliver(reef_client::TurnClientRecvRet r);

    SocketAddr server_;
    std::optional<reef_client::TurnClient> client_;
    std::unique_ptr<coturn_test::UdpSocket> udp_;
    std::map<SocketAddr, std::unique_ptr<TcpConn>> tcp_;  // by local address
};

}  // namespace turn_test
