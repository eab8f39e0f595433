// A simulated clock and a scripted server for the protocol tests: the client's messages are
// taken one by one and answered with responses built and signed by the STUN layer.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

#include "stun/writer.hpp"
#include "turn/turn_client.hpp"

namespace turn_sim {

using namespace reef_client;
using ByteVec = std::vector<std::uint8_t>;
using coral_agent::Duration;
using coral_msg::MessageClass;
using coral_msg::MessageWriter;

inline const SocketAddr LOCAL = SocketAddr::v4({192, 0, 2, 1}, 5000);
inline const SocketAddr SERVER = SocketAddr::v4({198, 51, 100, 1}, 3478);
inline const SocketAddr RELAYED = SocketAddr::v4({198, 51, 100, 1}, 49152);
inline const SocketAddr RELAYED6 =
    SocketAddr::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}, 49153);
inline const SocketAddr PEER = SocketAddr::v4({203, 0, 113, 5}, 6000);

using Attrs = std::function<void(MessageWriter&, const coral_msg::Message& request)>;

// Builds the server's answers, signed with alice's long-term key in realm kelp.test.
class Responder {
public:
    Responder();
    // A response to `request` with the attributes written by `attrs`, signed unless told not to.
    ByteVec respond(const ByteVec& request, MessageClass cls, const Attrs& attrs = {},
                    bool sign = true) const;
    // Closes a message the server writes with its integrity.
    ByteVec sign(MessageWriter w) const;
    ByteVec error(const ByteVec& request, std::uint16_t code, bool sign = true) const;
    ByteVec challenge(const ByteVec& request, std::uint16_t code, const std::string& nonce) const;
    // The ALLOCATE success naming `relayed`.
    ByteVec allocated(const ByteVec& request, std::uint32_t lifetime,
                      const std::vector<SocketAddr>& relayed) const;

    std::string nonce = "nonce-1";

private:
    coral_msg::IntegrityKey key_;
};

class Sim : public Responder {
public:
    explicit Sim(TransportType connection = TransportType::Udp,
                 TransportType allocation = TransportType::Udp,
                 std::vector<AddressFamily> families = {AddressFamily::IPV4});

    Instant now{1'000'000'000};
    void advance(Duration d) { now = now.add(d); }
    TurnClient& client() { return *client_; }
    TurnClientProtocol& protocol() { return client_->protocol(); }

    // The next message handed out, as bytes.
    std::optional<ByteVec> take();
    // Every message handed out now.
    std::vector<ByteVec> take_all();
    TurnClientRecvRet deliver(const ByteVec& bytes, const SocketAddr& to = LOCAL);
    std::vector<TurnEvent> events();
    // Runs the handshake to an allocation (one relayed address per family given).
    void allocate(std::uint32_t lifetime = 1800, std::vector<SocketAddr> relayed = {RELAYED});
    // Installs a permission for PEER's address.
    void permit(const SocketAddr& peer = PEER);

    ByteVec last_stream_bytes;  // keeps TCP chunks alive while the client looks at them

private:
    std::optional<TurnClient> client_;
};

coral_msg::Message parse(const ByteVec& bytes);
// A DATA indication from `peer`, with an empty attribute of type `extra` after the data.
ByteVec data_indication(const SocketAddr& peer, const ByteVec& payload,
                        std::optional<coral_msg::AttributeType> extra = {});
std::vector<coral_msg::AttributeType> attribute_types(const ByteVec& bytes);

}  // namespace turn_sim
