// A real peer: the coturn server, started on loopback with a generated configuration, answering
// requests built, sent, retransmitted and checked by the STUN layer over a real UDP socket.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "coturn_server.hpp"
#include "stun/agent.hpp"
#include "stun/auth.hpp"
#include "stun/writer.hpp"

using namespace coral_agent;
using namespace coral_msg;
using namespace coturn_test;

namespace {

// Each test starts its own server through the fixture, opens one UDP socket and passes requests to
// `transact`, which alternates between the agent's timers and the socket until the exchange ends.
// In the credential tests the request builders sign with the same LongTermClientAuth that
// AuthCheck feeds with responses, so the realm and nonce learnt from one answer go into the next
// request. Order therefore matters: the first allocate draws the 401, the second answers it, and a
// refresh needs a successful allocate on the same socket before it.
constexpr std::uint16_t ALLOCATE = 0x003;
constexpr std::uint16_t REFRESH = 0x004;
const AttributeType REQUESTED_TRANSPORT{0x0019};
const AttributeType LIFETIME{0x000D};
const AttributeType XOR_RELAYED_ADDRESS{0x0016};
// REQUESTED-TRANSPORT holds the IP protocol number in its first byte, 17 for UDP, then three
// reserved zero bytes.
const ByteVec udp_transport = {17, 0, 0, 0};
// Big-endian seconds: 0x0258 is 2 * 256 + 88 = 600.
const ByteVec ten_minutes = {0, 0, 0x02, 0x58};

// At most one of `response`, `timed_out` and `refused` is set. If none is, the first send failed
// or the poll ended with a kind other than TimedOut, such as Cancelled.
struct Exchange {
    std::optional<ByteVec> response;  // accepted by the agent
    bool timed_out = false;
    bool refused = false;  // an answer to the request that the check turned down
    int transmissions = 0;
};

// Sends one request through the agent and waits, retransmitting as the agent asks, until a
// response passes `check` (and ends the transaction) or the request times out.
Exchange transact(StunAgent& agent, UdpSocket& sock, const ByteVec& request,
                  const SocketAddr& server, const MessageCheck& check) {
    Exchange ex;
    auto first = stun_agent_send_request_borrowed(agent, request, server, now());
    EXPECT_TRUE(first.ok());
    if (!first.ok()) return ex;
    sock.send(*first);
    ++ex.transmissions;
    while (true) {
        // Retransmissions that are due go out before the poll, so the deadline it returns is for
        // the next event and not for one already waiting to be sent.
        while (auto t = stun_agent_poll_transmit(agent, now())) {
            sock.send(*t);
            ++ex.transmissions;
        }
        const auto p = stun_agent_poll(agent, now());
        if (p.kind != StunAgentPollRet::Kind::WaitUntil) {
            ex.timed_out = p.kind == StunAgentPollRet::Kind::TimedOut;
            return ex;
        }
        // The deadline may pass between the poll and this line; the saturating difference then
        // gives zero, not a negative or wrapped wait.
        const auto wait = p.wait_until.saturating_duration_since(now());
        // The added millisecond rounds up, so the loop does not wake just short of the deadline
        // and spin: 99.5 ms becomes 99 + 1 = 100. The cap of 1000 keeps the cast within int and
        // makes the loop poll at least once a second.
        const int timeout_ms = static_cast<int>(
            std::min<std::uint64_t>(wait.secs * 1000 + wait.nanos / 1000000 + 1, 1000));
        auto got = sock.recv(timeout_ms);
        // Silence is no result by itself: the next round lets the agent retransmit or report the
        // timeout.
        if (!got) continue;
        auto msg = message_from_bytes(got->first);
        if (!msg.ok()) continue;
        if (stun_handle_message(agent, *msg, got->second, check)) {
            ex.response = std::move(got->first);
            return ex;
        }
        // Reached when the agent did not take the message. The transaction ID tells a rejected
        // answer to this request from unrelated traffic, which is dropped while the wait goes on.
        // The request is not cancelled here, so it stays outstanding in the agent.
        if (msg->is_response() &&
            msg->transaction_id() == message_from_bytes(request)->transaction_id()) {
            ex.refused = true;
            return ex;
        }
    }
}

// A fast schedule so that an unresponsive server fails the test in seconds, not 39.5 s.
StunAgent fast_agent(const UdpSocket& sock) {
    // Settings not assigned here keep their RequestRto defaults; only the first wait and the wait
    // after the last transmission are shortened.
    RequestRto rto;
    rto.initial = Duration::from_millis(100);
    rto.final_retransmit_timeout = Duration::from_millis(800);
    return StunAgent::builder(TransportType::Udp, sock.local()).request_retransmits(rto).build();
}

// Carries no credentials. The fingerprint goes in last because it covers the bytes before it, and
// `finish` consumes the writer, hence the move.
ByteVec binding_request() {
    auto w = Message::builder_request(BINDING);
    EXPECT_TRUE(w.add_fingerprint().ok());
    return std::move(w).finish();
}

// The long-term client's answer decides whether a response may end its request.
struct AuthCheck {
    // Held by reference, so the auth object must outlive this one.
    LongTermClientAuth& auth;
    // Result for the latest message that matched a request; an unasked message leaves it as it
    // was.
    std::optional<Result<LongTermValidation, LongTermClientAuthError>> last;
    // The returned function captures `this`, so it must not be called after this object is gone.
    MessageCheck check() {
        return [this](const Message& msg, const StunRequestState* request) {
            if (request == nullptr) return false;  // the client expects nothing unasked
            // Validation also changes the client: it takes the realm and nonce from a challenge
            // and moves the state. The result is stored because a test cannot ask again without
            // repeating those effects.
            last = auth.client_validate_incoming_message(msg);
            // A 401 challenge that the client can act on is also ok, with `validated` false, so it
            // ends the request as a response. Only an error makes `transact` report `refused`.
            return last->ok();
        };
    }
};

// Builds both the first and the second allocate: what signing contributes depends on the state of
// `auth`, which has no realm or nonce until a challenge has arrived. The attribute precedes the
// signature so that the signature covers it, and the fingerprint must be the last attribute.
ByteVec allocate_request(const LongTermClientAuth& auth) {
    auto w = Message::builder_request(ALLOCATE);
    EXPECT_TRUE(w.add_attribute(RawAttribute::create(REQUESTED_TRANSPORT, udp_transport)).ok());
    auto s = auth.client_sign_outgoing_message(std::move(w));
    EXPECT_TRUE(s.ok());
    EXPECT_TRUE(s->add_fingerprint().ok());
    return std::move(*s).finish();
}

// Asks to extend an existing allocation, so it is useful only after an allocate has succeeded from
// the same socket.
ByteVec refresh_request(const LongTermClientAuth& auth) {
    auto w = Message::builder_request(REFRESH);
    EXPECT_TRUE(w.add_attribute(RawAttribute::create(LIFETIME, ten_minutes)).ok());
    auto s = auth.client_sign_outgoing_message(std::move(w));
    EXPECT_TRUE(s.ok());
    return std::move(*s).finish();
}

class CoturnTest : public ::testing::Test {
protected:
    // The argument sets how long the server honours a nonce: 600 keeps expiry out of a test, 1
    // lets a short sleep run past it.
    void start(int stale_nonce_secs) {
        server_ = std::make_unique<Coturn>(stale_nonce_secs);
        ASSERT_TRUE(server_->started());
        ASSERT_TRUE(server_->wait_ready()) << server_->log_text();
    }
    std::unique_ptr<Coturn> server_;
};

}  // namespace

