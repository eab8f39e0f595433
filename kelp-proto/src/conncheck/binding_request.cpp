// Answers the peer's connectivity checks: authentication, attribute checks, role conflicts,
// peer-reflexive remote candidates and the triggered check of the pair.
#include <algorithm>
#include <ranges>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "conncheck/checklist_set.hpp"
#include "conncheck/log.hpp"
#include "stun/attributes.hpp"
#include "stun/ice_attributes.hpp"
#include "stun/writer.hpp"

namespace kelp_ice {

using coral_msg::AttributeType;
using coral_msg::ErrorCode;
using coral_msg::MessageWriter;

namespace {

// Attributes below 0x8000 that are missing from this list make a request fail with
// UNKNOWN_ATTRIBUTE, so an attribute the handler starts to read in that range must be added here.
constexpr AttributeType kUnderstood[] = {coral_msg::USERNAME,          coral_msg::FINGERPRINT,
                                         coral_msg::MESSAGE_INTEGRITY, coral_msg::ICE_CONTROLLED,
                                         coral_msg::ICE_CONTROLLING,   coral_msg::PRIORITY,
                                         coral_msg::USE_CANDIDATE};
// The role attributes are not required: a request without them is simply checked for no role
// conflict. The handler dereferences PRIORITY and USERNAME unchecked because of this list.
constexpr AttributeType kRequired[] = {coral_msg::USERNAME, coral_msg::FINGERPRINT,
                                       coral_msg::MESSAGE_INTEGRITY, coral_msg::PRIORITY};

// The answer carries no integrity attribute. It serves the cases where the request was not proven
// to come from the peer, so there is no shared key to sign with.
std::vector<std::uint8_t> error_response(const Message& request, std::uint16_t code) {
    auto w = Message::builder_error_response(request);
    auto ec = ErrorCode::builder(code).build();
    (void)w.add_attribute(*ec);
    return std::move(w).finish();
}

std::vector<std::uint8_t> bad_request(const Message& request) {
    return Message::bad_request(request).finish();
}

// The order matters: STUN wants FINGERPRINT last, computed over everything before it, the
// integrity attribute included. The writer is taken by value because finishing consumes it.
std::vector<std::uint8_t> signed_response(MessageWriter w, const ShortTermAuth& auth) {
    (void)auth.sign_outgoing_message(w);
    (void)w.add_fingerprint();
    return std::move(w).finish();
}

}  // namespace

// Nothing is sent here; the message waits in outgoing_. The turn id, when set, names the client
// the answer has to travel through, so it must be the one the request came in by.
void ConnCheckListSet::queue_response(std::size_t position, StunAgentId agent_id,
                                      std::vector<std::uint8_t> bytes, const SocketAddr& to,
                                      std::optional<StunAgentId> turn_id) {
    outgoing_.push_back(OutgoingStunMessage{lists_[position].checklist_id(), agent_id, false,
                                            std::move(bytes), to, turn_id});
}

// Returns true when an answer was queued, be it a success or an error, and false when the request
// was left unanswered. Integrity is checked before the method, so a message of another method that
// fails it still gets UNAUTHORIZED.
bool ConnCheckListSet::handle_binding_request_entry(std::size_t position, const Message& msg,
                                                    TransportType transport, const SocketAddr& from,
                                                    const SocketAddr& to, StunAgentId agent_id,
                                                    std::optional<StunAgentId> turn_id,
                                                    Instant now) {
    auto& list = lists_[position];
    auto v = list.local_auth().validate_incoming_message(msg);
    // Two outcomes are refused alike: an error means that validation failed, and a false value
    // that the message had no integrity attribute.
    if (!v || !*v) {
        // The peer's doing (or a stranger's): one line per datagram stays at debug.
        if (!v)
            CC_LOG(Debug, "incoming message failed integrity check: {}", v.error().to_string());
        else
            CC_LOG(Debug, "incoming message failed did not have integrity");
        queue_response(position, agent_id, error_response(msg, ErrorCode::UNAUTHORIZED), from,
                       turn_id);
        return true;
    }
    if (!msg.has_method(coral_msg::BINDING)) return false;
    // The candidate is found by the address the request arrived on. Without one there is no
    // component to pair the sender with, so the request is dropped without an answer.
    auto local = list.find_local_candidate(transport, to);
    if (!local) {
        CC_LOG(Debug, "Could not find local candidate for incoming data");
        CC_LOG(Trace, "local candidates: {}", list.local_candidates().size());
        return false;
    }
    auto response = handle_binding_request(position, *local, agent_id, msg, from, now);
    if (!response) return false;
    queue_response(position, agent_id, std::move(*response), from, turn_id);
    return true;
}

// Gives the bytes of the answer, or nothing when a limit on candidates or checks keeps the pair
// from being formed. The attribute checks come first and change no state; from the role conflict
// on, the agent's role, the candidates and the checks may change.
std::optional<std::vector<std::uint8_t>> ConnCheckListSet::handle_binding_request(
    std::size_t position, const Candidate& lc, StunAgentId agent_id, const Message& msg,
    const SocketAddr& from, Instant now) {
    CC_LOG(Trace, "have request {}", msg.to_string());
    std::vector<AttributeType> unknown;
    auto iter = msg.iter_attributes();
    while (auto a = iter.next()) {
        const auto t = a->first.get_type();
        // STUN lets a receiver ignore attributes from 0x8000 up. An unknown type 0x7FFF is
        // therefore collected and refused, while an unknown 0x8000 is passed over.
        if (t.code < 0x8000 && !coral_msg::attribute_types_contain(t, kUnderstood))
            unknown.push_back(t);
    }
    if (!unknown.empty()) {
        CC_LOG(Debug,
               "Message contains unknown comprehension required attributes {}, returning unknown "
               "attributes",
               fmt::join(
                   unknown | std::views::transform([](AttributeType t) { return t.to_string(); }),
                   ", "));
        auto w = Message::builder_error_response(msg);
        (void)w.add_attribute(*coral_msg::Software::create(coral_msg::SOFTWARE_NAME));
        (void)w.add_attribute(
            *ErrorCode::create(ErrorCode::UNKNOWN_ATTRIBUTE, "Unknown Attributes"));
        (void)w.add_attribute(coral_msg::UnknownAttributes(unknown));
        return std::move(w).finish();
    }
    for (const auto t : kRequired)
        if (!msg.raw_attribute(t)) {
            CC_LOG(Debug, "Message is missing required attributes, returning bad request");
            return bad_request(msg);
        }
    bool use_candidate = false;
    // Optional, but if present it must parse: a malformed one is an error and not the same as
    // none.
    if (auto raw = msg.raw_attribute(coral_msg::USE_CANDIDATE)) {
        if (!coral_msg::UseCandidate::from_raw(*raw)) return bad_request(msg);
        use_candidate = true;
    }
    // The dereference relies on the loop above having found every required attribute; the same
    // holds for USERNAME below.
    auto priority = coral_msg::Priority::from_raw(*msg.raw_attribute(coral_msg::PRIORITY));
    if (!priority) return bad_request(msg);
    std::optional<std::uint64_t> ice_controlling, ice_controlled;
    if (auto a = msg.attribute<coral_msg::IceControlling>()) ice_controlling = a->tie_breaker();
    if (auto a = msg.attribute<coral_msg::IceControlled>()) ice_controlled = a->tie_breaker();
    auto username = coral_msg::Username::from_raw(*msg.raw_attribute(coral_msg::USERNAME));
    if (!username) return bad_request(msg);

    auto& list = lists_[position];
    const auto& ufrag = list.local_credentials().ufrag;
    if (!username->text().starts_with(ufrag)) {
        CC_LOG(Debug, "binding request failed username validation -> UNAUTHORIZED");
        return error_response(msg, ErrorCode::UNAUTHORIZED);
    }

    CC_LOG(Trace, "checking for role conflicts");
    // Signed, unlike the other errors, since the request has passed the integrity check and the
    // peer will act on this answer by changing its role.
    auto role_conflict = [&] {
        auto w = Message::builder_error_response(msg);
        (void)w.add_attribute(*ErrorCode::builder(ErrorCode::ROLE_CONFLICT).build());
        return signed_response(std::move(w), list.local_auth());
    };
    // The larger tie-breaker ends up controlling. If both sides claim to control, ours of 9
    // against 5 keeps the role and answers ROLE_CONFLICT, while 3 against 5 yields and goes on
    // with the request. On equal values this side keeps the role.
    if (controlling_ && ice_controlling) {
        if (tie_breaker_ >= *ice_controlling) {
            CC_LOG(Debug, "role conflict detected (controlling=true), returning ROLE_CONFLICT");
            return role_conflict();
        }
        CC_LOG(Debug, "role conflict detected, updating controlling state to false");
        set_controlling(false);
    }
    // The mirror case, both sides controlled: 9 against 5 takes the controlling role and carries
    // on, 3 against 5 answers ROLE_CONFLICT so that the peer takes it.
    if (!controlling_ && ice_controlled) {
        if (tie_breaker_ >= *ice_controlled) {
            CC_LOG(Debug, "role conflict detected, updating controlling state to true");
            set_controlling(true);
        } else {
            CC_LOG(Debug, "role conflict detected (controlling=false), returning ROLE_CONFLICT");
            return role_conflict();
        }
    }
    CC_LOG(Trace, "checked for role conflicts");
    // Only the controlled agent acts on USE-CANDIDATE (RFC 8445 7.3.1.5).
    const bool nominate = use_candidate && !controlling_;

    std::optional<Candidate> learnt;
    const Candidate* remote = nullptr;
    {
        CC_SPAN(span, Debug, "find_remote_candidate", std::string());
        remote = list.find_remote_candidate(lc.component_id, lc.transport_type, from);
        if (remote) {
            CC_LOG(Trace, "remote candidate {}", candidate_display(*remote));
        } else {
            CC_LOG(Debug, "no existing remote candidate for {}", from.to_string());
            auto builder = Candidate::builder(lc.component_id, CandidateType::PeerReflexive,
                                              lc.transport_type, "rflx", from);
            // The sender's address is all that is known of it, so its priority is taken from the
            // request, where the peer announced it.
            builder.priority(priority->priority());
            // The peer's end of a TCP connection is the opposite of ours: a passive local gives an
            // active remote, and simultaneous-open stays as it is. With any other mapping
            // transports_pair would refuse the pair.
            if (lc.tcp_type)
                builder.tcp_type(*lc.tcp_type == TcpType::Active    ? TcpType::Passive
                                 : *lc.tcp_type == TcpType::Passive ? TcpType::Active
                                                                    : TcpType::So);
            auto built = builder.build();
            if (!built)
                log::programming_error("peer-reflexive candidate refused: " +
                                       built.error().to_string());
            learnt = std::move(*built);
        }
    }
    const CandidatePair pair{lc, remote ? *remote : *learnt};
    // Done before the learnt candidate is stored, so a refused nomination leaves no candidate or
    // check behind.
    if (nominate && !list.takes_peer_nomination(pair)) {
        // Answering success would make the peer select a pair this agent will not.
        CC_LOG(Debug, "refusing the nomination of a second pair for component {}", lc.component_id);
        return bad_request(msg);
    }
    if (learnt) {
        CC_LOG(Debug, "new reflexive remote {}", candidate_display(*learnt));
        // Refused past the component's limit: no pair, so no answer either.
        if (!list.add_remote_candidate(*learnt)) return std::nullopt;
    }
    // Moves the component's deadline in check_for_failure. It comes before the trigger, so a peer
    // whose request then meets the check limit still counts as heard from.
    list.note_peer_request(lc.component_id, now);
    // Past the component's limit of checks there is no pair to answer for.
    if (!trigger_for_request(position, pair, agent_id, nominate, now)) return std::nullopt;
    // The peer can still reach us: a list that had given up runs again for this check.
    if (list.state() == CheckListState::Failed && !closing_)
        list.set_checklist_state(CheckListState::Running);

    // Reached only by requests that passed authentication and have a pair, so no other sender is
    // marked as validated on the agent.
    if (auto* a = list.stun_agent_by_id(agent_id)) coral_agent::stun_validated_peer(a->agent, from);

    // Tells the peer the address it was seen from, which is how it can discover a reflexive
    // address of its own.
    auto w = Message::builder_success_response(msg);
    (void)w.add_attribute(coral_msg::XorMappedAddress::create(from, msg.transaction_id()));
    return signed_response(std::move(w), list.local_auth());
}

// Makes sure the pair the peer has just checked is checked from this side too. False means that
// the component's limit kept a new check out; true covers the other outcomes, including those
// where nothing needed queueing.
bool ConnCheckListSet::trigger_for_request(std::size_t position, const CandidatePair& pair,
                                           StunAgentId agent_id, bool nominate, Instant now) {
    auto& list = lists_[position];
    // Takes the agent as an argument because a repeated check has to run on the agent of the
    // earlier one, which may differ from the one the request came in on. A triggered check starts
    // out waiting, not frozen.
    auto make_check = [&](bool nom, StunAgentId agent) {
        auto c = ConnCheck::create(list.checklist_id(), pair, ConnCheckVariant::of_agent(agent),
                                   nom, controlling_, list.remote_credentials());
        ConnCheckList::set_check_state(c, CheckState::Waiting);
        return c;
    };
    // Queued before the insert because the insert moves the check away. The insert may also move
    // other checks in memory, so pointers such as existing and waiting must not be used after this
    // call.
    auto trigger_new = [&](bool nom, StunAgentId agent) {
        if (list.checks_of_component(pair.local.component_id) >= kMaxChecksPerComponent) {
            CC_LOG(Debug, "no triggered check: component {} holds the most checks it takes",
                   pair.local.component_id);
            return false;
        }
        auto c = make_check(nom, agent);
        list.add_triggered(c);
        list.insert_check(std::move(c));
        return true;
    };
    if (nominate) {
        // A component that has its nominated check keeps it. A repeated nomination is answered
        // with success and starts nothing.
        if (list.nominated_check_of(pair.local.component_id))
            return true;  // selected already, this path
        // Noted even if no valid check exists yet, so that the nomination is not lost while the
        // pair's own check is still to run.
        list.note_peer_nomination(pair);
        // RFC 8445 7.3.1.5: a pair that is valid already is selected now, not one check later.
        if (auto* valid = list.valid_check_of_path(pair)) {
            CC_LOG(Debug, "nominated pair is valid, selecting check {}", valid->conncheck_id);
            release_checks(position, list.select_nominated(valid->conncheck_id), now);
            return true;
        }
    }

    // When the remote was learnt just now, add_remote_candidate has already run generate_checks,
    // so a check for the pair may be found here although the peer is new.
    auto* existing = list.matching_check(pair);
    if (!existing) {
        CC_LOG(Debug, "creating new check for pair {} -> {}", pair.local.address.to_string(),
               pair.remote.address.to_string());
        return trigger_new(nominate, agent_id);
    }
    CC_LOG(Trace, "found existing {} check {}", to_string(existing->state),
           existing->debug_string());
    switch (existing->state) {
        // A failed check gets another chance, since the peer's request shows that the path works
        // at least one way. The nominate flag is only ever raised here: a plain repeat does not
        // take back an earlier nomination.
        case CheckState::Waiting:
        case CheckState::Frozen:
        case CheckState::Failed:
            if (nominate) existing->nominate = true;
            ConnCheckList::set_check_state(*existing, CheckState::Waiting);
            list.add_triggered(*existing);
            break;
        // The agent id is copied out first, because trigger_new may shift the checks that existing
        // points into.
        case CheckState::InProgress: {
            // RFC 8445 7.3.1.4: the running request is not resent (its answer still counts) and
            // a new check of the pair is queued, once however often the peer repeats itself.
            const auto agent = existing->agent_id().value_or(agent_id);
            list.cancel_check_retransmissions(existing->conncheck_id);
            auto* waiting = list.waiting_check_of_pair(pair);
            if (!waiting) return trigger_new(nominate, agent);
            if (nominate) waiting->nominate = true;
            list.add_triggered(*waiting);
            break;
        }
        // Without a nomination there is nothing to do, as the pair has proven itself already.
        case CheckState::Succeeded:
            if (nominate) {
                // Succeeded but not valid (its list was not running): check the pair again.
                CC_LOG(Debug, "existing pair succeeded -> nominate");
                return trigger_new(true, existing->agent_id().value_or(agent_id));
            }
            break;
    }
    return true;
}

}  // namespace kelp_ice
