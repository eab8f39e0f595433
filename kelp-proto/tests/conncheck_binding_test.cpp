// The peer's BINDING requests: authentication, attribute checks, role conflicts, peer-reflexive
// remote candidates, triggered checks and USE-CANDIDATE, and the responses sent back.
#include <gtest/gtest.h>

#include "conncheck_fixture.hpp"
#include "log_capture.hpp"

namespace kelp_ice::testing {
namespace {

using namespace coral_msg;

// Plays the remote peer: builds STUN BINDING requests, passes them to a check list and examines
// both the answer and what the list recorded. RequestSpec produces the bytes, responder() the list
// with one local candidate, and send() delivers a request and collects the reply. Assertions then
// look at candidates, checks, the triggered queue and events. Where a check of the agent's own has
// to succeed, the test polls the list, drains the request and feeds back a success response. Time
// is passed in as a parameter, so nothing waits on a real clock.
const char* const kLocalAddr = "192.0.2.1:5000";
const char* const kPeerAddr = "198.51.100.1:6000";

// The defaults describe a request that passes authentication and carries no role attribute. Tests
// override single fields with designated initializers, which must follow the order of declaration
// here.
struct RequestSpec {
    // The receiver's fragment comes first and the sender's second. As the request travels from the
    // peer to the agent, that is local, then remote.
    std::string username = kLocal.ufrag + ":" + kRemote.ufrag;
    std::optional<std::string> password = kLocal.passwd;  // none: no MESSAGE-INTEGRITY
    bool priority = true;
    bool use_candidate = false;
    // The values are tie-breakers. An empty one leaves the attribute out of the request.
    std::optional<std::uint64_t> controlling;
    std::optional<std::uint64_t> controlled;
    std::vector<std::uint16_t> extra;  // raw attributes with a 4-byte value