TEST_F(CoturnTest, BindingReportsTheSocketsOwnAddress) {
    start(600);
    UdpSocket sock;
    auto agent = fast_agent(sock);
    const auto req = binding_request();
    // Binding needs no credentials, so matching an outstanding request is enough to accept the
    // answer.
    const auto accept =
        MessageCheck([](const Message&, const StunRequestState* r) { return r != nullptr; });
    auto ex = transact(agent, sock, req, server_->address(), accept);
    ASSERT_TRUE(ex.response) << server_->log_text();
    auto msg = message_from_bytes(*ex.response);
    ASSERT_TRUE(msg.ok());
    EXPECT_TRUE(msg->has_class(MessageClass::Success));
    EXPECT_EQ(msg->transaction_id(), message_from_bytes(req)->transaction_id());
    auto mapped = msg->xor_mapped_address();
    ASSERT_TRUE(mapped.ok()) << msg->to_string();
    // No address translation lies between the two ends on loopback, so the address the server saw
    // must be the one the socket is bound to.
    EXPECT_EQ(mapped->addr(msg->transaction_id()), sock.local());
    // Accepting the response has two effects on the agent: the server becomes a validated peer and
    // the request is no longer outstanding.
    EXPECT_TRUE(agent.is_validated_peer(server_->address()));
    EXPECT_EQ(agent.outstanding_count(), 0u);
}

