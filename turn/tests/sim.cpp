/*
 * Runs a TURN client in memory against a scripted server, with `now` as its clock. A test pulls a
 * request with `take`, has `Responder` build an answer with the same method and transaction id,
 * and hands that back through `deliver`, which presents it as coming from `SERVER`. `allocate` and
 * `permit` chain these steps to reach a usable allocation and a permission, in that order. Time
 * passes only when the test moves it, so paced requests need an explicit advance.
 */
#include "sim.hpp"

#include "turn/attributes.hpp"

namespace turn_sim {

// `bytes` must hold a decodable STUN message, as the result is dereferenced whether or not the
// expectation holds.
coral_msg::Message parse(const ByteVec& bytes) {
    auto m = coral_msg::message_from_bytes(bytes);
    EXPECT_TRUE(m.ok());
    return *m;
}

ByteVec data_indication(const SocketAddr& peer, const ByteVec& payload,
                        std::optional<coral_msg::AttributeType> extra) {
    // Made up front because the XOR-PEER-ADDRESS value is encoded with the same id that goes into
    // the header.
    const auto id = coral_msg::TransactionId::generate();
    auto w = coral_msg::Message::builder(
        coral_msg::MessageType::from_class_method(MessageClass::Indication, reef_msg::DATA), id);
    (void)w.add_attribute(reef_msg::XorPeerAddress(peer, id));
    (void)w.add_attribute(reef_msg::DataAttribute(coral_msg::Data::borrowed(payload)));
    // Goes last, so it does not shift the offset of the payload.
    if (extra) (void)w.add_attribute(coral_msg::RawAttribute::create(*extra, ByteVec{0, 0, 0, 0}));
    return std::move(w).finish();
}

std::vector<coral_msg::AttributeType> attribute_types(const ByteVec& bytes) {
    std::vector<coral_msg::AttributeType> out;
    auto m = parse(bytes);
    auto it = m.iter_attributes();
    while (auto a = it.next()) out.push_back(a->first.type);
    return out;
}

// User, password and realm must match the client's configuration and the realm sent by
// `challenge`; otherwise the two sides derive different keys and signed answers fail the integrity
// check.
Responder::Responder()
    : key_(coral_msg::long_term_key({"alice", "secret", "kelp.test"},
                                    coral_msg::IntegrityAlgorithm::Sha1)) {}

// `families` must not be empty. The first is set and then added again with the rest, which doesn't
// make it count twice: a single family still gives the 40-byte request.
Sim::Sim(TransportType connection, TransportType allocation, std::vector<AddressFamily> families) {
    TurnConfig config(TurnCredentials("alice", "secret"));
    config.set_allocation_transport(allocation);
    config.set_address_family(families.front());
    for (auto f : families) config.add_address_family(f);
    if (connection == TransportType::Udp) {
        client_.emplace(*turn_client_allocate(LOCAL, SERVER, config));
    } else {
        client_.emplace(*turn_client_tcp_allocate(LOCAL, SERVER, config));
    }
}

std::optional<ByteVec> Sim::take() {
    auto t = client_->poll_transmit(now);
    if (!t) return std::nullopt;
    // Copies the bytes out, so the result does not depend on the transmit.
    const auto b = t->data.bytes();
    return ByteVec(b.begin(), b.end());
}

std::vector<ByteVec> Sim::take_all() {
    std::vector<ByteVec> out;
    while (auto b = take()) out.push_back(std::move(*b));
    return out;
}

ByteVec Responder::respond(const ByteVec& request, MessageClass cls, const Attrs& attrs,
                           bool sign) const {
    const auto req = parse(request);
    auto w = coral_msg::Message::builder(
        coral_msg::MessageType::from_class_method(cls, req.method()), req.transaction_id());
    // Attributes go in before the integrity, which covers only what precedes it.
    if (attrs) attrs(w, req);
    if (sign) (void)w.add_message_integrity(key_, coral_msg::IntegrityAlgorithm::Sha1);
    return std::move(w).finish();
}

ByteVec Responder::sign(MessageWriter w) const {
    (void)w.add_message_integrity(key_, coral_msg::IntegrityAlgorithm::Sha1);
    return std::move(w).finish();
}

ByteVec Responder::error(const ByteVec& request, std::uint16_t code, bool sign) const {
    return respond(
        request, MessageClass::Error,
        [code](MessageWriter& w, const coral_msg::Message&) {
            (void)w.add_attribute(*coral_msg::ErrorCode::builder(code).build());
        },
        sign);
}

// Left unsigned, since a client that has not yet learned the realm has no key to check a signature
// with.
ByteVec Responder::challenge(const ByteVec& request, std::uint16_t code,
                             const std::string& n) const {
    return respond(
        request, MessageClass::Error,
        [&](MessageWriter& w, const coral_msg::Message&) {
            (void)w.add_attribute(*coral_msg::ErrorCode::builder(code).build());
            (void)w.add_attribute(*coral_msg::Realm::create("kelp.test"));
            (void)w.add_attribute(*coral_msg::Nonce::create(n));
        },
        false);
}

ByteVec Responder::allocated(const ByteVec& request, std::uint32_t lifetime,
                             const std::vector<SocketAddr>& relayed) const {
    return respond(
        request, MessageClass::Success, [&](MessageWriter& w, const coral_msg::Message& req) {
            for (const auto& r : relayed)
                (void)w.add_attribute(reef_msg::XorRelayedAddress(r, req.transaction_id()));
            (void)w.add_attribute(reef_msg::Lifetime(lifetime));
        });
}

TurnClientRecvRet Sim::deliver(const ByteVec& bytes, const SocketAddr& to) {
    // Kept in a member because the client only borrows the bytes: peer data it returns may point
    // into them, and stays valid until the next `deliver`.
    last_stream_bytes = bytes;
    const auto transport = client_->transport();
    return client_->recv(
        Transmit{coral_msg::Data::borrowed(last_stream_bytes), transport, SERVER, to}, now);
}

std::vector<TurnEvent> Sim::events() {
    std::vector<TurnEvent> out;
    while (auto e = client_->poll_event()) out.push_back(*e);
    return out;
}

void Sim::allocate(std::uint32_t lifetime, std::vector<SocketAddr> relayed) {
    auto initial = take();
    ASSERT_TRUE(initial);
    ASSERT_EQ(deliver(challenge(*initial, 401, nonce)).kind, TurnClientRecvRet::Kind::Handled);
    // The signed ALLOCATE may leave only 50 ms after the first one. The helper thus ends at the
    // instant a request was sent, and a test's next request has to wait as long again.
    advance(Duration::from_millis(50));
    auto auth = take();
    ASSERT_TRUE(auth);
    ASSERT_EQ(deliver(allocated(*auth, lifetime, relayed)).kind, TurnClientRecvRet::Kind::Handled);
    ASSERT_EQ(protocol().state(), AuthStateKind::Authenticated);
    (void)events();
}

// Needs an allocation for the peer's address family and an empty event queue, since exactly one
// event is expected at the end. Moves the clock on by 50 ms.
void Sim::permit(const SocketAddr& peer) {
    ASSERT_TRUE(
        client_->create_permission(protocol().allocation_transport(), IpAddr::of(peer), now).ok());
    advance(Duration::from_millis(50));
    auto req = take();
    ASSERT_TRUE(req);
    ASSERT_EQ(parse(*req).method(), reef_msg::CREATE_PERMISSION);
    deliver(respond(*req, MessageClass::Success));
    auto e = events();
    ASSERT_EQ(e.size(), 1u);
    ASSERT_EQ(e[0].kind, TurnEvent::Kind::PermissionCreated);
}

}  // namespace turn_sim
