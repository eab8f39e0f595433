// The agent's exports: creation, identity, role, pacing, retransmissions, STUN servers, streams,
// closing, the poll step and the transmit hand-out.
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

#include "agent_log.hpp"
#include "capi/address_record.hpp"
#include "capi/agent_handles.hpp"
#include "capi/arguments.hpp"
#include "capi/candidate_record.hpp"
#include "capi/owned.hpp"

using kelp_capi::with_agent;
using kelp_ice::AgentState;
using kelp_ice::Instant;

namespace {

// Both addresses are fresh heap objects owned by the C record; kelp_agent_poll_clear frees them.
KelpAgentSocket socket_to_c(const kelp_ice::AgentSocket& s) {
    return KelpAgentSocket{s.stream_id, s.component_id, static_cast<uint32_t>(s.transport),
                           kelp_capi::address_to_c(s.from), kelp_capi::address_to_c(s.to)};
}

// Overwrites the record without releasing what it held, so a caller reusing one must run
// kelp_agent_poll_clear first. The source is not const because a gathered candidate's TURN client
// is moved out of it.
void fill_poll(kelp_ice::AgentPoll& p, KelpAgentPoll& out) {
    using K = kelp_ice::AgentPoll::Kind;
    // The kind is passed on as a plain number, and kelp_agent_poll_clear later switches on the
    // KELP_AGENT_POLL constants. The two numberings must therefore agree, or the wrong union
    // member would be released.
    out.tag = static_cast<uint32_t>(p.kind);
    switch (p.kind) {
        case K::Closed:
            break;
        case K::WaitUntil:
            out.data.wait_until = p.wait_until.nanos;
            break;
        case K::AllocateSocket:
            out.data.allocate_socket = socket_to_c(p.socket);
            break;
        case K::RemoveSocket:
            out.data.remove_socket = socket_to_c(p.socket);
            break;
        case K::SelectedPair: {
            auto& sp = out.data.selected_pair;
            sp.stream_id = p.stream_id;
            sp.component_id = p.component_id;
            kelp_capi::candidate_to_c(p.selected->candidate_pair.local, sp.local);
            kelp_capi::candidate_to_c(p.selected->candidate_pair.remote, sp.remote);
            // Without a TURN part the pointers are set to null explicitly, since the union may
            // still hold bytes from an earlier event and kelp_agent_poll_clear frees both pointers
            // unconditionally.
            if (p.selected->turn) {
                sp.turn_transport = static_cast<uint32_t>(p.selected->turn->transport);
                sp.turn_local_addr = kelp_capi::address_to_c(p.selected->turn->local_addr);
                sp.turn_remote_addr = kelp_capi::address_to_c(p.selected->turn->remote_addr);
            } else {
                sp.turn_transport = 0;
                sp.turn_local_addr = nullptr;
                sp.turn_remote_addr = nullptr;
            }
            break;
        }
        case K::ComponentStateChange:
            out.data.component_state = KelpAgentComponentStateChange{
                p.stream_id, p.component_id, static_cast<uint32_t>(p.state)};
            break;
        case K::GatheredCandidate: {
            auto& g = out.data.gathered_candidate;
            g.stream_id = p.stream_id;
            kelp_capi::candidate_to_c(p.gathered->candidate, g.gathered.candidate);
            // Ownership leaves the smart pointer here and passes to the record as a raw pointer,
            // which kelp_agent_poll_clear deletes.
            g.gathered.turn_agent = p.gathered->turn_agent.release();
            break;
        }
        case K::GatheringComplete:
            out.data.gathering_complete = KelpAgentGatheringComplete{p.stream_id, p.component_id};
            break;
    }
}

}  // namespace

