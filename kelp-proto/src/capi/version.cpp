// The library version, the first entry of the C interface.
#include "kelp_proto.h"

extern "C" const char* kelp_version(void) { return "0.1.0"; }
