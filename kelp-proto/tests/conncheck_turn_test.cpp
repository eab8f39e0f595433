// Relayed local candidates: the TURN permission that gates their checks, checks and responses
// through the TURN client, the TURN part of a selected pair, and the release of an unused client.
// A small in-memory TURN server answers the client's requests.
#include <gtest/gtest.h>

#include "conncheck_fixture.hpp"
#include "log_capture.hpp"
#include "turn/attributes.hpp"
#include "turn/client.hpp"

namespace kelp_ice::testing {
namespace {

using namespace coral_msg;
namespace turn = reef_msg;

// The client's socket is kTurnLocal and it talks to kServer. The candidate's address is kRelayed,
// on the server, so a check from kRelayed to kPeer really travels from kTurnLocal to kServer,
// wrapped in a TURN message.
const char* const kTurnLocal = "192.0.2.1:6000";
const char* const kServer = "203.0.113.1:3478";
const char* const kRelayed = "203.0.113.1:49152";
const char* const kPeer = "198.51.100.1:6000";

// Answers one client's requests straight from memory and records the method of each. A test
// controls it through permission_error and reads methods to see what the client asked for.
struct FakeTurnServer {
    std::string realm = "kelp.test";
    // The long-term key is derived from user name, realm and password. The realm here has to equal
    // the field above, and the user and password those given to the client in allocated_client(),
    // or the client cannot verify the signed answers.
    IntegrityKey key =
        LongTermCredentials{"user", "pass"}.to_key("kelp.test", IntegrityAlgorithm::Sha1);
    std::uint16_t permission_error = 0;  // 0: grant
    std::vector<std::uint16_t> methods;  // of every request seen

