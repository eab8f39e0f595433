// The TCP client kind with RFC 6062 allocations on a simulated clock: CONNECT, the server's
// CONNECTION-ATTEMPT in both forms, data connections and their receive buffers, deadlines.
#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "sim.hpp"
#include "turn/attributes.hpp"

using namespace turn_sim;
namespace msg = reef_msg;

namespace {

// Differs from LOCAL in the port alone (5001 against 5000). The address passed to deliver()
// therefore decides whether bytes arrive on the data connection or on the control connection.
const SocketAddr DATA_LOCAL = SocketAddr::v4({192, 0, 2, 1}, 5001);

// Leaving out `cid` or `peer` builds a malformed attempt on purpose. One transaction id serves
// both the header and the XOR-PEER-ADDRESS, because that encoding mixes the id into IPv6
// addresses.
ByteVec connection_attempt(const Sim& sim, MessageClass cls, std::optional<std::uint32_t> cid,
                           std::optional<SocketAddr> peer) {
    const auto id = coral_msg::TransactionId::generate();
    auto w = coral_msg::Message::builder(
        coral_msg::MessageType::from_class_method(cls, msg::CONNECTION_ATTEMPT), id);
    if (cid) (void)w.add_attribute(msg::ConnectionId(*cid));
    if (peer) (void)w.add_attribute(msg::XorPeerAddress(*peer, id));
    // Requests carry integrity made with the server's key; indications are finished unsigned.
    if (cls == MessageClass::Request) return sim.sign(std::move(w));
    return std::move(w).finish();
}

// Joins two pieces into one delivery, as TCP may do with separate writes. `a` is taken by value,
// so the caller's message stays intact for later use.
ByteVec concat(ByteVec a, const ByteVec& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Starts each test with a TCP allocation and a permission for PEER's address already in place, so
// that tcp_connect(PEER) can succeed straight away.
struct TcpSim : Sim {
    TcpSim() : Sim(TransportType::Tcp, TransportType::Tcp) {
        allocate();
        permit();
    }
    // Answers the CONNECT with a connection id and opens the data connection asked for.
    ByteVec open_data_connection(std::uint32_t cid) {
        // Expects the socket request to be the very next thing poll() reports, so the CONNECT must
        // have been answered with `cid` just before.
        auto r = client().poll(now);
        EXPECT_EQ(r.kind, TurnPollRet::Kind::AllocateTcpSocket);
        EXPECT_EQ(r.id, cid);
        // The tuple names the control connection's own addresses. The new connection's local
        // address is not known until the caller reports it, here as DATA_LOCAL.
        EXPECT_EQ(r.socket, (Socket5Tuple{TransportType::Tcp, LOCAL, SERVER}));
        EXPECT_TRUE(
            client().allocated_tcp_socket(r.id, r.socket, r.peer_addr, DATA_LOCAL, now).ok());
        // Requests are spaced 50 ms apart, so the CONNECTION-BIND is not due until the clock has
        // moved.
        advance(Duration::from_millis(50));
        auto all = take_all();
        EXPECT_FALSE(all.empty());
        // The CONNECTION-BIND is taken to be the newest message, whatever else was handed out
        // before it.
        return all.back();
    }
};

}  // namespace

TEST(TurnTcpConnect, RefusalsAndTheClientStartedPath) {
    Sim udp;
    udp.allocate();
    // An allocation does exist here, but it relays UDP, and tcp_connect counts that as none.
    EXPECT_EQ(udp.client().tcp_connect(PEER, udp.now).error(), TcpConnectError::NoAllocation);

    TcpSim sim;
    EXPECT_EQ(sim.client().tcp_connect(SocketAddr::v4({203, 0, 113, 99}, 1), sim.now).error(),
              TcpConnectError::NoPermission);
    ASSERT_TRUE(sim.client().tcp_connect(PEER, sim.now).ok());
    // The pending attempt already blocks a second one, although its CONNECT has not even been
    // taken yet.
    EXPECT_EQ(sim.client().tcp_connect(PEER, sim.now).error(), TcpConnectError::AlreadyExists);
    sim.advance(Duration::from_millis(50));
    auto connect = sim.take();
    ASSERT_TRUE(connect);
    EXPECT_EQ(parse(*connect).method(), msg::CONNECT);
    sim.deliver(sim.respond(*connect, MessageClass::Success,
                            [](MessageWriter& w, const coral_msg::Message&) {
                                (void)w.add_attribute(msg::ConnectionId(0x1234));
                            }));
    auto bind = sim.open_data_connection(0x1234);
    EXPECT_EQ(parse(bind).method(), msg::CONNECTION_BIND);
    EXPECT_EQ(parse(bind).attribute<msg::ConnectionId>()->id(), 0x1234u);
    EXPECT_EQ(sim.client().poll(sim.now).kind, TurnPollRet::Kind::WaitUntil)
        << "asked for once only";
    // The CONNECTION-BIND is still unanswered at this point, so the peer cannot be written to yet.
    EXPECT_EQ(sim.client()
                  .send_to(TransportType::Tcp, PEER, coral_msg::Data::owned({1}), sim.now)
                  .error(),
              SendError::NoTcpSocket);

    // The success response and the peer's first bytes arrive in one segment.
    const ByteVec early = {'h', 'i'};
    // Handled, not PeerData: this delivery is reported as the bind's answer, and "hi" is held back
    // for later.
    EXPECT_EQ(sim.deliver(concat(sim.respond(bind, MessageClass::Success), early), DATA_LOCAL).kind,
              TurnClientRecvRet::Kind::Handled);
    EXPECT_EQ(sim.events(), (std::vector<TurnEvent>{TurnEvent::tcp_connected(PEER)}));
    auto r = sim.deliver({'!'}, DATA_LOCAL);
    ASSERT_EQ(r.kind, TurnClientRecvRet::Kind::PeerData);
    const auto got = r.data->data.as_slice();
    // The held bytes come out ahead of the new one, in stream order: "hi" and then "!".
    EXPECT_EQ(ByteVec(got.begin(), got.end()), (ByteVec{'h', 'i', '!'}));
    EXPECT_EQ(r.data->peer, PEER);
    // Bound: raw bytes both ways, unframed.
    const ByteVec stun_looking = sim.respond(bind, MessageClass::Success);
    // A valid STUN response must come through as plain peer data with its full length, since
    // nothing is parsed once the connection is bound.
    auto raw = sim.deliver(stun_looking, DATA_LOCAL);
    ASSERT_EQ(raw.kind, TurnClientRecvRet::Kind::PeerData);
    EXPECT_EQ(raw.data->data.as_slice().size(), stun_looking.size());
    auto out =
        sim.protocol().send_to(TransportType::Tcp, PEER, coral_msg::Data::owned({5, 6}), sim.now);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->from, DATA_LOCAL);
    EXPECT_EQ(out->data.kind, TurnTransmit::Kind::Raw);
    // End of stream on the data connection.
    EXPECT_EQ(sim.deliver({}, DATA_LOCAL).kind, TurnClientRecvRet::Kind::Handled);
    EXPECT_EQ(sim.client().poll(sim.now), TurnPollRet::tcp_close(DATA_LOCAL, SERVER));
    // The connection was forgotten with the close, so a second end of stream matches nothing.
    EXPECT_EQ(sim.deliver({}, DATA_LOCAL).kind, TurnClientRecvRet::Kind::Ignored);
}

