// Request transactions: retransmission schedule, polling, response matching.
#include "stun/agent.hpp"

#include <atomic>
#include <limits>

#include <fmt/format.h>

#include "log.hpp"

namespace coral_agent {

namespace {

// Tracks outgoing STUN requests while opening no socket and reading no clock: the caller passes in
// the time and sends whatever it is handed. send_request stores a request under its transaction id
// and returns the first transmission, and poll_transmit hands out the later ones as they fall due.
// poll tells when to call again or reports one request that timed out or was cancelled. A request
// stays in outstanding_ until poll reports its end or handle_message accepts its response.
// Duration and Instant arithmetic clamps at its limits, so extreme timeouts cannot wrap into early
// deadlines.
constexpr std::uint64_t NANOS_PER_SEC = 1000000000;

std::atomic<std::uint64_t> next_agent_id{0};

}  // namespace

Duration Duration::saturating_add(Duration o) const {
    std::uint64_t s = secs + o.secs;
    // An unsigned sum that wrapped is smaller than either operand, which is how the overflow
    // shows.
    if (s < secs) return max();
    // Both nanos fields must be below one second: the sum then fits 32 bits and needs at most one
    // carry. 0.6 s + 0.7 s gives 1300000000 nanos, which becomes 1 s and 300000000.
    std::uint32_t n = nanos + o.nanos;
    if (n >= NANOS_PER_SEC) {
        n -= static_cast<std::uint32_t>(NANOS_PER_SEC);
        if (s == UINT64_MAX) return max();
        ++s;
    }
    return {s, n};
}

Duration Duration::saturating_mul(std::uint64_t k) const {
    if (k == 0 || *this == zero()) return zero();
    // secs * k + nanos * k / 1e9, checking each step.
    const __uint128_t nano_part = static_cast<__uint128_t>(nanos) * k;
    // The whole seconds inside the nanosecond product carry over here. 1.5 s times 3 has a
    // nano_part of 1500000000, so the result is 3 + 1 = 4 s and 500000000 nanos. With nanos below
    // one second the 128-bit sum cannot overflow, even for the largest secs and k.
    const __uint128_t sec_part = static_cast<__uint128_t>(secs) * k + nano_part / NANOS_PER_SEC;
    if (sec_part > UINT64_MAX) return max();
    return {static_cast<std::uint64_t>(sec_part),
            static_cast<std::uint32_t>(nano_part % NANOS_PER_SEC)};
}

// Gives nothing when the value exceeds a signed 64-bit nanosecond count, roughly 292 years; add
// and sub take that as a cue to clamp.
std::optional<std::int64_t> Duration::as_nanos_i64() const {
    const __uint128_t n = static_cast<__uint128_t>(secs) * NANOS_PER_SEC + nanos;
    if (n > static_cast<__uint128_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(n);
}

Instant Instant::add(Duration d) const {
    const auto n = d.as_nanos_i64();
    // The room left is compared before adding, because signed overflow is undefined. *n is never
    // negative, so the subtraction itself cannot overflow.
    if (!n || nanos > std::numeric_limits<std::int64_t>::max() - *n)
        return {std::numeric_limits<std::int64_t>::max()};
    return {nanos + *n};
}

Instant Instant::sub(Duration d) const {
    const auto n = d.as_nanos_i64();
    if (!n || nanos < std::numeric_limits<std::int64_t>::min() + *n)
        return {std::numeric_limits<std::int64_t>::min()};
    return {nanos - *n};
}

Duration Instant::saturating_duration_since(Instant earlier) const {
    if (earlier.nanos >= nanos) return Duration::zero();
    // Widened to 128 bits because a large positive instant minus a negative one can exceed the
    // signed 64-bit range.
    const __int128_t diff = static_cast<__int128_t>(nanos) - earlier.nanos;
    if (diff > std::numeric_limits<std::int64_t>::max()) return Duration::zero();
    return Duration::from_nanos(static_cast<std::uint64_t>(diff));
}

std::string Instant::to_string() const {
    if (nanos == 0) return "0s";
    const bool negative = nanos < 0;
    // Negating as unsigned also works for the smallest int64 value, whose magnitude has no signed
    // representation.
    const std::uint64_t mag =
        negative ? 0 - static_cast<std::uint64_t>(nanos) : static_cast<std::uint64_t>(nanos);
    // Below one second the text is in milliseconds: 1500000 prints as "1.500000ms". From one
    // second on, the fraction appears only when it is not zero: "2s" but "1.500000000s".
    if (mag < NANOS_PER_SEC) {
        return fmt::format("{}{}.{:06}ms", negative ? "-" : "", mag / 1000000, mag % 1000000);
    }
    const std::uint64_t rem = mag % NANOS_PER_SEC;
    std::string out = fmt::format("{}{}", negative ? "-" : "", mag / NANOS_PER_SEC);
    if (rem != 0) out += fmt::format(".{:09}", rem);
    return out + "s";
}

std::string Instant::debug_string() const {
    return fmt::format("Instant {{ nanos: {} }}", nanos);
}

RetransmitSchedule RetransmitSchedule::compute(const RequestRto& rto, TransportType transport) {
    RetransmitSchedule s;
    s.initial = rto.initial;
    s.max = rto.max;
    // The first transmission needs no wait before it, so n transmissions have n - 1 waits between
    // them; 0 and 1 both give none.
    const std::size_t waits = rto.retransmits >= 2 ? rto.retransmits - 1 : 0;
    if (transport == TransportType::Udp) {
        s.count = waits;
        s.last_retransmit_timeout = rto.final_retransmit_timeout;
        return s;
    }
    // Over TCP the waits add up into one; once they stop growing the rest is one product.
    Duration total;
    // Since wait(i) is the cap from i = 64 on, this loop breaks by then however large retransmits
    // is.
    std::size_t i = 0;
    for (; i < waits; ++i) {
        const Duration w = s.wait(i);
        total = total.saturating_add(w);
        if (w == s.max || w == Duration::max()) break;
    }
    // The wait at i is already in total, so waits - i - 1 equal ones remain. With initial 1 s, max
    // 4 s and 5 waits the loop stops at i = 2 with 1 + 2 + 4 = 7 s, and 2 more waits of 4 s make
    // 15 s. If the loop ran to its end, nothing is left to add.
    if (i < waits) total = total.saturating_add(s.wait(i).saturating_mul(waits - i - 1));
    // With no waits counted, the request is sent once and the summed time serves as its only
    // timeout.
    s.count = 0;
    s.last_retransmit_timeout = total.saturating_add(rto.final_retransmit_timeout);
    return s;
}

// The wait after transmission i, counted from 0: initial doubled i times and capped at max. The
// branch for i >= 64 is also needed because shifting a 64-bit value that far is undefined.
Duration RetransmitSchedule::wait(std::size_t i) const {
    // Doubling saturates: past 2^63 every wait is the cap anyway.
    const Duration w = i >= 64 ? Duration::max() : initial.saturating_mul(std::uint64_t{1} << i);
    return w < max ? w : max;
}

std::string StunError::to_string() const {
    switch (kind) {
        case Kind::WriteError:
            return write.to_string();
        case Kind::AlreadyInProgress:
            return "The operation is already in progress";
        case Kind::ResourceNotFound:
            return "A required resource could not be found";
        case Kind::TimedOut:
            return "An operation timed out";
        case Kind::ProtocolViolation:
            return "Unexpected data was received";
        case Kind::Aborted:
            return "Operation was aborted";
        case Kind::ParseError:
            return parse.to_string();
    }
    return {};
}

std::string StunAgentPollRet::debug_string() const {
    switch (kind) {
        case Kind::TimedOut:
            return "TimedOut(" + transaction_id.to_string() + ")";
        case Kind::Cancelled:
            return "Cancelled(" + transaction_id.to_string() + ")";
        case Kind::WaitUntil:
            return "WaitUntil(" + wait_until.debug_string() + ")";
    }
    return {};
}

// Gives the next moment at which something happens to the request, or nothing once its final
// timeout has ended. The result may lie in the past when a retransmission is overdue.
std::optional<Instant> StunRequestState::next_send_time(Instant now) const {
    CORAL_SPAN(span, coral_log::agent(), Trace, "next_send_time", std::string());
    if (!last_send_time_) {
        CORAL_LOG(coral_log::agent(), Trace, "not sent yet -> send immediately");
        return now;
    }
    if (timeout_i_ < schedule_.count) return last_send_time_->add(schedule_.wait(timeout_i_));
    const Instant end = last_send_time_->add(schedule_.last_retransmit_timeout);
    CORAL_LOG(coral_log::agent(), Trace, "final retransmission, final timeout ends at {}",
              end.debug_string());
    // An end returned here is strictly later than now, so poll_transmit does not mistake it for a
    // due transmission. At now == end the request has already timed out.
    if (now < end) return end;
    return std::nullopt;
}

// Only reports and changes nothing: poll_transmit has to advance the schedule, or an overdue
// request keeps answering with now.
StunRequestState::Poll StunRequestState::poll(Instant now) const {
    CORAL_SPAN(span, coral_log::agent(), Debug, "stun_request_poll",
               "transaction_id=" + transaction_id_.to_string());
    Poll r{PollKind::WaitUntil, now};
    if (recv_cancelled_) {
        r.kind = PollKind::Cancelled;
    } else if (auto t = next_send_time(now); !t) {
        r.kind = PollKind::TimedOut;
    } else if (*t < now) {
        // An overdue transmission is reported as due now, so the caller is not given a time in the
        // past.
        r.at = now;
    } else if (send_cancelled_ && timeout_i_ >= schedule_.count) {
        // With sending cancelled, the remaining waits still run so a response can arrive, but the
        // final timeout is skipped. Over TCP count is 0, so this applies at the first poll after
        // the cancellation.
        r.kind = PollKind::Cancelled;
    } else {
        r.at = *t;
    }
    CORAL_LOG(coral_log::agent(), Debug, "return={}",
              r.kind == PollKind::Cancelled  ? std::string("Cancelled")
              : r.kind == PollKind::TimedOut ? std::string("TimedOut")
                                             : "WaitUntil(" + r.at.debug_string() + ")");
    return r;
}

std::optional<Transmit> StunRequestState::poll_transmit(Instant now) {
    CORAL_SPAN(span, coral_log::agent(), Info, "stun_request_poll_transmit",
               "transaction_id=" + transaction_id_.to_string());
    if (recv_cancelled_) return std::nullopt;
    const auto due = next_send_time(now);
    if (!due || *due > now) return std::nullopt;
    // Counts transmissions after the first, so wait(0) separates the first two.
    if (last_send_time_) ++timeout_i_;
    // The next wait runs from the actual time of this call, not from the due time, so a late call
    // moves the later transmissions back too.
    last_send_time_ = now;
    // The check comes after the counters have advanced: a request that no longer sends must still
    // step through its waits for poll to end it.
    if (send_cancelled_) return std::nullopt;
    CORAL_LOG(coral_log::agent(), Trace, "sending {} bytes over {} from {} to {}", bytes_.size(),
              coral_msg::debug_name(transport_), from_.to_string(), to_.to_string());
    // The transmit borrows bytes_, so it has to be used before the request is erased from the
    // agent.
    return Transmit{Data::borrowed(bytes_), transport_, from_, to_};
}

StunAgent StunAgentBuilder::build() const {
    StunAgent a;
    // Relaxed order is enough, since the counter only has to hand out distinct ids and guards no
    // other data.
    a.id_ = next_agent_id.fetch_add(1, std::memory_order_relaxed);
    a.transport_ = transport_;
    a.local_addr_ = local_;
    a.remote_addr_ = remote_;
    a.schedule_ = RetransmitSchedule::compute(rto_, transport_);
    return a;
}

Result<Transmit, StunError> StunAgent::send_request(Bytes bytes, SocketAddr to, Instant now) {
    CORAL_SPAN(span, coral_log::agent(), Info, "stun_agent_send_request",
               fmt::format("transport={} from={} to={} now={}", coral_msg::to_string(transport_),
                           local_addr_.to_string(), to.to_string(), now.to_string()));
    auto header = coral_msg::MessageHeader::from_bytes(bytes);
    if (!header) return support::fail(StunError::from(header.error()));
    // Only requests have transactions; anything else is refused without a trace in the agent.
    if (!header->mtype.has_class(coral_msg::MessageClass::Request))
        return support::fail(StunError::of(StunError::Kind::ProtocolViolation));
    const TransactionId id = header->transaction_id;
    // A cancelled request also counts until poll has reported it, so its id cannot be reused
    // before then.
    if (outstanding_.count(id))
        return support::fail(StunError::of(StunError::Kind::AlreadyInProgress));
    std::optional<IntegrityAlgorithm> integrity;
    // Records which integrity attribute the request carries without verifying it. When both are
    // present the later one in the message wins.
    coral_msg::MessageAttributesIter it(bytes);
    while (auto a = it.next()) {
        if (a->first.type == coral_msg::MESSAGE_INTEGRITY) integrity = IntegrityAlgorithm::Sha1;
        if (a->first.type == coral_msg::MESSAGE_INTEGRITY_SHA256)
            integrity = IntegrityAlgorithm::Sha256;
    }
    CORAL_LOG(coral_log::agent(), Trace, "Adding request to {} with integrity algorithm: {}",
              to.to_string(), coral_msg::debug_string(integrity));
    StunRequestState state;
    state.transaction_id_ = id;
    state.request_integrity_ = integrity;
    // The state keeps its own copy because retransmissions outlive the caller's buffer.
    state.bytes_.assign(bytes.begin(), bytes.end());
    state.transport_ = transport_;
    state.from_ = local_addr_;
    state.to_ = to;
    state.schedule_ = schedule_;
    auto [pos, inserted] = outstanding_.emplace(id, std::move(state));
    (void)inserted;
    // A new state has no send time, so it is due at once and yields a transmit; the dereference
    // below relies on that.
    auto t = pos->second.poll_transmit(now);
    return std::move(*t);
}

// For indications and responses, which are not tracked or retransmitted. The payload passes
// through as given, so a borrowed one must stay alive until the transmit has been used.
Result<Transmit, StunError> StunAgent::send(Data data, SocketAddr to, Instant now) {
    CORAL_SPAN(span, coral_log::agent(), Info, "stun_agent_send", "now=" + now.to_string());
    auto header = coral_msg::MessageHeader::from_bytes(data.bytes());
    if (!header) return support::fail(StunError::from(header.error()));
    if (header->mtype.has_class(coral_msg::MessageClass::Request))
        return support::fail(StunError::of(StunError::Kind::ProtocolViolation));
    CORAL_LOG(coral_log::agent(), Trace, "Sending {} to {}", header->mtype.to_string(),
              to.to_string());
    return Transmit{std::move(data), transport_, local_addr_, to};
}

// Reports at most one ended request per call and removes it, so callers repeat the call until it
// answers WaitUntil.
StunAgentPollRet StunAgent::poll(Instant now) {
    CORAL_SPAN(span, coral_log::agent(), Debug, "stun_agent_poll", "now=" + now.to_string());
    // With no request waiting for anything sooner, the caller is asked to come back in an hour.
    Instant wait = now.add(Duration::from_secs(3600));
    for (auto it = outstanding_.begin(); it != outstanding_.end(); ++it) {
        const auto p = it->second.poll(now);
        if (p.kind == StunRequestState::PollKind::WaitUntil) {
            wait = std::min(wait, p.at);
            continue;
        }
        // The id is copied before erase destroys the entry it lives in; returning right after also
        // keeps the loop from using the invalid iterator.
        const TransactionId id = it->first;
        outstanding_.erase(it);
        const auto kind = p.kind == StunRequestState::PollKind::Cancelled
                              ? StunAgentPollRet::Kind::Cancelled
                              : StunAgentPollRet::Kind::TimedOut;
        return {kind, id, {}};
    }
    return {StunAgentPollRet::Kind::WaitUntil, {}, wait};
}

std::optional<Transmit> StunAgent::poll_transmit(Instant now) {
    CORAL_SPAN(span, coral_log::agent(), Debug, "stun_agent_poll_transmit",
               "now=" + now.to_string());
    // Returns the first due transmission, so callers repeat the call until it gives nothing.
    // Requests whose sending was cancelled have their schedules advanced in passing.
    for (auto& [id, req] : outstanding_) {
        if (auto t = req.poll_transmit(now)) return t;
    }
    return std::nullopt;
}

bool StunAgent::handle_message(const Message& msg, const SocketAddr& from,
                               const MessageCheck* check) {
    CORAL_SPAN(span, coral_log::agent(), Info, "stun_handle_message",
               "transaction_id=" + msg.transaction_id().to_string());
    if (!msg.is_response()) {
        // Requests and indications match no stored request, so the check receives a null state and
        // must cope with it.
        if (check && !(*check)(msg, nullptr)) return false;
        validated_peer(from);
        return true;
    }
    CORAL_SPAN(take, coral_log::agent(), Info, "take_outstanding_request", std::string());
    auto it = outstanding_.find(msg.transaction_id());
    // A cancelled request answers nothing any more, even before a poll reports it.
    if (it == outstanding_.end() || it->second.recv_cancelled_) {
        CORAL_LOG(coral_log::agent(), Trace, "no outstanding request");
        CORAL_LOG(coral_log::agent(), Trace, "original request disappeared");
        return false;
    }
    // The owner's check (integrity above all) runs before the request can go, so a forged
    // response cannot end a real transaction.
    if (check && !(*check)(msg, &it->second)) return false;
    CORAL_LOG(coral_log::agent(), Trace, "removing request");
    outstanding_.erase(it);
    validated_peer(from);
    return true;
}

void StunAgent::validated_peer(const SocketAddr& a) {
    CORAL_SPAN(span, coral_log::agent(), Info, "stun_validated_peer",
               fmt::format("addr={} stun_id={}", a.to_string(), id_));
    if (validated_peers_.insert(a).second)
        CORAL_LOG(coral_log::agent(), Debug, "validated peer {}", a.to_string());
}

std::optional<StunRequestMut> StunRequestMut::lookup(StunAgent& agent, const TransactionId& id) {
    auto it = agent.outstanding_.find(id);
    if (it == agent.outstanding_.end() || it->second.recv_cancelled_) return std::nullopt;
    return StunRequestMut(agent, id);
}

// Looks the request up on each use instead of keeping a pointer, since poll or handle_message may
// have erased it in between. The setters below then do nothing.
StunRequestState* StunRequestMut::get() const {
    auto it = agent_->outstanding_.find(id_);
    return it == agent_->outstanding_.end() ? nullptr : &it->second;
}

void StunRequestMut::cancel() {
    // The entry stays in the agent so that the next poll can report Cancelled and erase it.
    if (auto* r = get()) r->recv_cancelled_ = r->send_cancelled_ = true;
}

void StunRequestMut::cancel_retransmissions() {
    // Responses are still accepted, as only the sending flag is set.
    if (auto* r = get()) r->send_cancelled_ = true;
}

void StunRequestMut::set_request_rto(const RequestRto& rto) {
    // Progress is kept: the new waits continue from the current timeout_i_ and the last send time.
    // If the new schedule has fewer waits than were already used, the final timeout applies at
    // once, counted from that send.
    if (auto* r = get()) r->schedule_ = RetransmitSchedule::compute(rto, r->transport_);
}

// An empty result means either that the request is gone or that it carried no integrity attribute.
std::optional<IntegrityAlgorithm> StunRequestMut::request_integrity() const {
    auto* r = get();
    return r ? r->request_integrity_ : std::nullopt;
}

Result<Transmit, StunError> stun_agent_send_request(StunAgent& agent,
                                                    std::vector<std::uint8_t> bytes, SocketAddr to,
                                                    Instant now) {
    // The vector dies on return, but the transmit borrows the copy held in the request state, not
    // this buffer.
    return agent.send_request(bytes, to, now);
}
Result<Transmit, StunError> stun_agent_send_request_borrowed(StunAgent& agent, Bytes bytes,
                                                             SocketAddr to, Instant now) {
    return agent.send_request(bytes, to, now);
}
Result<Transmit, StunError> stun_agent_send(StunAgent& agent, Data data, SocketAddr to,
                                            Instant now) {
    return agent.send(std::move(data), to, now);
}
StunAgentPollRet stun_agent_poll(StunAgent& agent, Instant now) {
    return agent.poll(now);
}
std::optional<Transmit> stun_agent_poll_transmit(StunAgent& agent, Instant now) {
    return agent.poll_transmit(now);
}
bool stun_handle_message(StunAgent& agent, const Message& msg, const SocketAddr& from) {
    // With a null check, a response is matched by its transaction id alone.
    return agent.handle_message(msg, from, nullptr);
}
bool stun_handle_message(StunAgent& agent, const Message& msg, const SocketAddr& from,
                         const MessageCheck& check) {
    return agent.handle_message(msg, from, &check);
}
void stun_validated_peer(StunAgent& agent, const SocketAddr& addr) {
    agent.validated_peer(addr);
}

}  // namespace coral_agent