    // The order of the steps matters: MESSAGE-INTEGRITY covers the attributes before it and
    // FINGERPRINT must be the last attribute, so everything a test varies is added ahead of them.
    std::vector<std::uint8_t> build() const {
        auto w = Message::builder_request(BINDING);
        std::vector<std::uint8_t> four{0, 0, 0, 0};
        for (auto t : extra) {
            EXPECT_TRUE(w.add_attribute(RawAttribute::create(AttributeType(t), four)).ok());
        }
        if (priority) {
            EXPECT_TRUE(w.add_attribute(Priority(1234)).ok());
        }
        if (controlling) {
            EXPECT_TRUE(w.add_attribute(IceControlling(*controlling)).ok());
        }
        if (controlled) {
            EXPECT_TRUE(w.add_attribute(IceControlled(*controlled)).ok());
        }
        if (use_candidate) {
            EXPECT_TRUE(w.add_attribute(UseCandidate()).ok());
        }
        EXPECT_TRUE(w.add_attribute(*Username::create(username)).ok());
        // Without a password the request still gets its fingerprint, so it is recognisable as STUN
        // but carries no proof of the sender.
        if (password) {
            auto key = to_key(IntegrityCredentials(ShortTermCredentials{*password}),
                              IntegrityAlgorithm::Sha1);
            EXPECT_TRUE(w.add_message_integrity(key, IntegrityAlgorithm::Sha1).ok());
        }
        EXPECT_TRUE(w.add_fingerprint().ok());
        return std::move(w).finish();
    }
};

// The reply's bytes are kept and parsed anew on each call of message(). They stay empty if nothing
// was sent.
struct Answered {
    std::vector<std::uint8_t> bytes;
    HandleRecvReply reply;
    Message message() const { return *message_from_bytes(bytes); }
};

// A controlled list (unless told otherwise) with one local host candidate.
OneList responder(bool controlling = false) {
    OneList l(controlling);
    l.add_local({.address = kLocalAddr});
    return l;
}

// Delivers the request at time 0 on component 1 and expects exactly one outgoing datagram,
// addressed to the sender. A triggered check that the request queues is not among them, since it
// goes out after a later poll_until_wait().
Answered send(OneList& l, const std::vector<std::uint8_t>& request, const char* from = kPeerAddr) {
    auto r = l.set.handle_incoming_data(l.id, 1, TransportType::Udp, addr(from), addr(kLocalAddr),
                                        request, ms(0));
    EXPECT_TRUE(r.ok());
    auto out = l.drain(ms(0));
    EXPECT_EQ(out.size(), 1u);
    Answered a;
    // A failed call has been reported above; the empty reply lets the helper go on without reading
    // a missing value.
    a.reply = r.ok() ? *r : HandleRecvReply{};
    if (!out.empty()) {
        EXPECT_EQ(out[0].to, addr(from));
        // The bytes are copied because the drained transmits end with this function.
        auto b = out[0].data.bytes();
        a.bytes.assign(b.begin(), b.end());
    }
    return a;
}

// Compares the complete attribute list in order, so {ERROR_CODE} alone also proves that the
// response has no integrity and no fingerprint. A failed ASSERT leaves this helper, not the test
// that called it.
void expect_error(const Message& m, std::uint16_t code, std::vector<AttributeType> types) {
    EXPECT_TRUE(m.has_class(MessageClass::Error));
    ASSERT_TRUE(m.error_code().ok());
    EXPECT_EQ(m.error_code()->code(), code);
    EXPECT_EQ(attribute_types(m), types);
}

// Validates a response as the peer would: the agent signs its answers with its own password, the
// same one that keys the peer's requests. Validation must succeed and also yield a value.
bool signed_with_local(const Message& m) {
    coral_agent::ShortTermAuth auth;
    auth.set_credentials(ShortTermCredentials{kLocal.passwd}, IntegrityAlgorithm::Sha1);
    auto v = auth.validate_incoming_message(m);
    return v.ok() && v->has_value();
}

TEST(ConncheckBinding, UnauthenticatedRequestsGetUnsigned401) {
    // One request is signed with the wrong key and the other is not signed at all; both must get
    // the same answer.
    for (const auto& spec :
         {RequestSpec{.password = "wrongpassword"}, RequestSpec{.password = std::nullopt}}) {
        auto l = responder();
        auto a = send(l, spec.build());
        EXPECT_TRUE(a.reply.handled);
        expect_error(a.message(), 401, {ERROR_CODE});
        EXPECT_EQ(a.message().error_code()->reason(), "Unauthorized");
        // A request that fails authentication must leave no trace: no check and no remote
        // candidate.
        EXPECT_TRUE(l.list().checks().empty());
        EXPECT_TRUE(l.list().remote_candidates().empty());
    }
}

TEST(ConncheckBinding, MissingPriorityIsBadRequest) {
    auto l = responder();
    // The request is authentic but lacks PRIORITY, the value a peer-reflexive candidate would take
    // as its own priority.
    auto a = send(l, RequestSpec{.priority = false}.build());
    expect_error(a.message(), 400, {SOFTWARE, ERROR_CODE});
    EXPECT_EQ(a.message().error_code()->reason(), "Bad Request");
    EXPECT_TRUE(l.list().checks().empty());
}

TEST(ConncheckBinding, UnknownComprehensionRequiredAttributesAreListed) {
    auto l = responder();
    // Attribute types below 0x8000 must be understood by the receiver, those from 0x8000 up may be
    // ignored. So 0x0030 causes the 420 and is listed, while 0xC001 is not mentioned.
    auto a = send(l, RequestSpec{.extra = {0x0030, 0xC001}}.build());
    expect_error(a.message(), 420, {SOFTWARE, ERROR_CODE, UNKNOWN_ATTRIBUTES});
    auto unknown = a.message().attribute<UnknownAttributes>();
    ASSERT_TRUE(unknown.ok());
    EXPECT_EQ(unknown->attributes(), std::vector<AttributeType>{AttributeType(0x0030)});
}

TEST(ConncheckBinding, UsernameMustStartWithLocalUfrag) {
    struct Case {
        std::string username;
        bool accepted;
    };
    // The check is a prefix match that does not stop at the colon: "locaef:xyz" passes. "loc:wxyz"
    // is one letter short, "lxca:wxyz" differs in the second letter, and "lo" ends too early.
    for (const auto& c : {Case{"loca:wxyz", true}, Case{"locaef:xyz", true},
                          Case{"loc:wxyz", false}, Case{"lxca:wxyz", false}, Case{"lo", false}}) {
        auto l = responder();
        // The password is right in every case, so the username alone decides. The peer claims the
        // controlling role to avoid a conflict with the controlled list.
        auto answered = send(l, RequestSpec{.username = c.username, .controlling = 99}.build());
        auto m = answered.message();
        if (c.accepted) {
            EXPECT_TRUE(m.has_class(MessageClass::Success)) << c.username;
        } else {
            expect_error(m, 401, {ERROR_CODE});
        }
    }
}

// The side with the larger tie-breaker ends up controlling, and a tie counts in the agent's
// favour. With 10 against 5 the agent stays controlling and answers 487, so the peer has to
// switch. With 10 against 20 it gives the role up and answers with success. When both are
// controlled, 10 against 10 makes the agent controlling with success, and 10 against 20 leaves it
// controlled with a 487.
TEST(ConncheckBinding, RoleConflictsFollowTheTieBreaker) {
    struct Case {
        const char* name;
        bool controlling;
        std::optional<std::uint64_t> peer_controlling, peer_controlled;
        bool conflict_response;
        bool controlling_after;
    };
    // The agent's tie-breaker is 10.
    const Case cases[] = {
        {"both controlling, ours larger", true, 5, std::nullopt, true, true},
        {"both controlling, theirs larger", true, 20, std::nullopt, false, false},
        {"both controlled, tie", false, std::nullopt, 10, false, true},
        {"both controlled, theirs larger", false, std::nullopt, 20, true, false},
        {"no conflict", false, 20, std::nullopt, false, false},
    };
    for (const auto& c : cases) {
        auto l = responder(c.controlling);
        auto answered =
            send(l, RequestSpec{.controlling = c.peer_controlling, .controlled = c.peer_controlled}
                        .build());
        auto m = answered.message();
        if (c.conflict_response) {
            // Unlike the 401, this error is signed, because the request had already passed
            // authentication.
            expect_error(m, 487, {ERROR_CODE, MESSAGE_INTEGRITY, FINGERPRINT});
            EXPECT_EQ(m.error_code()->reason(), "Role Conflict") << c.name;
            // A request refused for its role creates no check.
            EXPECT_TRUE(l.list().checks().empty()) << c.name;
        } else {
            EXPECT_TRUE(m.has_class(MessageClass::Success)) << c.name;
        }
        EXPECT_TRUE(signed_with_local(m)) << c.name;
        // The set and its list each report a role, and a switch must reach both.
        EXPECT_EQ(l.set.controlling(), c.controlling_after) << c.name;
        EXPECT_EQ(l.list().controlling(), c.controlling_after) << c.name;
    }
}

TEST(ConncheckBinding, UnknownSourceBecomesPeerReflexiveWithTriggeredCheck) {
    auto l = responder();
    auto a = send(l, RequestSpec{.controlling = 99}.build());
    auto m = a.message();
    ASSERT_TRUE(m.has_class(MessageClass::Success));
    EXPECT_EQ(attribute_types(m),
              (std::vector<AttributeType>{XOR_MAPPED_ADDRESS, MESSAGE_INTEGRITY, FINGERPRINT}));
    // The mapped address is the source address the request came from, which tells the peer how it
    // is seen from here.
    EXPECT_EQ(m.xor_mapped_address()->addr(m.transaction_id()), addr(kPeerAddr));
    EXPECT_TRUE(signed_with_local(m));

    ASSERT_EQ(l.list().remote_candidates().size(), 1u);
    const auto& prflx = l.list().remote_candidates()[0];
    EXPECT_EQ(prflx.candidate_type, CandidateType::PeerReflexive);
    EXPECT_EQ(prflx.foundation, "rflx");
    // The priority is the one the request carried in PRIORITY, 1234.
    EXPECT_EQ(prflx.priority, 1234u);
    EXPECT_EQ(prflx.address, addr(kPeerAddr));
    ASSERT_EQ(l.list().checks().size(), 1u);
    EXPECT_EQ(l.list().checks()[0].state, CheckState::Waiting);
    // The new check is not sent yet: it waits in the triggered queue for the next poll.
    EXPECT_EQ(l.list().triggered(), std::deque<ConnCheckId>{l.list().checks()[0].conncheck_id});

    // The peer is validated now: its application data is handed back.
    std::vector<std::uint8_t> data{1, 2, 3};
    auto r = l.set.handle_incoming_data(l.id, 1, TransportType::Udp, addr(kPeerAddr),
                                        addr(kLocalAddr), data, ms(1));
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(r->data);
    // The pointers are equal, so the data is a view into the caller's buffer and not a copy. It is
    // valid as long as that buffer is.
    EXPECT_EQ(r->data->data(), data.data());
    // Application data is returned but does not count as handled; that flag is for STUN the agent
    // took in.
    EXPECT_FALSE(r->handled);
}

TEST(ConncheckBinding, DataFromUnvalidatedPeerIsDropped) {
    auto l = responder();
    // Knowing the address as a candidate is not enough. No authenticated message has come from it,
    // so the three bytes are dropped without an error.
    l.add_remote({.address = kPeerAddr});
    std::vector<std::uint8_t> data{1, 2, 3};
    auto r = l.set.handle_incoming_data(l.id, 1, TransportType::Udp, addr(kPeerAddr),
                                        addr(kLocalAddr), data, ms(1));
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->data);
    EXPECT_FALSE(r->handled);
    EXPECT_FALSE(r->have_more_data);
}

// A pair whose check succeeded without becoming valid (its list was not running then) is checked
// again for the nomination; it is valid only once that check succeeds.
TEST(ConncheckBinding, UseCandidateOnSucceededPairNominates) {
    auto l = responder();
    l.add_remote({.address = kPeerAddr});
    const auto first = l.list().checks()[0].conncheck_id;
    // Sets the state directly, which marks the check as succeeded without putting a pair on the
    // valid list.
    ConnCheckList::set_check_state(*l.list().find_check(first), CheckState::Succeeded);
    auto answered = send(l, RequestSpec{.use_candidate = true, .controlling = 99}.build());
    auto m = answered.message();
    EXPECT_TRUE(m.has_class(MessageClass::Success));
    // The nomination adds a second check and leaves the first one as it was, in state Succeeded.
    ASSERT_EQ(l.list().checks().size(), 2u);
    const ConnCheck* nominating = nullptr;
    for (const auto& c : l.list().checks())
        if (c.nominate) nominating = &c;
    ASSERT_TRUE(nominating);
    EXPECT_EQ(nominating->state, CheckState::Waiting);
    // Nothing is valid yet: the nominating check is queued and has still to succeed.
    EXPECT_TRUE(l.list().valid().empty());
    EXPECT_EQ(l.list().triggered(), std::deque<ConnCheckId>{nominating->conncheck_id});
    EXPECT_EQ(l.list().find_check(first)->state, CheckState::Succeeded);
}

TEST(ConncheckBinding, RepeatedRequestForRunningCheckTriggersAnother) {
    auto l = responder();
    l.add_remote({.address = kPeerAddr});
    // Polling starts the check and draining takes its request off the queue, which leaves it in
    // progress with an answer outstanding.
    l.poll_until_wait(ms(0));
    l.drain(ms(0));
    // A copy, because send() adds a check to this container and a reference into it might not
    // survive that.
    const auto running = l.list().checks()[0];
    ASSERT_EQ(running.state, CheckState::InProgress);
    send(l, RequestSpec{.controlling = 99}.build());
    ASSERT_EQ(l.list().checks().size(), 2u);
    EXPECT_EQ(l.list().find_check(running.conncheck_id)->state, CheckState::InProgress);
    ASSERT_EQ(l.list().triggered().size(), 1u);
    // The queue holds the new check and not the one already running.
    EXPECT_NE(l.list().triggered()[0], running.conncheck_id);
    // The old request is not resent any more.
    const auto* agent = l.list().stun_agent_by_id(*running.agent_id());
    // Polling changes the agent and the list gives out a const one, so a copy is polled. Nothing
    // may come out even five seconds on.
    auto copy = agent->agent;
    EXPECT_FALSE(coral_agent::stun_agent_poll_transmit(copy, ms(5000)));
}

TEST(ConncheckBinding, RequestOnUnknownLocalAddressIsNotConsumed) {
    auto l = responder();
    auto bytes = RequestSpec{.controlling = 99}.build();
    // The request itself is valid, but no local candidate has the address it arrived on. The call
    // succeeds, reports the datagram as not handled and sends no answer, not even an error.
    auto r = l.set.handle_incoming_data(l.id, 1, TransportType::Udp, addr(kPeerAddr),
                                        addr("192.0.2.9:1"), bytes, ms(0));
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->handled);
    EXPECT_TRUE(l.drain(ms(0)).empty());
}