TEST_F(CoturnTest, LongTermCredentialsAnswerTheChallenge) {
    start(600);
    UdpSocket sock;
    auto agent = fast_agent(sock);
    LongTermClientAuth auth;
    auth.set_credentials({"alice", "wonderland"});
    AuthCheck check{auth, {}};

    // The client has a username and password but no realm or nonce yet, so this request can only
    // draw the challenge.
    auto ex = transact(agent, sock, allocate_request(auth), server_->address(), check.check());
    ASSERT_TRUE(ex.response) << server_->log_text();
    ASSERT_TRUE(check.last && check.last->ok());
    EXPECT_FALSE((*check.last)->validated);  // the 401 challenge
    EXPECT_EQ(message_from_bytes(*ex.response)->error_code()->code(), 401);
    ASSERT_EQ(auth.state(), LongTermClientAuth::State::Authenticating);
    EXPECT_EQ(auth.request_auth()->realm, "kelp.test");

    // A new request with its own transaction, signed this time with the realm and nonce from the
    // 401.
    auto ok = transact(agent, sock, allocate_request(auth), server_->address(), check.check());
    ASSERT_TRUE(ok.response) << server_->log_text();
    auto msg = message_from_bytes(*ok.response);
    EXPECT_TRUE(msg->has_class(MessageClass::Success)) << msg->to_string();
    EXPECT_TRUE((*check.last)->validated);
    EXPECT_EQ(auth.state(), LongTermClientAuth::State::Authenticated);
    EXPECT_TRUE(msg->raw_attribute(XOR_RELAYED_ADDRESS));
}

TEST_F(CoturnTest, WrongPasswordEndsAfterTheSecond401) {
    start(600);
    UdpSocket sock;
    auto agent = fast_agent(sock);
    LongTermClientAuth auth;
    auth.set_credentials({"alice", "looking-glass"});
    AuthCheck check{auth, {}};
    // A wrong password cannot show yet: the first 401 is the normal challenge and is accepted.
    auto first = transact(agent, sock, allocate_request(auth), server_->address(), check.check());
    ASSERT_TRUE(first.response) << server_->log_text();
    ASSERT_EQ(auth.state(), LongTermClientAuth::State::Authenticating);

    const auto second_req = allocate_request(auth);
    // This request answered the challenge, so another 401 means the credentials are bad. The
    // client returns an error, the check returns false and `transact` reports `refused`.
    auto second = transact(agent, sock, second_req, server_->address(), check.check());
    EXPECT_FALSE(second.response);
    EXPECT_TRUE(second.refused);
    ASSERT_TRUE(check.last);
    ASSERT_FALSE(check.last->ok());
    EXPECT_EQ(check.last->error().reason, LongTermClientAuthError::Reason::Unauthorized);
    // The refused answer did not end the transaction: the owner decides to give up.
    auto pending = StunRequestMut::lookup(agent, message_from_bytes(second_req)->transaction_id());
    ASSERT_TRUE(pending);
    pending->cancel();
    // Cancelling only marks the request; the next poll reports it.
    EXPECT_EQ(stun_agent_poll(agent, now()).kind, StunAgentPollRet::Kind::Cancelled);
}

TEST_F(CoturnTest, StaleNonceIsAnsweredWith438Handling) {
    start(1);
    UdpSocket sock;
    auto agent = fast_agent(sock);
    LongTermClientAuth auth;
    auth.set_credentials({"alice", "wonderland"});
    AuthCheck check{auth, {}};
    // Two rounds as before: the first collects the challenge, the second creates the allocation
    // that the refreshes act on.
    ASSERT_TRUE(
        transact(agent, sock, allocate_request(auth), server_->address(), check.check()).response);
    ASSERT_TRUE(
        transact(agent, sock, allocate_request(auth), server_->address(), check.check()).response);
    ASSERT_EQ(auth.state(), LongTermClientAuth::State::Authenticated) << server_->log_text();
    // A copy, because the client replaces its nonce when the 438 arrives.
    const std::string old_nonce = auth.request_auth()->nonce;

    // 2.5 s is well past the one-second nonce lifetime given to `start`.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    auto stale = transact(agent, sock, refresh_request(auth), server_->address(), check.check());
    ASSERT_TRUE(stale.response) << server_->log_text();
    EXPECT_EQ(message_from_bytes(*stale.response)->error_code()->code(), 438);
    // Like a challenge, the 438 is accepted without being validated. The client adopts the new
    // nonce and stays Authenticated, with no return to the 401 step.
    EXPECT_FALSE((*check.last)->validated);
    EXPECT_NE(auth.request_auth()->nonce, old_nonce);
    EXPECT_EQ(auth.state(), LongTermClientAuth::State::Authenticated);

    // The request is built afresh, so it is signed with the new nonce; resending the old bytes
    // would repeat the stale one.
    auto refreshed =
        transact(agent, sock, refresh_request(auth), server_->address(), check.check());
    ASSERT_TRUE(refreshed.response) << server_->log_text();
    auto msg = message_from_bytes(*refreshed.response);
    EXPECT_TRUE(msg->has_class(MessageClass::Success)) << msg->to_string();
    EXPECT_TRUE((*check.last)->validated);
}
