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

constexpr AttributeType kUnderstood[] = {coral_msg::USERNAME,       coral_msg::FINGERPRINT, coral_msg::MESSAGE_INTEGRITY,
                                         coral_msg::ICE_CONTROLLED, coral_msg::ICE_CONTROLLING, coral_msg::PRIORITY,
                                         coral_msg::USE_CANDIDATE};
constexpr AttributeType kRequired[] = {coral_msg::USERNAME, coral_msg::FINGERPRINT, coral_msg::MESSAGE_INTEGRITY,
                                       coral_msg::PRIORITY};

std::vector<std::uint8_t> error_response(const Message& request, std::uint16_t code) {
    auto w = Message::builder_error_response(request);
    auto ec = ErrorCode::builder(code).build();
    (void)w.add_attribute(*ec);
    return std::move(w).finish();
}

std::vector<std::uint8_t> bad_request(const Message& request) { return Message::bad_request(request).finish(); }

std::vector<std::uint8_t> signed_response(MessageWriter w, const ShortTermAuth& auth) {
    (void)auth.sign_outgoing_message(w);
    (void)w.add_fingerprint();
    return std::move(w).finish();
}

}  // namespace

void ConnCheckListSet::queue_response(std::size_t position, StunAgentId agent_id, std::vector<std::uint8_t> bytes,
                                      const SocketAddr& to, std::optional<StunAgentId> turn_id) {
    outgoing_.push_back(OutgoingStunMessage{lists_[position].checklist_id_, agent_id, false, std::move(bytes), to, turn_id});
}

bool ConnCheckListSet::handle_binding_request_entry(std::size_t position, const Message& msg, TransportType transport,
                                                    const SocketAddr& from, const SocketAddr& to, StunAgentId agent_id,
                                                    std::optional<StunAgentId> turn_id) {
    auto& list = lists_[position];
    auto v = list.local_auth_.validate_incoming_message(msg);
    if (!v || !*v) {
        if (!v)
            CC_LOG(Warn, "incoming message failed integrity check: {}", v.error().to_string());
        else
            CC_LOG(Warn, "incoming message failed did not have integrity");
        queue_response(position, agent_id, error_response(msg, ErrorCode::UNAUTHORIZED), from, turn_id);
        return true;
    }
    if (!msg.has_method(coral_msg::BINDING)) return false;
    auto local = list.find_local_candidate(transport, to);
    if (!local) {
        CC_LOG(Warn, "Could not find local candidate for incoming data");
        CC_LOG(Trace, "local candidates: {}", list.local_candidates_.size());
        return false;
    }
    auto response = handle_binding_request(position, *local, agent_id, msg, from);
    queue_response(position, agent_id, std::move(response), from, turn_id);
    return true;
}