    // Integrity goes first and the fingerprint last, as STUN requires; an attribute added after
    // these calls would not be covered. The writer is taken by value because finish() uses it up.
    std::vector<std::uint8_t> sign(MessageWriter w) const {
        EXPECT_TRUE(w.add_message_integrity(key, IntegrityAlgorithm::Sha1).ok());
        EXPECT_TRUE(w.add_fingerprint().ok());
        return std::move(w).finish();
    }
    std::optional<std::vector<std::uint8_t>> answer(Bytes bytes) {
        auto m = message_from_bytes(bytes);
        EXPECT_TRUE(m.ok());
        // Indications get no answer in STUN, so for these, as for bytes that do not parse, the
        // result is empty.
        if (!m.ok() || !m->has_class(MessageClass::Request)) return std::nullopt;
        // Recorded before the answer is chosen, so refused requests count as well.
        methods.push_back(m->method());
        if (m->has_method(turn::ALLOCATE)) {
            // The first Allocate comes without integrity because the client does not know the
            // realm and nonce yet. The 401 supplies both, unsigned, and the client repeats the
            // request with its credentials.
            if (!m->raw_attribute(MESSAGE_INTEGRITY)) {
                auto w = Message::builder_error_response(*m);
                EXPECT_TRUE(w.add_attribute(*ErrorCode::builder(401).build()).ok());
                EXPECT_TRUE(w.add_attribute(*Realm::create(realm)).ok());
                EXPECT_TRUE(w.add_attribute(*Nonce::create("nonce0123456789")).ok());
                return std::move(w).finish();
            }
            auto w = Message::builder_success_response(*m);
            EXPECT_TRUE(
                w.add_attribute(turn::XorRelayedAddress(addr(kRelayed), m->transaction_id())).ok());
            // 600 seconds is far longer than the simulated time in these tests, which stays below
            // one second.
            EXPECT_TRUE(w.add_attribute(turn::Lifetime(600)).ok());
            EXPECT_TRUE(
                w.add_attribute(XorMappedAddress::create(addr(kTurnLocal), m->transaction_id()))
                    .ok());
            return sign(std::move(w));
        }
        // This error is signed, unlike the 401: by now the client has credentials in use and
        // expects integrity on the answer.
        if (m->has_method(turn::CREATE_PERMISSION) && permission_error) {
            auto w = Message::builder_error_response(*m);
            EXPECT_TRUE(w.add_attribute(*ErrorCode::builder(permission_error).build()).ok());
            return sign(std::move(w));
        }
        auto w = Message::builder_success_response(*m);
        // The Refresh these tests look for is the one that gives the allocation up, so it is
        // answered with lifetime 0, meaning deleted.
        if (m->has_method(turn::REFRESH)) {
            EXPECT_TRUE(w.add_attribute(turn::Lifetime(0)).ok());
        }
        return sign(std::move(w));
    }
    // What the server sends the client when the peer sends `payload` to the relayed address.
    std::vector<std::uint8_t> data_indication(const SocketAddr& peer,
                                              const std::vector<std::uint8_t>& payload) const {
        auto w =
            Message::builder(MessageType::from_class_method(MessageClass::Indication, turn::DATA),
                             TransactionId::generate());
        // The address is encoded with the transaction id of the message that carries it, so the id
        // has to come from this very writer.
        EXPECT_TRUE(w.add_attribute(turn::XorPeerAddress(peer, w.transaction_id())).ok());
        EXPECT_TRUE(w.add_attribute(turn::DataAttribute(Data::owned(payload))).ok());
        return std::move(w).finish();
    }
};

// A UDP TURN client with its allocation made against the fake server.
TurnClient allocated_client(FakeTurnServer& server) {
    auto made = reef_client::turn_client_allocate(
        addr(kTurnLocal), addr(kServer),
        reef_client::TurnConfig(reef_client::TurnCredentials("user", "pass")));
    EXPECT_TRUE(made.ok());
    TurnClient client(std::move(*made));
    // Requests of one client are spaced a little: step the clock before this test's time 0.
    for (std::int64_t t = -1000; t < 0 && client.relayed_addresses().empty(); t += 10) {
        (void)client.poll(ms(t));
        // Empties the client's queue at each step and feeds the answer back with the two addresses
        // exchanged. What the server does not answer is dropped.
        while (auto out = client.poll_transmit(ms(t)))
            if (auto resp = server.answer(out->data.bytes()))
                (void)client.recv(Transmit{Data::owned(*resp), TransportType::Udp, addr(kServer),
                                           addr(kTurnLocal)},
                                  ms(t));
    }
    // Forgets the Allocate requests, so a test sees in methods just what was asked after the
    // setup.
    server.methods.clear();
    EXPECT_EQ(client.relayed_addresses().size(), 1u);
    return client;
}

// A list with one relayed local candidate and one remote, kPeer, with the allocation already made.
// Tests either take the messages themselves with l.drain(), which leaves the server's part open,
// or use exchange() to have its requests answered at once.
struct Relayed {
    FakeTurnServer server;
    OneList l;

