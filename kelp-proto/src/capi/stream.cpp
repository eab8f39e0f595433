// The stream's exports: components, credentials, candidate exchange, received data and
// allocated sockets; and the credentials and random-string exports.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "agent_log.hpp"
#include "capi/address_record.hpp"
#include "capi/agent_handles.hpp"
#include "capi/arguments.hpp"
#include "capi/candidate_record.hpp"
#include "capi/credentials_record.hpp"
#include "capi/owned.hpp"
#include "random.hpp"
#include "stun/attributes.hpp"

using kelp_capi::with_agent;
using kelp_ice::AgentState;
using kelp_ice::Instant;

namespace {

// Reads up to the terminating NUL, so `text` must not be NULL; callers check that first.
bool utf8(const char* text) {
    const std::string_view v(text);
    return coral_msg::is_valid_utf8(
        coral_msg::Bytes(reinterpret_cast<const std::uint8_t*>(v.data()), v.size()));
}

kelp_ice::Credentials credentials_from_c(const KelpCredentials* c) {
    return {c->ufrag, c->passwd};
}

// Missing credentials become NULL. Otherwise the caller gets its own copy, to be released with
// kelp_credentials_free.
KelpCredentials* credentials_to_c(const std::optional<kelp_ice::Credentials>& c) {
    if (!c) return nullptr;
    return new KelpCredentials{c->ufrag, c->passwd};
}

// Shared body of the two candidate getters. With a NULL `out` it only reports how many candidates
// there are; otherwise *count is the capacity on entry and the number written on return. With 5
// candidates and a capacity of 3, the first 3 are written and *count becomes 3. The list may
// change between the sizing call and the filling call, so the caller must use the count from the
// second.
void list_candidates(KelpStream* stream, size_t* count, KelpCandidate* out, bool local) {
    with_agent(*stream->agent, [&](AgentState& s) {
        auto* list = s.checklist(s.stream(stream->id));
        // These pointers refer into the checklist and are valid only inside this callback. A
        // stream without a checklist leaves the vector empty, which gives a count of 0.
        std::vector<const kelp_ice::Candidate*> cands;
        if (list) {
            if (local)
                for (const auto& c : list->local_candidates()) cands.push_back(&c.candidate);
            else
                for (const auto& c : list->remote_candidates()) cands.push_back(&c);
        }
        if (out == nullptr) {
            *count = cands.size();
            return;
        }
        // The capacity must be saved before *count is reset, since *count then serves as the write
        // index.
        const std::size_t capacity = *count;
        *count = 0;
        while (*count < capacity && *count < cands.size()) {
            // candidate_to_c does not release what a record held, so entries in `out` must be
            // fresh or already cleared.
            kelp_capi::candidate_to_c(*cands[*count], out[*count]);
            ++*count;
        }
    });
}

}  // namespace

