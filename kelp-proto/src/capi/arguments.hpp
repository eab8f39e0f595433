// Pointer arguments at the C boundary: a NULL where the export needs text, a record or a handle
// is answered with the export's documented error value and one error line, never a crash.
#pragma once

#include "kelp_proto.h"

namespace kelp_capi {

// Logs "<function>: <argument> is NULL" at error level (setting up logging first if no agent did).
void null_argument(const char* function, const char* argument);

// The first field a filled candidate record must hold and does not ("foundation", "address",
// "base_address"), or NULL when the record is complete.
const char* missing_candidate_field(const KelpCandidate& candidate);

// Logs and returns false when `candidate` is NULL or lacks a field conversion needs.
bool usable_candidate(const char* function, const char* argument, const KelpCandidate* candidate);

}  // namespace kelp_capi

// Returns the remaining arguments (nothing for a void export) when `arg` is NULL.
#define KELP_REQUIRE(arg, ...)                          \
    do {                                                \
        if ((arg) == nullptr) {                         \
            ::kelp_capi::null_argument(__func__, #arg); \
            return __VA_ARGS__;                         \
        }                                               \
    } while (0)