TEST(TurnTcpConnect, PendingBytesAreHandedOutByPollRecv) {
    TcpSim sim;
    ASSERT_TRUE(sim.client().tcp_connect(PEER, sim.now).ok());
    sim.advance(Duration::from_millis(50));
    auto connect = sim.take();
    sim.deliver(sim.respond(*connect, MessageClass::Success,
                            [](MessageWriter& w, const coral_msg::Message&) {
                                (void)w.add_attribute(msg::ConnectionId(7));
                            }));
    auto bind = sim.open_data_connection(7);
    // The response arrives in two pieces, the second with peer bytes behind it.
    const auto ok = sim.respond(bind, MessageClass::Success);
    // Eight bytes are less than the 20-byte STUN header, so the client has to keep them until the
    // rest arrives.
    EXPECT_EQ(sim.deliver(ByteVec(ok.begin(), ok.begin() + 8), DATA_LOCAL).kind,
              TurnClientRecvRet::Kind::Handled);
    EXPECT_EQ(sim.deliver(concat(ByteVec(ok.begin() + 8, ok.end()), {1, 2, 3}), DATA_LOCAL).kind,
              TurnClientRecvRet::Kind::Handled);
    // No further delivery comes to carry the held bytes along, so the caller has to fetch them
    // here.
    auto pd = sim.client().poll_recv(sim.now);
    ASSERT_TRUE(pd);
    const auto got = pd->data.as_slice();
    EXPECT_EQ(ByteVec(got.begin(), got.end()), (ByteVec{1, 2, 3}));
    EXPECT_FALSE(sim.client().poll_recv(sim.now));
}

