// Two check-list sets wired to each other in memory on a simulated clock: every transmission of
// one is handed to the other, until both have selected pairs and data flows both ways.
#include <gtest/gtest.h>

#include <map>
#include <ostream>

#include "conncheck_fixture.hpp"

namespace kelp_ice::testing {
namespace {

using Kind = CheckListSetPollRet::Kind;

struct Side {
    ConnCheckListSet set;
    std::size_t id;
    std::vector<Candidate> locals;
    std::map<SocketAddr, std::size_t> component_of;  // local address -> component
    std::map<std::size_t, ComponentConnectionState> states;
    std::map<std::size_t, SelectedPair> selected;
    bool completed = false;
    std::uint16_t next_tcp_port = 50000;

    Side(bool controlling, bool trickle, std::uint64_t tie_breaker, Credentials local, Credentials remote,
         std::size_t components)
        : set(controlling, tie_breaker),
          id(set.add_list(ConnCheckList(next_checklist_id(), controlling, trickle, std::move(local), std::move(remote)))) {
        for (std::size_t c = 1; c <= components; ++c) list().add_component(c);
    }
    ConnCheckList& list() { return *set.list_by_id(id); }
    void add_local(const Cand& c) {
        auto cand = c.build();
        component_of[cand.base_address] = cand.component_id;
        ASSERT_TRUE(list().add_local_gathered_candidate(cand, std::nullopt).ok());
        locals.push_back(cand);
    }
    bool connected(std::size_t components) const {
        for (std::size_t c = 1; c <= components; ++c) {
            auto it = states.find(c);
            if (it == states.end() || it->second != ComponentConnectionState::Connected || !selected.count(c)) return false;
        }
        return true;
    }
    // Polls until a wait; returns the wake-up time.
    Instant poll(Instant now) {
        for (int i = 0; i < 1000; ++i) {
            auto r = set.check_set_poll(now);
            switch (r.kind) {
                case Kind::Event:
                    if (r.event.kind == ConnCheckEvent::Kind::ComponentState)
                        states[r.event.component_id] = r.event.state;
                    else
                        selected[r.event.component_id] = *r.event.selected;
                    break;
                case Kind::Completed: completed = true; break;
                case Kind::AllocateSocket: {
                    auto local = r.local_addr;
                    local.port = next_tcp_port++;
                    component_of[local] = r.component_id;
                    set.handle_allocated_socket(r.checklist_id, r.component_id, r.transport, r.local_addr, r.remote_addr,
                                                local, now);
                    break;
                }
                case Kind::RemoveSocket: break;
                case Kind::WaitUntil: return r.wait_until;
                case Kind::Closed: ADD_FAILURE() << "closed"; return now.add(Duration::from_secs(100));
            }
        }
        ADD_FAILURE() << "poll did not settle";
        return now;
    }
};

void deliver(Side& to, const Transmit& t, Instant now) {
    auto comp = to.component_of.find(t.to);
    if (comp == to.component_of.end()) {
        // A TCP connection accepted on a passive candidate: find the listening candidate's component.
        for (const auto& c : to.locals)
            if (c.base_address == t.to) comp = to.component_of.find(c.base_address);
    }
    ASSERT_NE(comp, to.component_of.end()) << "no local address " << t.to.to_string();
    auto r = to.set.handle_incoming_data(to.id, comp->second, t.transport, t.from, t.to, t.data.bytes(), now);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->handled);
}

struct Scenario {
    const char* name;
    bool trickle = false;
    std::size_t components = 1;
    bool tcp = false;
    bool a_learns_remote = true;  // false: A only learns B's addresses from B's checks
    bool both_controlling = false;
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

class ConncheckPair : public ::testing::TestWithParam<Scenario> {};

TEST_P(ConncheckPair, BothSidesConnectAndExchangeData) {
    const auto& sc = GetParam();
    const Credentials ca{"aaaa", "apasswordapasswordapas"}, cb{"bbbb", "bpasswordbpasswordbpas"};
    Side a(true, sc.trickle, 1000, ca, cb, sc.components);
    Side b(sc.both_controlling, sc.trickle, 5, cb, ca, sc.components);

    std::vector<Cand> cands_a, cands_b;
    for (std::size_t c = 1; c <= sc.components; ++c) {
        const auto port = std::to_string(4000 + c);
        if (sc.tcp) {
            cands_a.push_back({.address = "10.0.0.1:9", .component = c, .transport = TransportType::Tcp,
                               .tcp = TcpType::Active, .foundation = "a" + std::to_string(c),
                               .priority = candidate_priority(CandidateType::Host, TransportType::Tcp, TcpType::Active, 0, c)});
            cands_b.push_back({.address = "10.0.0.2:" + port, .component = c, .transport = TransportType::Tcp,
                               .tcp = TcpType::Passive, .foundation = "b" + std::to_string(c),
                               .priority = candidate_priority(CandidateType::Host, TransportType::Tcp, TcpType::Passive, 0, c)});
        } else {
            cands_a.push_back({.address = "10.0.0.1:" + port, .component = c, .foundation = "a" + std::to_string(c),
                               .priority = candidate_priority(CandidateType::Host, TransportType::Udp, std::nullopt, 0, c)});
            cands_b.push_back({.address = "10.0.0.2:" + port, .component = c, .foundation = "b" + std::to_string(c),
                               .priority = candidate_priority(CandidateType::Host, TransportType::Udp, std::nullopt, 0, c)});
        }
    }
    auto exchange = [&] {
        for (const auto& c : cands_a) b.list().add_remote_candidate(c.build());
        if (sc.a_learns_remote) {
            for (const auto& c : cands_b) a.list().add_remote_candidate(c.build());
            a.list().end_of_remote_candidates();
        }
        b.list().end_of_remote_candidates();
    };
    for (const auto& c : cands_a) a.add_local(c);
    for (const auto& c : cands_b) b.add_local(c);
    a.list().end_of_local_candidates();
    b.list().end_of_local_candidates();
    if (!sc.trickle) exchange();

    Instant now = ms(0);
    int rounds = 0;
    for (; rounds < 400 && !(a.connected(sc.components) && b.connected(sc.components)); ++rounds) {
        if (sc.trickle && rounds == 3) exchange();
        const auto wa = a.poll(now), wb = b.poll(now);
        if (a.connected(sc.components) && b.connected(sc.components)) break;
        bool moved = false;
        while (auto t = a.set.poll_transmit(now)) {
            deliver(b, t->transmit, now);
            moved = true;
        }
        while (auto t = b.set.poll_transmit(now)) {
            deliver(a, t->transmit, now);
            moved = true;
        }
        if (sc.trickle && rounds < 3)
            now = now.add(Duration::from_millis(10));  // the peer's candidates are on their way
        else if (!moved)
            now = std::max(now.add(Duration::from_millis(1)), std::min(wa, wb));
    }
    ASSERT_TRUE(a.connected(sc.components)) << sc.name << " after " << rounds << " rounds";
    ASSERT_TRUE(b.connected(sc.components)) << sc.name;
    EXPECT_LT(now, ms(5000)) << sc.name;
    EXPECT_TRUE(a.set.controlling() != b.set.controlling()) << sc.name;
    EXPECT_EQ(a.list().state(), CheckListState::Completed);
    EXPECT_EQ(b.list().state(), CheckListState::Completed);

    for (std::size_t c = 1; c <= sc.components; ++c) {
        const auto& pa = a.selected.at(c);
        const auto& pb = b.selected.at(c);
        EXPECT_EQ(pa.candidate_pair.local.component_id, c);
        EXPECT_EQ(pa.candidate_pair.remote.base_address.ip, pb.candidate_pair.local.base_address.ip);
        // Data both ways over the selected pairs.
        const std::vector<std::uint8_t> ping{'p', 'i', 'n', 'g', static_cast<std::uint8_t>(c)};
        for (auto [from, to, pair] : {std::tuple{&a, &b, &pa}, std::tuple{&b, &a, &pb}}) {
            auto t = from->set.send_data(from->id, *pair, ping, now);
            ASSERT_TRUE(t.ok()) << sc.name;
            auto r = to->set.handle_incoming_data(to->id, c, t->transport, t->from, t->to, t->data.bytes(), now);
            ASSERT_TRUE(r.ok());
            EXPECT_FALSE(r->handled);
            if (sc.tcp) {
                EXPECT_TRUE(r->have_more_data);
                auto got = to->list().poll_recv();
                ASSERT_TRUE(got) << sc.name;
                EXPECT_EQ(got->data, ping);
                EXPECT_EQ(got->component_id, c);
            } else {
                ASSERT_TRUE(r->data) << sc.name;
                EXPECT_EQ(std::vector<std::uint8_t>(r->data->begin(), r->data->end()), ping);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Wired, ConncheckPair,
    ::testing::Values(Scenario{.name = "udp"}, Scenario{.name = "udp_trickle", .trickle = true},
                      Scenario{.name = "udp_two_components", .components = 2},
                      Scenario{.name = "udp_trickle_two_components", .trickle = true, .components = 2},
                      Scenario{.name = "peer_reflexive_only", .a_learns_remote = false},
                      Scenario{.name = "role_conflict", .both_controlling = true},
                      Scenario{.name = "tcp", .tcp = true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelp_ice::testing