    explicit Relayed(bool trickle, bool controlling = false) : l(controlling, trickle) {
        Candidate relay = Cand{.address = kRelayed,
                               .foundation = "t",
                               .priority = 50,
                               .type = CandidateType::Relayed}
                              .build();
        // The address the client uses towards the server, which the relayed address itself does
        // not reveal.
        relay.related_address = addr(kTurnLocal);
        // The client goes to the list together with its candidate; from then on the set's polls
        // drive it and the list decides when to release it.
        EXPECT_TRUE(l.list().add_local_gathered_candidate(relay, allocated_client(server)).ok());
        l.add_remote({.address = kPeer, .foundation = "p"});
    }
    // Dereferences the lookup directly, so it may be called only while the list holds a check for
    // this pair, not after a purge. The reference points into the list; tests that change a check
    // or need it later take a copy.
    const ConnCheck& check() { return *l.check_of(kRelayed, kPeer); }
    // Hands out everything, letting the server answer what is meant for it; returns the rest.
    std::vector<Transmit> exchange(Instant now) {
        std::vector<Transmit> others;
        for (auto& t : l.drain(now)) {
            if (t.to != addr(kServer)) {
                others.push_back(std::move(t));
                continue;
            }
            auto m = message_from_bytes(t.data.bytes());
            if (m.ok() && m->has_class(MessageClass::Request)) {
                if (auto resp = server.answer(t.data.bytes())) from_server(*resp, now);
            } else {
                // Messages to the server that are not requests, such as Send indications with a
                // check inside, are returned too, since the test has to play the peer for them.
                others.push_back(std::move(t));
            }
        }
        return others;
    }
    // Enters through the same call as other traffic, from the server's address to the client's
    // socket, so the set itself has to find out that the data belongs to the TURN client.
    HandleRecvReply from_server(const std::vector<std::uint8_t>& bytes, Instant now) {
        auto r = l.set.handle_incoming_data(l.id, 1, TransportType::Udp, addr(kServer),
                                            addr(kTurnLocal), bytes, now);
        EXPECT_TRUE(r.ok());
        return r.ok() ? *r : HandleRecvReply{};
    }
};

TEST(ConncheckTurn, PermissionGatesTheRelayedCheck) {
    Relayed r(true);
    EXPECT_EQ(r.check().state, CheckState::Frozen);  // new foundation, but no permission yet
    ASSERT_EQ(r.l.list().pending_turn_permissions().size(), 1u);
    // A permission is kept per IP address, so the pending entry has no port.
    EXPECT_EQ(r.l.list().pending_turn_permissions()[0].peer, IpAddr::of(addr(kPeer)));
    EXPECT_FALSE(r.l.list().permission_ready(r.check()));

    // The poll asks the TURN client for the permission; until the server answers nothing is ready.
    r.l.poll_until_wait(ms(0));
    EXPECT_TRUE(r.l.list().pending_turn_permissions().empty());
    // Drained directly and not through exchange(), so that the request stays unanswered while the
    // state in between is examined.
    auto sent = r.l.drain(ms(0));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].to, addr(kServer));
    EXPECT_EQ(message_from_bytes(sent[0].data.bytes())->method(), turn::CREATE_PERMISSION);
    EXPECT_FALSE(r.l.list().permission_ready(r.check()));
    EXPECT_EQ(r.check().state, CheckState::Frozen);

    EXPECT_TRUE(r.from_server(*r.server.answer(sent[0].data.bytes()), ms(1)).handled);
    EXPECT_TRUE(r.l.list().permission_ready(r.check()));
    ConnCheck other_port = r.check();
    other_port.pair.remote.address.port = 7000;
    EXPECT_TRUE(r.l.list().permission_ready(other_port));
    ConnCheck other_ip = r.check();
    other_ip.pair.remote.address = addr("198.51.100.2:6000");
    EXPECT_FALSE(r.l.list().permission_ready(other_ip));
}

// Checks of direct pairs start at once, whatever the TURN client of a relayed candidate still has
// to ask its server: its permission requests neither go first nor move the checks' Ta.
TEST(ConncheckTurn, DirectChecksStartWhilePermissionsAreRequested) {
    Relayed r(false, true);
    r.l.add_local({.address = "192.0.2.1:5000", .foundation = "h", .priority = 2000});
    r.l.add_remote({.address = "198.51.100.2:6000", .foundation = "q"});
    r.l.add_remote({.address = "198.51.100.3:6000", .foundation = "s"});
    ASSERT_EQ(r.l.list().pending_turn_permissions().size(), 3u);
    // Polls and drains once, then counts two kinds of message: Binding requests from the host
    // candidate's address, and permission requests to the server. Nothing is answered, so relayed
    // checks stay blocked and cannot blur the first count.
    auto direct_checks = [&](Instant now) {
        r.l.poll_until_wait(now);
        std::size_t n = 0, permissions = 0;
        for (const auto& t : r.l.drain(now)) {
            auto m = message_from_bytes(t.data.bytes());
            if (t.from == addr("192.0.2.1:5000") && m.ok() && m->has_method(BINDING)) ++n;
            if (t.to == addr(kServer) && m.ok() && m->has_method(turn::CREATE_PERMISSION))
                ++permissions;
        }
        return std::pair{n, permissions};
    };
    const auto [first, asked] = direct_checks(ms(0));
    EXPECT_EQ(first, 1u);
    EXPECT_GE(asked, 1u);  // on their way, none answered
    // The host candidate has three pairs, each of its own foundation, so one direct check must
    // leave in each Ta slot: at 0, 50 and 100 ms. A permission request that used up a slot would
    // leave one of these counts at 0.
    EXPECT_EQ(direct_checks(ms(50)).first, 1u);
    EXPECT_EQ(direct_checks(ms(100)).first, 1u);
}

