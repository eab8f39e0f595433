// The library version.
#include "kelp_proto.h"

// Each pointer may be null, in which case its part is skipped.
extern "C" void kelp_version(uint32_t* major, uint32_t* minor, uint32_t* patch) {
    if (major) *major = 0;
    if (minor) *minor = 4;
    if (patch) *patch = 3;
}