// Our check from `l`'s local candidate to kPeerAddr, answered by the peer with `mapped`.
void answer_our_check(OneList& l, const char* mapped, Instant now) {
    l.poll_until_wait(now);
    auto sent = l.drain(now);
    ASSERT_EQ(sent.size(), 1u);
    auto b = sent[0].data.bytes();
    // Source and destination are swapped, so the response comes from where the request went. It is
    // signed with the peer's password, the key for requests the agent sends.
    auto r = l.set.handle_incoming_data(
        l.id, 1, TransportType::Udp, sent[0].to, sent[0].from,
        success_response({b.begin(), b.end()}, addr(mapped), kRemote.passwd), now);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->handled);
}

// Finds the first selection among the list's events. An empty result means that no pair has been
// selected.
std::optional<SelectedPair> selected_pair(OneList& l) {
    for (const auto& e : l.list().events())
        if (e.kind == ConnCheckEvent::Kind::SelectedPair) return *e.selected;
    return std::nullopt;
}

// RFC 8445 7.3.1.5: the peer nominates a pair that is valid already. It is selected with the
// answer, not one more round trip later, and its local candidate is the one the peer sees.
TEST(ConncheckBinding, NominationOfAValidPairSelectsItAtOnce) {
    // The mapped address is what the peer reports in its response. It decides which local
    // candidate the selected pair must show: the host candidate, a gathered one with that address,
    // or a new peer-reflexive one.
    struct Case {
        const char* name;
        const char* mapped;
        bool gathered_srflx;  // the mapped address is a gathered server-reflexive candidate
        CandidateType local_type;
    };
    const Case cases[] = {
        {"host", kLocalAddr, false, CandidateType::Host},
        {"behind a NAT, as gathered", "203.0.113.9:7777", true, CandidateType::ServerReflexive},
        {"behind a NAT, not gathered", "203.0.113.9:7777", false, CandidateType::PeerReflexive},
    };
    for (const auto& k : cases) {
        auto l = responder();
        const auto host = l.list().local_candidates()[0].candidate;
        Candidate srflx = Cand{.address = k.mapped,
                               .foundation = "s",
                               .priority = 1694498815,
                               .type = CandidateType::ServerReflexive}
                              .build();
        // A server-reflexive candidate sends from its host candidate, so its base must be the host
        // address for the list to connect the two.
        srflx.base_address = host.address;
        srflx.related_address = host.address;
        if (k.gathered_srflx) {
            ASSERT_TRUE(l.list().add_local_gathered_candidate(srflx, std::nullopt).ok());
        }
        l.add_remote({.address = kPeerAddr});
        answer_our_check(l, k.mapped, ms(0));
        // The check has succeeded, so there is a valid pair, but without a nomination it must not
        // be selected yet.
        ASSERT_FALSE(l.list().valid().empty()) << k.name;
        ASSERT_FALSE(selected_pair(l)) << k.name;

        auto a = send(l, RequestSpec{.use_candidate = true, .controlling = 99}.build());
        EXPECT_TRUE(a.message().has_class(MessageClass::Success)) << k.name;
        // The list completes while handling the request, with no poll in between.
        EXPECT_EQ(l.list().state(), CheckListState::Completed) << k.name;
        auto selected = selected_pair(l);
        ASSERT_TRUE(selected) << k.name;
        const auto& local = selected->candidate_pair.local;
        EXPECT_EQ(local.candidate_type, k.local_type) << k.name;
        EXPECT_EQ(local.address, addr(k.mapped)) << k.name;
        // Whatever address the peer sees, the datagrams leave from the host address.
        EXPECT_EQ(local.base_address, addr(kLocalAddr)) << k.name;
        if (k.local_type == CandidateType::PeerReflexive) {
            // The peer-reflexive candidate is not signalled by anyone, so its priority is derived
            // from the host candidate it was found through.
            EXPECT_EQ(local.priority, peer_reflexive_priority(host)) << k.name;
            EXPECT_EQ(local.related_address, addr(kLocalAddr)) << k.name;
        }
        if (k.gathered_srflx) {
            // With a gathered candidate at the mapped address, that very candidate is used and no
            // second one is made for the same address.
            EXPECT_EQ(local, srflx) << k.name;
        }
        EXPECT_EQ(selected->candidate_pair.remote.address, addr(kPeerAddr)) << k.name;
        // An empty queue confirms that the nomination needed no further check.
        EXPECT_TRUE(l.list().triggered().empty()) << k.name;
    }
}

