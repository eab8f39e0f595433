// Reports of NULL pointer arguments.
#include "capi/arguments.hpp"

#include <string>

#include "agent_log.hpp"

namespace kelp_capi {

void null_argument(const char* function, const char* argument) {
    kelp_log::init_once();
    KELP_LOG(kelp_log::capi(), Error, "{}: {} is NULL", function, argument);
}

// Fields are tested in a fixed order and only the first gap is named. The related address is not
// tested because a candidate may lack one.
const char* missing_candidate_field(const KelpCandidate& candidate) {
    if (candidate.foundation == nullptr) return "foundation";
    if (candidate.address == nullptr) return "address";
    if (candidate.base_address == nullptr) return "base_address";
    return nullptr;
}

bool usable_candidate(const char* function, const char* argument, const KelpCandidate* candidate) {
    if (candidate == nullptr) {
        null_argument(function, argument);
        return false;
    }
    if (const char* field = missing_candidate_field(*candidate)) {
        // Builds a path such as "candidate->foundation" for the log. The temporary string lives
        // until the call ends, so its pointer stays valid throughout.
        null_argument(function, (std::string(argument) + "->" + field).c_str());
        return false;
    }
    return true;
}

}  // namespace kelp_capi