std::vector<std::uint8_t> ConnCheckListSet::handle_binding_request(std::size_t position, const Candidate& lc,
                                                                   StunAgentId agent_id, const Message& msg,
                                                                   const SocketAddr& from) {
    CC_LOG(Trace, "have request {}", msg.to_string());
    std::vector<AttributeType> unknown;
    auto iter = msg.iter_attributes();
    while (auto a = iter.next()) {
        const auto t = a->first.get_type();
        if (t.code < 0x8000 && !coral_msg::attribute_types_contain(t, kUnderstood)) unknown.push_back(t);
    }
    if (!unknown.empty()) {
        CC_LOG(Warn, "Message contains unknown comprehension required attributes {}, returning unknown attributes",
               fmt::join(unknown | std::views::transform([](AttributeType t) { return t.to_string(); }), ", "));
        auto w = Message::builder_error_response(msg);
        (void)w.add_attribute(*coral_msg::Software::create(coral_msg::SOFTWARE_NAME));
        (void)w.add_attribute(*ErrorCode::create(ErrorCode::UNKNOWN_ATTRIBUTE, "Unknown Attributes"));
        (void)w.add_attribute(coral_msg::UnknownAttributes(unknown));
        return std::move(w).finish();
    }
    for (const auto t : kRequired)
        if (!msg.raw_attribute(t)) {
            CC_LOG(Warn, "Message is missing required attributes, returning bad request");
            return bad_request(msg);
        }
    bool nominate = false;
    if (auto raw = msg.raw_attribute(coral_msg::USE_CANDIDATE)) {
        if (!coral_msg::UseCandidate::from_raw(*raw)) return bad_request(msg);
        nominate = true;
    }
    auto priority = coral_msg::Priority::try_from_raw(*msg.raw_attribute(coral_msg::PRIORITY));
    if (!priority) return bad_request(msg);
    std::optional<std::uint64_t> ice_controlling, ice_controlled;
    if (auto a = msg.attribute<coral_msg::IceControlling>()) ice_controlling = a->tie_breaker();
    if (auto a = msg.attribute<coral_msg::IceControlled>()) ice_controlled = a->tie_breaker();
    auto username = coral_msg::Username::from_raw(*msg.raw_attribute(coral_msg::USERNAME));
    if (!username) return bad_request(msg);

    auto& list = lists_[position];
    const auto& ufrag = list.local_credentials_.ufrag;
    if (!username->text().starts_with(ufrag)) {
        CC_LOG(Debug, "binding request failed username validation");
        CC_LOG(Warn, "binding request failed username validation -> UNAUTHORIZED");
        return error_response(msg, ErrorCode::UNAUTHORIZED);
    }

    CC_LOG(Trace, "checking for role conflicts");
    auto role_conflict = [&] {
        auto w = Message::builder_error_response(msg);
        (void)w.add_attribute(*ErrorCode::builder(ErrorCode::ROLE_CONFLICT).build());
        return signed_response(std::move(w), list.local_auth_);
    };
    if (controlling_ && ice_controlling) {
        if (tie_breaker_ >= *ice_controlling) {
            CC_LOG(Debug, "role conflict detected (controlling=true), returning ROLE_CONFLICT");
            return role_conflict();
        }
        CC_LOG(Debug, "role conflict detected, updating controlling state to false");
        set_controlling(false);
    }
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

    std::optional<Candidate> remote;
    {
        CC_SPAN(span, Debug, "find_remote_candidate", std::string());
        for (const auto& r : list.remote_candidates_)
            if (r.component_id == lc.component_id && r.transport_type == lc.transport_type && r.address == from) {
                CC_LOG(Trace, "remote candidate {}", candidate_display(r));
                remote = r;
                break;
            }
        if (!remote) {
            CC_LOG(Debug, "no existing remote candidate for {}", from.to_string());
            auto builder = Candidate::builder(lc.component_id, CandidateType::PeerReflexive, lc.transport_type, "rflx", from);
            builder.priority(priority->priority());
            if (lc.tcp_type)
                builder.tcp_type(*lc.tcp_type == TcpType::Active    ? TcpType::Passive
                                 : *lc.tcp_type == TcpType::Passive ? TcpType::Active
                                                                    : TcpType::So);
            auto built = builder.build();
            if (!built) log::programming_error("peer-reflexive candidate refused: " + built.error().to_string());
            remote = std::move(*built);
            CC_LOG(Debug, "new reflexive remote {}", candidate_display(*remote));
            list.add_remote_candidate(*remote);
        }
    }

    CandidatePair pair{lc, *remote};
    auto make_check = [&](bool nom, StunAgentId agent) {
        auto c = ConnCheck::create(list.checklist_id_, pair, ConnCheckVariant::of_agent(agent), nom, controlling_,
                                   list.remote_credentials_);
        ConnCheckList::set_check_state(c, CheckState::Waiting);
        return c;
    };
    auto trigger = [&](ConnCheck c) {
        list.add_triggered(c);
        list.insert_check(std::move(c));
    };
    if (auto idx = list.matching_check_idx(pair)) {
        ConnCheck existing = std::move(list.checks_[*idx]);
        list.checks_.erase(list.checks_.begin() + static_cast<std::ptrdiff_t>(*idx));
        CC_LOG(Trace, "found existing {} check {}", to_string(existing.state), existing.debug_string());
        switch (existing.state) {
            case CheckState::Waiting:
            case CheckState::Frozen:
            case CheckState::Failed:
                if (!nominate || existing.nominate) {
                    ConnCheckList::set_check_state(existing, CheckState::Waiting);
                    trigger(std::move(existing));
                } else {
                    trigger(make_check(true, agent_id));
                }
                break;
            case CheckState::InProgress: {
                const auto agent = existing.agent_id().value_or(agent_id);
                const auto old_id = existing.conncheck_id;
                list.insert_check(std::move(existing));
                list.cancel_check_retransmissions(old_id);
                trigger(make_check(nominate, agent));
                break;
            }
            case CheckState::Succeeded:
                if (nominate && !existing.nominate) {
                    CC_LOG(Debug, "existing pair succeeded -> nominate");
                    const auto agent = existing.agent_id().value_or(agent_id);
                    list.insert_check(std::move(existing));
                    auto c = make_check(true, agent);
                    list.add_valid(c.conncheck_id, pair);
                    trigger(std::move(c));
                } else {
                    list.insert_check(std::move(existing));
                }
                break;
        }
    } else {
        CC_LOG(Debug, "creating new check for pair {} -> {}", pair.local.address.to_string(), pair.remote.address.to_string());
        trigger(make_check(nominate, agent_id));
    }

    if (auto* a = list.stun_agent_by_id(agent_id)) coral_agent::stun_validated_peer(a->agent, from);

    auto w = Message::builder_success_response(msg);
    (void)w.add_attribute(coral_msg::XorMappedAddress::create(from, msg.transaction_id()));
    return signed_response(std::move(w), list.local_auth_);
}

}  // namespace kelp_ice