extern "C" {

// A null stream answers SIZE_MAX, not 0 as the component getter does.
size_t kelp_stream_get_id(KelpStream* stream) {
    KELP_REQUIRE(stream, SIZE_MAX);
    return stream->id;
}

KelpAgent* kelp_stream_get_agent(KelpStream* stream) {
    KELP_REQUIRE(stream, nullptr);
    // release() passes the reference gained by upgrade() to the caller, who must unref it. Once
    // the agent is gone the upgrade is empty and the result is NULL.
    return stream->agent_handle.upgrade().release();
}

// The agent state assigns the id first, and a handle is made only if that succeeds. The new
// component shares the stream's agent state but has only a weak reference to the agent handle, so
// it does not keep that handle's payload alive.
KelpComponent* kelp_stream_add_component(KelpStream* stream) {
    KELP_REQUIRE(stream, nullptr);
    auto id =
        with_agent(*stream->agent, [&](AgentState& s) { return s.add_component(stream->id); });
    if (!id) return nullptr;
    auto* component = kelp_capi::handle_new<KelpComponent>();
    component->agent = stream->agent;
    component->agent_handle = stream->agent_handle;
    component->stream_id = stream->id;
    component->id = *id;
    std::lock_guard lock(stream->components_mutex);
    // The id was assigned before this lock was taken, so two threads can arrive here out of order.
    // Inserting before the first larger id keeps the list sorted: with 1 and 3 present, 2 goes in
    // front of 3.
    auto at = std::find_if(stream->components.begin(), stream->components.end(),
                           [&](const auto& c) { return c->id > component->id; });
    // handle_new gave one reference, which goes to the caller; share() adds a second for the list.
    // The caller's unref therefore does not destroy a component that the stream still lists.
    stream->components.insert(at, kelp_capi::StrongHandle<KelpComponent>::share(component));
    return component;
}

KelpComponent* kelp_stream_get_component(KelpStream* stream, size_t component_id) {
    KELP_REQUIRE(stream, nullptr);
    // Component ids start at 1. Without this test, 0 would wrap around in the index below.
    if (component_id == 0) return nullptr;
    std::lock_guard lock(stream->components_mutex);
    if (component_id > stream->components.size()) return nullptr;
    // The lookup is by position, id 1 at index 0, and so depends on the order kept by
    // kelp_stream_add_component. The new reference is taken while the lock is held and belongs to
    // the caller.
    return kelp_capi::handle_ref(stream->components[component_id - 1].get());
}

void kelp_stream_component_ids(KelpStream* stream, size_t* count, size_t* ids) {
    KELP_REQUIRE(count);
    // The count is zeroed before the null check returns, so a caller that ignores the error still
    // sees an empty list.
    if (!stream) *count = 0;
    KELP_REQUIRE(stream);
    with_agent(*stream->agent, [&](AgentState& s) {
        // Slots can be empty, so the number of ids may be smaller than the number of slots. With
        // slots 1, empty, 3 and room for 8, `ids` receives 1 and 3 and *count becomes 2; with room
        // for 1 it receives only 1.
        const auto& slots = s.stream(stream->id).components;
        if (ids == nullptr) {
            *count = static_cast<size_t>(std::count_if(
                slots.begin(), slots.end(), [](const auto& c) { return c.has_value(); }));
            return;
        }
        const std::size_t capacity = *count;
        *count = 0;
        for (const auto& slot : slots) {
            if (*count >= capacity) break;
            if (slot) ids[(*count)++] = slot->id;
        }
    });
}

KelpStream* kelp_stream_ref(KelpStream* stream) {
    KELP_REQUIRE(stream, nullptr);
    return kelp_capi::handle_ref(stream);
}

void kelp_stream_unref(KelpStream* stream) {
    if (stream) kelp_capi::handle_unref(stream);
}

// The strings are copied, so the credentials object stays with the caller. The final argument of
// set_credentials chooses the side: true here for local, false in the remote version.
void kelp_stream_set_local_credentials(KelpStream* stream, const KelpCredentials* credentials) {
    KELP_REQUIRE(stream);
    KELP_REQUIRE(credentials);
    with_agent(*stream->agent, [&](AgentState& s) {
        s.set_credentials(stream->id, credentials_from_c(credentials), true);
    });
}

void kelp_stream_set_remote_credentials(KelpStream* stream, const KelpCredentials* credentials) {
    KELP_REQUIRE(stream);
    KELP_REQUIRE(credentials);
    with_agent(*stream->agent, [&](AgentState& s) {
        s.set_credentials(stream->id, credentials_from_c(credentials), false);
    });
}

// Returns a copy that later changes in the agent do not affect, or NULL while no local credentials
// are set.
KelpCredentials* kelp_stream_get_local_credentials(KelpStream* stream) {
    KELP_REQUIRE(stream, nullptr);
    return with_agent(*stream->agent, [&](AgentState& s) {
        return credentials_to_c(s.stream(stream->id).local_credentials);
    });
}

KelpCredentials* kelp_stream_get_remote_credentials(KelpStream* stream) {
    KELP_REQUIRE(stream, nullptr);
    return with_agent(*stream->agent, [&](AgentState& s) {
        return credentials_to_c(s.stream(stream->id).remote_credentials);
    });
}

void kelp_stream_add_remote_candidate(KelpStream* stream, const KelpCandidate* candidate) {
    KELP_REQUIRE(stream);
    // An unusable record is dropped here, and since nothing is returned the caller cannot tell.
    // The record is only read and remains the caller's to clear.
    if (!kelp_capi::usable_candidate(__func__, "candidate", candidate)) return;
    auto c = kelp_capi::candidate_from_c(*candidate);
    with_agent(*stream->agent,
               [&](AgentState& s) { s.add_remote_candidate(stream->id, std::move(c)); });
}

// Takes over the content of `gathered`, though not the struct itself. If the candidate is
// unusable, nothing has been taken yet and the record is unchanged. Past that point the record is
// emptied even when the agent turns the candidate down.
bool kelp_stream_add_local_gathered_candidate(KelpStream* stream, KelpGatheredCandidate* gathered) {
    KELP_REQUIRE(stream, false);
    KELP_REQUIRE(gathered, false);
    if (!kelp_capi::usable_candidate(__func__, "gathered->candidate", &gathered->candidate))
        return false;
    kelp_ice::GatheredCandidate g{kelp_capi::candidate_from_c(gathered->candidate),
                                  std::unique_ptr<reef_client::TurnClient>(
                                      static_cast<reef_client::TurnClient*>(gathered->turn_agent))};
    // The candidate was converted above, so the C copy can go. Setting turn_agent to NULL matters
    // because `g` now owns the client; a pointer left in the record could lead to a second
    // release.
    kelp_candidate_clear(&gathered->candidate);
    gathered->turn_agent = nullptr;
    auto added = with_agent(*stream->agent, [&](AgentState& s) {
        return s.add_local_gathered_candidate(stream->id, std::move(g));
    });
    // False covers both a failed call and a call that succeeded without adding the candidate.
    return added && *added;
}

void kelp_stream_end_of_local_candidates(KelpStream* stream) {
    KELP_REQUIRE(stream);
    with_agent(*stream->agent, [&](AgentState& s) { s.end_of_local_candidates(stream->id); });
}

void kelp_stream_end_of_remote_candidates(KelpStream* stream) {
    KELP_REQUIRE(stream);
    with_agent(*stream->agent, [&](AgentState& s) { s.end_of_remote_candidates(stream->id); });
}

void kelp_stream_get_local_candidates(KelpStream* stream, size_t* count,
                                      KelpCandidate* candidates) {
    // `count` comes first because the next line writes through it when the stream is null.
    KELP_REQUIRE(count);
    if (!stream) *count = 0;
    KELP_REQUIRE(stream);
    list_candidates(stream, count, candidates, true);
}

void kelp_stream_get_remote_candidates(KelpStream* stream, size_t* count,
                                       KelpCandidate* candidates) {
    KELP_REQUIRE(count);
    if (!stream) *count = 0;
    KELP_REQUIRE(stream);
    list_candidates(stream, count, candidates, false);
}

uint8_t* kelp_stream_poll_recv(KelpStream* stream, size_t* component_id, size_t* data_len) {
    // Nothing is taken from the queue unless both outputs can be written.
    KELP_REQUIRE(component_id, nullptr);
    KELP_REQUIRE(data_len, nullptr);
    // Zeroed outputs go with the NULL result, the same answer as for an empty queue.
    if (!stream) *component_id = *data_len = 0;
    KELP_REQUIRE(stream, nullptr);
    // The message has left the queue once this returns; the copy for the caller is made
    // afterwards, outside the callback.
    auto recv = with_agent(*stream->agent, [&](AgentState& s) { return s.poll_recv(stream->id); });
    if (!recv) {
        *component_id = 0;
        *data_len = 0;
        return nullptr;
    }
    *component_id = recv->component_id;
    *data_len = recv->data.size();
    // An empty message still needs a non-NULL buffer, or it would read as "nothing queued".
    if (recv->data.empty()) return static_cast<uint8_t*>(std::malloc(1));
    return kelp_capi::bytes_to_c(recv->data);
}

// Hands one received packet to the agent and reports through `reply`. The reply is reset before
// the other arguments are checked, so a null argument or a refused packet reads as not handled,
// with no data.
void kelp_stream_handle_incoming_data(KelpStream* stream, size_t component_id, uint32_t transport,
                                      const KelpAddress* from, const KelpAddress* to,
                                      const uint8_t* data, size_t data_len, int64_t now,
                                      KelpStreamIncomingData* reply) {
    KELP_REQUIRE(reply);
    *reply = KelpStreamIncomingData{false, false, nullptr, 0};
    KELP_REQUIRE(stream);
    KELP_REQUIRE(from);
    KELP_REQUIRE(to);
    if (data_len != 0) KELP_REQUIRE(data);
    const auto from_addr = kelp_capi::address_from_c(from);
    const auto to_addr = kelp_capi::address_from_c(to);
    const coral_msg::Bytes bytes(data, data_len);
    auto r = with_agent(*stream->agent, [&](AgentState& s) {
        return s.handle_incoming_data(stream->id, component_id,
                                      static_cast<kelp_ice::TransportType>(transport), from_addr,
                                      to_addr, bytes, Instant::from_nanos(now));
    });
    if (!r) {
        KELP_LOG(kelp_log::stream(), Error, "incoming data refused: {}", r.error().to_string());
        return;
    }
    reply->handled = r->handled;
    reply->have_more_data = r->have_more_data;
    // The reply points into `data` and is valid only as long as that buffer. If the payload starts
    // 4 bytes in, reply->data is data + 4. When the agent returns no data, the NULL and 0 set at
    // the start remain.
    if (r->data) {
        // The data is the caller's own buffer, never a copy.
        reply->data = data + (r->data->data() - data);
        reply->data_len = r->data->size();
    }
}

// Reports the outcome of a socket request made for a TURN allocation. `socket_addr` is owned by
// this call, unlike `from` and `to`; NULL means there is no local socket, and the agent is told so
// with an empty optional.
void kelp_stream_handle_allocated_socket(KelpStream* stream, size_t component_id,
                                         uint32_t transport, const KelpAddress* from,
                                         const KelpAddress* to, KelpAddress* socket_addr,
                                         int64_t now) {
    // Checked by hand, since returning straight away would leak `socket_addr`. The log names the
    // first missing argument in the order stream, from, to.
    if (!stream || !from || !to) {
        kelp_address_free(socket_addr);  // handed over either way
        kelp_capi::null_argument(__func__, !stream ? "stream" : (!from ? "from" : "to"));
        return;
    }
    const auto from_addr = kelp_capi::address_from_c(from);
    const auto to_addr = kelp_capi::address_from_c(to);
    std::optional<coral_msg::SocketAddr> local;
    if (socket_addr != nullptr) {
        // Converted to a value before the record is freed, as the agent call below still needs it.
        local = kelp_capi::address_from_c(socket_addr);
        kelp_address_free(socket_addr);
    }
    with_agent(*stream->agent, [&](AgentState& s) {
        s.handle_allocated_socket(stream->id, component_id,
                                  static_cast<kelp_ice::TransportType>(transport), from_addr,
                                  to_addr, local, Instant::from_nanos(now));
    });
}

KelpCredentials* kelp_credentials_new(const char* ufrag, const char* passwd) {
    KELP_REQUIRE(ufrag, nullptr);
    KELP_REQUIRE(passwd, nullptr);
    if (!utf8(ufrag) || !utf8(passwd)) {
        KELP_LOG(kelp_log::capi(), Error, "credentials must be UTF-8 text");
        return nullptr;
    }
    return new KelpCredentials{ufrag, passwd};
}

KelpCredentials* kelp_credentials_copy(const KelpCredentials* credentials) {
    KELP_REQUIRE(credentials, nullptr);
    return new KelpCredentials(*credentials);
}

// Two NULLs are equal, and NULL never equals an object. Otherwise both strings must match.
bool kelp_credentials_eq(const KelpCredentials* a, const KelpCredentials* b) {
    if (a == nullptr || b == nullptr) return a == b;
    return a->ufrag == b->ufrag && a->passwd == b->passwd;
}

void kelp_credentials_free(KelpCredentials* credentials) {
    delete credentials;
}

// `dest` must have room for the user fragment plus a terminating NUL, and no capacity is passed
// in. A fragment of 4 characters writes 5 bytes and returns 4.
size_t kelp_credentials_get_ufrag_bytes(const KelpCredentials* credentials, char* dest) {
    KELP_REQUIRE(credentials, 0);
    KELP_REQUIRE(dest, 0);
    std::memcpy(dest, credentials->ufrag.data(), credentials->ufrag.size());
    dest[credentials->ufrag.size()] = '\0';
    return credentials->ufrag.size();
}

char* kelp_random_string(size_t length) {
    // A length of 0 gives NULL, not an empty string.
    if (length == 0) return nullptr;
    return kelp_capi::string_to_c(kelp_ice::random_string(kelp_ice::ICE_ALPHABET, length));
}

}  // extern "C"
