// NULL for every pointer argument of every export, through the public header only: each call
// gives its documented answer, writes one error line naming the argument (exports documented to
// accept NULL stay silent), and never crashes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kelp_proto.h"

namespace {

// The time given to the calls that take one, fixed rather than read from a clock.
constexpr int64_t NOW = 1'000'000'000;

// Standard error of the calls in between, read back from a file.
class StderrCapture {
public:
    // Redirects the file descriptor rather than a C++ stream, so output is caught whichever way
    // the library writes to standard error. The flush comes first so that text buffered earlier
    // still goes to the real standard error and does not end up in the capture.
    StderrCapture() {
        std::fflush(stderr);
        // An unnamed temporary file, which the system removes when it is closed.
        file_ = std::tmpfile();
        // The duplicate keeps the real standard error open while descriptor 2 points at the file.
        // It is the only way back, so it must be taken before dup2.
        saved_ = dup(STDERR_FILENO);
        dup2(fileno(file_), STDERR_FILENO);
    }
    // Puts standard error back even if text() was never called, then closes the file.
    ~StderrCapture() {
        restore();
        std::fclose(file_);
    }
    // Ends the capture before reading, so anything printed afterwards goes to the real standard
    // error. A second call returns the same text again, because restoring twice does nothing and
    // the file is read from its start.
    std::string text() {
        restore();
        std::string out;
        // The file and the redirected descriptor share one position, which stands at the end after
        // the writes. Without the rewind the read would find nothing.
        std::rewind(file_);
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
        return out;
    }

private:
    // Runs at most once per capture: saved_ becomes -1 afterwards, so the destructor can call it
    // again after text() without touching descriptor 2.
    void restore() {
        if (saved_ < 0) return;
        // Pushes out text still buffered by stdio while descriptor 2 leads to the file. Flushed
        // after the dup2, it would land on the real standard error and be lost to the capture.
        std::fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        saved_ = -1;
    }
    std::FILE* file_;
    // The descriptor of the real standard error, or -1 when there is nothing to put back.
    int saved_ = -1;
};

// Live objects for the arguments that are not the NULL under test.
struct Objects {
    // Builds a working chain of agent, stream and component, plus one valid value for each other
    // kind of argument, so that a row can pass a single null and leave the rest sound.
    Objects() {
        agent = kelp_agent_new(true, false);
        stream = kelp_agent_add_stream(agent);
        component = kelp_stream_add_component(stream);
        address = kelp_address_new_from_string("192.0.2.1:3478");
        credentials = kelp_credentials_new("ufrag", "password-of-null-table");
        // The config does not take over the address or the credentials, which this struct goes on
        // using and frees itself.
        turn = kelp_turn_config_new(KELP_TRANSPORT_TYPE_UDP, address, credentials);
        tls = kelp_tls_config_new_builtin_with_dns("turn.test");
        // The new address goes to the candidate as its base, so no pointer to it is kept here.
        // Passing the address member instead would get it released twice, once with the candidate
        // and once by the destructor.
        kelp_candidate_init(&candidate, 1, KELP_CANDIDATE_TYPE_HOST, KELP_TRANSPORT_TYPE_UDP, "1",
                            kelp_address_new_from_string("192.0.2.2:5000"));
        // All zero bytes give the null pointers that a cleared record has. The component id is set
        // because clearing a record leaves that field alone.
        std::memset(&cleared, 0, sizeof cleared);
        cleared.component_id = 1;
        kelp_transmit_init(&transmit);
        kelp_agent_poll_init(&poll);
    }
    // Releases what the constructor made, the handles from component to agent and the TURN config
    // before the address and credentials it was built from. The cleared record holds no pointers,
    // so it needs no release.
    ~Objects() {
        kelp_candidate_clear(&candidate);
        kelp_tls_config_unref(tls);
        kelp_turn_config_free(turn);
        kelp_credentials_free(credentials);
        kelp_address_free(address);
        kelp_component_unref(component);
        kelp_stream_unref(stream);
        kelp_agent_unref(agent);
    }
    KelpAgent* agent;
    KelpStream* stream;
    KelpComponent* component;
    KelpAddress* address;
    KelpCredentials* credentials;
    KelpTurnConfig* turn;
    KelpTlsConfig* tls;
    KelpCandidate candidate;
    KelpCandidate cleared;  // a record after kelp_candidate_clear: no foundation, no addresses
    KelpTransmit transmit;
    KelpAgentPoll poll;
    // Stands in for packet data and for output buffers. It belongs to this struct, so a reply that
    // points at it must not be freed.
    uint8_t bytes[16] = {};
    // Starts at a value other than 0, so a row that expects a count of 0 after a refused call
    // proves that the call wrote it.
    size_t n = 7;
    // Also starts at 7, for the opposite purpose in one row: when the count pointer is null, the
    // id array must stay untouched, and the row checks for 7.
    size_t id = 7;
    uint32_t codes[4] = {};
};

// One row of the table: a call with a null in it, a check of the answer, and the error line to
// expect. The check receives new objects for each row, so it may change them freely.
struct Case {
    // The label printed when a row fails. The part in brackets tells rows for the same export
    // apart, by argument or by special input.
    const char* call;
    // Makes the call; true when the answer is the documented one.
    std::function<bool(Objects&)> run;
    // The argument named in the error line, or NULL for an export documented to accept NULL.
    const char* logged;
};

// A new address for calls that may take ownership of it. The shared one in Objects would not do,
// since its destructor frees that one as well.
KelpAddress* fresh_address() {
    return kelp_address_new_from_string("192.0.2.9:9");
}

// Addresses, strings, data and the version.
std::vector<Case> address_cases() {
    // clang-format off
    return {
        {"kelp_address_new_from_bytes", [](Objects&) { return kelp_address_new_from_bytes(1, nullptr, 1) == nullptr; }, "bytes"},
        {"kelp_address_new_from_string", [](Objects&) { return kelp_address_new_from_string(nullptr) == nullptr; }, "text"},
        {"kelp_address_copy", [](Objects&) { return kelp_address_copy(nullptr) == nullptr; }, nullptr},
        {"kelp_address_free", [](Objects&) { kelp_address_free(nullptr); return true; }, nullptr},
        {"kelp_address_get_family", [](Objects&) { return kelp_address_get_family(nullptr) == 0; }, "address"},
        {"kelp_address_get_port", [](Objects&) { return kelp_address_get_port(nullptr) == 0; }, "address"},
        {"kelp_address_get_address_bytes(address)", [](Objects& o) { return kelp_address_get_address_bytes(nullptr, o.bytes) == 0; }, "address"},
        {"kelp_address_get_address_bytes(dest)", [](Objects& o) { return kelp_address_get_address_bytes(o.address, nullptr) == 0; }, "dest"},
        {"kelp_address_cmp", [](Objects& o) { return kelp_address_cmp(nullptr, o.address) == -1 && kelp_address_cmp(o.address, nullptr) == 1 && kelp_address_cmp(nullptr, nullptr) == 0; }, nullptr},
        {"kelp_string_free", [](Objects&) { kelp_string_free(nullptr); return true; }, nullptr},
        {"kelp_free_data", [](Objects&) { kelp_free_data(nullptr); return true; }, nullptr},
        {"kelp_data_ptr", [](Objects&) { return kelp_data_ptr(nullptr) == nullptr; }, "data"},
        {"kelp_data_len", [](Objects&) { return kelp_data_len(nullptr) == 0; }, "data"},
        {"kelp_version", [](Objects&) { kelp_version(nullptr, nullptr, nullptr); return true; }, nullptr},
    };
}
// clang-format on

// Candidates and their SDP text.
std::vector<Case> candidate_cases() {
    // clang-format off
    return {
        {"kelp_candidate_init(candidate)", [](Objects&) {
             // Created outside the call so that the pointer is still at hand afterwards: a refused
             // init does not take it.
             KelpAddress* a = fresh_address();
             const bool ok = kelp_candidate_init(nullptr, 1, KELP_CANDIDATE_TYPE_HOST, KELP_TRANSPORT_TYPE_UDP, "1", a) == KELP_ERROR_FAILED;
             kelp_address_free(a);  // still the caller's
             return ok; }, "candidate"},
        {"kelp_candidate_init(foundation)", [](Objects& o) {
             KelpAddress* a = fresh_address();
             // Left unset on purpose, since a refused init writes nothing to it. For the same
             // reason it must not be cleared afterwards, as its pointers have no meaningful value.
             KelpCandidate c;
             const bool ok = kelp_candidate_init(&c, 1, KELP_CANDIDATE_TYPE_HOST, KELP_TRANSPORT_TYPE_UDP, nullptr, a) == KELP_ERROR_FAILED;
             kelp_address_free(a);
             (void)o;
             return ok; }, "foundation"},
        {"kelp_candidate_init(address)", [](Objects&) {
             // There is no address to free in this row, and the record stays unset because the
             // call is refused.
             KelpCandidate c;
             return kelp_candidate_init(&c, 1, KELP_CANDIDATE_TYPE_HOST, KELP_TRANSPORT_TYPE_UDP, "1", nullptr) == KELP_ERROR_FAILED; }, "address"},
        {"kelp_candidate_new(foundation)", [](Objects&) {
             // The heap variant follows the same ownership rule as init: it returns null and the
             // address stays with the caller, who frees it here.
             KelpAddress* a = fresh_address();
             const bool ok = kelp_candidate_new(1, KELP_CANDIDATE_TYPE_HOST, KELP_TRANSPORT_TYPE_UDP, nullptr, a) == nullptr;
             kelp_address_free(a);
             return ok; }, "foundation"},
        {"kelp_candidate_new(address)", [](Objects&) { return kelp_candidate_new(1, KELP_CANDIDATE_TYPE_HOST, KELP_TRANSPORT_TYPE_UDP, "1", nullptr) == nullptr; }, "address"},
        {"kelp_candidate_init_from_sdp_string(candidate)", [](Objects&) { return kelp_candidate_init_from_sdp_string(nullptr, "a=candidate:1 1 UDP 1 192.0.2.1 1 typ host") == KELP_PARSE_CANDIDATE_ERROR_NOT_CANDIDATE; }, "candidate"},
        {"kelp_candidate_init_from_sdp_string(text)", [](Objects& o) { return kelp_candidate_init_from_sdp_string(&o.cleared, nullptr) == KELP_PARSE_CANDIDATE_ERROR_NOT_CANDIDATE; }, "text"},
        {"kelp_candidate_new_from_sdp_string", [](Objects&) { return kelp_candidate_new_from_sdp_string(nullptr) == nullptr; }, "text"},
        {"kelp_candidate_to_sdp_string(candidate)", [](Objects&) { return kelp_candidate_to_sdp_string(nullptr) == nullptr; }, "candidate"},
        {"kelp_candidate_to_sdp_string(cleared record)", [](Objects& o) { return kelp_candidate_to_sdp_string(&o.cleared) == nullptr; }, "candidate->foundation"},
        {"kelp_candidate_copy", [](Objects&) { return kelp_candidate_copy(nullptr) == nullptr; }, nullptr},
        {"kelp_candidate_copy_into(src)", [](Objects& o) { kelp_candidate_copy_into(nullptr, &o.cleared); return o.cleared.foundation == nullptr; }, nullptr},
        {"kelp_candidate_copy_into(dest)", [](Objects& o) { kelp_candidate_copy_into(&o.candidate, nullptr); return true; }, "dest"},
        {"kelp_candidate_eq", [](Objects& o) { return !kelp_candidate_eq(nullptr, &o.candidate) && !kelp_candidate_eq(&o.candidate, nullptr) && kelp_candidate_eq(nullptr, nullptr); }, nullptr},
        {"kelp_candidate_eq(cleared record)", [](Objects& o) { return !kelp_candidate_eq(&o.cleared, &o.candidate) && kelp_candidate_eq(&o.cleared, &o.cleared); }, nullptr},
        {"kelp_candidate_clear", [](Objects&) { kelp_candidate_clear(nullptr); return true; }, nullptr},
        {"kelp_candidate_free", [](Objects&) { kelp_candidate_free(nullptr); return true; }, nullptr},
        {"kelp_candidate_set_priority", [](Objects&) { kelp_candidate_set_priority(nullptr, 1); return true; }, "candidate"},
        {"kelp_candidate_set_tcp_type", [](Objects&) { kelp_candidate_set_tcp_type(nullptr, KELP_TCP_TYPE_ACTIVE); return true; }, "candidate"},
        {"kelp_candidate_set_base_address(candidate)", [](Objects&) { kelp_candidate_set_base_address(nullptr, fresh_address()); return true; }, "candidate"},
        {"kelp_candidate_set_base_address(address)", [](Objects& o) {
             // Unlike the related address, which null removes, the base address cannot be taken
             // away. The call is refused and the earlier base stays in the record, where the
             // destructor of Objects still releases it.
             kelp_candidate_set_base_address(&o.candidate, nullptr);
             return o.candidate.base_address != nullptr; }, "address"},
        {"kelp_candidate_set_related_address(candidate)", [](Objects&) { kelp_candidate_set_related_address(nullptr, fresh_address()); return true; }, "candidate"},
    };
}
// clang-format on

// TURN and TLS configuration.
std::vector<Case> turn_config_cases() {
    // clang-format off
    return {
        {"kelp_turn_config_new(turn_server)", [](Objects& o) { return kelp_turn_config_new(0, nullptr, o.credentials) == nullptr; }, "turn_server"},
        {"kelp_turn_config_new(credentials)", [](Objects& o) { return kelp_turn_config_new(0, o.address, nullptr) == nullptr; }, "credentials"},
        {"kelp_turn_config_copy", [](Objects&) { return kelp_turn_config_copy(nullptr) == nullptr; }, "config"},
        {"kelp_turn_config_free", [](Objects&) { kelp_turn_config_free(nullptr); return true; }, nullptr},
        {"kelp_turn_config_get_client_transport", [](Objects&) { return kelp_turn_config_get_client_transport(nullptr) == 0; }, "config"},
        {"kelp_turn_config_get_addr", [](Objects&) { return kelp_turn_config_get_addr(nullptr) == nullptr; }, "config"},
        {"kelp_turn_config_get_credentials", [](Objects&) { return kelp_turn_config_get_credentials(nullptr) == nullptr; }, "config"},
        {"kelp_turn_config_get_allocation_transport", [](Objects&) { return kelp_turn_config_get_allocation_transport(nullptr) == 0; }, "config"},
        {"kelp_turn_config_set_allocation_transport", [](Objects&) { kelp_turn_config_set_allocation_transport(nullptr, 1); return true; }, "config"},
        {"kelp_turn_config_add_address_family", [](Objects&) { kelp_turn_config_add_address_family(nullptr, 2); return true; }, "config"},
        {"kelp_turn_config_set_address_family", [](Objects&) { kelp_turn_config_set_address_family(nullptr, 2); return true; }, "config"},
        {"kelp_turn_config_get_address_families(config)", [](Objects& o) { kelp_turn_config_get_address_families(nullptr, &o.n, o.codes); return o.n == 0; }, "config"},
        {"kelp_turn_config_get_address_families(n)", [](Objects& o) { kelp_turn_config_get_address_families(o.turn, nullptr, o.codes); return true; }, "n"},
        {"kelp_turn_config_add_supported_integrity", [](Objects&) { kelp_turn_config_add_supported_integrity(nullptr, 1); return true; }, "config"},
        {"kelp_turn_config_set_supported_integrity", [](Objects&) { kelp_turn_config_set_supported_integrity(nullptr, 1); return true; }, "config"},
        {"kelp_turn_config_get_supported_integrity(config)", [](Objects& o) { kelp_turn_config_get_supported_integrity(nullptr, &o.n, o.codes); return o.n == 0; }, "config"},
        {"kelp_turn_config_get_supported_integrity(n)", [](Objects& o) { kelp_turn_config_get_supported_integrity(o.turn, nullptr, nullptr); return true; }, "n"},
        {"kelp_turn_config_get_anonymous_username", [](Objects&) { return kelp_turn_config_get_anonymous_username(nullptr) == KELP_ANONYMOUS_USERNAME_AUTO; }, "config"},
        {"kelp_turn_config_set_anonymous_username", [](Objects&) { kelp_turn_config_set_anonymous_username(nullptr, 1); return true; }, "config"},
        {"kelp_turn_config_get_tls_config", [](Objects&) { return kelp_turn_config_get_tls_config(nullptr) == nullptr; }, "config"},
        {"kelp_turn_config_set_tls_config(config)", [](Objects& o) { kelp_turn_config_set_tls_config(nullptr, o.tls); return true; }, "config"},
        {"kelp_turn_config_set_tls_config(tls_config)", [](Objects& o) {
             // The TURN config was made without a TLS config, so the null from the getter shows
             // that the refused call set none.
             kelp_turn_config_set_tls_config(o.turn, nullptr);
             return kelp_turn_config_get_tls_config(o.turn) == nullptr; }, "tls_config"},
        {"kelp_tls_config_new_builtin_with_dns", [](Objects&) { return kelp_tls_config_new_builtin_with_dns(nullptr) == nullptr; }, "server_name"},
        {"kelp_tls_config_new_builtin_with_ip", [](Objects&) { return kelp_tls_config_new_builtin_with_ip(nullptr) == nullptr; }, "address"},
        {"kelp_tls_config_ref", [](Objects&) { return kelp_tls_config_ref(nullptr) == nullptr; }, "tls_config"},
        {"kelp_tls_config_unref", [](Objects&) { kelp_tls_config_unref(nullptr); return true; }, nullptr},
        {"kelp_tls_config_variant", [](Objects&) { return kelp_tls_config_variant(nullptr) == 0; }, "tls_config"},
    };
}
// clang-format on

// Agents.
std::vector<Case> agent_cases() {
    // clang-format off
    return {
        {"kelp_agent_ref", [](Objects&) { return kelp_agent_ref(nullptr) == nullptr; }, "agent"},
        {"kelp_agent_unref", [](Objects&) { kelp_agent_unref(nullptr); return true; }, nullptr},
        {"kelp_agent_id", [](Objects&) { return kelp_agent_id(nullptr) == UINT64_MAX; }, "agent"},
        {"kelp_agent_get_controlling", [](Objects&) { return !kelp_agent_get_controlling(nullptr); }, "agent"},
        {"kelp_agent_get_timing_advance", [](Objects&) { return kelp_agent_get_timing_advance(nullptr) == 0; }, "agent"},
        {"kelp_agent_set_timing_advance", [](Objects&) { kelp_agent_set_timing_advance(nullptr, 1); return true; }, "agent"},
        {"kelp_agent_set_request_retransmits", [](Objects&) { kelp_agent_set_request_retransmits(nullptr, 1, 1, 1, 1); return true; }, "agent"},
        {"kelp_agent_add_stun_server(agent)", [](Objects& o) { kelp_agent_add_stun_server(nullptr, 0, o.address); return true; }, "agent"},
        {"kelp_agent_add_stun_server(address)", [](Objects& o) { kelp_agent_add_stun_server(o.agent, 0, nullptr); return true; }, "address"},
        {"kelp_agent_get_stream", [](Objects&) { return kelp_agent_get_stream(nullptr, 0) == nullptr; }, "agent"},
        {"kelp_agent_close", [](Objects&) { kelp_agent_close(nullptr, NOW); return true; }, "agent"},
        {"kelp_agent_add_stream", [](Objects&) { return kelp_agent_add_stream(nullptr) == nullptr; }, "agent"},
        {"kelp_agent_poll_init", [](Objects&) { kelp_agent_poll_init(nullptr); return true; }, "poll"},
        {"kelp_agent_poll(agent)", [](Objects& o) {
             // Set to a different tag first, so that the closed tag checked below must have been
             // written by the call. With no agent the answer is closed, which also ends a caller's
             // loop that polls until then.
             o.poll.tag = KELP_AGENT_POLL_WAIT_UNTIL;
             kelp_agent_poll(nullptr, NOW, &o.poll);
             return o.poll.tag == KELP_AGENT_POLL_CLOSED; }, "agent"},
        {"kelp_agent_poll(poll)", [](Objects& o) { kelp_agent_poll(o.agent, NOW, nullptr); return true; }, "poll"},
        {"kelp_agent_poll_clear", [](Objects&) { kelp_agent_poll_clear(nullptr); return true; }, nullptr},
        {"kelp_transmit_init", [](Objects&) { kelp_transmit_init(nullptr); return true; }, "transmit"},
        {"kelp_transmit_clear", [](Objects&) { kelp_transmit_clear(nullptr); return true; }, nullptr},
        {"kelp_agent_poll_transmit(agent)", [](Objects& o) {
             // A refused call leaves a transmit with no destination and no data, so the caller has
             // nothing to send and nothing to release.
             kelp_agent_poll_transmit(nullptr, NOW, &o.transmit);
             return o.transmit.to == nullptr && o.transmit.data == nullptr; }, "agent"},
        {"kelp_agent_poll_transmit(transmit)", [](Objects& o) { kelp_agent_poll_transmit(o.agent, NOW, nullptr); return true; }, "transmit"},
    };
}
// clang-format on

// Streams.
std::vector<Case> stream_cases() {
    // clang-format off
    return {
        {"kelp_stream_get_id", [](Objects&) { return kelp_stream_get_id(nullptr) == SIZE_MAX; }, "stream"},
        {"kelp_stream_get_agent", [](Objects&) { return kelp_stream_get_agent(nullptr) == nullptr; }, "stream"},
        {"kelp_stream_add_component", [](Objects&) { return kelp_stream_add_component(nullptr) == nullptr; }, "stream"},
        {"kelp_stream_get_component", [](Objects&) { return kelp_stream_get_component(nullptr, 1) == nullptr; }, "stream"},
        {"kelp_stream_component_ids(stream)", [](Objects& o) { kelp_stream_component_ids(nullptr, &o.n, &o.id); return o.n == 0; }, "stream"},
        {"kelp_stream_component_ids(count)", [](Objects& o) { kelp_stream_component_ids(o.stream, nullptr, &o.id); return o.id == 7; }, "count"},
        {"kelp_stream_ref", [](Objects&) { return kelp_stream_ref(nullptr) == nullptr; }, "stream"},
        {"kelp_stream_unref", [](Objects&) { kelp_stream_unref(nullptr); return true; }, nullptr},
        {"kelp_stream_set_local_credentials(stream)", [](Objects& o) { kelp_stream_set_local_credentials(nullptr, o.credentials); return true; }, "stream"},
        {"kelp_stream_set_local_credentials(credentials)", [](Objects& o) {
             // No local credentials were set on this stream before, so the getter must still give
             // null after the refused call.
             kelp_stream_set_local_credentials(o.stream, nullptr);
             return kelp_stream_get_local_credentials(o.stream) == nullptr; }, "credentials"},
        {"kelp_stream_set_remote_credentials(stream)", [](Objects& o) { kelp_stream_set_remote_credentials(nullptr, o.credentials); return true; }, "stream"},
        {"kelp_stream_set_remote_credentials(credentials)", [](Objects& o) {
             // The same check for the remote side, which has a setter and getter of its own.
             kelp_stream_set_remote_credentials(o.stream, nullptr);
             return kelp_stream_get_remote_credentials(o.stream) == nullptr; }, "credentials"},
        {"kelp_stream_get_local_credentials", [](Objects&) { return kelp_stream_get_local_credentials(nullptr) == nullptr; }, "stream"},
        {"kelp_stream_get_remote_credentials", [](Objects&) { return kelp_stream_get_remote_credentials(nullptr) == nullptr; }, "stream"},
        {"kelp_stream_add_remote_candidate(stream)", [](Objects& o) { kelp_stream_add_remote_candidate(nullptr, &o.candidate); return true; }, "stream"},
        {"kelp_stream_add_remote_candidate(candidate)", [](Objects& o) { kelp_stream_add_remote_candidate(o.stream, nullptr); return true; }, "candidate"},
        {"kelp_stream_add_remote_candidate(cleared record)", [](Objects& o) {
             // The pointer to the record is valid here, but the foundation inside it is null, so
             // the error line names the inner field.
             kelp_stream_add_remote_candidate(o.stream, &o.cleared);
             // Starts at 9 so that the 0 must come from the call. A null array asks for the count
             // alone.
             size_t n = 9;
             kelp_stream_get_remote_candidates(o.stream, &n, nullptr);
             return n == 0; }, "candidate->foundation"},
        {"kelp_stream_add_local_gathered_candidate(stream)", [](Objects& o) {
             // A plain struct copy, so g and o.candidate point at the same foundation and
             // addresses. The refused call must neither take nor release them, because the
             // destructor of Objects clears the original afterwards. The second half of the check
             // makes sure that the foundation pointer in g is still the same.
             KelpGatheredCandidate g{o.candidate, nullptr};
             return !kelp_stream_add_local_gathered_candidate(nullptr, &g) && g.candidate.foundation == o.candidate.foundation; }, "stream"},
        {"kelp_stream_add_local_gathered_candidate(gathered)", [](Objects& o) { return !kelp_stream_add_local_gathered_candidate(o.stream, nullptr); }, "gathered"},
        {"kelp_stream_add_local_gathered_candidate(cleared record)", [](Objects& o) {
             // The record is nested one level deeper here, and the name in the error line follows
             // that path from the argument down to the null field.
             KelpGatheredCandidate g{o.cleared, nullptr};
             return !kelp_stream_add_local_gathered_candidate(o.stream, &g); }, "gathered->candidate->foundation"},
        {"kelp_stream_end_of_local_candidates", [](Objects&) { kelp_stream_end_of_local_candidates(nullptr); return true; }, "stream"},
        {"kelp_stream_end_of_remote_candidates", [](Objects&) { kelp_stream_end_of_remote_candidates(nullptr); return true; }, "stream"},
        {"kelp_stream_get_local_candidates(stream)", [](Objects& o) { kelp_stream_get_local_candidates(nullptr, &o.n, nullptr); return o.n == 0; }, "stream"},
        {"kelp_stream_get_local_candidates(count)", [](Objects& o) { kelp_stream_get_local_candidates(o.stream, nullptr, nullptr); return true; }, "count"},
        {"kelp_stream_get_remote_candidates(stream)", [](Objects& o) { kelp_stream_get_remote_candidates(nullptr, &o.n, nullptr); return o.n == 0; }, "stream"},
        {"kelp_stream_get_remote_candidates(count)", [](Objects& o) { kelp_stream_get_remote_candidates(o.stream, nullptr, nullptr); return true; }, "count"},
        {"kelp_stream_poll_recv(stream)", [](Objects& o) { return kelp_stream_poll_recv(nullptr, &o.id, &o.n) == nullptr && o.id == 0 && o.n == 0; }, "stream"},
        {"kelp_stream_poll_recv(component_id)", [](Objects& o) { return kelp_stream_poll_recv(o.stream, nullptr, &o.n) == nullptr; }, "component_id"},
        {"kelp_stream_poll_recv(data_len)", [](Objects& o) { return kelp_stream_poll_recv(o.stream, &o.id, nullptr) == nullptr; }, "data_len"},
        {"kelp_stream_handle_incoming_data(stream)", [](Objects& o) {
             // Every field starts with a value that a refused call must reset: both flags true, a
             // data pointer and a length of 1. A caller that reads the reply without knowing of
             // the refusal then sees an unhandled packet with no data.
             KelpStreamIncomingData r{true, true, o.bytes, 1};
             kelp_stream_handle_incoming_data(nullptr, 1, 0, o.address, o.address, o.bytes, 4, NOW, &r);
             return !r.handled && !r.have_more_data && r.data == nullptr && r.data_len == 0; }, "stream"},
        {"kelp_stream_handle_incoming_data(from)", [](Objects& o) {
             // The stream is valid from here on, so this row and the next two reach the checks of
             // the later arguments. The reply again starts filled, and its reset shows that it is
             // written on these refusals as well.
             KelpStreamIncomingData r{true, true, o.bytes, 1};
             kelp_stream_handle_incoming_data(o.stream, 1, 0, nullptr, o.address, o.bytes, 4, NOW, &r);
             return !r.handled && r.data == nullptr; }, "from"},
        {"kelp_stream_handle_incoming_data(to)", [](Objects& o) {
             // The sender is valid and only the receiving address is null, so the error line must
             // name that one.
             KelpStreamIncomingData r{true, true, o.bytes, 1};
             kelp_stream_handle_incoming_data(o.stream, 1, 0, o.address, nullptr, o.bytes, 4, NOW, &r);
             return !r.handled && r.data == nullptr; }, "to"},
        {"kelp_stream_handle_incoming_data(data)", [](Objects& o) {
             // The length stays at 4 while the data pointer is null, so this is a refused packet
             // and not an empty one.
             KelpStreamIncomingData r{true, true, o.bytes, 1};
             kelp_stream_handle_incoming_data(o.stream, 1, 0, o.address, o.address, nullptr, 4, NOW, &r);
             return !r.handled && r.data == nullptr; }, "data"},
        {"kelp_stream_handle_incoming_data(reply)", [](Objects& o) {
             // With no reply to inspect, the row only shows that the call returns and that the
             // error line names the argument.
             kelp_stream_handle_incoming_data(o.stream, 1, 0, o.address, o.address, o.bytes, 4, NOW, nullptr);
             return true; }, "reply"},
        {"kelp_stream_handle_allocated_socket(stream)", [](Objects& o) {
             // The last address is a new one for each call, while from and to are lent from the
             // shared objects and stay theirs.
             kelp_stream_handle_allocated_socket(nullptr, 1, 1, o.address, o.address, fresh_address(), NOW);
             return true; }, "stream"},
        {"kelp_stream_handle_allocated_socket(from)", [](Objects& o) {
             // Only the sender is null here; the new address at the end is a valid one, so the
             // error can only concern from.
             kelp_stream_handle_allocated_socket(o.stream, 1, 1, nullptr, o.address, fresh_address(), NOW);
             return true; }, "from"},
        {"kelp_stream_handle_allocated_socket(to)", [](Objects& o) {
             // The last address is null here as well, yet the line this row looks for is the one
             // about the argument to.
             kelp_stream_handle_allocated_socket(o.stream, 1, 1, o.address, nullptr, nullptr, NOW);
             return true; }, "to"},
    };
}
// clang-format on

// Components.
std::vector<Case> component_cases() {
    // clang-format off
    return {
        {"kelp_component_get_id", [](Objects&) { return kelp_component_get_id(nullptr) == 0; }, "component"},
        {"kelp_component_get_stream", [](Objects&) { return kelp_component_get_stream(nullptr) == nullptr; }, "component"},
        {"kelp_component_get_state", [](Objects&) { return kelp_component_get_state(nullptr) == KELP_COMPONENT_CONNECTION_STATE_FAILED; }, "component"},
        {"kelp_component_ref", [](Objects&) { return kelp_component_ref(nullptr) == nullptr; }, "component"},
        {"kelp_component_unref", [](Objects&) { kelp_component_unref(nullptr); return true; }, nullptr},
        {"kelp_component_gather_candidates(component)", [](Objects&) {
             // Both counts are 0, so the null arrays are not what is wrong here; only the
             // component is.
             return kelp_component_gather_candidates(nullptr, 0, nullptr, nullptr, 0, nullptr, nullptr) == KELP_ERROR_FAILED; }, "component"},
        {"kelp_component_gather_candidates(sockets_addr)", [](Objects& o) {
             // A count of 1 promises one entry, which makes the null address array an error. The
             // transports array is valid, so the message can only concern the addresses.
             const uint32_t udp = 0;
             return kelp_component_gather_candidates(o.component, 1, nullptr, &udp, 0, nullptr, nullptr) == KELP_ERROR_FAILED; }, "sockets_addr"},
        {"kelp_component_gather_candidates(sockets_addr[0])", [](Objects& o) {
             const uint32_t udp = 0;
             // The array itself exists this time, but its single entry is null. The error line
             // names it with a literal [i], not with the index.
             const KelpAddress* none = nullptr;
             return kelp_component_gather_candidates(o.component, 1, &none, &udp, 0, nullptr, nullptr) == KELP_ERROR_FAILED; }, "sockets_addr[i]"},
        {"kelp_component_gather_candidates(sockets_transports)", [](Objects& o) {
             // The reverse of the row above it: one valid address, but no array saying which
             // transport it uses.
             const KelpAddress* a = o.address;
             return kelp_component_gather_candidates(o.component, 1, &a, nullptr, 0, nullptr, nullptr) == KELP_ERROR_FAILED; }, "sockets_transports"},
        {"kelp_component_gather_candidates(turn_sockets)", [](Objects& o) {
             // Here the socket count is 0 and the TURN count is 1, so the two null socket arrays
             // are accepted and the check moves on to the TURN arrays.
             KelpTurnConfig* c = o.turn;
             return kelp_component_gather_candidates(o.component, 0, nullptr, nullptr, 1, nullptr, &c) == KELP_ERROR_FAILED; }, "turn_sockets"},
        {"kelp_component_gather_candidates(turn_configs)", [](Objects& o) {
             // The TURN address array is valid and the config array is null, so the error must
             // name the second of the pair.
             const KelpAddress* a = o.address;
             return kelp_component_gather_candidates(o.component, 0, nullptr, nullptr, 1, &a, nullptr) == KELP_ERROR_FAILED; }, "turn_configs"},
        {"kelp_component_gather_candidates(turn_configs[0])", [](Objects& o) {
             const KelpAddress* a = o.address;
             // As with the socket addresses, an array that exists may still hold a null entry, and
             // the entry is checked as well as the array.
             KelpTurnConfig* none = nullptr;
             return kelp_component_gather_candidates(o.component, 0, nullptr, nullptr, 1, &a, &none) == KELP_ERROR_FAILED; }, "turn_configs[i]"},
        {"kelp_component_send(component)", [](Objects& o) { return kelp_component_send(nullptr, o.bytes, 4, NOW, &o.transmit) == KELP_ERROR_FAILED; }, "component"},
        {"kelp_component_send(data)", [](Objects& o) { return kelp_component_send(o.component, nullptr, 4, NOW, &o.transmit) == KELP_ERROR_FAILED; }, "data"},
        {"kelp_component_send(transmit)", [](Objects& o) { return kelp_component_send(o.component, o.bytes, 4, NOW, nullptr) == KELP_ERROR_FAILED; }, "transmit"},
        {"kelp_component_selected_pair(component)", [](Objects& o) {
             KelpCandidate l, r;
             // Filled with 0xFF so that the null pointers checked below must have been written by
             // the call. For a null component both records come back empty, and the row looks at
             // one pointer from each.
             std::memset(&l, 0xFF, sizeof l);
             std::memset(&r, 0xFF, sizeof r);
             kelp_component_selected_pair(nullptr, &l, &r);
             (void)o;
             return l.foundation == nullptr && r.address == nullptr; }, "component"},
        {"kelp_component_selected_pair(local)", [](Objects& o) { kelp_component_selected_pair(o.component, nullptr, &o.cleared); return true; }, "local"},
        {"kelp_component_selected_pair(remote)", [](Objects& o) { kelp_component_selected_pair(o.component, &o.cleared, nullptr); return true; }, "remote"},
        {"kelp_component_set_selected_pair(component)", [](Objects& o) { return kelp_component_set_selected_pair(nullptr, &o.candidate, &o.candidate) == KELP_ERROR_FAILED; }, "component"},
        {"kelp_component_set_selected_pair(local)", [](Objects& o) { return kelp_component_set_selected_pair(o.component, nullptr, &o.candidate) == KELP_ERROR_FAILED; }, "local"},
        {"kelp_component_set_selected_pair(remote cleared)", [](Objects& o) { return kelp_component_set_selected_pair(o.component, &o.candidate, &o.cleared) == KELP_ERROR_FAILED; }, "remote->foundation"},
    };
}
// clang-format on

// Credentials.
std::vector<Case> credential_cases() {
    // clang-format off
    return {
        {"kelp_credentials_new(ufrag)", [](Objects&) { return kelp_credentials_new(nullptr, "p") == nullptr; }, "ufrag"},
        {"kelp_credentials_new(passwd)", [](Objects&) { return kelp_credentials_new("u", nullptr) == nullptr; }, "passwd"},
        {"kelp_credentials_copy", [](Objects&) { return kelp_credentials_copy(nullptr) == nullptr; }, "credentials"},
        {"kelp_credentials_eq", [](Objects& o) { return kelp_credentials_eq(nullptr, nullptr) && !kelp_credentials_eq(nullptr, o.credentials); }, nullptr},
        {"kelp_credentials_free", [](Objects&) { kelp_credentials_free(nullptr); return true; }, nullptr},
        {"kelp_credentials_get_ufrag_bytes(credentials)", [](Objects&) { char d[8]; return kelp_credentials_get_ufrag_bytes(nullptr, d) == 0; }, "credentials"},
        {"kelp_credentials_get_ufrag_bytes(dest)", [](Objects& o) { return kelp_credentials_get_ufrag_bytes(o.credentials, nullptr) == 0; }, "dest"},
    };
}
// clang-format on

// Every family, in this order.
const std::vector<Case>& cases() {
    // Built once, on first use, and shared by later calls. The rows hold only string literals and
    // functions without captures, so keeping them for the whole run ties up no library objects.
    static const std::vector<Case> table = [] {
        std::vector<Case> all;
        // The family functions share one signature, so the braces form a list of plain function
        // pointers. A new family must be added to this list, or its rows are never run.
        for (auto* family : {&address_cases, &candidate_cases, &turn_config_cases, &agent_cases,
                             &stream_cases, &component_cases, &credential_cases}) {
            auto part = family();
            // Appending keeps the rows in the order written, so a failing run reads in the same
            // order as the tables.
            all.insert(all.end(), part.begin(), part.end());
        }
        return all;
    }();
    return table;
}

// Runs each row on its own objects with its own capture, so neither changed state nor an earlier
// error line can affect the next row. The checks are EXPECT, so one failing row does not stop the
// rest.
TEST(CapiNullArguments, EveryExportAnswersNullWithItsDocumentedValueAndOneErrorLine) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.call);
        // Made before the capture starts, so output from setting up is not counted against the
        // row. Since locals are destroyed in reverse order, the capture also ends before these
        // objects are released.
        Objects objects;
        StderrCapture capture;
        const bool answered = c.run(objects);
        // Taken before the first check, so that standard error is back in place by the time any
        // failure is reported.
        const std::string err = capture.text();
        EXPECT_TRUE(answered);
        if (c.logged) {
            // The line is checked in three pieces, its source, its message and its level, so other
            // text around them, such as a time, does not matter.
            EXPECT_NE(err.find("kelp_proto::capi: "), std::string::npos) << err;
            // The colon and space in front make the whole argument name count. For a row with
            // config the text sought is ": config is NULL", which a line about tls_config would
            // not satisfy.
            EXPECT_NE(err.find(std::string(": ") + c.logged + " is NULL"), std::string::npos)
                << err;
            EXPECT_NE(err.find("ERROR"), std::string::npos) << err;
        } else {
            // For exports that accept null the capture must be completely empty, so a mere warning
            // or debug line would fail the row too.
            EXPECT_EQ(err, "");
        }
    }
}

