/*
 * Drives ICE for a set of streams without doing I/O itself: the caller passes in packets, sockets
 * and the current time, and takes work out through poll, poll_transmit and poll_recv. Each stream
 * is tied by checklist_id to a checklist inside checkset_, and its components hold a gatherer, a
 * state and a selected pair. A gathered candidate leaves through poll and takes part in checks
 * once the caller hands it back with add_local_gathered_candidate. A pair selected by the checks,
 * or set by the caller, is what send then uses. Both polling methods serve running gatherers
 * before the checkset.
 */
#include "agent.hpp"

#include <atomic>

#include "agent_log.hpp"
#include "random.hpp"
#include "stun/ice_attributes.hpp"
#include "turn/attributes.hpp"

namespace kelp_ice {

namespace {

// Shared by the agents of the whole process. Relaxed order is enough because the ids need to be
// distinct and publish no other data.
std::atomic<std::uint64_t> agent_counter{0};

std::string socket_string(const AgentSocket& s) {
    return "stream_id: " + std::to_string(s.stream_id) +
           ", component_id: " + std::to_string(s.component_id) +
           ", transport: " + std::string(coral_msg::to_string(s.transport)) +
           ", from: " + s.from.to_string() + ", to: " + s.to.to_string();
}

AgentError error(ErrorKind kind, std::string detail = {}) {
    return AgentError{kind, std::move(detail)};
}

// A STUN header: the two top bits clear and the magic cookie (RFC 8489 §5, RFC 7983
// demultiplexing).
bool may_be_stun(coral_msg::Bytes data) {
    // The length test has to come first, since it keeps the reads up to data[7] in bounds. An RTP
    // packet starting with 0x80 fails on the top bits.
    return data.size() >= 20 && (data[0] & 0xC0) == 0 && data[4] == 0x21 && data[5] == 0x12 &&
           data[6] == 0xA4 && data[7] == 0x42;
}

}  // namespace

std::uint64_t next_agent_id() {
    return agent_counter.fetch_add(1, std::memory_order_relaxed);
}

// Component ids start at 1, so id 1 lives in components[0]. Id 0, an id past the end and an empty
// slot all give null; without the zero test the subtraction would wrap round.
ComponentState* StreamState::component(std::size_t component_id) {
    if (component_id == 0 || component_id > components.size()) return nullptr;
    auto& slot = components[component_id - 1];
    return slot ? &*slot : nullptr;
}

// Used by poll to log its result. The optional fields are dereferenced untested: selected must be
// filled for SelectedPair, and gathered for GatheredCandidate, before this is called.
std::string AgentPoll::debug_string() const {
    switch (kind) {
        case Kind::Closed:
            return "Closed";
        case Kind::WaitUntil:
            return "WaitUntil(" + wait_until.to_string() + ")";
        case Kind::AllocateSocket:
            return "AllocateSocket(" + socket_string(socket) + ")";
        case Kind::RemoveSocket:
            return "RemoveSocket(" + socket_string(socket) + ")";
        case Kind::SelectedPair:
            return "SelectedPair(stream_id: " + std::to_string(stream_id) +
                   ", component_id: " + std::to_string(component_id) +
                   ", local: " + selected->candidate_pair.local.to_sdp_string() +
                   ", remote: " + selected->candidate_pair.remote.to_sdp_string() + ")";
        case Kind::ComponentStateChange:
            return "ComponentStateChange(stream_id: " + std::to_string(stream_id) +
                   ", component_id: " + std::to_string(component_id) +
                   ", state: " + std::string(to_string(state)) + ")";
        case Kind::GatheredCandidate:
            return "GatheredCandidate(stream_id: " + std::to_string(stream_id) +
                   ", candidate: " + gathered->candidate.to_sdp_string() +
                   (gathered->turn_agent ? ", with TURN client)" : ")");
        case Kind::GatheringComplete:
            return "GatheringComplete(stream_id: " + std::to_string(stream_id) +
                   ", component_id: " + std::to_string(component_id) + ")";
    }
    // Reached only if kind holds a value outside the enumerators handled above.
    return "Closed";
}

AgentState::AgentState(bool controlling, bool trickle_ice)
    : id_(next_agent_id()), trickle_ice_(trickle_ice), checkset_(controlling, random_u64()) {
    // Runs for each agent constructed, so both registrations have to tolerate being repeated.
    reef_msg::register_turn_attributes();
    coral_msg::register_ice_attributes();
}

std::uint64_t AgentState::timing_advance_nanos() const {
    const auto ta = checkset_.timing_advance();
    // 1 s and 5 ns become 1000000005. The result has the unit that set_timing_advance_nanos takes.
    return ta.secs * 1000000000ULL + ta.nanos;
}

void AgentState::set_timing_advance_nanos(std::uint64_t nanos) {
    checkset_.set_timing_advance(coral_agent::Duration::from_nanos(nanos));
}

// The setting goes to three places: gatherers that already exist, the checkset, and
// gathering_rto_, from which gather_candidates configures gatherers created later. Leaving one out
// would let requests of one agent run on different timings.
void AgentState::set_request_retransmits(const RequestRto& rto) {
    for (auto& stream : streams_)
        for (auto& slot : stream.components)
            if (slot && slot->gatherer) slot->gatherer->set_request_rto(rto);
    checkset_.set_request_rto(rto);
    gathering_rto_ = rto;
}

// Starts the shutdown and returns. The caller learns of its end from poll, which passes on Closed
// when the checkset reports it.
void AgentState::close(Instant now) {
    SUPPORT_SPAN(span, kelp_log::agent(), Info, "ice_close",
                 "now=" + now.to_string() + " ice.id=" + std::to_string(id_));
    KELP_LOG(kelp_log::agent(), Info, "closing agent");
    checkset_.close(now);
    closing_ = true;
}

// Translates the checkset's ids back to streams for poll and poll_transmit. Null means that no
// stream owns the checklist, and both callers handle that case.
StreamState* AgentState::stream_by_checklist(std::size_t checklist_id) {
    for (auto& s : streams_)
        if (s.checklist_id == checklist_id) return &s;
    return nullptr;
}

// An unknown id counts as a programming error and aborts the process, so callers need no failure
// path. The id works as an index because add_stream numbers streams by their position.
StreamState& AgentState::stream(std::size_t stream_id) {
    if (stream_id >= streams_.size()) {
        KELP_LOG(kelp_log::agent(), Error, "no stream with id {}", stream_id);
        std::abort();
    }
    return streams_[stream_id];
}

// As strict as stream(): an id without a component aborts. Code that must survive an unknown
// component calls StreamState::component instead and tests for null.
ComponentState& AgentState::component(std::size_t stream_id, std::size_t component_id) {
    auto* c = stream(stream_id).component(component_id);
    if (!c) {
        KELP_LOG(kelp_log::agent(), Error, "no component with id {} in stream {}", component_id,
                 stream_id);
        std::abort();
    }
    return *c;
}

// Null when the checkset has no list under this id, so the result has to be tested before use.
ConnCheckList* AgentState::checklist(const StreamState& stream) {
    return checkset_.list_by_id(stream.checklist_id);
}

std::size_t AgentState::add_stream() {
    SUPPORT_SPAN(span, kelp_log::agent(), Info, "ice_add_stream", "ice.id=" + std::to_string(id_));
    // The list is created first because the stream has to record its id. Checklist ids and stream
    // ids are separate numbers and must not be exchanged.
    const std::size_t checklist_id =
        checkset_.add_list(ConnCheckList::create(controlling(), trickle_ice_));
    StreamState s;
    // Taken before the push, so it equals the index the stream is about to get: 0 for the first, 1
    // for the second.
    s.id = streams_.size();
    s.checklist_id = checklist_id;
    streams_.push_back(std::move(s));
    return streams_.back().id;
}

AgentResult<std::size_t> AgentState::add_component(std::size_t stream_id) {
    auto& s = stream(stream_id);
    SUPPORT_SPAN(span, kelp_log::stream(), Info, "stream_add_component",
                 "stream.id=" + std::to_string(stream_id));
    // Finds the first empty slot, or one past the end. With slots 0 and 2 occupied it stops at 1,
    // and the new component gets id 2.
    std::size_t slot = 0;
    while (slot < s.components.size() && s.components[slot]) ++slot;
    const std::size_t id = slot + 1;
    KELP_LOG(kelp_log::stream(), Info, "adding component {}", id);
    auto* list = checklist(s);
    // The checklist is asked before the slot is filled, so a refusal leaves the stream's
    // components as they were. Without a checklist the component is still added.
    if (list && !list->add_component(id)) {
        KELP_LOG(kelp_log::stream(), Error, "Component with ID {} already exists in checklist!",
                 id);
        return support::fail(error(ErrorKind::AlreadyExists));
    }
    // The search stops at size() at the latest, so one new element is enough to make the slot
    // valid.
    if (slot == s.components.size()) s.components.emplace_back();
    ComponentState c;
    c.id = id;
    s.components[slot] = std::move(c);
    KELP_LOG(kelp_log::stream(), Trace, "Added component at index {}", slot);
    return id;
}

void AgentState::set_credentials(std::size_t stream_id, Credentials credentials, bool local) {
    auto& s = stream(stream_id);
    const char* side = local ? "local" : "remote";
    SUPPORT_SPAN(
        span, kelp_log::stream(), Info, local ? "set_local_credentials" : "set_remote_credentials",
        "stream.id=" + std::to_string(stream_id) + " credentials=" + credentials.debug_string());
    KELP_LOG(kelp_log::stream(), Info, "setting");
    (local ? s.local_credentials : s.remote_credentials) = credentials;
    // The stream has its own copy by now, and keeps it even when there is no checklist to update.
    auto* list = checklist(s);
    if (!list) return;
    // Has to precede the setters: the list still returns the old value here, and credentials is
    // moved from below.
    KELP_LOG(kelp_log::stream(), Trace, "changing {} credentials from {} to {}", side,
             (local ? list->local_credentials() : list->remote_credentials()).debug_string(),
             credentials.debug_string());
    if (local)
        list->set_local_credentials(std::move(credentials));
    else
        list->set_remote_credentials(std::move(credentials));
}

AgentResult<void> AgentState::gather_candidates(
    std::size_t stream_id, std::size_t component_id,
    const std::vector<StunGatherer::Socket>& sockets,
    const std::vector<StunGatherer::StunServer>& stun_servers,
    std::vector<StunGatherer::TurnServer> turn_servers) {
    // Unknown ids abort here; they are not reported as an error.
    auto& c = component(stream_id, component_id);
    // A component gathers once. The state goes from NotStarted to Running to Complete and is not
    // set back here, so a second call gets AlreadyInProgress even after gathering has finished.
    if (c.gathering_state != GatheringState::NotStarted)
        return support::fail(error(ErrorKind::AlreadyInProgress));
    c.gatherer.emplace(component_id, sockets, stun_servers, std::move(turn_servers),
                       gathering_rto_);
    // From here on poll, poll_transmit and the two incoming handlers include this gatherer; they
    // skip one that isn't Running.
    c.gathering_state = GatheringState::Running;
    return {};
}

void AgentState::add_remote_candidate(std::size_t stream_id, Candidate candidate) {
    auto& s = stream(stream_id);
    SUPPORT_SPAN(span, kelp_log::stream(), Info, "add_remote_candidate",
                 "stream.id=" + std::to_string(stream_id));
    KELP_LOG(kelp_log::stream(), Info, "adding remote candidate {}", candidate.to_sdp_string());
    // Without a checklist the candidate is dropped and the caller is not told.
    if (auto* list = checklist(s)) list->add_remote_candidate(std::move(candidate));
}

// Gives the checklist a candidate that poll reported earlier. True or false tells whether it was
// added; an error is kept for a missing checklist or a real refusal.
AgentResult<bool> AgentState::add_local_gathered_candidate(std::size_t stream_id,
                                                           GatheredCandidate gathered) {
    auto& s = stream(stream_id);
    auto* list = checklist(s);
    if (!list) return support::fail(error(ErrorKind::ResourceNotFound));
    std::optional<TurnClient> turn;
    // Only a relayed candidate hands its client over; any other client is released here.
    if (gathered.candidate.candidate_type == CandidateType::Relayed && gathered.turn_agent)
        turn.emplace(std::move(*gathered.turn_agent));
    auto added = list->add_local_gathered_candidate(std::move(gathered.candidate), std::move(turn));
    if (added) return *added;
    // A redundant candidate is a normal outcome of gathering, so it is reported as false and not
    // logged as an error.
    if (added.error() == AddLocalCandidateError::Redundant) return false;
    KELP_LOG(kelp_log::stream(), Error, "{}", to_string(added.error()));
    return support::fail(error(ErrorKind::Failed, std::string(to_string(added.error()))));
}

void AgentState::end_of_local_candidates(std::size_t stream_id) {
    if (auto* list = checklist(stream(stream_id))) list->end_of_local_candidates();
}

void AgentState::end_of_remote_candidates(std::size_t stream_id) {
    SUPPORT_SPAN(span, kelp_log::stream(), Info, "end_of_remote_candidates",
                 "stream.id=" + std::to_string(stream_id));
    if (auto* list = checklist(stream(stream_id))) list->end_of_remote_candidates();
}

AgentResult<AgentTransmit> AgentState::send(std::size_t stream_id, std::size_t component_id,
                                            coral_msg::Bytes data, Instant now) {
    // Bad ids abort in these two lookups, while a missing pair or checklist comes back as an
    // error.
    auto& s = stream(stream_id);
    auto& c = component(stream_id, component_id);
    // Wrapped in a lambda so that each failing return passes through the one warning below.
    auto result = [&]() -> AgentResult<AgentTransmit> {
        // The pair is empty until poll reports SelectedPair or the caller uses set_selected_pair,
        // so sending earlier fails here.
        if (!c.selected_pair) return support::fail(error(ErrorKind::ResourceNotFound));
        if (!checklist(s)) return support::fail(error(ErrorKind::ResourceNotFound));
        const auto& local = c.selected_pair->candidate_pair.local;
        // A direct TCP pair frames each message with a 16-bit length: a longer one would corrupt
        // the stream for the peer.
        if (local.transport_type == TransportType::Tcp &&
            local.candidate_type != CandidateType::Relayed && data.size() > 0xFFFF)
            return support::fail(error(ErrorKind::Failed, std::to_string(data.size()) +
                                                              " bytes do not fit one TCP frame"));
        auto t = checkset_.send_data(s.checklist_id, *c.selected_pair, data, now);
        if (!t) return support::fail(error(ErrorKind::ResourceNotFound));
        // May borrow `data`: the caller copies it out before the export returns.
        return AgentTransmit{s.id, std::move(*t)};
    }();
    if (!result)
        KELP_LOG(kelp_log::component(), Warn, "Failed to send data: {}",
                 result.error().to_string());
    return result;
}

AgentResult<void> AgentState::set_selected_pair(std::size_t stream_id, std::size_t component_id,
                                                CandidatePair pair) {
    auto& s = stream(stream_id);
    auto& c = component(stream_id, component_id);
    // Looked up before the pair is moved into the component. If no agent is found, the previously
    // selected pair stays in force.
    auto agent = checkset_.agent_for_selected_pair(s.checklist_id, pair);
    if (!agent) return support::fail(error(ErrorKind::ResourceNotFound));
    // Takes effect for the next send and for the shortcut in handle_incoming_data. No SelectedPair
    // event is produced for it, as the caller already knows the pair.
    c.selected_pair = SelectedPair{std::move(pair), *agent, std::nullopt};
    return {};
}

std::optional<PendingRecv> AgentState::poll_recv(std::size_t stream_id) {
    auto* list = checklist(stream(stream_id));
    if (!list) return std::nullopt;
    return list->poll_recv();
}

// Offers a packet to three receivers in turn: the shortcut for application data, the running
// gatherer, then the checkset. The first to accept it ends the search.
AgentResult<HandleRecvReply> AgentState::handle_incoming_data(
    std::size_t stream_id, std::size_t component_id, TransportType transport,
    const SocketAddr& from, const SocketAddr& to, coral_msg::Bytes data, Instant now) {
    auto& s = stream(stream_id);
    SUPPORT_SPAN(span, kelp_log::stream(), Info, "stream_handle_incoming_data",
                 "now=" + now.to_string() + " stream.id=" + std::to_string(stream_id) +
                     " component.id=" + std::to_string(component_id));
    auto* c = s.component(component_id);
    // A packet for an unknown component yields an empty reply, whereas an unknown stream has
    // already aborted above.
    if (!c) return HandleRecvReply{};
    // Data on the selected direct UDP pair needs neither the TURN clients, nor a STUN agent
    // lookup, nor a parse attempt.
    if (transport == TransportType::Udp && c->selected_pair && !may_be_stun(data)) {
        const auto& pair = c->selected_pair->candidate_pair;
        // Both ends must match the pair exactly, with the local side compared by its base address.
        // A packet from another source, or one that looks like STUN, takes the longer way below.
        if (pair.local.candidate_type != CandidateType::Relayed &&
            pair.local.transport_type == TransportType::Udp && from == pair.remote.address &&
            to == pair.local.base_address && checkset_.direct_data_ready(s.checklist_id))
            return HandleRecvReply{false, false, data};
    }
    // The gatherer goes first because replies to its own requests arrive on the same sockets. What
    // it accepts is not shown to the checkset; what it declines falls through.
    if (c->gathering_state == GatheringState::Running && c->gatherer &&
        c->gatherer->handle_data(transport, from, to, data, now))
        return HandleRecvReply{true, false, std::nullopt};
    if (!checklist(s)) {
        KELP_LOG(kelp_log::stream(), Warn, "no such checklist with id {}", s.checklist_id);
        return HandleRecvReply{};
    }
    return checkset_.handle_incoming_data(s.checklist_id, component_id, transport, from, to, data,
                                          now);
}

void AgentState::handle_allocated_socket(std::size_t stream_id, std::size_t component_id,
                                         TransportType transport, const SocketAddr& from,
                                         const SocketAddr& to,
                                         const std::optional<SocketAddr>& local, Instant now) {
    auto& s = stream(stream_id);
    auto* c = s.component(component_id);
    // Sockets are requested by gatherers and by the checkset alike, and poll reports both as
    // AllocateSocket. The answer does not say who asked, so it is given to both.
    if (c && c->gathering_state == GatheringState::Running && c->gatherer)
        c->gatherer->allocated_socket(transport, from, to, local);
    if (!checklist(s)) {
        KELP_LOG(kelp_log::stream(), Debug, "no checklist with id {}", s.checklist_id);
        return;
    }
    checkset_.handle_allocated_socket(s.checklist_id, component_id, transport, from, to, local,
                                      now);
}

// Returns the first gatherer result that needs the caller's attention. If there is none, wait is
// lowered to the earliest time a gatherer asked for, or stays empty when none is waiting.
std::optional<AgentPoll> AgentState::poll_gatherers(Instant now, std::optional<Instant>& wait) {
    for (auto& s : streams_) {
        SUPPORT_SPAN(span, kelp_log::agent(), Trace, "poll_gather", "now=" + now.to_string());
        for (auto& slot : s.components) {
            if (!slot || !slot->gatherer || slot->gathering_state != GatheringState::Running)
                continue;
            auto p = slot->gatherer->poll(now);
            AgentPoll ret;
            ret.stream_id = s.id;
            switch (p.kind) {
                case GatherPoll::Kind::AllocateSocket:
                    ret.kind = AgentPoll::Kind::AllocateSocket;
                    ret.socket =
                        AgentSocket{s.id, p.component_id, p.transport, p.local_addr, p.remote_addr};
                    return ret;
                case GatherPoll::Kind::NewCandidate:
                    ret.kind = AgentPoll::Kind::GatheredCandidate;
                    ret.gathered = std::move(p.candidate);
                    return ret;
                case GatherPoll::Kind::Complete:
                    // Set before returning, so the gatherer is not polled again and completion is
                    // reported once. Later packets then go past it to the checkset.
                    slot->gathering_state = GatheringState::Complete;
                    ret.kind = AgentPoll::Kind::GatheringComplete;
                    ret.component_id = p.component_id;
                    return ret;
                case GatherPoll::Kind::WaitUntil:
                    // Keeps the minimum: waits of 30, 10 and 20 leave 10.
                    if (!wait || p.wait_until < *wait) wait = p.wait_until;
                    break;
                case GatherPoll::Kind::Finished:
                    break;
            }
        }
    }
    return std::nullopt;
}

// Delivers one result per call. The caller repeats the call while it gets events, and can pause
// when it receives WaitUntil.
AgentPoll AgentState::poll(Instant now) {
    SUPPORT_SPAN(span, kelp_log::agent(), Info, "agent_poll",
                 "now=" + now.to_string() + " id=" + std::to_string(id_));
    // The lambda gives the many returns below a single exit, where the result is logged.
    AgentPoll ret = [&] {
        std::optional<Instant> gather_wait;
        // Gatherer results come before any checkset work. When one is returned, gather_wait may
        // cover just some of the gatherers, which is harmless because it is discarded.
        if (auto p = poll_gatherers(now, gather_wait)) return std::move(*p);
        // Results that mean nothing to the caller are skipped with continue, which asks the
        // checkset again. The loop therefore relies on the checkset moving on to Closed, WaitUntil
        // or something reportable.
        while (true) {
            SUPPORT_SPAN(set_span, kelp_log::agent(), Debug, "check_set_poll",
                         "now=" + now.to_string());
            auto r = checkset_.check_set_poll(now);
            KELP_LOG(kelp_log::agent(), Debug, "check set poll ret {}", r.debug_string());
            using K = CheckListSetPollRet::Kind;
            AgentPoll out;
            switch (r.kind) {
                case K::Closed:
                    out.kind = AgentPoll::Kind::Closed;
                    return out;
                case K::AllocateSocket:
                case K::RemoveSocket: {
                    // Both kinds carry the same fields and differ in the kind reported, so they
                    // share one path.
                    const bool allocate = r.kind == K::AllocateSocket;
                    auto* s = stream_by_checklist(r.checklist_id);
                    if (!s) {
                        KELP_LOG(kelp_log::agent(), Warn,
                                 "did not find stream for {} socket {} -> {}",
                                 allocate ? "allocate" : "remove", r.local_addr.to_string(),
                                 r.remote_addr.to_string());
                        continue;
                    }
                    out.kind =
                        allocate ? AgentPoll::Kind::AllocateSocket : AgentPoll::Kind::RemoveSocket;
                    out.stream_id = s->id;
                    out.socket = AgentSocket{s->id, r.component_id, r.transport, r.local_addr,
                                             r.remote_addr};
                    return out;
                }
                case K::WaitUntil:
                    out.kind = AgentPoll::Kind::WaitUntil;
                    // The earlier deadline wins: a gatherer due at 5 and a checkset due at 8 give
                    // 5. Taking the checkset's time alone would make the gatherer's
                    // retransmissions late.
                    out.wait_until =
                        gather_wait && *gather_wait < r.wait_until ? *gather_wait : r.wait_until;
                    return out;
                case K::Event: {
                    auto* s = stream_by_checklist(r.checklist_id);
                    auto* c = s ? s->component(r.event.component_id) : nullptr;
                    // The stream or component may not be found, and then the event has no one to
                    // go to.
                    if (!c) continue;
                    if (r.event.kind == ConnCheckEvent::Kind::ComponentState) {
                        SUPPORT_SPAN(state_span, kelp_log::agent(), Debug, "set_component_state",
                                     "component.id=" + std::to_string(c->id));
                        // Repeated reports of the same state are swallowed, so the caller sees
                        // real changes only.
                        if (c->state == r.event.state) continue;
                        KELP_LOG(kelp_log::agent(), Debug, "setting old_state={} new_state={}",
                                 to_string(c->state), to_string(r.event.state));
                        c->state = r.event.state;
                        out.kind = AgentPoll::Kind::ComponentStateChange;
                        out.stream_id = s->id;
                        out.component_id = c->id;
                        out.state = r.event.state;
                        return out;
                    }
                    if (!r.event.selected) continue;
                    // Stored before it is reported, so the caller can use send as soon as it sees
                    // the event. It replaces a pair selected earlier.
                    c->selected_pair = *r.event.selected;
                    out.kind = AgentPoll::Kind::SelectedPair;
                    out.stream_id = s->id;
                    out.component_id = c->id;
                    out.selected = *r.event.selected;
                    return out;
                }
                case K::Completed:
                    continue;
            }
        }
    }();
    KELP_LOG(kelp_log::agent(), Info, "poll ret {}", ret.debug_string());
    return ret;
}

// Hands out one packet per call, gatherers first, and nullopt when there is none. Streams and
// components are tried in order, so an earlier one with packets waiting is served first.
std::optional<AgentTransmit> AgentState::poll_transmit(Instant now) {
    for (auto& s : streams_) {
        for (auto& slot : s.components) {
            // Same filter as in poll_gatherers: a gatherer that has completed sends nothing more.
            if (!slot || !slot->gatherer || slot->gathering_state != GatheringState::Running)
                continue;
            if (auto t = slot->gatherer->poll_transmit(now))
                return AgentTransmit{s.id, std::move(*t)};
        }
    }
    SUPPORT_SPAN(span, kelp_log::agent(), Trace, "check_set_poll_transmit",
                 "now=" + now.to_string());
    auto t = checkset_.poll_transmit(now);
    if (!t) return std::nullopt;
    // The checkset labels packets with a checklist id, while the caller knows streams. Without a
    // matching stream the packet is dropped with a warning.
    auto* s = stream_by_checklist(t->checklist_id);
    if (!s) {
        KELP_LOG(kelp_log::agent(), Warn, "did not find stream for transmit {} -> {}",
                 t->transmit.from.to_string(), t->transmit.to.to_string());
        return std::nullopt;
    }
    // Converted to an owned packet before it leaves, unlike the result of send, which may borrow
    // the caller's data.
    return AgentTransmit{s->id, std::move(t->transmit).into_owned()};
}

}  // namespace kelp_ice
