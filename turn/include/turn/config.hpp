// The configuration a TURN client is made from: credentials, allocation transport, address
// families, integrity algorithms, the anonymous user name setting and retransmission settings.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "stun/agent.hpp"
#include "stun/auth.hpp"
#include "stun/integrity.hpp"
#include "turn/attributes.hpp"

namespace reef_client {

using coral_agent::AnonymousUsername;
using coral_agent::RequestRto;
using coral_msg::IntegrityAlgorithm;
using coral_msg::TransportType;
using reef_msg::AddressFamily;

// Up to two distinct values held inline, in insertion order, never empty.
template <class T>
class SmallSet {
public:
    // Both slots start as copies of `first`, so T needs no default constructor. Only the leading
    // `size_` slots count: SmallSet(A) stores {A, A} but reports just A.
    explicit SmallSet(T first) : items_{first, first}, size_(1) {}
    // The span points into this object, so it must not outlive the set, and a later add, set or
    // remove can change what it shows.
    std::span<const T> items() const { return {items_.data(), size_}; }
    bool contains(T v) const {
        return std::find(items_.begin(), items_.begin() + size_, v) != items_.begin() + size_;
    }
    // A value already held changes nothing, and neither does a new one once both slots are taken.
    // Starting from {A}, add(A) keeps {A}, add(B) gives {A, B}, and add(C) still leaves {A, B}.
    void add(T v) {
        if (!contains(v) && size_ < items_.size()) items_[size_++] = v;
    }
    void set(T v) {
        items_[0] = v;
        size_ = 1;
    }
    // std::remove shifts the kept values to the front and returns their new end, from which the
    // size is recomputed. {A, B} without A becomes {B}; the slot behind it keeps a leftover value
    // that no longer counts.
    void remove(T v) {
        auto end = std::remove(items_.begin(), items_.begin() + size_, v);
        size_ = static_cast<std::size_t>(end - items_.begin());
    }
    std::size_t size() const { return size_; }
    // Written by hand because a defaulted comparison would also look at the unused slot. Order
    // matters: {A, B} and {B, A} are unequal.
    bool operator==(const SmallSet& o) const {
        return size_ == o.size_ &&
               std::equal(items_.begin(), items_.begin() + size_, o.items_.begin());
    }

private:
    std::array<T, 2> items_;
    std::size_t size_;
};

class TurnCredentials {
public:
    TurnCredentials(std::string username, std::string password)
        : username_(std::move(username)), password_(std::move(password)) {}
    const std::string& username() const { return username_; }
    const std::string& password() const { return password_; }
    // The password stays out.
    std::string debug_string() const;

private:
    std::string username_;
    std::string password_;
};

class TurnConfig {
public:
    explicit TurnConfig(TurnCredentials credentials) : credentials_(std::move(credentials)) {}

    const TurnCredentials& credentials() const { return credentials_; }
    TransportType allocation_transport() const { return allocation_transport_; }
    void set_allocation_transport(TransportType t) { allocation_transport_ = t; }
    std::span<const AddressFamily> address_families() const { return families_.items(); }
    // Extends the default rather than replacing it: adding IPV6 to a fresh configuration asks for
    // IPV4 and IPV6, while set_address_family(IPV6) leaves IPV6 alone.
    void add_address_family(AddressFamily f) { families_.add(f); }
    void set_address_family(AddressFamily f) { families_.set(f); }
    std::span<const IntegrityAlgorithm> supported_integrity() const { return integrity_.items(); }
    void add_supported_integrity(IntegrityAlgorithm a) { integrity_.add(a); }
    void set_supported_integrity(IntegrityAlgorithm a) { integrity_.set(a); }
    AnonymousUsername anonymous_username() const { return anonymous_username_; }
    void set_anonymous_username(AnonymousUsername a) { anonymous_username_ = a; }
    const std::optional<RequestRto>& request_rto() const { return rto_; }
    void set_request_rto(const RequestRto& rto) { rto_ = rto; }

private:
    TransportType allocation_transport_ = TransportType::Udp;
    SmallSet<AddressFamily> families_{AddressFamily::IPV4};
    TurnCredentials credentials_;
    SmallSet<IntegrityAlgorithm> integrity_{IntegrityAlgorithm::Sha1};
    AnonymousUsername anonymous_username_ = AnonymousUsername::Auto;
    // Empty until set_request_rto is called, so a reader can tell "not configured" from any
    // explicit setting.
    std::optional<RequestRto> rto_;
};

}  // namespace reef_client