// A peer-reflexive candidate from an address whose IP has a permission on the relay uses it: no
// second request, which the TURN client would refuse with an error. A new IP asks once.
TEST(ConncheckTurn, PermissionOfAnAddressIsAskedForOnce) {
    // Both captures are in place before the fixture is built, so warnings from its setup are
    // caught as well.
    LogCapture turn_log("reef_client::protocol", spdlog::level::warn);
    LogCapture conncheck_log("kelp_proto::conncheck", spdlog::level::warn);
    Relayed r(false);
    r.l.poll_until_wait(ms(0));
    r.exchange(ms(0));
    ASSERT_TRUE(r.l.list().permission_ready(r.check()));

    auto request = PeerRequest{}.build();
    // A check from the permitted IP but from port 6001, which is no known remote, arrives through
    // the relay. The list must learn the address as a candidate and still ask for nothing.
    EXPECT_TRUE(
        r.from_server(r.server.data_indication(addr("198.51.100.1:6001"), request.bytes), ms(10))
            .handled);
    ASSERT_TRUE(r.l.list().find_remote_candidate(1, TransportType::Udp, addr("198.51.100.1:6001")));
    EXPECT_TRUE(r.l.list().pending_turn_permissions().empty());

    r.l.add_remote({.address = "198.51.100.7:6000", .foundation = "n"});
    r.l.add_remote({.address = "198.51.100.7:6001", .foundation = "m"});
    // Two remotes on one new IP share a single entry; two entries would send the same request
    // twice.
    ASSERT_EQ(r.l.list().pending_turn_permissions().size(), 1u);
    EXPECT_EQ(r.l.list().pending_turn_permissions()[0].peer, IpAddr::of(addr("198.51.100.7:6000")));
    // Runs on to 190 ms with every request answered, which gives a repeated permission request
    // time to appear before they are counted.
    for (int t = 20; t < 200; t += 10) {
        r.l.poll_until_wait(ms(t));
        r.exchange(ms(t));
    }
    const auto permissions =
        std::count(r.server.methods.begin(), r.server.methods.end(), turn::CREATE_PERMISSION);
    EXPECT_EQ(permissions, 2);
    for (const auto* log : {&turn_log, &conncheck_log})
        for (const auto& line : log->lines())
            EXPECT_EQ(line.find("permission"), std::string::npos) << line;
}

