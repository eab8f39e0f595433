// The C credentials object: an ICE user fragment and password (or a TURN user name and password).
#pragma once

#include <string>

#include "kelp_proto.h"

struct KelpCredentials {
    std::string ufrag;
    std::string passwd;
};
