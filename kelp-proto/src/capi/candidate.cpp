// The C candidate record: creation, SDP text, copies, comparison, release and setters.
#include <cstring>

#include "address.hpp"
#include "capi/address_record.hpp"
#include "capi/arguments.hpp"
#include "capi/candidate_record.hpp"
#include "capi/owned.hpp"

namespace kelp_capi {

namespace {

KelpTcpType tcp_type_to_c(const std::optional<kelp_ice::TcpType>& t) {
    // A candidate without a TCP type maps to the C value NONE, and tcp_type_from_c turns NONE back
    // into an empty optional, so the round trip loses nothing.
    if (!t) return KELP_TCP_TYPE_NONE;
    switch (*t) {
        case kelp_ice::TcpType::Active:
            return KELP_TCP_TYPE_ACTIVE;
        case kelp_ice::TcpType::Passive:
            return KELP_TCP_TYPE_PASSIVE;
        case kelp_ice::TcpType::So:
            return KELP_TCP_TYPE_SO;
    }
    return KELP_TCP_TYPE_NONE;
}

std::optional<kelp_ice::TcpType> tcp_type_from_c(KelpTcpType t) {
    switch (t) {
        case KELP_TCP_TYPE_ACTIVE:
            return kelp_ice::TcpType::Active;
        case KELP_TCP_TYPE_PASSIVE:
            return kelp_ice::TcpType::Passive;
        case KELP_TCP_TYPE_SO:
            return kelp_ice::TcpType::So;
        case KELP_TCP_TYPE_NONE:
            break;
    }
    // Reached for NONE and also for a number outside the enumeration, which a C caller can pass;
    // both count as having no TCP type.
    return std::nullopt;
}

// The record as kelp_candidate_init leaves it; takes over `address` as the base address.
void fill_new(KelpCandidate& out, size_t component_id, KelpCandidateType type,
              KelpTransportType transport, const char* foundation, KelpAddress* address) {
    out.component_id = component_id;
    out.candidate_type = type;
    out.transport_type = transport;
    out.foundation = string_to_c(foundation);
    out.priority = 0;
    // The address and base address start out equal but must be two objects, because
    // kelp_candidate_clear frees each of them. The copy goes here and the caller's own object
    // becomes the base address.
    out.address = kelp_address_copy(address);
    out.base_address = address;
    out.related_address = nullptr;
    out.tcp_type = KELP_TCP_TYPE_NONE;
    out.extensions = nullptr;
    out.extensions_len = 0;
}

}  // namespace

// Each pointer written here is a new allocation owned by the record, to be released with
// kelp_candidate_clear. What the record held before is overwritten without being freed, so it must
// be new or already cleared.
void candidate_to_c(const kelp_ice::Candidate& c, KelpCandidate& out) {
    out.component_id = c.component_id;
    out.candidate_type = static_cast<KelpCandidateType>(c.candidate_type);
    out.transport_type = static_cast<KelpTransportType>(c.transport_type);
    out.foundation = string_to_c(c.foundation);
    out.priority = c.priority;
    out.address = address_to_c(c.address);
    out.base_address = address_to_c(c.base_address);
    // Null stands for a missing related address; candidate_from_c reads it back the same way.
    out.related_address = c.related_address ? address_to_c(*c.related_address) : nullptr;
    out.tcp_type = tcp_type_to_c(c.tcp_type);
    out.extensions = nullptr;
    out.extensions_len = 0;
}

// Foundation, address and base address are used without a check, so they must not be null. Callers
// can establish this with usable_candidate. The result copies everything it needs and leaves the
// record's ownership as it was.
kelp_ice::Candidate candidate_from_c(const KelpCandidate& c) {
    kelp_ice::Candidate out;
    out.component_id = c.component_id;
    out.candidate_type = static_cast<kelp_ice::CandidateType>(c.candidate_type);
    out.transport_type = static_cast<coral_msg::TransportType>(c.transport_type);
    out.foundation = c.foundation;
    out.priority = c.priority;
    // Only the socket address crosses over, so a scope id in the C record does not survive the
    // conversion.
    out.address = address_from_c(c.address);
    out.base_address = address_from_c(c.base_address);
    if (c.related_address) out.related_address = address_from_c(c.related_address);
    out.tcp_type = tcp_type_from_c(c.tcp_type);
    return out;
}

}  // namespace kelp_capi

