/* The public header compiles as strict C99 and its functions link against the library: the
 * version, and a candidate record used the way a C caller uses it. */
#include "kelp_proto.h"

#include <stdio.h>
#include <string.h>

static int check_candidate(void) {
    const char* line = "a=candidate:1 1 TCP 2122318847 192.0.2.1 9 typ host tcptype passive";
    KelpCandidate c;
    char* text;
    int ok;
    if (kelp_candidate_init_from_sdp_string(&c, line) != KELP_PARSE_CANDIDATE_SUCCESS) return 0;
    text = kelp_candidate_to_sdp_string(&c);
    ok = strcmp(text, line) == 0 && c.tcp_type == KELP_TCP_TYPE_PASSIVE &&
         kelp_address_get_family(c.address) == KELP_ADDRESS_FAMILY_IPV4;
    kelp_string_free(text);
    kelp_candidate_clear(&c);
    return ok && kelp_candidate_init_from_sdp_string(&c, "candidate:1") ==
                     KELP_PARSE_CANDIDATE_ERROR_NOT_CANDIDATE;
}

int main(void) {
    uint32_t major = 9, minor = 9, patch = 9;
    kelp_version(&major, &minor, &patch);
    if (major != 0 || minor != 4 || patch != 3) {
        fprintf(stderr, "unexpected version %u.%u.%u\n", (unsigned)major, (unsigned)minor,
                (unsigned)patch);
        return 1;
    }
    if (!check_candidate()) {
        fprintf(stderr, "candidate record round trip failed\n");
        return 1;
    }
    return 0;
}
