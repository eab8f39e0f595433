// Shared pieces of the check-list tests: candidates, a check-list set with one list, the peer's
// STUN messages, a simulated clock, and two sets wired to each other in memory.
#pragma once

// Candidates are written with designated initializers naming only what a case changes.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "conncheck/checklist_set.hpp"
#include "conncheck/request.hpp"
#include "stun/attributes.hpp"
#include "stun/ice_attributes.hpp"
#include "stun/message.hpp"
#include "stun/writer.hpp"

namespace kelp_ice::testing {

using coral_agent::Duration;
using coral_msg::Message;

inline SocketAddr addr(std::string_view text) {
    auto a = SocketAddr::parse(text);
    EXPECT_TRUE(a) << text;
    return a.value_or(SocketAddr{});
}

inline Instant ms(std::int64_t v) {
    return Instant::from_nanos(v * 1000000);
}

struct Cand {
    std::string address = "192.0.2.1:5000";
    std::size_t component = 1;
    TransportType transport = TransportType::Udp;
    std::optional<TcpType> tcp;
    std::string foundation = "1";
    std::uint32_t priority = 100;
    CandidateType type = CandidateType::Host;

    Candidate build() const {
        Candidate c;
        c.component_id = component;
        c.candidate_type = type;
        c.transport_type = transport;
        c.foundation = foundation;
        c.priority = priority;
        c.address = addr(address);
        c.base_address = c.address;
        c.tcp_type = tcp;
        return c;
    }
};

inline const Credentials kLocal{"loca", "localpasswordlocalpass"};
inline const Credentials kRemote{"remo", "remotepasswordremotepa"};

// A set with one list holding the given components, with known credentials.
struct OneList {
    ConnCheckListSet set;
    std::size_t id;

    explicit OneList(bool controlling, bool trickle = false,
                     std::vector<std::size_t> components = {1}, std::uint64_t tie_breaker = 10)
        : set(controlling, tie_breaker),
          id(set.add_list(
              ConnCheckList(next_checklist_id(), controlling, trickle, kLocal, kRemote))) {
        for (auto c : components) list().add_component(c);
    }
    ConnCheckList& list() { return *set.list_by_id(id); }

    void add_local(const Cand& c) {
        ASSERT_TRUE(list().add_local_gathered_candidate(c.build(), std::nullopt).ok());
    }
    void add_remote(const Cand& c) { list().add_remote_candidate(c.build()); }

    // Everything the set hands out at `now`.
    std::vector<Transmit> drain(Instant now) {
        std::vector<Transmit> out;
        while (auto t = set.poll_transmit(now)) out.push_back(std::move(t->transmit));
        return out;
    }
    // Polls until the step returns something other than an event; events are collected.
    CheckListSetPollRet poll_until_wait(Instant now,
                                        std::vector<ConnCheckEvent>* events = nullptr) {
        for (int i = 0; i < 100; ++i) {
            auto r = set.check_set_poll(now);
            if (r.kind == CheckListSetPollRet::Kind::Event) {
                if (events) events->push_back(r.event);
                continue;
            }
            if (r.kind == CheckListSetPollRet::Kind::Completed) continue;
            return r;
        }
        ADD_FAILURE() << "poll did not settle";
        return CheckListSetPollRet::closed();
    }
    const ConnCheck* check_of(const std::string& local, const std::string& remote) {
        for (const auto& c : list().checks())
            if (c.pair.local.address == addr(local) && c.pair.remote.address == addr(remote))
                return &c;
        return nullptr;
    }
};

// One end of two check-list sets wired to each other: a set with one list, its local candidates
// and what its poll step reported.
struct Side {
    ConnCheckListSet set;
    std::size_t id;
    std::vector<Candidate> locals;
    std::map<SocketAddr, std::size_t> component_of;  // local address -> component
    std::map<std::size_t, ComponentConnectionState> states;
    std::vector<ComponentConnectionState> state_changes;
    std::map<std::size_t, SelectedPair> selected;
    std::optional<Instant> failed_at;        // the last Failed event
    std::optional<Instant> last_request_in;  // the last STUN request delivered to this side
    int selected_events = 0;
    bool completed = false;
    std::uint16_t next_tcp_port = 50000;

