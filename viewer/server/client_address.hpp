// The mailbox address of one client session: copyable, compared by the session it leads to.
// Sending through it never blocks; after the session has stopped the message is dropped.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace viewer {

class ClientSession;

// One server-to-client text, built once and shared unchanged by every outbox it is queued in.
using SharedText = std::shared_ptr<const std::string>;

enum class ClientType { Viewer = 0, Snapshot = 1 };
const char* client_type_name(ClientType type);

class ClientAddress {
public:
    ClientAddress(std::weak_ptr<ClientSession> session, std::uint64_t id)
        : session_(std::move(session)), id_(id) {}

    // Queues one text for the session (fire and forget).
    void send(SharedText text) const;

    std::uint64_t id() const { return id_; }
    std::string debug() const;
    bool operator==(const ClientAddress& other) const { return id_ == other.id_; }

private:
    std::weak_ptr<ClientSession> session_;
    std::uint64_t id_;
};

}  // namespace viewer
