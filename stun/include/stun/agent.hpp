// The STUN agent: request transactions of one local endpoint without any I/O. The caller hands in
// finished messages, the time and received messages; the agent hands back what to send, when it
// next needs attention, and which requests timed out or were cancelled.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "stun/integrity.hpp"
#include "stun/message.hpp"
#include "stun/types.hpp"

namespace coral_agent {

using coral_msg::Bytes;
using coral_msg::Data;
using coral_msg::IntegrityAlgorithm;
using coral_msg::Message;
using coral_msg::SocketAddr;
using coral_msg::StunParseError;
using coral_msg::StunWriteError;
using coral_msg::TransactionId;
using coral_msg::TransportType;
using support::Result;

// A non-negative span of time; arithmetic saturates at the largest duration.
struct Duration {
    std::uint64_t secs = 0;
    std::uint32_t nanos = 0;  // below 10^9

    auto operator<=>(const Duration&) const = default;
    static constexpr Duration from_secs(std::uint64_t s) { return {s, 0}; }
    static constexpr Duration from_millis(std::uint64_t ms) {
        return {ms / 1000, static_cast<std::uint32_t>((ms % 1000) * 1000000)};
    }
    static constexpr Duration from_nanos(std::uint64_t ns) {
        return {ns / 1000000000, static_cast<std::uint32_t>(ns % 1000000000)};
    }
    static constexpr Duration max() { return {UINT64_MAX, 999999999}; }
    static constexpr Duration zero() { return {}; }

    Duration saturating_add(Duration o) const;
    Duration saturating_mul(std::uint64_t k) const;
    // The nanosecond count, or nothing when it does not fit a signed 64-bit number.
    std::optional<std::int64_t> as_nanos_i64() const;
};

// A point on the caller's monotonic clock, in nanoseconds from an origin of its choosing.
struct Instant {
    std::int64_t nanos = 0;

    auto operator<=>(const Instant&) const = default;
    static constexpr Instant from_nanos(std::int64_t n) { return {n}; }
    // Saturating at the ends of the range.
    Instant add(Duration d) const;
    Instant sub(Duration d) const;
    Duration saturating_duration_since(Instant earlier) const;
    // "0s", "1.500000ms", "31.500000000s", "2s".
    std::string to_string() const;
    std::string debug_string() const;  // "Instant { nanos: 5 }"
};

struct Transmit {
    Data data;
    TransportType transport = TransportType::Udp;
    SocketAddr from;
    SocketAddr to;

    Transmit into_owned() && { return {std::move(data).into_owned(), transport, from, to}; }
};

struct RequestRto {
    Duration initial = Duration::from_millis(500);
    Duration max = Duration::max();
    std::uint32_t retransmits = 7;
    Duration final_retransmit_timeout = Duration::from_secs(8);
};

// The waits between transmissions, computed on demand so that any retransmit count is cheap.
struct RetransmitSchedule {
    Duration initial;
    Duration max;
    std::size_t count = 0;             // number of waits between transmissions
    Duration last_retransmit_timeout;  // the wait after the last transmission

    static RetransmitSchedule compute(const RequestRto& rto, TransportType transport);
    // min(initial * 2^i, max), saturating.
    Duration wait(std::size_t i) const;
};

struct StunError {
    enum class Kind {
        WriteError,
        AlreadyInProgress,
        ResourceNotFound,
        TimedOut,
        ProtocolViolation,
        Aborted,
        ParseError
    };
    Kind kind = Kind::Aborted;
    StunWriteError write;
    StunParseError parse;

    static StunError of(Kind k) { return {k, {}, {}}; }
    static StunError from(StunWriteError e) { return {Kind::WriteError, e, {}}; }
    static StunError from(StunParseError e) { return {Kind::ParseError, {}, e}; }
    bool operator==(const StunError&) const = default;
    std::string to_string() const;
};

class StunRequestState {
public:
    const TransactionId& transaction_id() const { return transaction_id_; }
    // The integrity attribute the request carries (the last one when both do).
    std::optional<IntegrityAlgorithm> request_integrity() const { return request_integrity_; }
    Bytes bytes() const { return bytes_; }
    TransportType transport() const { return transport_; }
    const SocketAddr& from() const { return from_; }
    const SocketAddr& to() const { return to_; }

private:
    friend class StunAgent;
    friend class StunRequestMut;
    enum class PollKind { WaitUntil, Cancelled, TimedOut };
    struct Poll {
        PollKind kind;
        Instant at;
    };
    std::optional<Instant> next_send_time(Instant now) const;
    Poll poll(Instant now) const;
    // Advances the schedule when due; the transmit unless it is suppressed.
    std::optional<Transmit> poll_transmit(Instant now);