TEST(ConncheckTurn, SendIndicationCarriesTheCheckAndTheDataIndicationItsAnswer) {
    Relayed r(false);
    r.l.poll_until_wait(ms(0));
    r.exchange(ms(0));  // the permission
    std::optional<Transmit> send;
    // Starts after the first Ta and moves on by one Ta per round, so the relayed check gets a
    // fresh slot each time; ten rounds are the limit if it never comes.
    Instant now = ms(60);
    for (int i = 0; i < 10 && !send; ++i) {
        r.l.poll_until_wait(now);
        for (auto& t : r.l.drain(now)) {
            auto m = message_from_bytes(t.data.bytes());
            if (m.ok() && m->has_method(turn::SEND)) send = std::move(t);
        }
        now = now.add(Duration::from_millis(50));
    }
    ASSERT_TRUE(send);
    EXPECT_EQ(send->to, addr(kServer));
    EXPECT_EQ(send->from, addr(kTurnLocal));
    auto ind = message_from_bytes(send->data.bytes());
    auto peer = ind->attribute<turn::XorPeerAddress>();
    ASSERT_TRUE(peer.ok());
    // The message goes to the server, so the real destination is found in this attribute, decoded
    // with the indication's transaction id.
    EXPECT_EQ(peer->addr(ind->transaction_id()), addr(kPeer));
    auto data = ind->attribute<turn::DataAttribute>();
    ASSERT_TRUE(data.ok());
    // Copies the inner STUN request out of the indication; it is what the peer would receive, and
    // the answer is built from it.
    const std::vector<std::uint8_t> request(data->data().begin(), data->data().end());
    EXPECT_TRUE(message_from_bytes(request)->has_class(MessageClass::Request));

    // Two layers: the peer's response, which names kRelayed as the address it saw, inside a Data
    // indication from the server. As that is the check's own local address, the pair itself
    // becomes valid and no new candidate appears.
    auto answer = r.server.data_indication(
        addr(kPeer), success_response(request, addr(kRelayed), kRemote.passwd));
    auto reply = r.from_server(answer, now);
    EXPECT_TRUE(reply.handled);
    EXPECT_TRUE(reply.have_more_data);
    EXPECT_EQ(r.check().state, CheckState::Succeeded);
    EXPECT_EQ(r.l.list().valid().size(), 1u);

    // Application data from the peer through the server is queued, never handed back directly.
    auto app = r.from_server(r.server.data_indication(addr(kPeer), {9, 8, 7}), now);
    EXPECT_FALSE(app.data);
    auto got = r.l.list().poll_recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, (std::vector<std::uint8_t>{9, 8, 7}));
}

TEST(ConncheckTurn, SelectedRelayedPairNamesTheServerConnection) {
    Relayed r(false);
    const auto c = r.check();
    // Builds a nominating check that has already succeeded, so that the selected pair can be
    // examined without running the exchange that leads to it.
    auto nominating =
        ConnCheck::create(r.l.list().checklist_id(), c.pair, c.variant, true, false, kRemote);
    nominating.state = CheckState::Succeeded;
    // Read before the check is moved into the list, because add_valid() needs it afterwards.
    const auto id = nominating.conncheck_id;
    r.l.list().insert_check(std::move(nominating));
    r.l.list().add_valid(id, c.pair);
    r.l.list().nominated_pair(c.pair);
    ASSERT_FALSE(r.l.list().events().empty());
    const auto& ev = r.l.list().events()[0];
    ASSERT_EQ(ev.kind, ConnCheckEvent::Kind::SelectedPair);
    // The pair names the relayed address and the peer, neither of which is an end of the socket in
    // use. The turn part adds that socket: from kTurnLocal to kServer, over UDP.
    ASSERT_TRUE(ev.selected->turn);
    EXPECT_EQ(ev.selected->turn->transport, TransportType::Udp);
    EXPECT_EQ(ev.selected->turn->local_addr, addr(kTurnLocal));
    EXPECT_EQ(ev.selected->turn->remote_addr, addr(kServer));

    // Data over the relayed pair goes to the server.
    auto t = r.l.set.send_data(r.l.id, *ev.selected, std::vector<std::uint8_t>{1, 2}, ms(0));
    ASSERT_FALSE(t.ok());  // no permission installed yet
    // This poll sends the permission request and the exchange brings the grant; the failure above
    // shows that data alone does not open the way.
    r.l.poll_until_wait(ms(0));
    r.exchange(ms(0));
    t = r.l.set.send_data(r.l.id, *ev.selected, std::vector<std::uint8_t>{1, 2}, ms(1));
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t->to, addr(kServer));
    EXPECT_EQ(t->from, addr(kTurnLocal));
}

TEST(ConncheckTurn, RefusedPermissionFailsTheRelayedCheck) {
    Relayed r(false);
    // Set after the fixture has made its allocation and read by the permission branch alone, so
    // the client is up and just the permission is refused.
    r.server.permission_error = 403;
    r.l.poll_until_wait(ms(0));
    r.exchange(ms(0));
    // The refusal came in during the exchange; the list gets one more poll to act on it before the
    // state is read.
    r.l.poll_until_wait(ms(1));
    EXPECT_EQ(r.check().state, CheckState::Failed);
}

