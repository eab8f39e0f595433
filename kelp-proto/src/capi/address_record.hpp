// The C address object and its conversions from and to the agent's socket addresses.
#pragma once

#include <cstdint>

#include "kelp_proto.h"
#include "stun/types.hpp"

struct KelpAddress {
    coral_msg::SocketAddr addr;
    // IPv6 only; 0 unless parsed from text that carries a scope id.
    std::uint32_t flowinfo = 0;
    std::uint32_t scope_id = 0;
    // Part of a transmit record's single allocation (capi/agent.cpp): released with the record.
    bool in_transmit = false;
};

namespace kelp_capi {

// A new object owned by the caller.
KelpAddress* address_to_c(const coral_msg::SocketAddr& addr);
// The address as a plain heap object, never part of a transmit record.
KelpAddress* address_copy(const KelpAddress& address);
// The socket address (flow information and scope id are not kept inside the agent).
inline coral_msg::SocketAddr address_from_c(const KelpAddress* address) {
    return address->addr;
}

}  // namespace kelp_capi