    Side(bool controlling, bool trickle, std::uint64_t tie_breaker, Credentials local,
         Credentials remote, std::size_t components)
        : set(controlling, tie_breaker),
          id(set.add_list(ConnCheckList(next_checklist_id(), controlling, trickle, std::move(local),
                                        std::move(remote)))) {
        for (std::size_t c = 1; c <= components; ++c) list().add_component(c);
    }
    ConnCheckList& list() { return *set.list_by_id(id); }
    void add_local(const Cand& c) {
        auto cand = c.build();
        component_of[cand.base_address] = cand.component_id;
        ASSERT_TRUE(list().add_local_gathered_candidate(cand, std::nullopt).ok());
        locals.push_back(cand);
    }
    bool connected(std::size_t components = 1) const {
        for (std::size_t c = 1; c <= components; ++c) {
            auto it = states.find(c);
            if (it == states.end() || it->second != ComponentConnectionState::Connected ||
                !selected.count(c))
                return false;
        }
        return true;
    }
    bool failed(std::size_t component = 1) const {
        auto it = states.find(component);
        return it != states.end() && it->second == ComponentConnectionState::Failed;
    }
    // Polls until a wait; returns the wake-up time.
    Instant poll(Instant now) {
        using Kind = CheckListSetPollRet::Kind;
        for (int i = 0; i < 1000; ++i) {
            auto r = set.check_set_poll(now);
            switch (r.kind) {
                case Kind::Event:
                    if (r.event.kind == ConnCheckEvent::Kind::ComponentState) {
                        states[r.event.component_id] = r.event.state;
                        state_changes.push_back(r.event.state);
                        if (r.event.state == ComponentConnectionState::Failed) failed_at = now;
                    } else {
                        selected[r.event.component_id] = *r.event.selected;
                        ++selected_events;
                    }
                    break;
                case Kind::Completed:
                    completed = true;
                    break;
                case Kind::AllocateSocket: {
                    auto local = r.local_addr;
                    local.port = next_tcp_port++;
                    component_of[local] = r.component_id;
                    set.handle_allocated_socket(r.checklist_id, r.component_id, r.transport,
                                                r.local_addr, r.remote_addr, local, now);
                    break;
                }
                case Kind::RemoveSocket:
                    break;
                case Kind::WaitUntil:
                    return r.wait_until;
                case Kind::Closed:
                    ADD_FAILURE() << "closed";
                    return now.add(Duration::from_secs(100));
            }
        }
        ADD_FAILURE() << "poll did not settle";
        return now;
    }
};

// Hands a transmission to the side it is addressed to; false when no local address of that side
// has it (the network drops it).
inline bool deliver(Side& to, const Transmit& t, Instant now) {
    auto comp = to.component_of.find(t.to);
    if (comp == to.component_of.end()) {
        // A TCP connection accepted on a passive candidate: find the listening candidate's
        // component.
        for (const auto& c : to.locals)
            if (c.base_address == t.to) comp = to.component_of.find(c.base_address);
    }
    if (comp == to.component_of.end()) return false;
    if (auto m = coral_msg::message_from_bytes(t.data.bytes());
        m.ok() && m->has_class(coral_msg::MessageClass::Request))
        to.last_request_in = now;
    auto r = to.set.handle_incoming_data(to.id, comp->second, t.transport, t.from, t.to,
                                         t.data.bytes(), now);
    EXPECT_TRUE(r.ok());
    return r.ok() && r->handled;
}

// Both sides on one clock: each polls, then its transmissions reach the other, until `done`
// holds or `limit` passes. `b_from` delays the start of b (its agent begins later); `lost`
// drops what it picks. Returns the time reached.
struct Wire {
    Side& a;
    Side& b;
    Instant b_from = ms(0);
    std::function<bool(const Transmit&)> lost = [](const Transmit&) { return false; };

