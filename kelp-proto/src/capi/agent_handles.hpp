// Payloads of the agent, stream and component handles (records of capi/handle.hpp), and the
// locking every export goes through.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "agent.hpp"
#include "capi/handle.hpp"
#include "kelp_proto.h"

namespace kelp_capi {

// The agent state with the agent mutex that serialises every call on it.
struct SharedAgent {
    SharedAgent(bool controlling, bool trickle_ice) : state(controlling, trickle_ice) {}
    std::mutex mutex;
    kelp_ice::AgentState state;
};

// What lives exactly as long as the agent handle: STUN servers and stream handles.
struct AgentHandleState {
    std::mutex mutex;
    std::vector<kelp_ice::StunGatherer::StunServer> stun_servers;
    std::vector<StrongHandle<KelpStream>> streams;
};

// Runs `fn(state)` under the agent mutex. Nothing unwinds out of an export: a failure inside
// ends the process.
template <class Fn>
auto with_agent(SharedAgent& agent, Fn&& fn) noexcept {
    std::lock_guard lock(agent.mutex);
    return fn(agent.state);
}

// Fills a transmit record: new addresses and a new buffer of exactly the transmission's bytes.
void transmit_to_c(const kelp_ice::AgentTransmit& t, KelpTransmit& out);

}  // namespace kelp_capi

struct KelpAgent {
    std::shared_ptr<kelp_capi::SharedAgent> agent;
    std::shared_ptr<kelp_capi::AgentHandleState> handle;
};

struct KelpStream {
    std::shared_ptr<kelp_capi::SharedAgent> agent;
    kelp_capi::WeakHandle<KelpAgent> agent_handle;
    std::size_t id = 0;
    std::mutex components_mutex;
    std::vector<kelp_capi::StrongHandle<KelpComponent>> components;
};

struct KelpComponent {
    std::shared_ptr<kelp_capi::SharedAgent> agent;
    kelp_capi::WeakHandle<KelpAgent> agent_handle;
    std::size_t stream_id = 0;
    std::size_t id = 0;
};
