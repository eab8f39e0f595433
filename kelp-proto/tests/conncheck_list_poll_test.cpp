// A check list's share of the poll step, part by part: what each part decides on its own, and
// what the set's poll step makes of it.
#include <gtest/gtest.h>

#include "conncheck_fixture.hpp"

namespace kelp_ice::testing {
namespace {

using Kind = CheckListSetPollRet::Kind;

OneList with_remotes(std::vector<std::string> foundations) {
    OneList l(true);
    l.add_local({.priority = 1000});
    for (std::size_t i = 0; i < foundations.size(); ++i)
        l.add_remote({.address = "198.51.100.1:" + std::to_string(6000 + i),
                      .foundation = foundations[i],
                      .priority = static_cast<std::uint32_t>(100 - i)});
    return l;
}

// The list reports its retransmission deadline as it is; the set paces it by Ta.
TEST(ListPoll, ChecksInProgressAnswerForTheirOwnDeadline) {
    auto l = with_remotes({"r"});
    l.set.set_timing_advance(Duration::from_secs(1));
    l.poll_until_wait(ms(0));
    ASSERT_EQ(l.drain(ms(0)).size(), 1u);

    auto part = l.list().poll_checks_in_progress(ms(100));
    EXPECT_FALSE(part.result);
    ASSERT_TRUE(part.wake);
    EXPECT_EQ(*part.wake, ms(500));
    EXPECT_FALSE(part.transmit_due);
    EXPECT_EQ(l.list().checks()[0].state, CheckState::InProgress);

    const auto r = l.set.check_set_poll(ms(100));
    ASSERT_EQ(r.kind, Kind::WaitUntil);
    EXPECT_EQ(r.wait_until, ms(1000));
}

// A foundation with a check at work unfreezes nothing; of the others, only the first frozen check
// is unfrozen, and the list says which foundations it unfroze so that no other list unfreezes
// them again in the same step.
TEST(ListPoll, FoundationsInUseAndTheFirstFrozenCheckOfEach) {
    auto l = with_remotes({"a", "a", "b", "c"});
    auto& list = l.list();
    const auto first_a = l.check_of("192.0.2.1:5000", "198.51.100.1:6000")->conncheck_id;
    const auto second_a = l.check_of("192.0.2.1:5000", "198.51.100.1:6001")->conncheck_id;
    const auto b = l.check_of("192.0.2.1:5000", "198.51.100.1:6002")->conncheck_id;
    const auto c = l.check_of("192.0.2.1:5000", "198.51.100.1:6003")->conncheck_id;
    ConnCheckList::set_check_state(*list.find_check(c), CheckState::InProgress);

    const auto use = list.foundation_use();
    EXPECT_EQ(use, (std::map<std::string, bool>{{"1:a", false}, {"1:b", false}, {"1:c", true}}));

    EXPECT_EQ(list.unfreeze_first_of({"1:a", "1:c"}), (std::set<std::string>{"1:a"}));
    EXPECT_EQ(list.find_check(first_a)->state, CheckState::Waiting);
    EXPECT_EQ(list.find_check(second_a)->state, CheckState::Frozen);
    EXPECT_EQ(list.find_check(b)->state, CheckState::Frozen);
    EXPECT_EQ(list.find_check(c)->state, CheckState::InProgress);
}

// Across lists: while one list checks a foundation, another list's frozen check of it waits.
TEST(ListPoll, FoundationAtWorkInOneListHoldsAnotherListsFrozenCheck) {
    auto l = with_remotes({"r"});
    const auto second =
        l.set.add_list(ConnCheckList(next_checklist_id(), true, false, kLocal, kRemote));
    auto& other = *l.set.list_by_id(second);
    other.add_component(1);
    ASSERT_TRUE(
        other.add_local_gathered_candidate(Cand{.address = "192.0.2.1:7000"}.build(), std::nullopt)
            .ok());
    other.add_remote_candidate(Cand{.address = "198.51.100.1:7000", .foundation = "r"}.build());

    Instant now = ms(0);
    for (int i = 0; i < 6; ++i, now = now.add(Duration::from_millis(50))) {
        l.poll_until_wait(now);
        l.drain(now);
    }
    const auto here = l.list().checks()[0].state, there = other.checks()[0].state;
    const bool one_at_a_time = (here == CheckState::InProgress && there == CheckState::Frozen) ||
                               (here == CheckState::Frozen && there == CheckState::InProgress);
    EXPECT_TRUE(one_at_a_time) << to_string(here) << " " << to_string(there);
}

// A check queued twice (a nomination moved it ahead) starts once: the entry it left behind is
// stale, and a check that has its request already is passed over.
TEST(ListPoll, NextTriggeredStartsEachQueuedCheckOnce) {
    auto l = with_remotes({"a", "b"});
    auto& list = l.list();
    auto* a = list.find_check(list.checks()[0].conncheck_id);
    auto* b = list.find_check(list.checks()[1].conncheck_id);
    ConnCheckList::set_check_state(*b, CheckState::Waiting);
    list.add_triggered(*b);
    b->nominate = true;
    list.add_triggered(*b);
    list.add_triggered(*a);
    a->stun_request = coral_msg::TransactionId::generate();

    EXPECT_EQ(list.next_triggered(), b->conncheck_id);
    EXPECT_EQ(b->state, CheckState::InProgress);
    EXPECT_EQ(list.next_triggered(), std::nullopt);
    EXPECT_TRUE(list.triggered().empty());
}

// Starting a check says how it goes out and makes its component connecting, once.
TEST(ListPoll, StartedChecksSayHowTheyGoOut) {
    OneList l(true);
    l.add_local({.priority = 1000});
    l.add_local(
        {.address = "192.0.2.1:9", .transport = TransportType::Tcp, .tcp = TcpType::Active});
    l.add_remote({.address = "198.51.100.1:6000", .foundation = "u"});
    l.add_remote({.address = "198.51.100.1:6001",
                  .transport = TransportType::Tcp,
                  .tcp = TcpType::Passive,
                  .foundation = "t"});
    auto& list = l.list();
    const auto udp = l.check_of("192.0.2.1:5000", "198.51.100.1:6000")->conncheck_id;
    const auto tcp = l.check_of("192.0.2.1:9", "198.51.100.1:6001")->conncheck_id;

    const auto first = list.start_check(udp, ms(0));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->kind, CheckStart::Kind::Request);
    EXPECT_FALSE(first->turn_id);
    const auto second = list.start_check(tcp, ms(0));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->kind, CheckStart::Kind::AllocateSocket);
    EXPECT_EQ(second->socket, (RemoveSocket{l.id, 1, TransportType::Tcp, addr("192.0.2.1:9"),
                                            addr("198.51.100.1:6001")}));
    EXPECT_EQ(list.start_check(12345678, ms(0)), std::nullopt);

    const auto event = list.take_event();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->state, ComponentConnectionState::Connecting);
    EXPECT_FALSE(list.take_event());
}

}  // namespace
}  // namespace kelp_ice::testing