// RFC 8445 7.1.1: the controlled agent never sends USE-CANDIDATE, also not in the triggered check
// of a pair the peer nominated; that check's success selects the pair here.
TEST(ConncheckBinding, ControlledAgentSendsNoUseCandidate) {
    auto l = responder();
    // The peer is unknown so far, so this one request creates the remote candidate, queues the
    // triggered check and nominates the pair.
    send(l, RequestSpec{.use_candidate = true, .controlling = 99}.build());
    l.poll_until_wait(ms(1));
    auto sent = l.drain(ms(1));
    ASSERT_EQ(sent.size(), 1u);
    auto m = message_from_bytes(sent[0].data.bytes());
    ASSERT_TRUE(m.ok());
    // The role attribute shows that this is the agent's own check, sent as the controlled side.
    EXPECT_TRUE(m->attribute<IceControlled>().ok());
    EXPECT_FALSE(m->raw_attribute(USE_CANDIDATE));
    auto b = sent[0].data.bytes();
    // The success response completes the check. As the pair was nominated before, that is enough
    // to select it.
    auto r = l.set.handle_incoming_data(
        l.id, 1, TransportType::Udp, sent[0].to, sent[0].from,
        success_response({b.begin(), b.end()}, addr(kLocalAddr), kRemote.passwd), ms(2));
    ASSERT_TRUE(r.ok());
    auto selected = selected_pair(l);
    ASSERT_TRUE(selected);
    EXPECT_EQ(selected->candidate_pair.remote.address, addr(kPeerAddr));
}