// When the last check that needs the TURN client is gone, the client leaves turn_clients() but is
// not destroyed yet: it waits in closing_turn_clients() until its release has been sent to the
// server.
TEST(ConncheckTurn, UnusedClientIsReleasedWhenItsLastCheckIsPurged) {
    Relayed r(false);
    ConnCheckList::set_check_state(*r.l.list().find_check(r.check().conncheck_id),
                                   CheckState::Failed);
    r.l.set.purge_failed_checks(0, ms(0));
    EXPECT_TRUE(r.l.list().checks().empty());
    EXPECT_TRUE(r.l.list().turn_clients().empty());
    ASSERT_EQ(r.l.list().closing_turn_clients().size(), 1u);
    // The purge queues nothing that has reached the server so far. A further poll and exchange
    // carry the Refresh there.
    r.l.poll_until_wait(ms(0));
    r.exchange(ms(0));
    EXPECT_EQ(r.server.methods.back(), turn::REFRESH);  // the release of the allocation
}

TEST(ConncheckTurn, ClientStaysWhileAnotherStreamUsesTheRelayedAddress) {
    Relayed r(false);
    const auto other =
        r.l.set.add_list(ConnCheckList(next_checklist_id(), false, false, kLocal, kRemote));
    auto& list2 = *r.l.set.list_by_id(other);
    list2.add_component(1);
    // The second list has a check on the same relayed address. Its agent id 999 belongs to nothing
    // created here, so what ties it to the TURN client is the address of the pair.
    list2.insert_check(ConnCheck::create(other, r.check().pair, ConnCheckVariant::of_agent(999),
                                         false, false, kRemote));
    ConnCheckList::set_check_state(*r.l.list().find_check(r.check().conncheck_id),
                                   CheckState::Failed);
    r.l.set.purge_failed_checks(0, ms(0));
    EXPECT_TRUE(r.l.list().checks().empty());
    // The first list has no checks left but keeps the client, because releasing it would take the
    // relayed address away from the other list.
    EXPECT_EQ(r.l.list().turn_clients().size(), 1u);
    EXPECT_TRUE(r.l.list().closing_turn_clients().empty());
}

TEST(ConncheckTurn, StunAgentsAndTurnClientsShareOneIdCounter) {
    FakeTurnServer server;
    auto client = allocated_client(server);
    OneList l(true);
    const auto agent = l.list().add_stun_agent(
        StunAgent::builder(TransportType::Udp, addr("192.0.2.1:1")).build(), std::nullopt);
    const auto turn_id = l.list().add_turn_client(std::move(client));
    // Ids of agents and clients come from one sequence, so the client added right after the agent
    // gets the next number. With separate counters the same id could stand for one of each.
    EXPECT_EQ(turn_id, agent.first + 1);
    EXPECT_EQ(agent.second, 0u);
}

// One UDP socket serves many remotes, so its agent is found by the local address whatever the
// remote is. A TCP agent stands for one connection, and both ends have to match.
TEST(ConncheckTurn, StunAgentLookupComparesRemoteForTcpOnly) {
    OneList l(true);
    const auto udp = l.list().new_stun_agent_for(TransportType::Udp, addr("192.0.2.1:1"),
                                                 addr("198.51.100.1:1"));
    const auto tcp = l.list().new_stun_agent_for(TransportType::Tcp, addr("192.0.2.1:2"),
                                                 addr("198.51.100.1:2"));
    auto* found =
        l.list().find_stun_agent(TransportType::Udp, addr("192.0.2.1:1"), addr("198.51.100.9:9"));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id, udp);
    // Same local address and same remote host, but port 3 and not 2: for TCP that is another
    // connection, so nothing is found.
    EXPECT_FALSE(
        l.list().find_stun_agent(TransportType::Tcp, addr("192.0.2.1:2"), addr("198.51.100.1:3")));
    found =
        l.list().find_stun_agent(TransportType::Tcp, addr("192.0.2.1:2"), addr("198.51.100.1:2"));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id, tcp);
}

}  // namespace
}  // namespace kelp_ice::testing
