// Dispatch of TurnClient to the kind it holds.
#include "turn/turn_client.hpp"

namespace reef_client {

namespace {

// Inherits the call operator of each lambda, so that std::visit picks one by ordinary overload
// resolution on the held alternative.
template <class... F>
struct overloaded : F... {
    using F::operator()...;
};
// Lets the lambda types be deduced from the braces, as closure types cannot be written out.
template <class... F>
overloaded(F...) -> overloaded<F...>;

}  // namespace

TurnClientProtocol& TurnClient::protocol() {
    // The explicit reference return matters: with a deduced return type the lambda would yield a
    // copy of the protocol, and changes made through it would be lost.
    return std::visit([](auto& c) -> TurnClientProtocol& { return c.protocol(); }, kind_);
}

const TurnClientProtocol& TurnClient::protocol() const {
    return std::visit([](const auto& c) -> const TurnClientProtocol& { return c.protocol(); },
                      kind_);
}

// The TLS kinds drive their sessions around the protocol; the plain kinds are the protocol.
template <class C>
concept TlsKind = requires(C& c, Instant now) {
    // Having a callable poll(Instant) is the whole test. Giving a plain kind such a member would
    // switch it to the TLS branch in every method below. The visitors pass decltype(c), a
    // reference type, which collapses harmlessly in C&.
    c.poll(now);
};

std::optional<Transmit> TurnClient::poll_transmit(Instant now) {
    return std::visit(
        [&](auto& c) {
            // The branch not taken is discarded per alternative, so plain kinds compile without a
            // poll_transmit of their own.
            if constexpr (TlsKind<decltype(c)>)
                return c.poll_transmit(now);
            else
                return c.protocol().poll_transmit(now);
        },
        kind_);
}

TurnPollRet TurnClient::poll(Instant now) {
    return std::visit(
        [&](auto& c) {
            if constexpr (TlsKind<decltype(c)>)
                return c.poll(now);
            else
                return c.protocol().poll(now);
        },
        kind_);
}

// Each kind supplies its own recv, so no branch is needed. Moving the transmit inside the visitor
// is sound because the visitor runs once, for the held alternative.
TurnClientRecvRet TurnClient::recv(Transmit transmit, Instant now) {
    return std::visit([&](auto& c) { return c.recv(std::move(transmit), now); }, kind_);
}

std::optional<TurnPeerData> TurnClient::poll_recv(Instant now) {
    // For UDP both lambdas match equally well, and the non-template one wins. The return types are
    // spelled out because std::visit requires the same type from every alternative, and a bare
    // nullopt would differ.
    return std::visit(
        overloaded{[](TurnClientUdp&) -> std::optional<TurnPeerData> { return std::nullopt; },
                   [&](auto& c) -> std::optional<TurnPeerData> { return c.poll_recv(now); }},
        kind_);
}

support::Result<std::optional<Transmit>, SendError> TurnClient::send_to(TransportType t,
                                                                        const SocketAddr& to,
                                                                        Data data, Instant now) {
    return std::visit(
        [&](auto& c) -> support::Result<std::optional<Transmit>, SendError> {
            if constexpr (TlsKind<decltype(c)>) {
                return c.send_to(t, to, std::move(data), now);
            } else {
                // Plain kinds take two steps: the protocol chooses the addresses and the form of
                // the payload, then build_turn_transmit turns that into the outgoing transmit.
                // Either step can fail, and its error is passed on unchanged.
                auto p = c.protocol().send_to(t, to, std::move(data), now);
                if (!p) return support::fail(p.error());
                auto wire = build_turn_transmit(std::move(*p));
                if (!wire) return support::fail(wire.error());
                // A plain kind has a transmit on every success; the optional is there for the
                // return type shared with the TLS kinds.
                return std::optional<Transmit>(std::move(*wire));
            }
        },
        kind_);
}

support::Result<void, DeleteError> TurnClient::delete_allocations(Instant now) {
    return std::visit(
        [&](auto& c) {
            if constexpr (TlsKind<decltype(c)>)
                return c.delete_allocations(now);
            else
                return c.protocol().delete_allocations(now);
        },
        kind_);
}

support::Result<void, CreatePermissionError> TurnClient::create_permission(TransportType t,
                                                                           const IpAddr& peer,
                                                                           Instant now) {
    return std::visit(
        [&](auto& c) {
            if constexpr (TlsKind<decltype(c)>)
                return c.create_permission(t, peer, now);
            else
                return c.protocol().create_permission(t, peer, now);
        },
        kind_);
}

support::Result<void, TcpConnectError> TurnClient::tcp_connect(const SocketAddr& peer,
                                                               Instant now) {
    return std::visit(
        [&](auto& c) {
            if constexpr (TlsKind<decltype(c)>)
                return c.tcp_connect(peer, now);
            else
                return c.protocol().tcp_connect(peer, now);
        },
        kind_);
}

support::Result<void, TcpAllocateError> TurnClient::allocated_tcp_socket(
    std::uint32_t id, const Socket5Tuple& socket, const SocketAddr& peer,
    const std::optional<SocketAddr>& local, Instant now) {
    // Called on the kind itself rather than on its protocol, unlike tcp_connect above, so each
    // kind has to provide this method.
    return std::visit([&](auto& c) { return c.allocated_tcp_socket(id, socket, peer, local, now); },
                      kind_);
}

std::string TurnClient::debug_string() const {
    // There is no generic fallback here, so an alternative added to kind_ fails to compile until
    // it gets a label.
    return std::visit(
        overloaded{
            [](const TurnClientUdp& c) { return "Udp(" + c.debug_string() + ")"; },
            [](const TurnClientTcp& c) { return "Tcp(" + c.debug_string() + ")"; },
            [](const TurnClientOpensslTls& c) { return "Openssl(" + c.debug_string() + ")"; },
            [](const TurnClientBuiltinTls& c) { return "BuiltinTls(" + c.debug_string() + ")"; }},
        kind_);
}

}  // namespace reef_client