// The agent answers a nomination with success only for a pair it will select: one path per
// component, taken while it can still succeed or once selected; another is refused.
TEST(ConncheckBinding, NominationOfASecondPathIsRefused) {
    auto l = responder();
    const auto nominate = RequestSpec{.use_candidate = true, .controlling = 99};
    EXPECT_TRUE(send(l, nominate.build()).message().has_class(MessageClass::Success));
    // The first path is still being checked, yet it already holds the component's nomination. Port
    // 6001 therefore gets a 400.
    expect_error(send(l, nominate.build(), "198.51.100.1:6001").message(), 400,
                 {SOFTWARE, ERROR_CODE});
    // The refusal comes before any candidate is made for the new address.
    EXPECT_FALSE(l.list().find_remote_candidate(1, TransportType::Udp, addr("198.51.100.1:6001")));
    // Repeating the nomination of the first path is fine, as happens when the peer sends it again.
    EXPECT_TRUE(send(l, nominate.build()).message().has_class(MessageClass::Success));
    // A check without USE-CANDIDATE from there is answered as ever.
    EXPECT_TRUE(send(l, RequestSpec{.controlling = 99}.build(), "198.51.100.1:6001")
                    .message()
                    .has_class(MessageClass::Success));

    // Selected: only that path's nominations are answered with success.
    l.poll_until_wait(ms(1));
    for (const auto& t : l.drain(ms(1))) {
        // The ordinary request from port 6001 queued a check of its own. Skipping its transmit
        // leaves the nominated path as the one that succeeds.
        if (t.to != addr(kPeerAddr)) continue;
        auto b = t.data.bytes();
        ASSERT_TRUE(l.set
                        .handle_incoming_data(
                            l.id, 1, TransportType::Udp, t.to, t.from,
                            success_response({b.begin(), b.end()}, t.from, kRemote.passwd), ms(2))
                        .ok());
    }
    ASSERT_EQ(l.list().state(), CheckListState::Completed);
    // Selection does not lift the rule: port 6002 is refused just as 6001 was before.
    expect_error(send(l, nominate.build(), "198.51.100.1:6002").message(), 400,
                 {SOFTWARE, ERROR_CODE});
    EXPECT_TRUE(send(l, nominate.build()).message().has_class(MessageClass::Success));
    std::size_t selections = 0;
    for (const auto& e : l.list().events())
        selections += e.kind == ConnCheckEvent::Kind::SelectedPair;
    // The repeated nomination after completion is answered with success but must not report the
    // selection again.
    EXPECT_EQ(selections, 1u);
}