namespace kelp_capi {

namespace {

// One allocation per transmit record: both addresses, then the bytes.
struct TransmitBlock {
    // This member has to stay first: transmit_block returns its address as the start of the
    // allocation, and that pointer goes to free.
    KelpAddress from;
    KelpAddress to;
};
// The block is released with free alone and no destructor runs, so an address that gained a member
// with a destructor must stop the build here.
static_assert(std::is_trivially_destructible_v<KelpAddress>);

}  // namespace

// Copies the transmission into a single malloc block. With 100 bytes of data the block is
// sizeof(TransmitBlock) + 100 long, and the data starts right behind the two addresses. Earlier
// contents of the record are overwritten, not released.
void transmit_to_c(const kelp_ice::AgentTransmit& t, KelpTransmit& out) {
    const auto bytes = t.transmit.data.bytes();
    void* memory = std::malloc(sizeof(TransmitBlock) + bytes.size());
    if (!memory) {
        std::fputs("kelp_proto: out of memory\n", stderr);
        std::abort();
    }
    // Both addresses are marked as part of a record, which makes kelp_address_free leave them
    // alone; freeing either one separately would hand free or delete a pointer it does not own.
    auto* block =
        ::new (memory) TransmitBlock{{t.transmit.from, 0, 0, true}, {t.transmit.to, 0, 0, true}};
    auto* data = reinterpret_cast<std::uint8_t*>(block + 1);
    if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
    out.stream_id = t.stream_id;
    out.transport = static_cast<uint32_t>(t.transmit.transport);
    out.from = &block->from;
    out.to = &block->to;
    // With no bytes, the position after the block is not storage that may be read, so the record
    // gets null and length 0.
    out.data = bytes.empty() ? nullptr : data;
    out.data_len = bytes.size();
}

namespace {

// The start of the record's single allocation, when it has one.
void* transmit_block(const KelpTransmit& t) {
    // Either address is enough to find the block. If only the second is still in place, its offset
    // within the struct is subtracted to get back to the start. Null means the parts were
    // allocated separately.
    if (t.from && t.from->in_transmit) return t.from;
    if (t.to && t.to->in_transmit)
        return reinterpret_cast<TransmitBlock*>(reinterpret_cast<char*>(t.to) -
                                                offsetof(TransmitBlock, to));
    return nullptr;
}

}  // namespace

}  // namespace kelp_capi

