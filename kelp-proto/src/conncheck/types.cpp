// Ids, states, displays and the pair arithmetic shared by the check-list engine.
#include "conncheck/types.hpp"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

namespace kelp_ice {

namespace {
// Each kind of id has its own counter, so a STUN agent and a check may carry the same number.
std::atomic<std::uint64_t> g_stun_agent_ids{0};
std::atomic<std::uint64_t> g_conncheck_ids{0};
std::atomic<std::size_t> g_checklist_ids{0};
}  // namespace

// fetch_add returns the value before the increment, so the first id is 0. Relaxed order is enough
// because only the uniqueness of the number matters; it publishes no other data between threads.
StunAgentId next_stun_agent_id() {
    return g_stun_agent_ids.fetch_add(1, std::memory_order_relaxed);
}
ConnCheckId next_conncheck_id() {
    return g_conncheck_ids.fetch_add(1, std::memory_order_relaxed);
}
std::size_t next_checklist_id() {
    return g_checklist_ids.fetch_add(1, std::memory_order_relaxed);
}

std::string_view to_string(ComponentConnectionState s) {
    switch (s) {
        case ComponentConnectionState::New:
            return "New";
        case ComponentConnectionState::Connecting:
            return "Connecting";
        case ComponentConnectionState::Connected:
            return "Connected";
        case ComponentConnectionState::Failed:
            return "Failed";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer. The
    // switch has no default, which lets compilers warn when a new state is not handled.
    return "?";
}

std::string_view to_string(CheckState s) {
    switch (s) {
        case CheckState::Waiting:
            return "Waiting";
        case CheckState::InProgress:
            return "InProgress";
        case CheckState::Succeeded:
            return "Succeeded";
        case CheckState::Failed:
            return "Failed";
        case CheckState::Frozen:
            return "Frozen";
    }
    return "?";
}

std::string_view to_string(CheckListState s) {
    switch (s) {
        case CheckListState::Running:
            return "Running";
        case CheckListState::Completed:
            return "Completed";
        case CheckListState::Failed:
            return "Failed";
    }
    return "?";
}

// Only the fragment is passed to the formatter; the doubled braces print as single ones.
std::string Credentials::debug_string() const {
    return fmt::format("Credentials {{ ufrag: \"{}\", passwd: \"[redacted]\" }}", ufrag);
}

std::string ConnCheckEvent::debug_string() const {
    if (kind == Kind::ComponentState)
        return fmt::format("ComponentState({}, {})", component_id, to_string(state));
    // A selected-pair event may hold a null pointer, which is shown as "none" instead of being
    // dereferenced.
    if (!selected) return fmt::format("SelectedPair({}, none)", component_id);
    return fmt::format("SelectedPair({}, {} -> {}, agent {})", component_id,
                       selected->candidate_pair.local.address.to_string(),
                       selected->candidate_pair.remote.address.to_string(),
                       selected->local_stun_agent);
}

std::string CheckListSetPollRet::debug_string() const {
    switch (kind) {
        case Kind::Closed:
            return "Closed";
        case Kind::Completed:
            return "Completed";
        case Kind::WaitUntil:
            return "WaitUntil(" + wait_until.to_string() + ")";
        case Kind::Event:
            return fmt::format("Event({}, {})", checklist_id, event.debug_string());
        // Both socket kinds fill the same fields, so they share one format and differ only in the
        // leading word.
        case Kind::AllocateSocket:
        case Kind::RemoveSocket:
            return fmt::format("{}({}, {}, {}, {} -> {})",
                               kind == Kind::AllocateSocket ? "AllocateSocket" : "RemoveSocket",
                               checklist_id, component_id, coral_msg::to_string(transport),
                               local_addr.to_string(), remote_addr.to_string());
    }
    return "?";
}

std::string candidate_display(const Candidate& c) {
    // Stays empty for a candidate without a TCP type; otherwise it brings its own leading space,
    // so the format string needs none before it.
    std::string tcp;
    if (c.tcp_type) {
        tcp = " " + std::string(to_sdp_name(*c.tcp_type));
    }
    return fmt::format("Candidate {{ {} {} {}{} {} prio {} {} base {} }}", c.component_id,
                       to_sdp_name(c.candidate_type), coral_msg::to_string(c.transport_type), tcp,
                       c.foundation, c.priority, c.address.to_string(), c.base_address.to_string());
}

// Type, foundation and priority are left out of the comparison. Two candidates with equal
// addresses therefore match even if one is server-reflexive and the other peer-reflexive.
bool candidate_matches(const Candidate& a, const Candidate& b) {
    return a.component_id == b.component_id && a.transport_type == b.transport_type &&
           a.base_address == b.base_address && a.address == b.address && a.tcp_type == b.tcp_type;
}

// The comparison is by side: a pair does not match its mirror image with local and remote
// exchanged.
bool pair_matches(const CandidatePair& a, const CandidatePair& b) {
    return candidate_matches(a.local, b.local) && candidate_matches(a.remote, b.remote);
}

std::string pair_foundation(const CandidatePair& pair) {
    return pair.local.foundation + ":" + pair.remote.foundation;
}

// Both agents must reach the same number, so the roles, not local and remote, decide the operands.
// With local 100 and remote 200, the controlling side has g = 100 and d = 200 and gets (100 << 32)
// + 400. Its peer, controlled with local 200 and remote 100, gets the same g, d and result.
std::uint64_t pair_priority(const CandidatePair& pair, bool controlling) {
    const std::uint64_t local = pair.local.priority;
    const std::uint64_t remote = pair.remote.priority;
    const std::uint64_t g = controlling ? local : remote;
    const std::uint64_t d = controlling ? remote : local;
    // The smaller priority fills the high half, so the weaker candidate dominates the order. The
    // last bit breaks the tie between mirrored priorities: g = 200 and d = 100 would end in 401,
    // not 400.
    return (std::min(g, d) << 32) + 2 * std::max(g, d) + (g > d ? 1 : 0);
}

}  // namespace kelp_ice