    TransactionId transaction_id_;
    std::optional<IntegrityAlgorithm> request_integrity_;
    std::vector<std::uint8_t> bytes_;
    TransportType transport_ = TransportType::Udp;
    SocketAddr from_;
    SocketAddr to_;
    RetransmitSchedule schedule_;
    bool recv_cancelled_ = false;
    bool send_cancelled_ = false;
    std::size_t timeout_i_ = 0;
    std::optional<Instant> last_send_time_;
};

struct StunAgentPollRet {
    enum class Kind { TimedOut, Cancelled, WaitUntil };
    Kind kind = Kind::WaitUntil;
    TransactionId transaction_id;  // TimedOut, Cancelled
    Instant wait_until;            // WaitUntil

    bool operator==(const StunAgentPollRet&) const = default;
    std::string debug_string() const;
};

using StunAgentId = std::uint64_t;

class StunAgent;

class StunAgentBuilder {
public:
    StunAgentBuilder(TransportType t, SocketAddr local) : transport_(t), local_(local) {}
    StunAgentBuilder& remote_addr(SocketAddr a) {
        remote_ = a;
        return *this;
    }
    StunAgentBuilder& request_retransmits(RequestRto rto) {
        rto_ = rto;
        return *this;
    }
    StunAgent build() const;

private:
    TransportType transport_;
    SocketAddr local_;
    std::optional<SocketAddr> remote_;
    RequestRto rto_;
};

// The owner's check of a received message, run before the agent changes anything: for a response,
// `request` is the outstanding request it answers; for a request or indication it is null.
using MessageCheck = std::function<bool(const Message& msg, const StunRequestState* request)>;

class StunAgent {
public:
    static StunAgentBuilder builder(TransportType t, SocketAddr local) {
        return StunAgentBuilder(t, local);
    }

    StunAgentId id() const { return id_; }
    TransportType transport() const { return transport_; }
    const SocketAddr& local_addr() const { return local_addr_; }
    const std::optional<SocketAddr>& remote_addr() const { return remote_addr_; }
    bool is_validated_peer(const SocketAddr& a) const { return validated_peers_.count(a) != 0; }
    std::size_t outstanding_count() const { return outstanding_.size(); }

    Result<Transmit, StunError> send_request(Bytes bytes, SocketAddr to, Instant now);
    Result<Transmit, StunError> send(Data data, SocketAddr to, Instant now);
    StunAgentPollRet poll(Instant now);
    std::optional<Transmit> poll_transmit(Instant now);
    bool handle_message(const Message& msg, const SocketAddr& from, const MessageCheck* check);
    void validated_peer(const SocketAddr& a);

private:
    friend class StunAgentBuilder;
    friend class StunRequestMut;
    StunAgent() = default;

    StunAgentId id_ = 0;
    TransportType transport_ = TransportType::Udp;
    SocketAddr local_addr_;
    std::optional<SocketAddr> remote_addr_;
    std::set<SocketAddr> validated_peers_;
    std::map<TransactionId, StunRequestState> outstanding_;
    RetransmitSchedule schedule_;
};

// A handle to one outstanding request; every call looks the request up again.
class StunRequestMut {
public:
    // None when no such request is outstanding, or when it has been cancelled.
    static std::optional<StunRequestMut> lookup(StunAgent& agent, const TransactionId& id);
    const TransactionId& transaction_id() const { return id_; }
    // Neither resent nor matched by a response from now on; the next poll reports it Cancelled.
    void cancel();
    // No further transmissions; a response is still matched.
    void cancel_retransmissions();
    // A new schedule from the next wait on; the count of transmissions made is kept.
    void set_request_rto(const RequestRto& rto);
    std::optional<IntegrityAlgorithm> request_integrity() const;

private:
    StunRequestMut(StunAgent& a, TransactionId id) : agent_(&a), id_(id) {}
    StunRequestState* get() const;
    StunAgent* agent_;
    TransactionId id_;
};

// The agent's operations under their established names. The request bytes are copied.
Result<Transmit, StunError> stun_agent_send_request(StunAgent& agent,
                                                    std::vector<std::uint8_t> bytes, SocketAddr to,
                                                    Instant now);
Result<Transmit, StunError> stun_agent_send_request_borrowed(StunAgent& agent, Bytes bytes,
                                                             SocketAddr to, Instant now);
Result<Transmit, StunError> stun_agent_send(StunAgent& agent, Data data, SocketAddr to,
                                            Instant now);
StunAgentPollRet stun_agent_poll(StunAgent& agent, Instant now);
std::optional<Transmit> stun_agent_poll_transmit(StunAgent& agent, Instant now);
// Hand a message in only after the owner's own checks (integrity first): a matching response
// removes its request. The form with `check` runs the owner's check itself before any change.
bool stun_handle_message(StunAgent& agent, const Message& msg, const SocketAddr& from);
bool stun_handle_message(StunAgent& agent, const Message& msg, const SocketAddr& from,
                         const MessageCheck& check);
void stun_validated_peer(StunAgent& agent, const SocketAddr& addr);

}  // namespace coral_agent
