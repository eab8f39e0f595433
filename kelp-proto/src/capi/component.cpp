// The component's exports: identity, state, gathering, the data path and the selected pair.
#include <cstring>
#include <string>

#include "agent_log.hpp"
#include "capi/address_record.hpp"
#include "capi/agent_handles.hpp"
#include "capi/arguments.hpp"
#include "capi/candidate_record.hpp"
#include "capi/turn_config_record.hpp"

using kelp_capi::with_agent;
using kelp_ice::AgentState;
using kelp_ice::Instant;

namespace {

// Joins the text that `show` gives for each item into one bracketed list for the log lines: no
// items give "[]", and two items shown as a and b give "[a, b]".
template <class T, class Fn>
std::string list_string(const std::vector<T>& items, Fn&& show) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += show(items[i]);
    }
    return out + "]";
}

// Frees the records the array points to, not the array itself.
void release_turn_configs(size_t turn_len, KelpTurnConfig* const* turn_configs) {
    for (size_t i = 0; i < turn_len; ++i) kelp_turn_config_free(turn_configs[i]);
}

}  // namespace

extern "C" {

size_t kelp_component_get_id(KelpComponent* component) {
    KELP_REQUIRE(component, 0);
    return component->id;
}

// Returns a new strong reference that the caller must drop, or NULL when the agent handle is gone
// or no longer lists this stream.
KelpStream* kelp_component_get_stream(KelpComponent* component) {
    KELP_REQUIRE(component, nullptr);
    auto agent = component->agent_handle.upgrade();
    if (!agent) return nullptr;
    auto& h = *agent->handle;
    // `agent` is declared before the lock, so on return the mutex is unlocked first and the strong
    // reference dropped second. In the other order, dropping the last reference would destroy the
    // mutex while it is still locked.
    std::lock_guard lock(h.mutex);
    for (auto& s : h.streams)
        if (s->id == component->stream_id) return kelp_capi::handle_ref(s.get());
    return nullptr;
}

// A null component reads as FAILED. The cast carries the number over unchanged, so the agent's
// state enum and the C enum must keep the same values.
KelpComponentConnectionState kelp_component_get_state(KelpComponent* component) {
    KELP_REQUIRE(component, KELP_COMPONENT_CONNECTION_STATE_FAILED);
    return with_agent(*component->agent, [&](AgentState& s) {
        return static_cast<KelpComponentConnectionState>(
            s.component(component->stream_id, component->id).state);
    });
}

KelpComponent* kelp_component_ref(KelpComponent* component) {
    KELP_REQUIRE(component, nullptr);
    return kelp_capi::handle_ref(component);
}

void kelp_component_unref(KelpComponent* component) {
    if (component) kelp_capi::handle_unref(component);
}

// Pairs the arrays by index: sockets_addr[i] goes with sockets_transports[i], and turn_sockets[i]
// with turn_configs[i]. An array may be NULL when its length is 0. The pointers are checked before
// any work starts, so a null entry cannot leave gathering half set up.
KelpError kelp_component_gather_candidates(KelpComponent* component, size_t sockets_len,
                                           const KelpAddress* const* sockets_addr,
                                           const uint32_t* sockets_transports, size_t turn_len,
                                           const KelpAddress* const* turn_sockets,
                                           KelpTurnConfig* const* turn_configs) {
    KELP_REQUIRE(component, KELP_ERROR_FAILED);
    if (sockets_len != 0) {
        KELP_REQUIRE(sockets_addr, KELP_ERROR_FAILED);
        KELP_REQUIRE(sockets_transports, KELP_ERROR_FAILED);
        for (size_t i = 0; i < sockets_len; ++i) KELP_REQUIRE(sockets_addr[i], KELP_ERROR_FAILED);
    }
    if (turn_len != 0) {
        KELP_REQUIRE(turn_sockets, KELP_ERROR_FAILED);
        KELP_REQUIRE(turn_configs, KELP_ERROR_FAILED);
        for (size_t i = 0; i < turn_len; ++i) {
            KELP_REQUIRE(turn_sockets[i], KELP_ERROR_FAILED);
            KELP_REQUIRE(turn_configs[i], KELP_ERROR_FAILED);
        }
    }
    // The STUN servers belong to the agent handle and are guarded by its mutex. They are copied
    // out in this inner scope, so the mutex is free again, and the upgraded reference dropped,
    // before with_agent runs.
    std::vector<kelp_ice::StunGatherer::StunServer> stun_servers;
    {
        auto agent = component->agent_handle.upgrade();
        if (!agent) return KELP_ERROR_RESOURCE_NOT_FOUND;
        std::lock_guard lock(agent->handle->mutex);
        stun_servers = agent->handle->stun_servers;
    }
    KELP_LOG(kelp_log::gathering(), Debug, "stun_servers: {}",
             list_string(stun_servers, [](const auto& s) {
                 return std::string(coral_msg::to_string(s.transport)) + " " + s.addr.to_string();
             }));
    auto status = with_agent(*component->agent, [&](AgentState& s) {
        std::vector<kelp_ice::StunGatherer::Socket> sockets;
        for (size_t i = 0; i < sockets_len; ++i)
            sockets.push_back({static_cast<kelp_ice::TransportType>(sockets_transports[i]),
                               kelp_capi::address_from_c(sockets_addr[i])});
        KELP_LOG(
            kelp_log::gathering(), Debug, "sockets: {}", list_string(sockets, [](const auto& v) {
                return std::string(coral_msg::to_string(v.transport)) + " " + v.addr.to_string();
            }));
        std::vector<kelp_ice::StunGatherer::TurnServer> turn;
        // Each entry takes its own copy of the configuration, which is why the C records can be
        // freed once the call is over.
        for (size_t i = 0; i < turn_len; ++i)
            turn.push_back({kelp_capi::address_from_c(turn_sockets[i]), turn_configs[i]->config});
        KELP_LOG(kelp_log::gathering(), Debug, "turn_servers: {}",
                 list_string(turn, [](const auto& v) {
                     return v.local.to_string() + " -> " +
                            std::string(coral_msg::to_string(v.config.client_transport)) + " " +
                            v.config.turn_server.to_string();
                 }));
        auto r = s.gather_candidates(component->stream_id, component->id, sockets, stun_servers,
                                     std::move(turn));
        // Whatever the reason for a refusal, the caller sees ALREADY_IN_PROGRESS.
        return r ? KELP_ERROR_SUCCESS : KELP_ERROR_ALREADY_IN_PROGRESS;
    });
    // Reached after a refusal as well as after a success, so in both cases the configurations are
    // used up and the caller must not touch them again. The address records are only read and stay
    // with the caller.
    release_turn_configs(turn_len, turn_configs);
    return status;
}

// Asks the agent to wrap `data` for the selected path and hands the result over in `transmit`.
// That record is written only on success; after KELP_ERROR_FAILED it still holds whatever the
// caller put there.
KelpError kelp_component_send(KelpComponent* component, const uint8_t* data, size_t data_len,
                              int64_t now, KelpTransmit* transmit) {
    KELP_REQUIRE(component, KELP_ERROR_FAILED);
    KELP_REQUIRE(transmit, KELP_ERROR_FAILED);
    // NULL data is accepted for an empty message.
    if (data_len != 0) KELP_REQUIRE(data, KELP_ERROR_FAILED);
    auto t = with_agent(*component->agent, [&](AgentState& s) {
        return s.send(component->stream_id, component->id, coral_msg::Bytes(data, data_len),
                      Instant::from_nanos(now));
    });
    if (!t) return KELP_ERROR_FAILED;
    kelp_capi::transmit_to_c(*t, *transmit);
    return KELP_ERROR_SUCCESS;
}

void kelp_component_selected_pair(KelpComponent* component, KelpCandidate* local,
                                  KelpCandidate* remote) {
    // Both outputs are checked before the component, because the branch for a null component
    // writes to them.
    KELP_REQUIRE(local);
    KELP_REQUIRE(remote);
    if (!component) {
        std::memset(local, 0, sizeof *local);
        std::memset(remote, 0, sizeof *remote);
        kelp_capi::null_argument(__func__, "component");
        return;
    }
    with_agent(*component->agent, [&](AgentState& s) {
        const auto& selected = s.component(component->stream_id, component->id).selected_pair;
        // With no pair selected both records come back zeroed. As in the filled case, old content
        // is overwritten without being released, so the caller must clear a reused record first.
        if (!selected) {
            std::memset(local, 0, sizeof *local);
            std::memset(remote, 0, sizeof *remote);
            return;
        }
        // `selected` refers into the agent's state, so the conversion has to happen inside the
        // callback.
        kelp_capi::candidate_to_c(selected->candidate_pair.local, *local);
        kelp_capi::candidate_to_c(selected->candidate_pair.remote, *remote);
    });
}

KelpError kelp_component_set_selected_pair(KelpComponent* component, const KelpCandidate* local,
                                           const KelpCandidate* remote) {
    KELP_REQUIRE(component, KELP_ERROR_FAILED);
    // candidate_from_c relies on records that satisfy the filled-record rules, so both are tested
    // before either is converted. An unusable local candidate ends the test before the remote one
    // is looked at.
    if (!kelp_capi::usable_candidate(__func__, "local", local) ||
        !kelp_capi::usable_candidate(__func__, "remote", remote))
        return KELP_ERROR_FAILED;
    auto pair = kelp_ice::CandidatePair::create(kelp_capi::candidate_from_c(*local),
                                                kelp_capi::candidate_from_c(*remote));
    // Two candidates that are each usable can still be refused as a pair; the agent's current
    // selection is then left alone.
    if (!pair) {
        KELP_LOG(kelp_log::component(), Error, "{}", pair.error().detail);
        return KELP_ERROR_FAILED;
    }
    auto r = with_agent(*component->agent, [&](AgentState& s) {
        return s.set_selected_pair(component->stream_id, component->id, std::move(*pair));
    });
    return r ? KELP_ERROR_SUCCESS : KELP_ERROR_FAILED;
}

}  // extern "C"
