/* The public header compiles as strict C99 and its function links against the library. */
#include "kelp_proto.h"

#include <stdio.h>
#include <string.h>

int main(void) {
    const char *v = kelp_version();
    if (v == NULL || strcmp(v, "0.1.0") != 0) {
        fprintf(stderr, "unexpected version %s\n", v ? v : "(null)");
        return 1;
    }
    return 0;
}