TEST(TurnTcpConnect, FailuresOfConnectAndBind) {
    TcpSim sim;
    ASSERT_TRUE(sim.client().tcp_connect(PEER, sim.now).ok());
    sim.advance(Duration::from_millis(50));
    sim.deliver(sim.error(*sim.take(), 447));
    EXPECT_EQ(sim.events(), (std::vector<TurnEvent>{TurnEvent::tcp_connect_failed(PEER)}));
    // A refused CONNECT has no connection id to bind, so no socket may be asked for.
    EXPECT_EQ(sim.client().poll(sim.now).kind, TurnPollRet::Kind::WaitUntil);

    // A CONNECTION-BIND never answered.
    ASSERT_TRUE(sim.client().tcp_connect(PEER, sim.now).ok());
    sim.advance(Duration::from_millis(50));
    sim.deliver(sim.respond(*sim.take(), MessageClass::Success,
                            [](MessageWriter& w, const coral_msg::Message&) {
                                (void)w.add_attribute(msg::ConnectionId(9));
                            }));
    (void)sim.open_data_connection(9);
    // Moves past the request's time limit, so the bind fails without an answer.
    sim.advance(Duration::from_secs(40));
    (void)sim.take_all();
    auto r = sim.client().poll(sim.now);
    EXPECT_EQ(sim.events(), (std::vector<TurnEvent>{TurnEvent::tcp_connect_failed(PEER)}));
    // The close may come one poll after the failure, so a different first result is allowed.
    if (r.kind != TurnPollRet::Kind::TcpClose) r = sim.client().poll(sim.now);
    EXPECT_EQ(r, TurnPollRet::tcp_close(DATA_LOCAL, SERVER));
}