extern "C" {

KelpError kelp_candidate_init(KelpCandidate* candidate, size_t component_id,
                              KelpCandidateType candidate_type, KelpTransportType transport_type,
                              const char* foundation, KelpAddress* address) {
    KELP_REQUIRE(candidate, KELP_ERROR_FAILED);
    KELP_REQUIRE(foundation, KELP_ERROR_FAILED);
    KELP_REQUIRE(address, KELP_ERROR_FAILED);
    // The text is checked before anything is written. On any failure the record is untouched and
    // the address still belongs to the caller; on success the record takes it over.
    if (!kelp_ice::is_utf8(foundation)) return KELP_ERROR_FAILED;
    kelp_capi::fill_new(*candidate, component_id, candidate_type, transport_type, foundation,
                        address);
    return KELP_ERROR_SUCCESS;
}

KelpCandidate* kelp_candidate_new(size_t component_id, KelpCandidateType candidate_type,
                                  KelpTransportType transport_type, const char* foundation,
                                  KelpAddress* address) {
    KELP_REQUIRE(foundation, nullptr);
    KELP_REQUIRE(address, nullptr);
    if (!kelp_ice::is_utf8(foundation)) return nullptr;
    // All checks come before the allocation, so a null result leaves nothing to free and the
    // address still with the caller. After success the address is released through the candidate.
    auto* out = new KelpCandidate;
    kelp_capi::fill_new(*out, component_id, candidate_type, transport_type, foundation, address);
    return out;
}

int32_t kelp_candidate_init_from_sdp_string(KelpCandidate* candidate, const char* text) {
    KELP_REQUIRE(candidate, KELP_PARSE_CANDIDATE_ERROR_NOT_CANDIDATE);
    KELP_REQUIRE(text, KELP_PARSE_CANDIDATE_ERROR_NOT_CANDIDATE);
    auto parsed = kelp_ice::Candidate::from_sdp_string(text);
    // Parse errors are shifted by one and negated to keep 0 free for success: error number 0
    // becomes -1 and number 2 becomes -3. The record is not written in that case.
    if (!parsed) return -(static_cast<int32_t>(parsed.error()) + 1);
    kelp_capi::candidate_to_c(*parsed, *candidate);
    return 0;
}

KelpCandidate* kelp_candidate_new_from_sdp_string(const char* text) {
    KELP_REQUIRE(text, nullptr);
    auto parsed = kelp_ice::Candidate::from_sdp_string(text);
    // The reason for a parse failure is not reported here; kelp_candidate_init_from_sdp_string
    // returns it as a code.
    if (!parsed) return nullptr;
    auto* out = new KelpCandidate;
    kelp_capi::candidate_to_c(*parsed, *out);
    return out;
}

char* kelp_candidate_to_sdp_string(const KelpCandidate* candidate) {
    // The check has to come before the conversion, which reads the three required fields without
    // testing them. The returned text is the caller's and goes back through kelp_string_free.
    if (!kelp_capi::usable_candidate(__func__, "candidate", candidate)) return nullptr;
    return kelp_capi::string_to_c(kelp_capi::candidate_from_c(*candidate).to_sdp_string());
}

// Makes a deep copy, so source and destination can be released independently. The destination's
// old pointers are overwritten without being freed, hence it must hold nothing that still needs
// release. Missing text or addresses stay null in the copy.
void kelp_candidate_copy_into(const KelpCandidate* src, KelpCandidate* dest) {
    if (!src) return;
    KELP_REQUIRE(dest);
    dest->component_id = src->component_id;
    dest->candidate_type = src->candidate_type;
    dest->transport_type = src->transport_type;
    dest->foundation = src->foundation ? kelp_capi::string_to_c(src->foundation) : nullptr;
    dest->priority = src->priority;
    dest->address = kelp_address_copy(src->address);
    dest->base_address = kelp_address_copy(src->base_address);
    dest->related_address = kelp_address_copy(src->related_address);
    dest->tcp_type = src->tcp_type;
    dest->extensions = nullptr;
    dest->extensions_len = src->extensions_len;
}

KelpCandidate* kelp_candidate_copy(const KelpCandidate* candidate) {
    if (!candidate) return nullptr;
    // The new record is uninitialised at this point, which is fine because the copy assigns its
    // fields without reading them.
    auto* out = new KelpCandidate;
    kelp_candidate_copy_into(candidate, out);
    return out;
}

bool kelp_candidate_eq(const KelpCandidate* a, const KelpCandidate* b) {
    // Two null candidates are equal, and a null one never equals a record.
    if (a == nullptr || b == nullptr) return a == b;
    // strcmp may not be given null, so if either foundation is missing the pointers are compared
    // instead, which is true only when both are missing.
    const bool same_foundation = a->foundation == nullptr || b->foundation == nullptr
                                     ? a->foundation == b->foundation
                                     : std::strcmp(a->foundation, b->foundation) == 0;
    // Addresses are compared by content, not by pointer, and two missing ones count as equal. For
    // IPv6 the flow information and scope id count too, so candidates differing only in scope id
    // are unequal.
    return a->component_id == b->component_id && a->candidate_type == b->candidate_type &&
           a->transport_type == b->transport_type && same_foundation &&
           a->priority == b->priority && kelp_address_cmp(a->address, b->address) == 0 &&
           kelp_address_cmp(a->base_address, b->base_address) == 0 &&
           kelp_address_cmp(a->related_address, b->related_address) == 0 &&
           a->tcp_type == b->tcp_type;
}

// Releases what the record points to but not the record itself, so it suits records on the stack
// or inside a poll event. Each pointer is set to null after its release, which makes a repeated
// call harmless.
void kelp_candidate_clear(KelpCandidate* candidate) {
    if (!candidate) return;
    kelp_capi::string_release(candidate->foundation);
    candidate->foundation = nullptr;
    kelp_address_free(candidate->address);
    candidate->address = nullptr;
    kelp_address_free(candidate->base_address);
    candidate->base_address = nullptr;
    kelp_address_free(candidate->related_address);
    candidate->related_address = nullptr;
}

void kelp_candidate_free(KelpCandidate* candidate) {
    if (!candidate) return;
    kelp_candidate_clear(candidate);
    // This delete matches the new in the kelp_candidate_new functions and kelp_candidate_copy. A
    // record set up in the caller's own storage must be given to kelp_candidate_clear instead.
    delete candidate;
}

void kelp_candidate_set_priority(KelpCandidate* candidate, uint32_t priority) {
    KELP_REQUIRE(candidate);
    candidate->priority = priority;
}

void kelp_candidate_set_tcp_type(KelpCandidate* candidate, KelpTcpType tcp_type) {
    KELP_REQUIRE(candidate);
    candidate->tcp_type = tcp_type;
}

void kelp_candidate_set_base_address(KelpCandidate* candidate, KelpAddress* address) {
    // A null base address is refused and the old one stays, because conversion needs that field.
    // The setter for the related address accepts null.
    KELP_REQUIRE(address);
    if (candidate == nullptr) {
        // The address was handed over: it is released even though nothing takes it.
        kelp_address_free(address);
        kelp_capi::null_argument(__func__, "candidate");
        return;
    }
    // Storing first keeps a record that is handed its own base address valid.
    KelpAddress* old = candidate->base_address;
    candidate->base_address = address;
    // The previous address is freed unless it is the very object just stored, which would leave
    // the record pointing at released memory.
    if (old != address) kelp_address_free(old);
}

// Takes ownership of the address whether or not the candidate is null. Passing a null address
// removes the current related address: the old one is freed and the field becomes null.
void kelp_candidate_set_related_address(KelpCandidate* candidate, KelpAddress* address) {
    if (candidate == nullptr) {
        kelp_address_free(address);
        kelp_capi::null_argument(__func__, "candidate");
        return;
    }
    KelpAddress* old = candidate->related_address;
    candidate->related_address = address;
    if (old != address) kelp_address_free(old);
}

}  // extern "C"
