// The UDP and TCP client kinds, their receive paths and the TurnClient dispatch.
#include "turn/client.hpp"

#include <fmt/format.h>

#include "log.hpp"

namespace reef_client {

namespace {

// Carries the plain UDP and TCP clients around a shared TURN protocol core. A UDP datagram is one
// whole message and goes straight to the core. TCP bytes first pass through a buffer kept per
// address pair, which cuts them into messages; a data connection starts out framed and turns into
// a raw byte stream once its bind succeeds. The core answers with offsets into the message, which
// convert turns into data the caller can hold. One TCP receive may leave further messages
// buffered, so callers need to follow it with poll_recv until that returns nothing.
coral_agent::StunAgent make_agent(TransportType t, const SocketAddr& local,
                                  const SocketAddr& remote, const TurnConfig& config) {
    auto b = coral_agent::StunAgent::builder(t, local);
    b.remote_addr(remote);
    // Without a configured timeout the agent keeps its own retransmission settings.
    if (config.request_rto()) b.request_retransmits(*config.request_rto());
    return b.build();
}

// The protocol core's answer for a message whose bytes are `item`: offsets are made relative to
// the received bytes when the item is their start, else the item's own copy is kept.
TurnClientRecvRet convert(const TurnRecvRet& r, Bytes item, bool owned, const Transmit& transmit) {
    switch (r.kind) {
        case TurnRecvRet::Kind::Handled:
        // The caller has nothing to do for a bound connection. The TCP receive path needs to know
        // of it and therefore looks at the core's answer itself instead of going through here.
        case TurnRecvRet::Kind::TcpConnectionBound:
            return TurnClientRecvRet::handled();
        case TurnRecvRet::Kind::Ignored:
            // An item put together from several reads is not contained in the latest transmit, so
            // its bytes are copied into a new one with the same addresses. Otherwise the transmit
            // goes back as received.
            if (!owned) return TurnClientRecvRet::ignore(transmit);
            return TurnClientRecvRet::ignore(
                Transmit{Data::owned(std::vector<std::uint8_t>(item.begin(), item.end())),
                         transmit.transport, transmit.from, transmit.to});
        // For an item that starts the received data the offsets fit that data directly: a start of
        // 36 and an end of 136 select 100 bytes with no copy. An assembled item is copied whole
        // first, so the same offsets still fit.
        case TurnRecvRet::Kind::PeerData: {
            auto data = owned
                            ? ReceivedData::range(
                                  Data::owned(std::vector<std::uint8_t>(item.begin(), item.end())),
                                  r.start, r.end)
                            : ReceivedData::range(transmit.data, r.start, r.end);
            return TurnClientRecvRet::peer_data({std::move(data), r.transport, r.peer});
        }
        case TurnRecvRet::Kind::PeerIcmp: {
            TurnClientRecvRet out{
                TurnClientRecvRet::Kind::PeerIcmp, std::nullopt, std::nullopt, {}};
            // ICMP details are plain values, so it does not matter who owns the message bytes.
            out.icmp = {r.transport, r.peer, r.icmp_type, r.icmp_code, r.icmp_data};
            return out;
        }
    }
    // Reached only if the kind holds none of the values listed above.
    return TurnClientRecvRet::handled();
}

}  // namespace

support::Result<TurnClientUdp, std::string> turn_client_allocate(const SocketAddr& local,
                                                                 const SocketAddr& remote,
                                                                 TurnConfig config) {
    REEF_SPAN(span, reef_log::protocol(), Info, "turn_client_allocate",
              fmt::format("local_addr={} remote_addr={} allocation_transport={}", local.to_string(),
                          remote.to_string(), coral_msg::to_string(config.allocation_transport())));
    // Peer data over TCP needs separate data connections, and only the TCP client keeps buffers
    // for those. The TCP variant below has no such restriction.
    if (config.allocation_transport() != TransportType::Udp)
        return support::fail(
            std::string("Attempt made to create a UDP TURN client without a UDP allocation"));
    auto p =
        TurnClientProtocol::create(make_agent(TransportType::Udp, local, remote, config), config);
    if (!p) return support::fail(std::move(p).error());
    return TurnClientUdp(std::move(*p));
}

support::Result<TurnClientTcp, std::string> turn_client_tcp_allocate(const SocketAddr& local,
                                                                     const SocketAddr& remote,
                                                                     TurnConfig config) {
    REEF_SPAN(span, reef_log::protocol(), Info, "turn_client_tcp_allocate",
              fmt::format("local_addr={} remote_addr={} allocation_transport={}", local.to_string(),
                          remote.to_string(), coral_msg::to_string(config.allocation_transport())));
    auto p =
        TurnClientProtocol::create(make_agent(TransportType::Tcp, local, remote, config), config);
    if (!p) return support::fail(std::move(p).error());
    return TurnClientTcp(std::move(*p));
}

TurnClientRecvRet TurnClientUdp::recv(Transmit transmit, Instant now) {
    // All three must match, because a UDP client has exactly one address pair; anything else is
    // handed back for another user of the socket.
    if (transmit.to != protocol_.local_addr() || transmit.transport != protocol_.transport() ||
        transmit.from != protocol_.remote_addr()) {
        REEF_LOG(reef_log::udp(), Trace, "received data not directed at us ({}) but for {}!",
                 protocol_.local_addr().to_string(), transmit.to.to_string());
        return TurnClientRecvRet::ignore(std::move(transmit));
    }
    // A view into the transmit, which therefore has to stay in place until convert has finished
    // with it.
    const Bytes bytes = transmit.data.bytes();
    auto m = coral_msg::message_from_bytes(bytes);
    // Without channel bindings a ChannelData frame has no peer: it is not ours either.
    if (!m) return TurnClientRecvRet::ignore(std::move(transmit));
    const auto r =
        protocol_.handle_message(*m, transmit.transport, transmit.from, transmit.to, now);
    // The item is the whole datagram, so the core's offsets already fit the received data and
    // nothing is copied.
    return convert(r, bytes, false, transmit);
}

TurnClientTcp::TurnClientTcp(TurnClientProtocol p) : protocol_(std::move(p)) {
    // The control connection needs its entry from the start, because recv ignores data for any
    // address pair without one.
    buffers_[{protocol_.local_addr(), protocol_.remote_addr()}] = IncomingTcpBuffer{};
}

support::Result<void, TcpAllocateError> TurnClientTcp::allocated_tcp_socket(
    std::uint32_t id, const Socket5Tuple& socket, const SocketAddr& peer,
    const std::optional<SocketAddr>& local, Instant now) {
    auto r = protocol_.allocated_tcp_socket(id, socket, peer, local, now);
    // A buffer is added only when the core accepted the socket and a local address was given; with
    // no local address there is no connection to read from.
    if (r && local) {
        IncomingTcpBuffer b;
        // The server's first words on a new data connection are STUN, the answer to the bind
        // request, so it is still framed here. The key uses the server's address, not the peer's,
        // since that is where the bytes come from.
        b.state = IncomingTcpBuffer::State::WaitingForConnectionBindResponse;
        buffers_[{*local, protocol_.remote_addr()}] = std::move(b);
    }
    return r;
}

bool TurnClientTcp::connection_closed(const SocketAddr& local, const SocketAddr& remote) {
    // Removes both the stream buffer and the core's record. The result comes from the core, and
    // the TLS client uses it to choose whether to report the close itself. Iterators to the erased
    // entry become invalid.
    buffers_.erase(Key{local, remote});
    return protocol_.remove_tcp_socket(local, remote);
}

TurnClientRecvRet TurnClientTcp::recv(Transmit transmit, Instant now) {
    // Unlike UDP, the destination is not compared here, because data connections have local
    // addresses of their own; the buffer lookup below settles it.
    if (transmit.transport != protocol_.transport() || transmit.from != protocol_.remote_addr()) {
        REEF_LOG(reef_log::tcp(), Trace, "received data not directed at us ({}) but for {}!",
                 protocol_.local_addr().to_string(), transmit.to.to_string());
        return TurnClientRecvRet::ignore(std::move(transmit));
    }
    const Key key{transmit.to, transmit.from};
    auto it = buffers_.find(key);
    if (it == buffers_.end()) return TurnClientRecvRet::ignore(std::move(transmit));
    const Bytes bytes = transmit.data.bytes();
    // Empty data stands for the end of the connection. The entry is erased here, so the function
    // must return without touching the iterator again.
    if (bytes.empty()) {
        (void)connection_closed(transmit.to, transmit.from);
        return TurnClientRecvRet::handled();
    }
    auto& entry = it->second;
    using State = IncomingTcpBuffer::State;
    switch (entry.state) {
        // After the bind every byte belongs to the peer, so nothing is parsed and the received
        // data is passed on whole.
        case State::Passthrough:
            return TurnClientRecvRet::peer_data(
                {ReceivedData::range(transmit.data, 0, bytes.size()), transmit.transport,
                 entry.peer});
        case State::PendingData: {
            // Bytes that came in right behind the bind response are older and must go first: 10
            // pending and 5 new ones are delivered as one block of 15.
            auto data = std::move(entry.pending);
            data.insert(data.end(), bytes.begin(), bytes.end());
            entry.pending = {};
            // Switching state together with emptying the pending bytes ensures they are delivered
            // once, not again by poll_recv.
            entry.state = State::Passthrough;
            return TurnClientRecvRet::peer_data(
                {ReceivedData::owned(std::move(data)), transmit.transport, entry.peer});
        }
        case State::Control: {
            auto item = reef_msg::incoming_tcp(entry.buffer, bytes, transmit.from);
            TurnClientRecvRet ret = TurnClientRecvRet::handled();
            // A stream whose framing is lost cannot be picked up again midway, so the buffer goes
            // and the core is told which local address failed.
            if (item.kind == reef_msg::FramedItem::Kind::Broken) {
                buffers_.erase(it);
                protocol_.tcp_stream_broken(transmit.to);
                return ret;
            }
            if (item.kind == reef_msg::FramedItem::Kind::Stun) {
                const Bytes stun = item.item(bytes);
                auto m = coral_msg::message_from_bytes(stun);
                // Only this item is lost; whatever follows it in the buffer can still be read by
                // poll_recv.
                if (!m) return TurnClientRecvRet::handled();
                const auto r = protocol_.handle_message(*m, transmit.transport, transmit.from,
                                                        transmit.to, now);
                ret = convert(r, stun, item.owned, transmit);
            } else if (item.kind == reef_msg::FramedItem::Kind::Channel) {
                // No channels are bound by this client, so a channel frame has no known peer and
                // is handed back as ignored.
                ret = convert(TurnRecvRet::ignored(), item.item(bytes), item.owned, transmit);
            }
            // Returned at once, leaving later items in the buffer for poll_recv, since one call
            // can report only one result.
            if (ret.kind == TurnClientRecvRet::Kind::PeerData ||
                ret.kind == TurnClientRecvRet::Kind::PeerIcmp)
                return ret;
            // The first item held nothing for the application, but the same read may have brought
            // more. This looks through all connections and may erase entries, so neither the
            // iterator nor the entry is used afterwards.
            if (auto pd = poll_recv(now)) {
                auto owned = std::move(pd->data).into_data();
                return TurnClientRecvRet::peer_data(
                    {ReceivedData::owned(std::move(owned).into_vec()), pd->transport, pd->peer});
            }
            return ret;
        }
        case State::WaitingForConnectionBindResponse: {
            auto item = reef_msg::incoming_tcp(entry.buffer, bytes, transmit.from);
            if (item.kind == reef_msg::FramedItem::Kind::Broken) {
                buffers_.erase(it);
                protocol_.tcp_stream_broken(transmit.to);
                return TurnClientRecvRet::handled();
            }
            if (item.kind == reef_msg::FramedItem::Kind::Channel)
                return convert(TurnRecvRet::ignored(), item.item(bytes), item.owned, transmit);
            // The response is still incomplete, so its bytes wait in the buffer for the next read.
            if (item.kind != reef_msg::FramedItem::Kind::Stun) return TurnClientRecvRet::handled();
            auto m = coral_msg::message_from_bytes(item.item(bytes));
            if (!m) return TurnClientRecvRet::handled();
            const auto raw =
                protocol_.handle_message(*m, transmit.transport, transmit.from, transmit.to, now);
            // Any other answer leaves the state as it is, and the connection goes on waiting for
            // its bind response.
            if (raw.kind == TurnRecvRet::Kind::TcpConnectionBound) {
                // What follows the response is raw peer data, not STUN. It has to leave the
                // framing buffer now, before anything tries to parse it as a message.
                auto rest = entry.buffer.take_remaining();
                entry.peer = raw.peer;
                if (rest.empty()) {
                    entry.state = State::Passthrough;
                } else {
                    if (!item.owned)
                        REEF_LOG(reef_log::tcp(), Trace,
                                 "Have {} bytes after success ConnectionBind from peer",
                                 rest.size());
                    entry.pending = std::move(rest);
                    // The caller is told only that the data was handled; the leftover bytes come
                    // out with the next recv on this connection or through poll_recv, whichever is
                    // first.
                    entry.state = State::PendingData;
                }
            }
            return TurnClientRecvRet::handled();
        }
    }
    return TurnClientRecvRet::handled();
}

std::optional<TurnPeerData> TurnClientTcp::poll_recv(Instant now) {
    using State = IncomingTcpBuffer::State;
    using Kind = reef_msg::FramedItem::Kind;
    // Broken connections are noted and erased after the loop, because erasing inside it would
    // invalidate the iteration.
    std::vector<Key> broken;
    std::optional<TurnPeerData> out;
    for (auto& [key, entry] : buffers_) {
        if (entry.state == State::Control) {
            // Works through the buffered messages until one yields peer data or no complete one is
            // left. Unparsable messages and channel frames are skipped.
            while (true) {
                auto item = entry.buffer.poll_recv();
                if (item.kind == Kind::Broken) broken.push_back(key);
                if (!item.has_item()) break;
                if (item.kind != Kind::Stun) continue;
                auto m = coral_msg::message_from_bytes(item.bytes);
                if (!m) continue;
                // The key holds the local address first, so its second part is the sender and its
                // first part the destination.
                const auto r =
                    protocol_.handle_message(*m, TransportType::Tcp, key.second, key.first, now);
                if (r.kind == TurnRecvRet::Kind::PeerData) {
                    // The offsets refer to this item's bytes, which are moved out whole so that
                    // they still apply.
                    out = TurnPeerData{
                        ReceivedData::range(Data::owned(std::move(item.bytes)), r.start, r.end),
                        r.transport, r.peer};
                    break;
                }
            }
        } else if (entry.state == State::WaitingForConnectionBindResponse) {
            // A single item is enough here: once the bind succeeds, the rest of the buffer is no
            // longer made of messages.
            auto item = entry.buffer.poll_recv();
            if (item.kind == Kind::Broken) broken.push_back(key);
            if (item.kind == Kind::Stun) {
                if (auto m = coral_msg::message_from_bytes(item.bytes)) {
                    const auto r = protocol_.handle_message(*m, TransportType::Tcp, key.second,
                                                            key.first, now);
                    if (r.kind == TurnRecvRet::Kind::TcpConnectionBound) {
                        entry.peer = r.peer;
                        auto rest = entry.buffer.take_remaining();
                        // The state is chosen before the bytes are moved away; the other way
                        // round, the emptiness test would look at a moved-from container.
                        entry.state = rest.empty() ? State::Passthrough : State::PendingData;
                        entry.pending = std::move(rest);
                    }
                }
            }
        } else if (entry.state == State::PendingData) {
            // The held bytes are delivered once, and the connection passes data straight through
            // from then on.
            entry.state = State::Passthrough;
            out = TurnPeerData{ReceivedData::owned(std::move(entry.pending)), TransportType::Tcp,
                               entry.peer};
            entry.pending = {};
        }
        // At most one piece of peer data per call; connections not reached yet keep theirs for the
        // next one.
        if (out) break;
    }
    // Runs even when there is data to return, so a broken stream is reported in the same call that
    // found it.
    for (const auto& key : broken) {
        buffers_.erase(key);
        protocol_.tcp_stream_broken(key.first);
    }
    return out;
}

}  // namespace reef_client