TEST(TurnTcpConnectionAttempt, BothFormsAndTheirAnswers) {
    TcpSim sim;
    // Shares PEER's address with another port, so the existing permission covers it.
    const auto other = SocketAddr::v4({203, 0, 113, 5}, 7000);
    // The request form: answered once the data connection exists.
    const auto request = connection_attempt(sim, MessageClass::Request, 21, other);
    EXPECT_EQ(sim.deliver(request).kind, TurnClientRecvRet::Kind::Handled);
    auto r = sim.client().poll(sim.now);
    ASSERT_EQ(r.kind, TurnPollRet::Kind::AllocateTcpSocket);
    EXPECT_EQ(r.peer_addr, other);
    // A second attempt for the same peer: 446.
    sim.deliver(connection_attempt(sim, MessageClass::Request, 22, other));
    // Id 22 is refused because id 21 is still waiting for its socket; the refusal leaves the first
    // attempt standing.
    auto dup = sim.take();
    ASSERT_TRUE(dup);
    EXPECT_EQ(parse(*dup).error_code()->code(), 446);
    // Malformed: 400.
    sim.deliver(connection_attempt(sim, MessageClass::Request, std::nullopt, other));
    EXPECT_EQ(parse(*sim.take()).error_code()->code(), 400);
    // The caller could not open the connection: 447.
    ASSERT_TRUE(sim.client().allocated_tcp_socket(21, r.socket, other, std::nullopt, sim.now).ok());
    auto failed = sim.take();
    ASSERT_TRUE(failed);
    // The server matches answers by transaction id, so the 447 must carry that of the first
    // request, not of the two refused since.
    EXPECT_EQ(parse(*failed).transaction_id(), parse(request).transaction_id());
    EXPECT_EQ(parse(*failed).error_code()->code(), 447);

    // The indication form, as servers send it.
    const auto third = SocketAddr::v4({203, 0, 113, 5}, 7001);
    // An indication gets no response, so a later failure can show up only as an event.
    EXPECT_EQ(sim.deliver(connection_attempt(sim, MessageClass::Indication, 23, third)).kind,
              TurnClientRecvRet::Kind::Handled);
    r = sim.client().poll(sim.now);
    ASSERT_EQ(r.kind, TurnPollRet::Kind::AllocateTcpSocket);
    EXPECT_EQ(r.id, 23u);
    // The caller may poll again before it answers; the request lasts until its time limit.
    EXPECT_EQ(sim.client().poll(sim.now).kind, TurnPollRet::Kind::WaitUntil);
    EXPECT_TRUE(sim.events().empty());
    sim.advance(Duration::from_secs(40));
    (void)sim.take_all();
    (void)sim.client().poll(sim.now);
    EXPECT_EQ(sim.events(), (std::vector<TurnEvent>{TurnEvent::tcp_connect_failed(third)}));
    // The expired attempt is gone, so a socket reported too late is refused.
    EXPECT_EQ(sim.client().allocated_tcp_socket(23, r.socket, third, DATA_LOCAL, sim.now).error(),
              TcpAllocateError::NoAllocation);
}

TEST(TurnTcpControl, TwoMessagesInOneSegmentAndABrokenStream) {
    Sim sim(TransportType::Tcp, TransportType::Udp);
    sim.allocate();
    sim.permit();
    // The payloads are borrowed by the attribute, so they must live until finish(). Their lengths,
    // 1 and 2, tell the two messages apart below.
    const ByteVec a = {1}, b = {2, 2};
    auto ind = [&](const ByteVec& p) {
        const auto id = coral_msg::TransactionId::generate();
        auto w = coral_msg::Message::builder(
            coral_msg::MessageType::from_class_method(MessageClass::Indication, msg::DATA), id);
        (void)w.add_attribute(msg::XorPeerAddress(PEER, id));
        (void)w.add_attribute(msg::DataAttribute(coral_msg::Data::borrowed(p)));
        return std::move(w).finish();
    };
    // One delivery returns one item: the first indication comes back directly, the second waits
    // for poll_recv().
    auto r = sim.deliver(concat(ind(a), ind(b)));
    ASSERT_EQ(r.kind, TurnClientRecvRet::Kind::PeerData);
    EXPECT_EQ(r.data->data.as_slice().size(), 1u);
    auto second = sim.client().poll_recv(sim.now);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->data.as_slice().size(), 2u);

    // Bytes that can never start an item: the client is told, not left buffering.
    EXPECT_EQ(sim.deliver({0xFF, 0xFF, 0xFF, 0xFF}).kind, TurnClientRecvRet::Kind::Handled);
    EXPECT_EQ(sim.events(),
              (std::vector<TurnEvent>{TurnEvent::allocation_create_failed(AddressFamily::IPV4)}));
    // Losing the framing of the control connection ends the whole client, not just the allocation.
    EXPECT_EQ(sim.client().poll(sim.now).kind, TurnPollRet::Kind::Closed);
}

TEST(TurnCredentialsDisplay, PasswordStaysOut) {
    const TurnCredentials c("alice", "hunter2");
    EXPECT_EQ(c.debug_string().find("hunter2"), std::string::npos);
    // The user name must still appear, so an empty debug string would not pass.
    EXPECT_NE(c.debug_string().find("alice"), std::string::npos);
    Sim sim;
    // Installed before allocate(), so that the lines logged during the authentication exchange are
    // captured.
    LogCapture log("reef_client::protocol");
    sim.allocate();
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}