    Instant run(Instant now, Instant limit, const std::function<bool()>& done) {
        while (now < limit && !done()) {
            const auto wa = a.poll(now);
            const auto wb = now >= b_from ? b.poll(now) : b_from;
            bool moved = false;
            for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
                if (from == &b && now < b_from) continue;
                while (auto t = from->set.poll_transmit(now)) {
                    moved = true;
                    if (!lost(t->transmit) && (to != &b || now >= b_from))
                        deliver(*to, t->transmit, now);
                }
            }
            if (!moved) now = std::max(now.add(Duration::from_millis(1)), std::min(wa, wb));
        }
        return now;
    }
};

// The peer's BINDING request towards a list whose local credentials are `to_creds`.
struct PeerRequest {
    std::uint32_t priority = 1234;
    bool nominate = false;
    std::optional<bool> controlling = true;  // none: neither ICE-CONTROLLING nor ICE-CONTROLLED
    std::uint64_t tie_breaker = 20;
    std::string peer_ufrag = kRemote.ufrag;
    Credentials to_creds = kLocal;

    CheckRequest build() const {
        auto r = build_check_request(priority, nominate, controlling.value_or(true), tie_breaker,
                                     peer_ufrag, to_creds);
        EXPECT_TRUE(r.ok());
        return std::move(*r);
    }
};

inline std::vector<coral_msg::AttributeType> attribute_types(const Message& m) {
    std::vector<coral_msg::AttributeType> out;
    auto it = m.iter_attributes();
    while (auto a = it.next()) out.push_back(a->first.get_type());
    return out;
}

// A success response to `request` as the peer sends it: XOR-MAPPED-ADDRESS, integrity with the
// peer's local password, FINGERPRINT.
inline std::vector<std::uint8_t> success_response(const std::vector<std::uint8_t>& request,
                                                  const SocketAddr& mapped,
                                                  const std::string& password) {
    auto req = coral_msg::message_from_bytes(request);
    EXPECT_TRUE(req.ok());
    auto w = Message::builder_success_response(*req);
    EXPECT_TRUE(
        w.add_attribute(coral_msg::XorMappedAddress::create(mapped, req->transaction_id())).ok());
    coral_agent::ShortTermAuth auth;
    auth.set_credentials(coral_msg::ShortTermCredentials{password},
                         coral_msg::IntegrityAlgorithm::Sha1);
    EXPECT_TRUE(auth.sign_outgoing_message(w).ok());
    EXPECT_TRUE(w.add_fingerprint().ok());
    return std::move(w).finish();
}

// Answers our request `t` as the peer would, from where it went.
inline void peer_answers(OneList& l, const Transmit& t, Instant now) {
    auto b = t.data.bytes();
    auto r = l.set.handle_incoming_data(
        l.id, 1, TransportType::Udp, t.to, t.from,
        success_response({b.begin(), b.end()}, t.from, kRemote.passwd), now);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->handled);
}

inline std::vector<std::uint8_t> error_response(const std::vector<std::uint8_t>& request,
                                                std::uint16_t code, const std::string& password,
                                                bool with_mapped = false,
                                                const SocketAddr& mapped = {}) {
    auto req = coral_msg::message_from_bytes(request);
    EXPECT_TRUE(req.ok());
    auto w = Message::builder_error_response(*req);
    EXPECT_TRUE(w.add_attribute(*coral_msg::ErrorCode::builder(code).build()).ok());
    if (with_mapped) {
        EXPECT_TRUE(
            w.add_attribute(coral_msg::XorMappedAddress::create(mapped, req->transaction_id()))
                .ok());
    }
    coral_agent::ShortTermAuth auth;
    auth.set_credentials(coral_msg::ShortTermCredentials{password},
                         coral_msg::IntegrityAlgorithm::Sha1);
    EXPECT_TRUE(auth.sign_outgoing_message(w).ok());
    EXPECT_TRUE(w.add_fingerprint().ok());
    return std::move(w).finish();
}

}  // namespace kelp_ice::testing
