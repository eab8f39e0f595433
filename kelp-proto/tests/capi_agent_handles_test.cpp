// Agent, stream and component handles through the public header: life times, ids, settings,
// listings, the first poll and transmit records, credentials and random strings.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kelp_proto.h"

namespace {

// Drives agents, streams and components through their handles without opening a socket; time is
// just the nanosecond value passed in, here the fixed `NOW`. Tests build downwards, agent then
// stream then component, and release each handle with its own unref. Getters that return a handle
// add a reference, so their result needs an unref even when the pointer equals one already held.
// Addresses and credentials stay with the test unless they are placed in a record, whose clear
// call releases them.
constexpr int64_t NOW = 1'000'000'000;

// The caller owns the result. A failed parse is reported but does not stop the test, so null can
// still be returned.
KelpAddress* addr(const char* text) {
    KelpAddress* a = kelp_address_new_from_string(text);
    EXPECT_NE(a, nullptr) << text;
    return a;
}

TEST(CapiAgentHandles, AgentIdsCountUpWithinTheProcess) {
    KelpAgent* a = kelp_agent_new(true, false);
    KelpAgent* b = kelp_agent_new(false, false);
    // Only the difference is checked, because agents created by earlier tests in the same process
    // have already moved the counter on.
    EXPECT_EQ(kelp_agent_id(b), kelp_agent_id(a) + 1);
    EXPECT_TRUE(kelp_agent_get_controlling(a));
    EXPECT_FALSE(kelp_agent_get_controlling(b));
    kelp_agent_unref(a);
    kelp_agent_unref(b);
}

TEST(CapiAgentHandles, TimingAdvanceIsClampedToFiveMilliseconds) {
    KelpAgent* agent = kelp_agent_new(true, false);
    EXPECT_EQ(kelp_agent_get_timing_advance(agent), 50'000'000u);
    // The limit is a floor and not a rounding step: 4'999'999 is raised to 5'000'000, while
    // 5'000'001 is kept to the nanosecond.
    const struct {
        uint64_t in, stored;
    } cases[] = {{0, 5'000'000},
                 {4'999'999, 5'000'000},
                 {5'000'000, 5'000'000},
                 {5'000'001, 5'000'001},
                 {1'500'000'000, 1'500'000'000}};
    for (const auto& c : cases) {
        kelp_agent_set_timing_advance(agent, c.in);
        EXPECT_EQ(kelp_agent_get_timing_advance(agent), c.stored) << c.in;
    }
    kelp_agent_unref(agent);
}

TEST(CapiAgentHandles, NewAgentPollsAWaitOfAlmostOneDayAndHasNothingToSend) {
    KelpAgent* agent = kelp_agent_new(true, false);
    KelpAgentPoll poll;
    kelp_agent_poll_init(&poll);
    kelp_agent_poll(agent, NOW, &poll);
    ASSERT_EQ(poll.tag, (uint32_t)KELP_AGENT_POLL_WAIT_UNTIL);
    // The wait is an absolute time on the caller's clock: `NOW` plus 99'999 seconds, about 27.8
    // hours.
    EXPECT_EQ(poll.data.wait_until, NOW + 99'999'000'000'000);
    kelp_agent_poll_clear(&poll);

    KelpTransmit t;
    // The record is filled with garbage instead of being initialised, so the zeros below prove
    // that the call writes these fields even when there is nothing to send. Stale pointers left
    // here would be released by the clear.
    std::memset(&t, 0xAB, sizeof t);
    kelp_agent_poll_transmit(agent, NOW, &t);
    EXPECT_EQ(t.stream_id, 0u);
    EXPECT_EQ(t.transport, 0u);
    EXPECT_EQ(t.from, nullptr);
    EXPECT_EQ(t.to, nullptr);
    EXPECT_EQ(t.data, nullptr);
    EXPECT_EQ(t.data_len, 0u);
    kelp_transmit_clear(&t);

    kelp_agent_close(agent, NOW);
    // Closed is a lasting state: with no streams to wind down it is reported by the first poll
    // after the close, and again by later ones. The record is reused, so it is cleared after each
    // round.
    for (int i = 0; i < 3; ++i) {
        kelp_agent_poll(agent, NOW + i, &poll);
        EXPECT_EQ(poll.tag, (uint32_t)KELP_AGENT_POLL_CLOSED);
        kelp_agent_poll_clear(&poll);
    }
    kelp_agent_unref(agent);
}

TEST(CapiAgentHandles, StreamsAndComponentsAreNumberedByPosition) {
    KelpAgent* agent = kelp_agent_new(true, false);
    KelpStream* s0 = kelp_agent_add_stream(agent);
    KelpStream* s1 = kelp_agent_add_stream(agent);
    EXPECT_EQ(kelp_stream_get_id(s0), 0u);
    EXPECT_EQ(kelp_stream_get_id(s1), 1u);
    KelpStream* again = kelp_agent_get_stream(agent, 1);
    EXPECT_EQ(again, s1);
    // This drops only the reference added by the lookup; `s1` keeps its own and is released at the
    // end.
    kelp_stream_unref(again);
    EXPECT_EQ(kelp_agent_get_stream(agent, 2), nullptr);

    KelpComponent* c[3];
    for (int i = 0; i < 3; ++i) c[i] = kelp_stream_add_component(s0);
    // Stream ids start at 0 but component ids start at 1, so the third component has id 3, and
    // both 0 and 4 find nothing.
    EXPECT_EQ(kelp_component_get_id(c[0]), 1u);
    EXPECT_EQ(kelp_component_get_id(c[2]), 3u);
    EXPECT_EQ(kelp_component_get_state(c[0]), KELP_COMPONENT_CONNECTION_STATE_NEW);
    EXPECT_EQ(kelp_stream_get_component(s0, 0), nullptr);
    EXPECT_EQ(kelp_stream_get_component(s0, 4), nullptr);
    KelpComponent* third = kelp_stream_get_component(s0, 3);
    EXPECT_EQ(third, c[2]);
    kelp_component_unref(third);
    KelpStream* owner = kelp_component_get_stream(c[1]);
    EXPECT_EQ(owner, s0);
    kelp_stream_unref(owner);

    size_t count = 0;
    // With a null array the call only reports how many components there are.
    kelp_stream_component_ids(s0, &count, nullptr);
    EXPECT_EQ(count, 3u);
    // `count` goes in as the capacity and comes out as the number written. With room for 2 of the
    // 3 ids, the call writes 1 and 2 and returns 2, not the full total.
    const struct {
        size_t capacity;
        std::vector<size_t> written;
    } cases[] = {{0, {}}, {2, {1, 2}}, {5, {1, 2, 3}}};
    for (const auto& k : cases) {
        std::vector<size_t> ids(5, 99);
        count = k.capacity;
        kelp_stream_component_ids(s0, &count, ids.data());
        ASSERT_EQ(count, k.written.size());
        for (size_t i = 0; i < count; ++i) EXPECT_EQ(ids[i], k.written[i]);
        // The first slot past the written ids must still hold its 99. The index stays in range
        // because at most 3 of the 5 slots are filled.
        EXPECT_EQ(ids[count], 99u);
    }
    for (auto* x : c) kelp_component_unref(x);
    kelp_stream_unref(s0);
    kelp_stream_unref(s1);
    kelp_agent_unref(agent);
}

TEST(CapiAgentHandles, StreamAndComponentOutliveTheAgentHandle) {
    KelpAgent* agent = kelp_agent_new(false, false);
    KelpStream* stream = kelp_agent_add_stream(agent);
    KelpComponent* component = kelp_stream_add_component(stream);
    KelpAgent* back = kelp_stream_get_agent(stream);
    EXPECT_EQ(back, agent);
    // Both references must go before the agent handle is really gone; the one from
    // `kelp_stream_get_agent` would otherwise keep it alive.
    kelp_agent_unref(back);
    kelp_agent_unref(agent);

    // Links upwards do not keep their target alive. The component no longer finds its stream
    // either, although the test still holds that stream's handle.
    EXPECT_EQ(kelp_stream_get_agent(stream), nullptr);
    EXPECT_EQ(kelp_component_get_stream(component), nullptr);
    KelpAddress* sock = addr("192.0.2.10:5000");
    const uint32_t udp = KELP_TRANSPORT_TYPE_UDP;
    KelpCredentials* turn_creds = kelp_credentials_new("user", "pass");
    KelpAddress* turn_addr = addr("192.0.2.20:3478");
    KelpTurnConfig* config = kelp_turn_config_new(KELP_TRANSPORT_TYPE_UDP, turn_addr, turn_creds);
    // Gathering needs the agent, so it is refused here even though the socket and TURN arguments
    // are filled in.
    EXPECT_EQ(kelp_component_gather_candidates(component, 1, &sock, &udp, 1, &sock, &config),
              KELP_ERROR_RESOURCE_NOT_FOUND);
    kelp_turn_config_free(config);  // -2 leaves it with the caller

    // Stream operations still reach the agent state.
    KelpComponent* second = kelp_stream_add_component(stream);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(kelp_component_get_id(second), 2u);
    KelpCredentials* creds = kelp_credentials_new("abcd", "0123456789012345678901");
    kelp_stream_set_local_credentials(stream, creds);
    // The getter returns a separate object, equal by content, which is why `got` and `creds` are
    // both freed below.
    KelpCredentials* got = kelp_stream_get_local_credentials(stream);
    EXPECT_TRUE(kelp_credentials_eq(got, creds));

    kelp_credentials_free(got);
    kelp_credentials_free(creds);
    kelp_credentials_free(turn_creds);
    kelp_address_free(turn_addr);
    kelp_address_free(sock);
    kelp_component_unref(second);
    kelp_component_unref(component);
    kelp_stream_unref(stream);
}

TEST(CapiAgentHandles, GatheringTwiceIsAlreadyInProgressAndTakesTheTurnConfigurations) {
    KelpAgent* agent = kelp_agent_new(true, false);
    KelpStream* stream = kelp_agent_add_stream(agent);
    KelpComponent* component = kelp_stream_add_component(stream);
    // Gathering with no sockets and no TURN servers still succeeds and still counts as started,
    // which is what makes the second call fail.
    EXPECT_EQ(kelp_component_gather_candidates(component, 0, nullptr, nullptr, 0, nullptr, nullptr),
              KELP_ERROR_SUCCESS);
    KelpCredentials* creds = kelp_credentials_new("user", "pass");
    KelpAddress* server = addr("192.0.2.20:3478");
    KelpAddress* local = addr("192.0.2.10:0");
    KelpTurnConfig* config = kelp_turn_config_new(KELP_TRANSPORT_TYPE_UDP, server, creds);
    // Taken over and released by the call (the leak checker of a sanitised run would tell).
    EXPECT_EQ(kelp_component_gather_candidates(component, 0, nullptr, nullptr, 1, &local, &config),
              KELP_ERROR_ALREADY_IN_PROGRESS);
    kelp_credentials_free(creds);
    kelp_address_free(server);
    kelp_address_free(local);
    kelp_component_unref(component);
    kelp_stream_unref(stream);
    kelp_agent_unref(agent);
}

TEST(CapiAgentHandles, CredentialsAreSetPerStreamAndComparedByBothTexts) {
    KelpAgent* agent = kelp_agent_new(true, false);
    KelpStream* stream = kelp_agent_add_stream(agent);
    EXPECT_EQ(kelp_stream_get_local_credentials(stream), nullptr);
    EXPECT_EQ(kelp_stream_get_remote_credentials(stream), nullptr);

    KelpCredentials* a = kelp_credentials_new("abcd", "password-one-xxxxxxxxx");
    KelpCredentials* same = kelp_credentials_new("abcd", "password-one-xxxxxxxxx");
    // The ufrag is the same as in `a`, so only the password can make the two unequal.
    KelpCredentials* other_pass = kelp_credentials_new("abcd", "password-two-xxxxxxxxx");
    KelpCredentials* copy = kelp_credentials_copy(a);
    EXPECT_TRUE(kelp_credentials_eq(nullptr, nullptr));
    EXPECT_FALSE(kelp_credentials_eq(a, nullptr));
    EXPECT_FALSE(kelp_credentials_eq(nullptr, a));
    EXPECT_TRUE(kelp_credentials_eq(a, same));
    EXPECT_TRUE(kelp_credentials_eq(a, copy));
    EXPECT_FALSE(kelp_credentials_eq(a, other_pass));

    char buf[8];
    // The filler proves that a terminator is written: the call returns 4, the length without it,
    // yet `buf` must read as a finished string. The buffer therefore needs one byte more than the
    // returned length.
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(kelp_credentials_get_ufrag_bytes(a, buf), 4u);
    EXPECT_STREQ(buf, "abcd");

    kelp_stream_set_remote_credentials(stream, other_pass);
    KelpCredentials* remote = kelp_stream_get_remote_credentials(stream);
    EXPECT_TRUE(kelp_credentials_eq(remote, other_pass));
    EXPECT_EQ(kelp_stream_get_local_credentials(stream), nullptr);

    // The byte 0xff never occurs in UTF-8, and such text yields null instead of credentials.
    const char bad[] = {'\xff', '\0'};
    EXPECT_EQ(kelp_credentials_new(bad, "pass"), nullptr);

    for (auto* c : {a, same, other_pass, copy, remote}) kelp_credentials_free(c);
    kelp_stream_unref(stream);
    kelp_agent_unref(agent);
}

TEST(CapiAgentHandles, RandomStringsUseTheIceAlphabet) {
    // A length of zero gives null, not an empty string.
    EXPECT_EQ(kelp_random_string(0), nullptr);
    const std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+/";
    char* a = kelp_random_string(22);
    char* b = kelp_random_string(22);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(std::strlen(a), 22u);
    EXPECT_EQ(std::string(a).find_first_not_of(alphabet), std::string::npos);
    // With 64 possible characters in each of 22 places, two equal results by chance are
    // practically impossible.
    EXPECT_STRNE(a, b);
    kelp_string_free(a);
    kelp_string_free(b);
}

TEST(CapiAgentHandles, PollClearReleasesOnceAndResetsTheTag) {
    KelpAgentPoll poll;
    kelp_agent_poll_init(&poll);
    // The tag tells the clear call which union member holds pointers to release, so it has to be
    // set together with the addresses. Clearing then resets it to closed, which makes the second
    // clear harmless.
    poll.tag = KELP_AGENT_POLL_ALLOCATE_SOCKET;
    poll.data.allocate_socket.from = addr("192.0.2.1:9");
    poll.data.allocate_socket.to = addr("192.0.2.2:3478");
    kelp_agent_poll_clear(&poll);
    EXPECT_EQ(poll.tag, (uint32_t)KELP_AGENT_POLL_CLOSED);
    kelp_agent_poll_clear(&poll);  // nothing left to release

    KelpTransmit t;
    kelp_transmit_init(&t);
    t.stream_id = 3;
    t.transport = KELP_TRANSPORT_TYPE_TCP;
    t.from = addr("192.0.2.1:1");
    t.to = addr("192.0.2.2:2");
    kelp_transmit_clear(&t);
    EXPECT_EQ(t.from, nullptr);
    EXPECT_EQ(t.to, nullptr);
    // Clearing drops what the record owns and nulls those pointers, but plain values such as the
    // stream id and transport stay as they were.
    EXPECT_EQ(t.stream_id, 3u);
    EXPECT_EQ(t.transport, (uint32_t)KELP_TRANSPORT_TYPE_TCP);
}

TEST(CapiAgentHandles, SendWithoutSelectedPairFailsAndLeavesTheRecord) {
    KelpAgent* agent = kelp_agent_new(true, false);
    KelpStream* stream = kelp_agent_add_stream(agent);
    KelpComponent* component = kelp_stream_add_component(stream);
    KelpTransmit t;
    kelp_transmit_init(&t);
    // The marker shows that a failed send leaves the record alone, unlike
    // `kelp_agent_poll_transmit`, which overwrites it even when idle.
    t.stream_id = 77;
    const uint8_t data[3] = {1, 2, 3};
    EXPECT_EQ(kelp_component_send(component, data, sizeof data, NOW, &t), KELP_ERROR_FAILED);
    EXPECT_EQ(t.stream_id, 77u);
    EXPECT_EQ(t.data, nullptr);

    KelpCandidate local, remote;
    // Both candidates are pure outputs: without a selected pair the call must replace the garbage
    // with null pointers and zeros, so that a caller can test the fields.
    std::memset(&local, 0x5A, sizeof local);
    std::memset(&remote, 0x5A, sizeof remote);
    kelp_component_selected_pair(component, &local, &remote);
    EXPECT_EQ(local.foundation, nullptr);
    EXPECT_EQ(local.address, nullptr);
    EXPECT_EQ(remote.priority, 0u);

    // Null means that no message is queued, and both outputs are then set to 0 instead of keeping
    // their 9.
    size_t cid = 9, len = 9;
    EXPECT_EQ(kelp_stream_poll_recv(stream, &cid, &len), nullptr);
    EXPECT_EQ(cid, 0u);
    EXPECT_EQ(len, 0u);

    KelpStreamIncomingData reply;
    std::memset(&reply, 0x5A, sizeof reply);
    KelpAddress* from = addr("192.0.2.1:5000");
    KelpAddress* to = addr("192.0.2.2:6000");
    // Component ids start at 1, so 0 matches no component and the bytes are not handled. The reply
    // is still filled in, and the addresses stay with the caller.
    kelp_stream_handle_incoming_data(stream, 0, KELP_TRANSPORT_TYPE_UDP, from, to, data,
                                     sizeof data, NOW, &reply);
    EXPECT_FALSE(reply.handled);
    EXPECT_FALSE(reply.have_more_data);
    EXPECT_EQ(reply.data, nullptr);
    EXPECT_EQ(reply.data_len, 0u);
    kelp_address_free(from);
    kelp_address_free(to);
    kelp_component_unref(component);
    kelp_stream_unref(stream);
    kelp_agent_unref(agent);
}

}  // namespace