// A component takes a bounded number of peer-reflexive remote candidates. Past the limit a
// request from a new address gets no candidate, no check and no answer, and that is logged once;
// addresses already known are answered as before, and the application's candidates still count.
TEST(ConncheckBinding, PeerReflexiveCandidatesStopAtTheComponentsLimit) {
    LogCapture log("kelp_proto::conncheck", spdlog::level::warn);
    auto l = responder();
    const auto request = RequestSpec{.controlling = 99}.build();
    std::size_t answered = 0;
    // Goes 20 addresses past the limit, each with its own port from 10000 up. Each one counts as a
    // new peer.
    for (std::size_t i = 0; i < kMaxPeerReflexiveCandidatesPerComponent + 20; ++i) {
        const auto from = "198.51.100.1:" + std::to_string(10000 + i);
        // Calls the set directly because send() expects one answer per request, and past the limit
        // there is none.
        auto r = l.set.handle_incoming_data(l.id, 1, TransportType::Udp, addr(from),
                                            addr(kLocalAddr), request, ms(0));
        ASSERT_TRUE(r.ok());
        // Adds 1 for an address that was answered and 0 for one that was refused, so the sum is
        // the number of answers.
        answered += l.drain(ms(0)).size();
    }
    EXPECT_EQ(answered, kMaxPeerReflexiveCandidatesPerComponent);
    EXPECT_EQ(l.list().remote_candidates().size(), kMaxPeerReflexiveCandidatesPerComponent);
    EXPECT_EQ(l.list().checks().size(), kMaxPeerReflexiveCandidatesPerComponent);
    EXPECT_EQ(l.list().triggered().size(), kMaxPeerReflexiveCandidatesPerComponent);
    std::size_t refusals = 0;
    // A matching line adds 1. Twenty refusals must produce a single such line.
    for (const auto& line : log.lines())
        refusals += line.find("further ones are refused") != std::string::npos;
    EXPECT_EQ(refusals, 1u);
    // The first address already has its candidate, so it is answered although the component is
    // full.
    EXPECT_TRUE(send(l, request, "198.51.100.1:10000").message().has_class(MessageClass::Success));
    // A candidate from the application is added in spite of the full count, and requests from its
    // address are then answered like those of other known peers.
    l.add_remote({.address = "198.51.100.2:5000", .foundation = "given"});
    EXPECT_TRUE(l.list().find_remote_candidate(1, TransportType::Udp, addr("198.51.100.2:5000")));
    EXPECT_TRUE(send(l, request, "198.51.100.2:5000").message().has_class(MessageClass::Success));
}

