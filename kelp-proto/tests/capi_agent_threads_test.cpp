// Exports called from several threads at once on one agent: the agent mutex, the handle-state
// mutex and the stream's component-list mutex are never held together, so nothing deadlocks.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kelp_proto.h"

namespace {

// Three threads share one agent: one adds fifty streams with a component each, one looks them up
// by index, and one polls on a made-up clock. The flag done is set after the last stream and ends
// the other two loops, so a deadlock would show as a join that does not return.
TEST(CapiAgentThreads, StreamsAddedWhileOtherThreadsLookThemUpAndPoll) {
    KelpAgent* agent = kelp_agent_new(true, false);
    constexpr int STREAMS = 50;
    std::atomic<bool> done{false};
    std::thread adder([&] {
        for (int i = 0; i < STREAMS; ++i) {
            KelpStream* s = kelp_agent_add_stream(agent);
            KelpComponent* c = kelp_stream_add_component(s);
            // Dropping both references at once leaves the stream and its component with the agent,
            // which is why the lookups still find them.
            kelp_component_unref(c);
            kelp_stream_unref(s);
        }
        done = true;
    });
    std::thread looker([&] {
        while (!done) {
            for (size_t i = 0; i < STREAMS; ++i) {
                KelpStream* s = kelp_agent_get_stream(agent, i);
                // Null means the adder has not got this far, so the walk starts again from index
                // 0.
                if (!s) break;
                // The adder adds a stream before its component, so a stream seen here may not have
                // component 1 yet.
                if (KelpComponent* c = kelp_stream_get_component(s, 1)) {
                    KelpStream* back = kelp_component_get_stream(c);
                    EXPECT_EQ(back, s);
                    if (back) kelp_stream_unref(back);
                    kelp_component_unref(c);
                }
                kelp_stream_unref(s);
            }
        }
    });
    std::thread poller([&] {
        KelpAgentPoll p;
        kelp_agent_poll_init(&p);
        KelpTransmit t;
        kelp_transmit_init(&t);
        for (int64_t now = 0; !done; now += 1000) {
            kelp_agent_poll(agent, now, &p);
            kelp_agent_poll_clear(&p);
            kelp_agent_poll_transmit(agent, now, &t);
            kelp_transmit_clear(&t);
        }
    });
    adder.join();
    looker.join();
    poller.join();
    for (size_t i = 0; i < STREAMS; ++i) {
        KelpStream* s = kelp_agent_get_stream(agent, i);
        ASSERT_NE(s, nullptr);
        // Ids follow the order of adding, 0 to 49, and match the lookup index.
        EXPECT_EQ(kelp_stream_get_id(s), i);
        kelp_stream_unref(s);
    }
    EXPECT_EQ(kelp_agent_get_stream(agent, STREAMS), nullptr);
    kelp_agent_unref(agent);
}

}  // namespace
