// Poll and transmit records through the public header on a simulated clock: gathered candidates
// and gathering completion, candidate listings, retransmission settings for gathering requests
// and for a check already waiting for its answer, and the framing of a check over TCP.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "kelp_proto.h"

namespace {

// Calls the agent with made-up times and opens no sockets, so timeouts of many seconds pass at
// once and each result depends only on the numbers passed in. Agent owns the handles and offers
// two loops: poll_all lets the agent react to a time, and transmit_all then collects what it wants
// to send. Tests usually call them in that order, since polling is what starts a check.
// SilentCheck prepares an agent with a single possible pair for the tests on checks. Times are in
// nanoseconds, and this constant converts from milliseconds.
constexpr int64_t MS = 1'000'000;

// One agent with one stream and one component. The tests rely on the stream having id 0 and the
// component id 1; a component added later gets id 2.
struct Agent {
    explicit Agent(bool controlling = true) {
        agent = kelp_agent_new(controlling, false);
        stream = kelp_agent_add_stream(agent);
        component = kelp_stream_add_component(stream);
    }
    ~Agent() {
        kelp_component_unref(component);
        kelp_stream_unref(stream);
        kelp_agent_unref(agent);
    }
    // Polls at `now` until a wait; returns the tags seen and hands gathered candidates to the
    // stream.
    std::vector<uint32_t> poll_all(int64_t now) {
        // The list includes the tag that ended the loop. The limit of 50 polls ends it even if the
        // agent never asks to wait.
        std::vector<uint32_t> tags;
        KelpAgentPoll p;
        kelp_agent_poll_init(&p);
        for (int i = 0; i < 50; ++i) {
            kelp_agent_poll(agent, now, &p);
            tags.push_back(p.tag);
            // Adding takes over the contents of the candidate, so the clear below does not release
            // what the stream now holds.
            if (p.tag == KELP_AGENT_POLL_GATHERED_CANDIDATE)
                kelp_stream_add_local_gathered_candidate(stream,
                                                         &p.data.gathered_candidate.gathered);
            if (p.tag == KELP_AGENT_POLL_WAIT_UNTIL) wake = p.data.wait_until;
            // Worked out before the clear, which resets the tag to CLOSED and would end the loop
            // after one event.
            const bool stop =
                p.tag == KELP_AGENT_POLL_WAIT_UNTIL || p.tag == KELP_AGENT_POLL_CLOSED;
            kelp_agent_poll_clear(&p);
            if (stop) break;
        }
        return tags;
    }
    // Returns one entry per transmission, in sending order. The optional transport receives the
    // value of the last one and stays untouched if nothing was sent.
    std::vector<std::vector<uint8_t>> transmit_all(int64_t now, uint32_t* transport = nullptr) {
        std::vector<std::vector<uint8_t>> out;
        KelpTransmit t;
        kelp_transmit_init(&t);
        while (true) {
            kelp_agent_poll_transmit(agent, now, &t);
            if (t.to == nullptr) break;
            // Copied, because the clear that follows releases the data.
            out.emplace_back(t.data, t.data + t.data_len);
            if (transport) *transport = t.transport;
            kelp_transmit_clear(&t);
        }
        return out;
    }
    KelpAgent* agent;
    KelpStream* stream;
    KelpComponent* component;
    int64_t wake = 0;
};

// Makes a new address on each call. Tests free it after adding a server or gathering, but not
// after passing it to kelp_candidate_init or as the local address of an allocated socket.
KelpAddress* addr(const char* text) {
    return kelp_address_new_from_string(text);
}

// Passes arrays of length one, hence the addresses of the two variables. The call does not keep
// the socket address, so it is freed here.
void gather(Agent& a, const char* socket_addr, uint32_t transport) {
    KelpAddress* s = addr(socket_addr);
    ASSERT_EQ(kelp_component_gather_candidates(a.component, 1, &s, &transport, 0, nullptr, nullptr),
              KELP_ERROR_SUCCESS);
    kelp_address_free(s);
}

TEST(CapiAgentPoll, GatheredHostCandidateThenCompletionOnce) {
    Agent a;
    gather(a, "192.0.2.10:5000", KELP_TRANSPORT_TYPE_UDP);
    KelpAgentPoll p;
    kelp_agent_poll_init(&p);
    // Polled by hand, because poll_all would give the candidate to the stream before its fields
    // could be checked.
    kelp_agent_poll(a.agent, 0, &p);
    ASSERT_EQ(p.tag, (uint32_t)KELP_AGENT_POLL_GATHERED_CANDIDATE);
    const auto& g = p.data.gathered_candidate;
    EXPECT_EQ(g.stream_id, 0u);
    EXPECT_EQ(g.gathered.turn_agent, nullptr);
    EXPECT_EQ(g.gathered.candidate.priority, 2128610047u);
    EXPECT_STREQ(g.gathered.candidate.foundation, "0");
    EXPECT_EQ(g.gathered.candidate.candidate_type, KELP_CANDIDATE_TYPE_HOST);
    EXPECT_EQ(g.gathered.candidate.related_address, nullptr);
    EXPECT_TRUE(
        kelp_stream_add_local_gathered_candidate(a.stream, &p.data.gathered_candidate.gathered));
    // A null address shows that the stream took the contents over.
    EXPECT_EQ(p.data.gathered_candidate.gathered.candidate.address, nullptr);
    kelp_agent_poll_clear(&p);  // releases nothing now

    // Still at time 0: without a server to ask, completion follows the only candidate with no
    // waiting.
    kelp_agent_poll(a.agent, 0, &p);
    ASSERT_EQ(p.tag, (uint32_t)KELP_AGENT_POLL_GATHERING_COMPLETE);
    EXPECT_EQ(p.data.gathering_complete.component_id, 1u);
    kelp_agent_poll_clear(&p);
    // Further polls at 1 ms and 2 ms must not report completion a second time.
    for (int64_t t : {1 * MS, 2 * MS}) {
        for (auto tag : a.poll_all(t)) EXPECT_NE(tag, (uint32_t)KELP_AGENT_POLL_GATHERING_COMPLETE);
    }
}

TEST(CapiAgentPoll, AWaitingGathererDoesNotHideTheNextComponentsCandidates) {
    Agent a;
    // Becomes component 2 and gathers over TCP, so its events can be told apart from those of
    // component 1.
    KelpComponent* second = kelp_stream_add_component(a.stream);
    KelpAddress* server = addr("192.0.2.30:3478");
    // Has to come before gathering starts, so that component 1 has a server to wait for. The agent
    // does not need the caller's address afterwards.
    kelp_agent_add_stun_server(a.agent, KELP_TRANSPORT_TYPE_UDP, server);
    kelp_address_free(server);
    gather(a, "192.0.2.10:5000", KELP_TRANSPORT_TYPE_UDP);  // waits for its STUN server
    KelpAddress* s = addr("192.0.2.10:5002");
    const uint32_t tcp = KELP_TRANSPORT_TYPE_TCP;
    ASSERT_EQ(kelp_component_gather_candidates(second, 1, &s, &tcp, 0, nullptr, nullptr),
              KELP_ERROR_SUCCESS);
    kelp_address_free(s);

    std::vector<std::pair<uint32_t, size_t>> events;  // (tag, component id)
    KelpAgentPoll p;
    kelp_agent_poll_init(&p);
    // Six polls at the same instant: four events and then two waits. The second wait shows that
    // asking again changes nothing.
    for (int i = 0; i < 6; ++i) {
        kelp_agent_poll(a.agent, 0, &p);
        if (p.tag == KELP_AGENT_POLL_GATHERED_CANDIDATE)
            events.emplace_back(p.tag, p.data.gathered_candidate.gathered.candidate.component_id);
        else if (p.tag == KELP_AGENT_POLL_GATHERING_COMPLETE)
            events.emplace_back(p.tag, p.data.gathering_complete.component_id);
        else
            events.emplace_back(p.tag, 0);
        // The gatherer's retransmission time, not the check lists' idle day.
        if (p.tag == KELP_AGENT_POLL_WAIT_UNTIL) {
            EXPECT_EQ(p.data.wait_until, 500 * MS);
        }
        kelp_agent_poll_clear(&p);
    }
    // Component 1 reports its host candidate but no completion, as its request is unanswered.
    // Component 2 still delivers both of its TCP candidates and completes.
    const std::vector<std::pair<uint32_t, size_t>> want = {
        {KELP_AGENT_POLL_GATHERED_CANDIDATE, 1}, {KELP_AGENT_POLL_GATHERED_CANDIDATE, 2},
        {KELP_AGENT_POLL_GATHERED_CANDIDATE, 2}, {KELP_AGENT_POLL_GATHERING_COMPLETE, 2},
        {KELP_AGENT_POLL_WAIT_UNTIL, 0},         {KELP_AGENT_POLL_WAIT_UNTIL, 0}};
    EXPECT_EQ(events, want);
    kelp_component_unref(second);
}

TEST(CapiAgentPoll, PollClearReleasesAnUnusedTurnlessCandidateRecord) {
    Agent a;
    gather(a, "192.0.2.10:5000", KELP_TRANSPORT_TYPE_TCP);
    KelpAgentPoll p;
    kelp_agent_poll_init(&p);
    kelp_agent_poll(a.agent, 0, &p);
    ASSERT_EQ(p.tag, (uint32_t)KELP_AGENT_POLL_GATHERED_CANDIDATE);
    EXPECT_EQ(p.data.gathered_candidate.gathered.candidate.tcp_type, KELP_TCP_TYPE_ACTIVE);
    // The candidate was not given to a stream, so the record still owns its strings and addresses
    // and the clear has to release them.
    kelp_agent_poll_clear(&p);
    // The clear also resets the tag, which is why the polling loops read it beforehand.
    EXPECT_EQ(p.tag, (uint32_t)KELP_AGENT_POLL_CLOSED);
}

TEST(CapiAgentPoll, CandidateListingsGiveCountsAndFillUpToTheCapacity) {
    Agent a;
    // The first line doubles as the expected output below, so it has to be written exactly as the
    // library prints it.
    const char* remotes[] = {
        "a=candidate:1 1 UDP 2130706431 192.0.2.21 5000 typ host",
        "a=candidate:2 1 UDP 2130706430 192.0.2.22 5000 typ host",
        "a=candidate:3 1 UDP 1694498815 198.51.100.1 6000 typ srflx raddr 192.0.2.21 rport 5000"};
    for (const char* sdp : remotes) {
        KelpCandidate c;
        ASSERT_EQ(kelp_candidate_init_from_sdp_string(&c, sdp), 0) << sdp;
        kelp_stream_add_remote_candidate(a.stream, &c);
        // The stream keeps its own copy, so the parsed candidate can be released after each add.
        kelp_candidate_clear(&c);
    }
    size_t n = 0;
    kelp_stream_get_remote_candidates(a.stream, &n, nullptr);
    EXPECT_EQ(n, 3u);
    KelpCandidate out[3];
    // Zeroed so that an entry the call did not write can be recognised by its null foundation.
    std::memset(out, 0, sizeof out);
    // On entry n is the capacity, on return the number filled: with room for one of three
    // candidates, only out[0] is written.
    n = 1;
    kelp_stream_get_remote_candidates(a.stream, &n, out);
    ASSERT_EQ(n, 1u);
    char* sdp = kelp_candidate_to_sdp_string(&out[0]);
    // Parsing and printing must give back the same text, and the listing must start with the
    // candidate added first.
    EXPECT_STREQ(sdp, remotes[0]);
    kelp_string_free(sdp);
    EXPECT_EQ(out[1].foundation, nullptr);
    kelp_candidate_clear(&out[0]);
    // A capacity of 0 with a real array yields 0, not the total of 3; only a null array asks for
    // the total.
    n = 0;
    kelp_stream_get_remote_candidates(a.stream, &n, out);
    EXPECT_EQ(n, 0u);

    // A host candidate given twice is kept once.
    for (int i = 0; i < 2; ++i) {
        KelpGatheredCandidate g;
        std::memset(&g, 0, sizeof g);
        ASSERT_EQ(kelp_candidate_init(&g.candidate, 1, KELP_CANDIDATE_TYPE_HOST,
                                      KELP_TRANSPORT_TYPE_UDP, "0", addr("192.0.2.10:5000")),
                  0);
        kelp_candidate_set_priority(&g.candidate, 2128610047u);
        // The first add succeeds and takes the contents over. The second is refused as a
        // duplicate.
        EXPECT_EQ(kelp_stream_add_local_gathered_candidate(a.stream, &g), i == 0);
        // Needed in both rounds: after a refusal the contents may still belong to the caller, and
        // after a success there is nothing left to release.
        kelp_candidate_clear(&g.candidate);
    }
    kelp_stream_get_local_candidates(a.stream, &n, nullptr);
    EXPECT_EQ(n, 1u);
}

TEST(CapiAgentPoll, RetransmissionSettingsReachGatheringRequestsStartedLater) {
    Agent a;
    KelpAddress* server = addr("192.0.2.30:3478");
    kelp_agent_add_stun_server(a.agent, KELP_TRANSPORT_TYPE_UDP, server);
    kelp_address_free(server);
    // Set before gathering starts, so the request uses these values from its first send.
    kelp_agent_set_request_retransmits(a.agent, 10 * MS, 10 * MS, 3, 10 * MS);
    gather(a, "192.0.2.10:5000", KELP_TRANSPORT_TYPE_UDP);
    size_t sends = 0;
    bool complete = false;
    int64_t t = 0;
    // Moves in steps of 1 ms, polling before collecting, so each send is counted close to the time
    // it falls due.
    for (; t <= 200 * MS && !complete; t += MS) {
        for (auto tag : a.poll_all(t))
            complete = complete || tag == KELP_AGENT_POLL_GATHERING_COMPLETE;
        sends += a.transmit_all(t).size();
    }
    // Gathering must complete even though the server never answers; giving up on the request
    // counts as finishing.
    EXPECT_TRUE(complete);
    EXPECT_EQ(sends, 3u);
    // The sends fall at about 0, 10 and 20 ms and the request ends at about 30 ms. The loop adds
    // one more step before it sees complete, so t ends near 31 ms and the limit leaves room.
    EXPECT_LE(t, 60 * MS);  // three sends 10 ms apart and the final 10 ms, not the default 39.5 s
}

// A check towards an address nobody answers: the request handed out first, its retransmissions
// after.
struct SilentCheck {
    // Sets up what a check needs: remote credentials, one local and one remote host candidate of
    // the same transport. That makes exactly one pair, so any request sent belongs to it.
    explicit SilentCheck(uint32_t transport) : a(true) {
        KelpCredentials* c = kelp_credentials_new("rmte", "remote-password-xxxxxxx");
        kelp_stream_set_remote_credentials(a.stream, c);
        kelp_credentials_free(c);
        KelpGatheredCandidate g;
        std::memset(&g, 0, sizeof g);
        kelp_candidate_init(
            &g.candidate, 1, KELP_CANDIDATE_TYPE_HOST, (KelpTransportType)transport, "0",
            addr(transport == KELP_TRANSPORT_TYPE_UDP ? "192.0.2.10:5000" : "192.0.2.10:9"));
        kelp_candidate_set_priority(&g.candidate, 2128610047u);
        // An active candidate can pair only with a passive one, which is why the remote line below
        // says passive.
        if (transport == KELP_TRANSPORT_TYPE_TCP)
            kelp_candidate_set_tcp_type(&g.candidate, KELP_TCP_TYPE_ACTIVE);
        EXPECT_TRUE(kelp_stream_add_local_gathered_candidate(a.stream, &g));
        KelpCandidate r;
        const char* sdp =
            transport == KELP_TRANSPORT_TYPE_UDP
                ? "a=candidate:1 1 UDP 2130706431 192.0.2.11 6000 typ host"
                : "a=candidate:1 1 TCP 2122318847 192.0.2.11 6000 typ host tcptype passive";
        EXPECT_EQ(kelp_candidate_init_from_sdp_string(&r, sdp), 0);
        kelp_stream_add_remote_candidate(a.stream, &r);
        kelp_candidate_clear(&r);
    }
    Agent a;
};

TEST(CapiAgentPoll, RetransmissionSettingsMoveACheckAlreadyWaiting) {
    SilentCheck s(KELP_TRANSPORT_TYPE_UDP);
    auto& a = s.a;
    // Forms the pair and starts its check. The request itself is handed out by the next call.
    a.poll_all(0);
    ASSERT_EQ(a.transmit_all(0).size(), 1u);  // the first request
    a.poll_all(1 * MS);
    EXPECT_TRUE(a.transmit_all(100 * MS).empty());  // default: first resend after 500 ms
    // Changes the timing while the first request is still waiting for its answer.
    kelp_agent_set_request_retransmits(a.agent, 20 * MS, 20 * MS, 5, 20 * MS);
    size_t resends = 0;
    // The loop ends at 250 ms, before the 500 ms of the default, so any resend seen here must come
    // from the new settings.
    for (int64_t t = 100 * MS; t <= 250 * MS; t += 5 * MS) {
        a.poll_all(t);
        resends += a.transmit_all(t).size();
    }
    // Asks for at least three and leaves open from which moment the new 20 ms intervals are
    // counted.
    EXPECT_GE(resends, 3u);
}

TEST(CapiAgentPoll, TcpCheckAsksForASocketThenSendsAFramedRequest) {
    SilentCheck s(KELP_TRANSPORT_TYPE_TCP);
    auto& a = s.a;
    KelpAgentPoll p;
    kelp_agent_poll_init(&p);
    KelpAddress* from = nullptr;
    KelpAddress* to = nullptr;
    // Stops at the first socket request; the limit keeps a missing one from looping forever, and
    // the assertion after the loop reports it.
    for (int i = 0; i < 10 && !from; ++i) {
        kelp_agent_poll(a.agent, 0, &p);
        if (p.tag == KELP_AGENT_POLL_ALLOCATE_SOCKET) {
            EXPECT_EQ(p.data.allocate_socket.transport, (uint32_t)KELP_TRANSPORT_TYPE_TCP);
            // Copied, because clearing the poll record releases its addresses, and they are needed
            // again to answer the request.
            from = kelp_address_copy(p.data.allocate_socket.from);
            to = kelp_address_copy(p.data.allocate_socket.to);
        }
        kelp_agent_poll_clear(&p);
    }
    ASSERT_NE(from, nullptr);
    KelpAddress* expected_from = addr("192.0.2.10:9");
    KelpAddress* expected_to = addr("192.0.2.11:6000");
    EXPECT_EQ(kelp_address_cmp(from, expected_from), 0);
    EXPECT_EQ(kelp_address_cmp(to, expected_to), 0);
    // from and to repeat the request, while the last address is the local end of the connection.
    // Its port 41000 differs from port 9 of the candidate.
    kelp_stream_handle_allocated_socket(a.stream, 1, KELP_TRANSPORT_TYPE_TCP, from, to,
                                        addr("192.0.2.10:41000"), MS);
    // A start value that has to be overwritten for the transport check below to pass.
    uint32_t transport = 99;
    auto sent = a.transmit_all(MS, &transport);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(transport, (uint32_t)KELP_TRANSPORT_TYPE_TCP);
    // Two bytes of length prefix plus the 20-byte STUN header. It must hold before single bytes
    // are read.
    ASSERT_GE(sent[0].size(), 22u);
    // The length field sits at bytes 2 and 3 of a STUN message, so at 4 and 5 behind the prefix,
    // and leaves out the 20-byte header. With 80 bytes of attributes stun_len is 100, the prefix
    // reads 100 and the whole frame has 102 bytes.
    const size_t stun_len = 20 + ((size_t)sent[0][4] << 8 | sent[0][5]);
    EXPECT_EQ(sent[0].size(), stun_len + 2);
    EXPECT_EQ(((size_t)sent[0][0] << 8 | sent[0][1]), stun_len);
    for (auto* x : {from, to, expected_from, expected_to}) kelp_address_free(x);
}

TEST(CapiAgentPoll, FailedTcpConnectionFailsTheComponentOnceAllCandidatesAreIn) {
    SilentCheck s(KELP_TRANSPORT_TYPE_TCP);
    auto& a = s.a;
    // Without these two calls a further candidate could still arrive, and the component would have
    // no reason to fail.
    kelp_stream_end_of_local_candidates(a.stream);
    kelp_stream_end_of_remote_candidates(a.stream);
    KelpAgentPoll p;
    kelp_agent_poll_init(&p);
    bool asked = false;
    for (int i = 0; i < 10 && !asked; ++i) {
        kelp_agent_poll(a.agent, 0, &p);
        if (p.tag == KELP_AGENT_POLL_ALLOCATE_SOCKET) {
            asked = true;
            // The null local address reports that the connection could not be opened. The
            // request's own addresses are passed straight on, which works because the record is
            // cleared only afterwards.
            kelp_stream_handle_allocated_socket(a.stream, 1, KELP_TRANSPORT_TYPE_TCP,
                                                p.data.allocate_socket.from,
                                                p.data.allocate_socket.to, nullptr, MS);
        }
        kelp_agent_poll_clear(&p);
    }
    ASSERT_TRUE(asked);
    // Nothing of ours can succeed now, but the peer's checks still could, for one check
    // transaction's time (39.5 s by default).
    a.poll_all(2 * MS);
    // At 2 ms the component must not have failed yet, although its only connection has.
    EXPECT_NE(kelp_component_get_state(a.component), KELP_COMPONENT_CONNECTION_STATE_FAILED);
    // The default time matches seven sends with waits of 0.5, 1, 2, 4, 8 and 16 s between them,
    // 31.5 s in all, plus a final 8 s. The jump passes it in a single poll.
    auto tags = a.poll_all(2 * MS + 39'500 * MS);
    EXPECT_NE(std::find(tags.begin(), tags.end(), (uint32_t)KELP_AGENT_POLL_COMPONENT_STATE_CHANGE),
              tags.end());
    EXPECT_EQ(kelp_component_get_state(a.component), KELP_COMPONENT_CONNECTION_STATE_FAILED);
    EXPECT_TRUE(a.transmit_all(2 * MS).empty());  // no request without a connection
}

TEST(CapiAgentPoll, SelectedPairSetByTheApplicationIsWhereDataGoes) {
    Agent a;
    KelpCandidate local, remote, other;
    ASSERT_EQ(kelp_candidate_init_from_sdp_string(
                  &local, "a=candidate:1 1 UDP 2130706431 192.0.2.10 5000 typ host"),
              0);
    ASSERT_EQ(kelp_candidate_init_from_sdp_string(
                  &remote, "a=candidate:2 1 UDP 2130706431 192.0.2.11 6000 typ host"),
              0);
    // Has component id 2, while the component under test has id 1, so a pair containing it has to
    // be refused.
    ASSERT_EQ(kelp_candidate_init_from_sdp_string(
                  &other, "a=candidate:3 2 UDP 2130706431 192.0.2.12 6000 typ host"),
              0);
    EXPECT_EQ(kelp_component_set_selected_pair(a.component, &local, &other),
              KELP_ERROR_FAILED);  // other component
    // Setting the same pair again must succeed just like the first time.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(kelp_component_set_selected_pair(a.component, &local, &remote),
                  KELP_ERROR_SUCCESS);

    KelpCandidate l, r;
    // Fills l and r with copies of their own, which are released at the end together with the
    // parsed candidates.
    kelp_component_selected_pair(a.component, &l, &r);
    EXPECT_TRUE(kelp_candidate_eq(&l, &local));
    EXPECT_TRUE(kelp_candidate_eq(&r, &remote));
    // Choosing a pair by hand does not change the state; no check has run, so it is still NEW.
    EXPECT_EQ(kelp_component_get_state(a.component), KELP_COMPONENT_CONNECTION_STATE_NEW);

    KelpTransmit t;
    kelp_transmit_init(&t);
    const uint8_t three[3] = {1, 2, 3};
    ASSERT_EQ(kelp_component_send(a.component, three, 3, 0, &t), KELP_ERROR_SUCCESS);
    EXPECT_EQ(t.transport, (uint32_t)KELP_TRANSPORT_TYPE_UDP);
    // Data leaves from the base address, the one the socket is bound to, and goes to the remote
    // candidate's address.
    EXPECT_EQ(kelp_address_cmp(t.from, local.base_address), 0);
    EXPECT_EQ(kelp_address_cmp(t.to, remote.address), 0);
    // UDP data gets no length prefix, so three bytes in are three bytes out.
    ASSERT_EQ(t.data_len, 3u);
    EXPECT_EQ(std::memcmp(t.data, three, 3), 0);
    kelp_transmit_clear(&t);

    // Data from the chosen peer is delivered as the caller's own bytes.
    KelpStreamIncomingData reply;
    // The sender comes first and the receiver second, so the remote address precedes the local
    // one. Three bytes are shorter than a STUN header, so they can only be application data.
    kelp_stream_handle_incoming_data(a.stream, 1, KELP_TRANSPORT_TYPE_UDP, remote.address,
                                     local.address, three, 3, 0, &reply);
    EXPECT_FALSE(reply.handled);
    // Compares pointers, not contents: the data is handed back without a copy and lives only as
    // long as the caller's buffer.
    EXPECT_EQ(reply.data, three);
    EXPECT_EQ(reply.data_len, 3u);
    for (auto* c : {&local, &remote, &other, &l, &r}) kelp_candidate_clear(c);
}

TEST(CapiAgentPoll, TcpPairRefusesAMessageLongerThanItsLengthPrefix) {
    Agent a;
    KelpCandidate local, remote;
    ASSERT_EQ(kelp_candidate_init_from_sdp_string(
                  &local, "a=candidate:1 1 TCP 1 192.0.2.10 40000 typ host tcptype active"),
              0);
    ASSERT_EQ(kelp_candidate_init_from_sdp_string(
                  &remote, "a=candidate:2 1 TCP 1 192.0.2.11 6000 typ host tcptype passive"),
              0);
    // With the pair set by hand, sending needs no connection and no checks, so the framing can be
    // tested alone.
    ASSERT_EQ(kelp_component_set_selected_pair(a.component, &local, &remote), KELP_ERROR_SUCCESS);
    KelpTransmit t;
    kelp_transmit_init(&t);
    // 65535 is the largest length two bytes can hold; 65536 is the first that no longer fits.
    for (size_t len : {size_t{65535}, size_t{65536}}) {
        std::vector<uint8_t> data(len, 0x42);
        const KelpError want = len <= 65535 ? KELP_ERROR_SUCCESS : KELP_ERROR_FAILED;
        EXPECT_EQ(kelp_component_send(a.component, data.data(), data.size(), 0, &t), want) << len;
        if (want == KELP_ERROR_SUCCESS) {
            // The prefix is added in front: 65535 bytes of data become 65537, and the first two
            // bytes are both 0xFF.
            EXPECT_EQ(t.data_len, len + 2);
            EXPECT_EQ(t.data[0], 0xFF);
            EXPECT_EQ(t.data[1], 0xFF);
        }
        // Runs after the refused send as well, so the record is empty whenever it is used again.
        kelp_transmit_clear(&t);
    }
    kelp_candidate_clear(&local);
    kelp_candidate_clear(&remote);
}

}  // namespace