extern "C" {

KelpAgent* kelp_agent_new(bool controlling, bool trickle_ice) {
    kelp_log::init_once();
    // The agent gets two shared parts with separate mutexes: the state, which streams hold on to
    // as well, and the handle data with the STUN servers and stream list.
    return kelp_capi::handle_new<KelpAgent>(
        std::make_shared<kelp_capi::SharedAgent>(controlling, trickle_ice),
        std::make_shared<kelp_capi::AgentHandleState>());
}

KelpAgent* kelp_agent_ref(KelpAgent* agent) {
    KELP_REQUIRE(agent, nullptr);
    return kelp_capi::handle_ref(agent);
}

void kelp_agent_unref(KelpAgent* agent) {
    // A null handle is ignored without a log line, as with the other release functions, whereas
    // kelp_agent_ref reports it.
    if (agent) kelp_capi::handle_unref(agent);
}

uint64_t kelp_agent_id(KelpAgent* agent) {
    KELP_REQUIRE(agent, UINT64_MAX);
    return with_agent(*agent->agent, [](AgentState& s) { return s.id(); });
}

bool kelp_agent_get_controlling(KelpAgent* agent) {
    KELP_REQUIRE(agent, false);
    return with_agent(*agent->agent, [](AgentState& s) { return s.controlling(); });
}

uint64_t kelp_agent_get_timing_advance(KelpAgent* agent) {
    KELP_REQUIRE(agent, 0);
    return with_agent(*agent->agent, [](AgentState& s) { return s.timing_advance_nanos(); });
}

void kelp_agent_set_timing_advance(KelpAgent* agent, uint64_t timing_advance) {
    KELP_REQUIRE(agent);
    with_agent(*agent->agent, [&](AgentState& s) { s.set_timing_advance_nanos(timing_advance); });
}

void kelp_agent_set_request_retransmits(KelpAgent* agent, uint64_t initial, uint64_t max,
                                        uint32_t retransmits, uint64_t final_retransmit_timeout) {
    KELP_REQUIRE(agent);
    using coral_agent::Duration;
    const kelp_ice::RequestRto rto{Duration::from_nanos(initial), Duration::from_nanos(max),
                                   retransmits, Duration::from_nanos(final_retransmit_timeout)};
    // All four values are handed over in one call under the agent mutex, so a poll on another
    // thread cannot run between changes to them.
    with_agent(*agent->agent, [&](AgentState& s) { s.set_request_retransmits(rto); });
}

void kelp_agent_add_stun_server(KelpAgent* agent, uint32_t transport, const KelpAddress* address) {
    KELP_REQUIRE(agent);
    KELP_REQUIRE(address);
    auto& h = *agent->handle;
    // The server list belongs to the handle data, so its own mutex guards it and the agent mutex
    // is not taken. The address is copied by value and stays the caller's.
    std::lock_guard lock(h.mutex);
    h.stun_servers.push_back(
        {static_cast<kelp_ice::TransportType>(transport), kelp_capi::address_from_c(address)});
}

KelpStream* kelp_agent_get_stream(KelpAgent* agent, size_t index) {
    KELP_REQUIRE(agent, nullptr);
    auto& h = *agent->handle;
    std::lock_guard lock(h.mutex);
    if (index >= h.streams.size()) return nullptr;
    // The reference is taken while the lock is held, so the stream cannot leave the list in
    // between. The caller receives a reference of its own and must give it back. An index past the
    // end gives null without logging.
    return kelp_capi::handle_ref(h.streams[index].get());
}

void kelp_agent_close(KelpAgent* agent, int64_t now) {
    KELP_REQUIRE(agent);
    with_agent(*agent->agent, [&](AgentState& s) { s.close(Instant::from_nanos(now)); });
}

KelpStream* kelp_agent_add_stream(KelpAgent* agent) {
    KELP_REQUIRE(agent, nullptr);
    // The agent mutex is released again before the handle mutex is taken below, so this function
    // never holds both and adds no lock order to respect.
    const std::size_t id = with_agent(*agent->agent, [](AgentState& s) { return s.add_stream(); });
    auto* stream = kelp_capi::handle_new<KelpStream>();
    stream->agent = agent->agent;
    // The link back to the agent is weak because the agent's list holds its streams strongly; a
    // strong link would form a cycle that keeps both alive.
    stream->agent_handle = kelp_capi::WeakHandle<KelpAgent>(agent);
    stream->id = id;
    auto& h = *agent->handle;
    std::lock_guard lock(h.mutex);
    // Two threads adding streams may get here out of order; the list stays in id order.
    auto at =
        std::find_if(h.streams.begin(), h.streams.end(), [&](const auto& s) { return s->id > id; });
    // Inserts before the first larger id. If the thread with id 4 got here first, the one with id
    // 3 finds 4 and goes in front of it; with no larger id the stream is appended.
    h.streams.insert(at, kelp_capi::StrongHandle<KelpStream>::share(stream));
    return stream;
}

void kelp_agent_poll_init(KelpAgentPoll* poll) {
    KELP_REQUIRE(poll);
    poll->tag = KELP_AGENT_POLL_CLOSED;
}

void kelp_agent_poll(KelpAgent* agent, int64_t now, KelpAgentPoll* poll) {
    KELP_REQUIRE(poll);
    if (agent == nullptr) {
        // The tag is set even for a null agent, so the caller reads a defined event and a
        // following kelp_agent_poll_clear has nothing to release.
        poll->tag = KELP_AGENT_POLL_CLOSED;
        kelp_capi::null_argument(__func__, "agent");
        return;
    }
    // Only the agent's own step runs under the mutex. The result is moved out first, and its
    // conversion, with all its allocations, happens after the lock is released.
    auto p =
        with_agent(*agent->agent, [&](AgentState& s) { return s.poll(Instant::from_nanos(now)); });
    fill_poll(p, *poll);
}

void kelp_agent_poll_clear(KelpAgentPoll* poll) {
    if (!poll) return;
    const uint32_t tag = poll->tag;
    // The tag is saved and then reset before anything is freed, so clearing the same record a
    // second time reaches the default case and frees nothing twice.
    poll->tag = KELP_AGENT_POLL_CLOSED;
    switch (tag) {
        case KELP_AGENT_POLL_ALLOCATE_SOCKET:
        case KELP_AGENT_POLL_REMOVE_SOCKET: {
            auto& s = tag == KELP_AGENT_POLL_ALLOCATE_SOCKET ? poll->data.allocate_socket
                                                             : poll->data.remove_socket;
            kelp_address_free(s.from);
            kelp_address_free(s.to);
            break;
        }
        case KELP_AGENT_POLL_SELECTED_PAIR: {
            auto& sp = poll->data.selected_pair;
            kelp_candidate_clear(&sp.local);
            kelp_candidate_clear(&sp.remote);
            kelp_address_free(sp.turn_local_addr);
            kelp_address_free(sp.turn_remote_addr);
            break;
        }
        case KELP_AGENT_POLL_GATHERED_CANDIDATE: {
            auto& g = poll->data.gathered_candidate.gathered;
            kelp_candidate_clear(&g.candidate);
            // The record stores an untyped pointer, so the cast back to the real type is needed
            // for its destructor to run. Deleting null is harmless when the candidate came without
            // a TURN client.
            delete static_cast<reef_client::TurnClient*>(g.turn_agent);
            break;
        }
        // The remaining events hold only plain numbers, so there is nothing to release.
        default:
            break;
    }
}

void kelp_transmit_init(KelpTransmit* transmit) {
    KELP_REQUIRE(transmit);
    *transmit = KelpTransmit{0, 0, nullptr, nullptr, nullptr, 0};
}

void kelp_transmit_clear(KelpTransmit* transmit) {
    if (!transmit) return;
    // A record filled by kelp_agent_poll_transmit goes in one free. Its data pointer lies inside
    // the same block and must not be freed on its own. The stream id and transport are kept, while
    // pointers and length are reset so that a second clear does nothing.
    if (void* block = kelp_capi::transmit_block(*transmit)) {
        std::free(block);
        *transmit =
            KelpTransmit{transmit->stream_id, transmit->transport, nullptr, nullptr, nullptr, 0};
        return;
    }
    // Here the addresses and bytes are separate allocations, so each is released on its own.
    kelp_address_free(transmit->from);
    transmit->from = nullptr;
    kelp_address_free(transmit->to);
    transmit->to = nullptr;
    if (transmit->data != nullptr && transmit->data_len != 0)
        kelp_capi::bytes_release(transmit->data);
    transmit->data = nullptr;
    transmit->data_len = 0;
}

void kelp_agent_poll_transmit(KelpAgent* agent, int64_t now, KelpTransmit* transmit) {
    KELP_REQUIRE(transmit);
    if (agent == nullptr) {
        kelp_transmit_init(transmit);
        kelp_capi::null_argument(__func__, "agent");
        return;
    }
    auto t = with_agent(*agent->agent,
                        [&](AgentState& s) { return s.poll_transmit(Instant::from_nanos(now)); });
    // Nothing to send is reported as an initialised record with null pointers. As with a filled
    // one, previous contents are not released, so the caller clears the record between calls.
    if (!t) {
        kelp_transmit_init(transmit);
        return;
    }
    kelp_capi::transmit_to_c(*t, *transmit);
}

}  // extern "C"