// The calls above leave the objects usable: the agent still connects its data path as before.
TEST(CapiNullArguments, RefusedCallsLeaveTheAgentUsable) {
    Objects o;
    // Keeps the error lines expected from the next two calls out of the test output. Reading the
    // text afterwards ends the capture, so errors from the valid calls below would be visible.
    StderrCapture capture;
    kelp_stream_add_remote_candidate(o.stream, nullptr);
    kelp_stream_set_remote_credentials(o.stream, nullptr);
    (void)capture.text();
    // The stream does not take over this record, which Objects clears at the end of the test.
    kelp_stream_add_remote_candidate(o.stream, &o.candidate);
    size_t n = 0;
    // The null array again asks only for the count. The result of 1 shows both that the refused
    // null added nothing and that the valid candidate was accepted after it.
    kelp_stream_get_remote_candidates(o.stream, &n, nullptr);
    EXPECT_EQ(n, 1u);
    kelp_agent_poll(o.agent, NOW, &o.poll);
    // Only the closed tag is ruled out, because that is the answer a null agent gives. Which other
    // tag comes back does not matter here.
    EXPECT_NE(o.poll.tag, static_cast<uint32_t>(KELP_AGENT_POLL_CLOSED));
    // Releases whatever the poll result holds while the agent is still alive, since the destructor
    // of Objects does not clear it.
    kelp_agent_poll_clear(&o.poll);
}

}  // namespace
