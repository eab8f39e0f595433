// The C TURN configuration record and the TLS configuration handle's payload.
#pragma once

#include "kelp_proto.h"
#include "turn_config.hpp"

struct KelpTurnConfig {
    kelp_ice::TurnServerConfig config;
};

// Payload of a reference-counted handle (capi/handle.hpp).
struct KelpTlsConfig {
    kelp_ice::TurnTlsConfig config;
};
