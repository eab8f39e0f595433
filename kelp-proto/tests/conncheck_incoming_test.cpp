// Classification of received bytes: RFC 4571 frames over TCP, queued application data and its
// precondition, and closing the set.
#include <gtest/gtest.h>

#include "conncheck_fixture.hpp"

namespace kelp_ice::testing {
namespace {

const char* const kListen = "192.0.2.1:7000";
// No test here adds this address as a remote candidate, so a list can learn of it only through the
// bytes it receives.
const char* const kPeer = "198.51.100.1:50000";

// STUN messages and application data get the same framing on TCP, so the receiver can tell them
// apart only after removing the frame.
std::vector<std::uint8_t> framed(const std::vector<std::uint8_t>& bytes) {
    return tcp_frame(bytes);
}

TEST(ConncheckIncoming, TcpSegmentWithTwoRequestsAndData) {
    OneList l(false);
    l.add_local({.address = kListen, .transport = TransportType::Tcp, .tcp = TcpType::Passive});
    std::vector<std::uint8_t> segment;
    for (int i = 0; i < 2; ++i) {
        auto f = framed(PeerRequest{}.build().bytes);
        segment.insert(segment.end(), f.begin(), f.end());
    }
    const std::vector<std::uint8_t> payload{'h', 'i'};
    // The data follows the two requests on purpose: the same kind of frame from a peer that has
    // sent no request is dropped, as TcpDataFromUnvalidatedPeerIsDropped shows.
    auto f = framed(payload);
    segment.insert(segment.end(), f.begin(), f.end());
    // Half of a third message stays buffered.
    auto third = framed(PeerRequest{}.build().bytes);
    // The cut at 10 bytes falls after the 2-byte length prefix and 8 bytes into the 20-byte STUN
    // header, so the length is known but the message cannot be parsed yet.
    segment.insert(segment.end(), third.begin(), third.begin() + 10);

    auto r = l.set.handle_incoming_data(l.id, 1, TransportType::Tcp, addr(kPeer), addr(kListen),
                                        segment, ms(0));
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->handled);
    // This flag announces data waiting in poll_recv; over TCP the payload is queued there and
    // r->data stays empty.
    EXPECT_TRUE(r->have_more_data);
    EXPECT_FALSE(r->data);
    // One response for each complete request; the partial third adds none.
    EXPECT_EQ(l.set.outgoing().size(), 2u);

    // The caller must take the queued data first.
    const std::vector<std::uint8_t> rest(third.begin() + 10, third.end());
    // The refused call must not consume its bytes: the same rest is passed again below, and a copy
    // kept from this attempt would corrupt the stream.
    auto refused = l.set.handle_incoming_data(l.id, 1, TransportType::Tcp, addr(kPeer),
                                              addr(kListen), rest, ms(1));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().detail, "Previous data has not been complete handled yet");
    EXPECT_EQ(l.set.outgoing().size(), 2u);

    auto got = l.list().poll_recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, payload);
    EXPECT_EQ(got->component_id, 1u);
    // Taking the single queued payload empties the queue, which lifts the refusal for the next
    // call.
    EXPECT_FALSE(l.list().poll_recv());
    r = l.set.handle_incoming_data(l.id, 1, TransportType::Tcp, addr(kPeer), addr(kListen), rest,
                                   ms(1));
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->handled);
    // The 10 buffered bytes plus rest complete the third request, so its response joins the two
    // not yet drained.
    EXPECT_EQ(l.set.outgoing().size(), 3u);

    // Responses leave framed on the accepted connection.
    auto sent = l.drain(ms(1));
    ASSERT_EQ(sent.size(), 3u);
    for (const auto& t : sent) {
        EXPECT_EQ(t.transport, TransportType::Tcp);
        EXPECT_EQ(t.from, addr(kListen));
        EXPECT_EQ(t.to, addr(kPeer));
        // tcp_buffer_pop removes the frame from the buffer it is given, so it works on a copy; an
        // empty remainder shows that each transmit carries exactly one frame.
        std::vector<std::uint8_t> buf(t.data.bytes().begin(), t.data.bytes().end());
        auto msg = tcp_buffer_pop(buf);
        ASSERT_TRUE(msg);
        EXPECT_TRUE(buf.empty());
        EXPECT_TRUE(
            coral_msg::message_from_bytes(*msg)->has_class(coral_msg::MessageClass::Success));
    }
}

TEST(ConncheckIncoming, TcpDataFromUnvalidatedPeerIsDropped) {
    OneList l(false);
    l.add_local({.address = kListen, .transport = TransportType::Tcp, .tcp = TcpType::Passive});
    // The frame is well formed, so the drop comes from the peer having sent no request before it,
    // not from a framing error.
    auto f = framed({1, 2, 3});
    auto r = l.set.handle_incoming_data(l.id, 1, TransportType::Tcp, addr(kPeer), addr(kListen), f,
                                        ms(0));
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->handled);
    EXPECT_FALSE(r->have_more_data);
    EXPECT_FALSE(l.list().poll_recv());
}

TEST(ConncheckIncoming, UnknownListAndGarbageAreIgnored) {
    OneList l(false);
    l.add_local({});
    // A STUN message starts with two zero bits, so a first byte of 0xFF cannot be one.
    const std::vector<std::uint8_t> junk{0xFF, 0, 1};
    // An id that matches no list yields an ok result with handled false, not an error.
    auto r = l.set.handle_incoming_data(l.id + 1000, 1, TransportType::Udp, addr(kPeer),
                                        addr("192.0.2.1:5000"), junk, ms(0));
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->handled);
    r = l.set.handle_incoming_data(l.id, 1, TransportType::Udp, addr(kPeer), addr("192.0.2.1:5000"),
                                   junk, ms(0));
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->handled);
    EXPECT_FALSE(r->data);
}

TEST(ConncheckIncoming, ClosingReleasesSocketsThenCloses) {
    OneList l(true);
    l.add_local({.address = "192.0.2.1:5000"});
    // Two remotes with different foundations pair with the one local candidate, giving two checks
    // that share a socket.
    l.add_remote({.address = "198.51.100.1:1", .foundation = "x"});
    l.add_remote({.address = "198.51.100.1:2", .foundation = "y"});
    l.poll_until_wait(ms(0));
    l.drain(ms(0));
    l.set.close(ms(10));
    EXPECT_TRUE(l.set.closing());
    EXPECT_EQ(l.list().state(), CheckListState::Failed);
    EXPECT_TRUE(l.list().checks().empty());
    // Polled directly, because poll_until_wait would skip the Completed step whose place before
    // RemoveSocket is checked here.
    EXPECT_EQ(l.set.check_set_poll(ms(10)).kind, CheckListSetPollRet::Kind::Completed);
    auto r = l.set.check_set_poll(ms(10));
    ASSERT_EQ(r.kind, CheckListSetPollRet::Kind::RemoveSocket);  // once, though two checks used it
    EXPECT_EQ(r.local_addr, addr("192.0.2.1:5000"));
    EXPECT_EQ(l.set.check_set_poll(ms(10)).kind, CheckListSetPollRet::Kind::Closed);
    // Closed is final: a later poll repeats it and does not ask for the socket to be removed
    // again.
    EXPECT_EQ(l.set.check_set_poll(ms(11)).kind, CheckListSetPollRet::Kind::Closed);
}

}  // namespace
}  // namespace kelp_ice::testing
