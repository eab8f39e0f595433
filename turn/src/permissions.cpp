// Permissions: CREATE_PERMISSION requests and their answers.
#include <algorithm>

#include <fmt/format.h>

#include "log.hpp"
#include "turn/protocol.hpp"

namespace reef_client {

namespace msg = reef_msg;

// All checks come before the first change to the permission lists, so a refused call leaves them
// as they were. Success means only that the request is queued; the outcome arrives later as an
// event from handle_permission_response or from a timeout in poll.
support::Result<void, CreatePermissionError> TurnClientProtocol::create_permission(
    TransportType transport, const IpAddr& peer, Instant now) {
    const auto& log = reef_log::protocol();
    REEF_SPAN(span, log, Info, "turn_client_create_permission",
              fmt::format("transport={} peer_addr={}", coral_msg::to_string(transport),
                          peer.to_string()));
    auto refuse = [&](CreatePermissionError e) -> support::Result<void, CreatePermissionError> {
        REEF_LOG(log, Error, "error={}", to_string(e));
        return support::fail(e);
    };
    // The peer's address family must match the relayed address, so an IPv6 peer finds nothing when
    // the only allocation is IPv4.
    auto alloc = std::find_if(allocations_.begin(), allocations_.end(), [&](const Allocation& a) {
        return a.transport == transport && a.relayed_address.family == peer.family;
    });
    if (alloc == allocations_.end()) {
        REEF_LOG(log, Warn, "No allocation available to create this permission");
        return refuse(CreatePermissionError::NoAllocation);
    }
    // The allocation counts as expired from the very instant of expires_at. It is marked here
    // because poll may not have run since then.
    if (now >= alloc->expires_at) {
        alloc->expired = true;
        REEF_LOG(log, Warn, "Allocation has expired");
        return refuse(CreatePermissionError::NoAllocation);
    }
    auto existing = std::find_if(alloc->permissions.begin(), alloc->permissions.end(),
                                 [&](const Permission& p) { return p.ip == peer; });
    // An expired permission is replaced; a live one stays as it is.
    if (existing != alloc->permissions.end() && !existing->expired)
        return refuse(CreatePermissionError::AlreadyExists);
    // A request for this peer is already under way, and a second one would end in two permissions
    // for the same address.
    if (std::any_of(alloc->pending_permissions.begin(), alloc->pending_permissions.end(),
                    [&](const PendingPermission& p) { return p.permission.ip == peer; }))
        return refuse(CreatePermissionError::AlreadyExists);
    if (state_ != AuthStateKind::Authenticated) {
        REEF_LOG(log, Warn, "Not authenticated yet: {}", to_string(state_));
        return refuse(CreatePermissionError::NoAllocation);
    }
    // The iterator is still valid, as nothing above changes the permission list. The old expired
    // entry is dropped so that the answer adds a single new one.
    if (existing != alloc->permissions.end()) alloc->permissions.erase(existing);
    auto [t, id] = send_create_permission(peer, now);
    // The expiry of now is a placeholder. On success a fresh Permission is built whose lifetime
    // starts when the answer arrives.
    PendingPermission pending{Permission{false, now, peer, {}}, {id}};
    REEF_LOG(log, Info, "Creating {}", pending.permission.to_string());
    alloc->pending_permissions.push_back(std::move(pending));
    queue(std::move(t), true);
    return {};
}

// Matches the answer by transaction id, first against new permissions and then against refreshes
// of existing ones. False means the id belongs to neither, so the caller can look elsewhere.
bool TurnClientProtocol::handle_permission_response(const Message& m, Instant now) {
    const auto& log = reef_log::protocol();
    const auto id = m.transaction_id();
    const bool failed = m.has_class(coral_msg::MessageClass::Error);
    for (auto& a : allocations_) {
        auto it =
            std::find_if(a.pending_permissions.begin(), a.pending_permissions.end(),
                         [&](const PendingPermission& p) {
                             return std::find(p.transaction_ids.begin(), p.transaction_ids.end(),
                                              id) != p.transaction_ids.end();
                         });
        if (it == a.pending_permissions.end()) continue;
        // Copied first, because erasing the pending entry ends the life of what it points to.
        const auto ip = it->permission.ip;
        a.pending_permissions.erase(it);
        if (failed) {
            REEF_LOG(log, Warn, "Received error response to create permission request for {}",
                     ip.to_string());
            pending_events_.push_back(TurnEvent::permission_create_failed(a.transport, ip));
        } else {
            Permission p{false, now.add(PERMISSION_LIFETIME), ip, {}};
            REEF_LOG(log, Info, "Succesfully created {}", p.to_string());
            pending_events_.push_back(TurnEvent::permission_created(a.transport, ip));
            a.permissions.push_back(std::move(p));
        }
        return true;
    }
    for (auto& a : allocations_) {
        for (auto& p : a.permissions) {
            if (std::find(p.pending_refresh.begin(), p.pending_refresh.end(), id) ==
                p.pending_refresh.end())
                continue;
            // Clearing the list lets due_refresh send another request when the next refresh falls
            // due; while an id is stored, it skips this permission.
            p.pending_refresh.clear();
            if (failed) {
                REEF_LOG(log, Warn, "Received error response to create permission request for {}",
                         p.ip.to_string());
                // A refused refresh ends the permission at once, even if its old lifetime had time
                // left. The expired mark also lets create_permission replace it.
                p.expired = true;
                p.expires_at = now;
                pending_events_.push_front(TurnEvent::permission_create_failed(a.transport, p.ip));
            } else {
                // The new lifetime counts from the answer. A successful refresh raises no event,
                // as nothing has changed for the caller.
                p.expires_at = now.add(PERMISSION_LIFETIME);
            }
            return true;
        }
    }
    return false;
}

}  // namespace reef_client
