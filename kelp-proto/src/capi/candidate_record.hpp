// Conversions between the agent's candidates and the C candidate record.
#pragma once

#include "candidate.hpp"
#include "kelp_proto.h"

namespace kelp_capi {

// Fills `out` (its old content is not released); the extensions are dropped.
void candidate_to_c(const kelp_ice::Candidate& candidate, KelpCandidate& out);
// A record that satisfies the filled-record rules; the result has no extensions.
kelp_ice::Candidate candidate_from_c(const KelpCandidate& candidate);

}  // namespace kelp_capi
