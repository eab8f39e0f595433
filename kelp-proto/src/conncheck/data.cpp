// Application data over a selected pair, and the STUN agent of a pair the application chose.
#include <fmt/format.h>

#include "conncheck/checklist_set.hpp"
#include "conncheck/log.hpp"
#include "stun/writer.hpp"

namespace kelp_ice {

// Finds the STUN agent for the pair's transport, local base address and remote address, or makes
// one when the list has none, and returns its id, which send_data later looks up through
// local_stun_agent. An unknown checklist gives nullopt. After the call the agent is meant to treat
// the remote as a validated peer, which incoming_data_or_stun requires before it passes on
// application data.
std::optional<StunAgentId> ConnCheckListSet::agent_for_selected_pair(std::size_t checklist_id,
                                                                     const CandidatePair& pair) {
    auto* list = list_by_id(checklist_id);
    if (!list) return std::nullopt;
    const auto transport = pair.local.transport_type;
    const auto& remote = pair.remote.address;
    auto* agent = list->find_stun_agent(transport, pair.local.base_address, remote);
    if (!agent)
        agent = list->stun_agent_by_id(
            list->new_stun_agent_for(transport, pair.local.base_address, remote));
    if (!agent->agent.is_validated_peer(remote)) {
        // Let the agent see a completed exchange with the peer, so that it accepts its data.
        auto request = Message::builder_request(coral_msg::BINDING).finish();
        (void)coral_agent::stun_agent_send_request(agent->agent, request, remote,
                                                   Instant::from_nanos(0));
        // The answer is built here from the request itself, so both carry the same transaction id
        // and the agent can match them. What the send call returned was dropped above, so this
        // code hands no packet to the caller.
        auto req_msg = coral_msg::message_from_bytes(request);
        auto response = Message::builder_success_response(*req_msg).finish();
        auto resp_msg = coral_msg::message_from_bytes(response);
        (void)coral_agent::stun_handle_message(agent->agent, *resp_msg, remote);
    }
    return agent->id;
}

// Builds the transmission for one piece of application data but does not send it. A relayed local
// candidate goes through its TURN client, any other through the STUN agent named by the pair. A
// missing list, client or agent gives ResourceNotFound.
support::Result<Transmit, AgentError> ConnCheckListSet::send_data(std::size_t checklist_id,
                                                                  const SelectedPair& pair,
                                                                  coral_msg::Bytes data,
                                                                  Instant now) {
    const AgentError not_found{ErrorKind::ResourceNotFound, {}};
    auto* list = list_by_id(checklist_id);
    if (!list) return support::fail(not_found);
    const auto& local = pair.candidate_pair.local;
    const auto& remote = pair.candidate_pair.remote.address;
    if (local.candidate_type == CandidateType::Relayed) {
        auto* tc = list->turn_client_for_relayed_any(local.transport_type, local.base_address);
        if (!tc) return support::fail(not_found);
        // A TCP allocation carries the peer's plain TCP stream, so data is framed like the checks.
        auto payload = local.transport_type == TransportType::Tcp
                           ? coral_msg::Data::owned(tcp_frame(data))
                           : coral_msg::Data::borrowed(data);
        auto r = tc->client.send_to(local.transport_type, remote, std::move(payload), now);
        // Two outcomes end here, an error from the client and a success that holds no
        // transmission. Both are reported as ResourceNotFound.
        if (!r || !*r) return support::fail(not_found);
        CC_LOG(Trace,
               "sending {} bytes from {} {} through TURN server {} with allocation {} {} to {}",
               data.size(), coral_msg::to_string(tc->client.transport()),
               tc->client.local_addr().to_string(), tc->client.remote_addr().to_string(),
               coral_msg::to_string(local.transport_type), local.address.to_string(),
               remote.to_string());
        // The payload may still borrow the caller's bytes, so it is turned into an owned one
        // before it leaves.
        return std::move(**r).into_owned();
    }
    const auto* agent = list->stun_agent_by_id(pair.local_stun_agent);
    if (!agent) return support::fail(not_found);
    CC_LOG(Trace, "sending {} bytes directly over {} {} -> {}", data.size(),
           coral_msg::to_string(local.transport_type), local.address.to_string(),
           remote.to_string());
    const auto transport = agent->agent.transport();
    // UDP hands out the caller's own bytes: the C layer copies them once, into the record.
    auto bytes = transport == TransportType::Tcp ? coral_msg::Data::owned(tcp_frame(data))
                                                 : coral_msg::Data::borrowed(data);
    // For UDP the result only views the caller's data, so that buffer must outlive the Transmit.
    // The source is the agent's own local address, while the candidate's address is used just for
    // the log.
    return Transmit{std::move(bytes), transport, agent->agent.local_addr(), remote};
}

// True when the list exists and holds no queued received data. handle_incoming_data refuses direct
// bytes in the opposite case, so this tells beforehand whether it would take them.
bool ConnCheckListSet::direct_data_ready(std::size_t checklist_id) const {
    const auto* list = list_by_id(checklist_id);
    return list && !list->has_pending_recv();
}

}  // namespace kelp_ice
