/* The public header compiles as strict C99 and its functions link against the library. */
#include "kelp_proto.h"

#include <stdio.h>

int main(void) {
    uint32_t major = 9, minor = 9, patch = 9;
    kelp_version(&major, &minor, &patch);
    if (major != 0 || minor != 4 || patch != 3) {
        fprintf(stderr, "unexpected version %u.%u.%u\n", (unsigned)major, (unsigned)minor, (unsigned)patch);
        return 1;
    }
    return 0;
}