// The same bound holds for checks: pairs past it are not formed, and that is logged once.
TEST(ConncheckBinding, ChecksStopAtTheComponentsLimit) {
    LogCapture log("kelp_proto::conncheck", spdlog::level::warn);
    OneList l(false);
    // Eleven locals against a tenth of the limit in remotes form about a tenth more pairs than
    // allowed. With a limit of 100, for example, that is 11 times 10, or 110 pairs, of which 100
    // would be kept.
    const std::size_t locals = 11;
    for (std::size_t i = 0; i < locals; ++i)
        l.add_local({.address = "192.0.2.1:" + std::to_string(5000 + i)});
    for (std::size_t i = 0; i < kMaxChecksPerComponent / (locals - 1); ++i)
        l.add_remote({.address = "198.51.100.1:" + std::to_string(10000 + i),
                      .foundation = std::to_string(i)});
    EXPECT_EQ(l.list().checks().size(), kMaxChecksPerComponent);
    // Several pairs go past the limit here, but the note may appear once.
    std::size_t notes = 0;
    for (const auto& line : log.lines())
        notes += line.find("further pairs are not formed") != std::string::npos;
    EXPECT_EQ(notes, 1u);
}

// Datagrams with the wrong integrity are a remote party's doing: each is answered with 401 and
// logged at debug at most, never as one warning or error per datagram.
TEST(ConncheckBinding, WrongIntegrityIsLoggedAtDebugOnly) {
    // Captures the three loggers a bad datagram passes on its way, from warning level up. Debug
    // lines do not show up here.
    LogCapture conncheck("kelp_proto::conncheck", spdlog::level::warn);
    LogCapture auth("coral_agent::auth", spdlog::level::warn);
    LogCapture message("coral_msg::message", spdlog::level::warn);
    auto l = responder();
    for (int i = 0; i < 20; ++i) {
        auto a = send(l, RequestSpec{.password = "not the password", .controlling = 99}.build());
        expect_error(a.message(), 401, {ERROR_CODE});
        // And bytes that only look like STUN.
        auto garbage = RequestSpec{.controlling = 99}.build();
        // The fingerprint is the last attribute, so flipping the last byte breaks it and leaves
        // the rest intact. The bytes then no longer count as STUN and are not handled. An answer
        // to them would show up as a second datagram in the next round's send().
        garbage.back() ^= 0xFF;  // the fingerprint
        auto r = l.set.handle_incoming_data(l.id, 1, TransportType::Udp, addr(kPeerAddr),
                                            addr(kLocalAddr), garbage, ms(0));
        ASSERT_TRUE(r.ok());
        EXPECT_FALSE(r->handled);
    }
    // Any captured line fails the test, with its text as the failure message.
    for (const auto* log : {&conncheck, &auth, &message})
        for (const auto& line : log->lines()) ADD_FAILURE() << line;
}

}  // namespace
}  // namespace kelp_ice::testing
