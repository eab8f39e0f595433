/* The C interface of the kelp_proto ICE library (RFC 8445). C99; every exported symbol starts
 * with kelp_.
 *
 * The library does no I/O, starts no threads and reads no clock: the caller owns the sockets,
 * hands in the time and every received packet, and sends what the library hands out.
 *
 * Driving an agent (the loop every caller writes):
 *   1. kelp_agent_new, kelp_agent_add_stream, kelp_stream_add_component, set the local and remote
 *      credentials (kelp_stream_set_local_credentials, kelp_stream_set_remote_credentials).
 *   2. kelp_component_gather_candidates with the caller's sockets; signal each gathered candidate
 *      to the peer (kelp_candidate_to_sdp_string) and hand it to
 *      kelp_stream_add_local_gathered_candidate; add the peer's candidates with
 *      kelp_stream_add_remote_candidate; end both lists with kelp_stream_end_of_local_candidates
 *      and kelp_stream_end_of_remote_candidates.
 *   3. Loop: call kelp_agent_poll(now) and act on its result until it returns
 *      KELP_AGENT_POLL_WAIT_UNTIL (or KELP_AGENT_POLL_CLOSED); then drain the transmit queue
 *      (kelp_agent_poll_transmit until it returns the empty record, sending each one); then wait
 *      until the returned time or until a socket is readable. Hand every received packet to
 *      kelp_stream_handle_incoming_data, deliver the data it returns, and poll and drain again
 *      at once: received checks queue answers and may change states.
 *   4. Once KELP_AGENT_POLL_SELECTED_PAIR came, kelp_component_send builds the application's
 *      datagrams; send them like the others.
 *
 * Logging: records go to standard error, coloured only when it is a terminal and NO_COLOR is
 * unset. KELP_LOG ("kelp_proto=debug", "kelp_proto::conncheck=trace,error", ...) is read once, at
 * the first kelp_agent_new (or the first refused argument); unset or unparsable it logs errors
 * only. A host that set up the same logging first keeps its own set-up. Passwords are never
 * logged.
 *
 * Pointer arguments: an export documented to accept NULL says so; any other NULL pointer (a
 * handle, a text, a record or one of its required fields) is refused: the export logs an error
 * naming the argument and returns the value its documentation gives for failure, changing
 * nothing. */
#ifndef KELP_PROTO_H
#define KELP_PROTO_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(KELP_PROTO_BUILD)
#define KELP_API __attribute__((visibility("default")))
#else
#define KELP_API
#endif

/* Records and codes
 *
 * Status codes, transports, candidate records, addresses, and the opaque TURN, TLS and
 * credentials objects that several families share. Everything the library returns is new and
 * belongs to the caller, who releases it with the matching _free, _clear or _unref call. */

/* Status of the exports that return one: 0 success, negative failure. Each export lists the
 * codes it can return. */
typedef int32_t KelpError;
/* The call did what it says. */
#define KELP_ERROR_SUCCESS 0
/* The call was refused and changed nothing: a NULL or unusable argument, no selected pair to
 * send on, candidates that cannot form a pair. The log says why. */
#define KELP_ERROR_FAILED (-1)
/* The agent handle behind a stream or component is gone (its last kelp_agent_unref ran). */
#define KELP_ERROR_RESOURCE_NOT_FOUND (-2)
/* The operation was started before on the same object (gathering on a component). */
#define KELP_ERROR_ALREADY_IN_PROGRESS (-3)

typedef enum KelpTransportType {
    KELP_TRANSPORT_TYPE_UDP = 0,
    KELP_TRANSPORT_TYPE_TCP = 1
} KelpTransportType;

typedef enum KelpAddressFamily {
    KELP_ADDRESS_FAMILY_IPV4 = 1,
    KELP_ADDRESS_FAMILY_IPV6 = 2
} KelpAddressFamily;

typedef enum KelpCandidateType {
    KELP_CANDIDATE_TYPE_HOST = 0,
    KELP_CANDIDATE_TYPE_PEER_REFLEXIVE = 1,
    KELP_CANDIDATE_TYPE_SERVER_REFLEXIVE = 2,
    KELP_CANDIDATE_TYPE_RELAYED = 3
} KelpCandidateType;

/* NONE is the value of every UDP candidate; TCP candidates carry one of the others. */
typedef enum KelpTcpType {
    KELP_TCP_TYPE_NONE = 0,
    KELP_TCP_TYPE_ACTIVE = 1,
    KELP_TCP_TYPE_PASSIVE = 2,
    KELP_TCP_TYPE_SO = 3
} KelpTcpType;

/* Results of kelp_candidate_init_from_sdp_string. */
typedef enum KelpParseCandidateError {
    KELP_PARSE_CANDIDATE_SUCCESS = 0,
    /* The text does not start with "a=candidate:" (a bare "candidate:..." line, as some
     * signalling carries it, needs the "a=" put in front), or a NULL argument. */
    KELP_PARSE_CANDIDATE_ERROR_NOT_CANDIDATE = -1,
    /* No foundation (it is up to 32 letters, digits, '+' or '-'). */
    KELP_PARSE_CANDIDATE_ERROR_BAD_FOUNDATION = -2,
    /* The component id is not a decimal number from 1 to 999. */
    KELP_PARSE_CANDIDATE_ERROR_BAD_COMPONENT_ID = -3,
    /* The transport is neither "UDP" nor "TCP" (any case), or "tcptype" is not active, passive
     * or so. */
    KELP_PARSE_CANDIDATE_ERROR_BAD_TRANSPORT_TYPE = -4,
    /* The priority is not a decimal 32-bit number. */
    KELP_PARSE_CANDIDATE_ERROR_BAD_PRIORITY = -5,
    /* The connection address is not an IP literal, or the port or a related address is bad. */
    KELP_PARSE_CANDIDATE_ERROR_BAD_ADDRESS = -6,
    /* "typ" is missing or not host, srflx, prflx or relay. */
    KELP_PARSE_CANDIDATE_ERROR_BAD_CANDIDATE_TYPE = -7,
    /* An extension attribute without its name or its value. */
    KELP_PARSE_CANDIDATE_ERROR_BAD_EXTENSION = -8,
    /* Anything else: not UTF-8, a missing separator. */
    KELP_PARSE_CANDIDATE_ERROR_MALFORMED = -9
} KelpParseCandidateError;

/* Integrity algorithms a TURN client may use. */
typedef enum KelpIntegrityAlgorithm {
    KELP_INTEGRITY_ALGORITHM_SHA1 = 0,
    KELP_INTEGRITY_ALGORITHM_SHA256 = 1
} KelpIntegrityAlgorithm;

/* Whether a TURN client sends its user name anonymously (userhash). */
typedef enum KelpAnonymousUsername {
    KELP_ANONYMOUS_USERNAME_AUTO = 0,
    KELP_ANONYMOUS_USERNAME_REQUIRED = 1,
    KELP_ANONYMOUS_USERNAME_DISABLED = -1
} KelpAnonymousUsername;

/* Kinds of TLS configuration handle. */
#define KELP_TLS_CONFIG_OPENSSL 1
#define KELP_TLS_CONFIG_BUILTIN 2

/* An IPv4 or IPv6 socket address (opaque). */
typedef struct KelpAddress KelpAddress;
/* ICE credentials: user fragment and password (opaque; exports in the credentials family). */
typedef struct KelpCredentials KelpCredentials;
/* How to reach one TURN server and what to ask it for (opaque). */
typedef struct KelpTurnConfig KelpTurnConfig;
/* A reference-counted TLS or DTLS client configuration for TURN connections (opaque). */
typedef struct KelpTlsConfig KelpTlsConfig;

/* One candidate. A record filled by the library owns foundation and the three addresses. */
typedef struct KelpCandidate {
    size_t component_id;
    KelpCandidateType candidate_type;
    KelpTransportType transport_type;
    char *foundation; /* NUL-terminated UTF-8; NULL only after clearing */
    uint32_t priority;
    KelpAddress *address;         /* never NULL in a filled record */
    KelpAddress *base_address;    /* never NULL in a filled record */
    KelpAddress *related_address; /* NULL when absent */
    KelpTcpType tcp_type;         /* set exactly for TCP candidates */
    void *extensions;             /* reserved: always NULL */
    size_t extensions_len;        /* reserved: always 0 */
} KelpCandidate;

/* A record of three words: a tag, a pointer to bytes and their count. */
typedef struct KelpData {
    uintptr_t tag;
    const uint8_t *ptr;
    size_t len;
} KelpData;

/* Addresses, strings, byte buffers and version */

/* Family 1 reads 4 bytes as IPv4; any other value reads 16 bytes as IPv6. Release with
 * kelp_address_free. NULL only for NULL bytes. */
KELP_API KelpAddress *kelp_address_new_from_bytes(uint32_t family, const uint8_t *bytes,
                                                  uint16_t port);
/* "192.0.2.1:3478" or "[2001:db8::1]:443" ("[fe80::1%2]:9" with a scope id), the whole text;
 * NULL for anything else and for NULL. */
KELP_API KelpAddress *kelp_address_new_from_string(const char *text);
/* A new equal address; accepts NULL and returns NULL for it. */
KELP_API KelpAddress *kelp_address_copy(const KelpAddress *address);
/* Accepts NULL (ignored). The addresses of a KelpTransmit belong to the record: this leaves
 * them alone and kelp_transmit_clear releases them. */
KELP_API void kelp_address_free(KelpAddress *address);
/* KELP_ADDRESS_FAMILY_IPV4 or KELP_ADDRESS_FAMILY_IPV6; 0 for NULL. */
KELP_API uint32_t kelp_address_get_family(const KelpAddress *address);
/* 0 for NULL. */
KELP_API uint16_t kelp_address_get_port(const KelpAddress *address);
/* Writes 4 or 16 bytes in network order into `dest` (room for 16) and returns the count; 0 for
 * a NULL argument. */
KELP_API size_t kelp_address_get_address_bytes(const KelpAddress *address, uint8_t *dest);
/* -1, 0 or 1: NULL first, IPv4 before IPv6, then address, port, flow information, scope id.
 * Accepts NULL for either. */
KELP_API int kelp_address_cmp(const KelpAddress *a, const KelpAddress *b);

/* Releases text handed out by the library; accepts NULL (ignored). */
KELP_API void kelp_string_free(char *text);
/* Releases a byte buffer handed out by the library; accepts NULL (ignored). */
KELP_API void kelp_free_data(uint8_t *data);
/* The record's bytes; NULL for NULL. */
KELP_API const uint8_t *kelp_data_ptr(const KelpData *data);
/* The record's count; 0 for NULL. */
KELP_API size_t kelp_data_len(const KelpData *data);

/* Writes 0, 4 and 3 through the pointers that are not NULL (each may be NULL). */
KELP_API void kelp_version(uint32_t *major, uint32_t *minor, uint32_t *patch);

/* Candidates */

/* Fills `candidate`: foundation copied, address copied, base_address = `address` itself (the
 * record takes it over), priority 0, no related address, TCP type none.
 * Returns KELP_ERROR_SUCCESS, or KELP_ERROR_FAILED (record untouched, address still the
 * caller's) for a NULL argument or a foundation that is not UTF-8. */
KELP_API KelpError kelp_candidate_init(KelpCandidate *candidate, size_t component_id,
                                       KelpCandidateType candidate_type,
                                       KelpTransportType transport_type, const char *foundation,
                                       KelpAddress *address);
/* As kelp_candidate_init into a new heap record; NULL on failure (address still the
 * caller's). Release with kelp_candidate_free. */
KELP_API KelpCandidate *kelp_candidate_new(size_t component_id, KelpCandidateType candidate_type,
                                           KelpTransportType transport_type, const char *foundation,
                                           KelpAddress *address);
/* Parses one SDP candidate attribute line (RFC 8839, with the TCP types of RFC 6544): the text
 * must start with "a=candidate:" and carry no line terminator.
 * Returns KELP_PARSE_CANDIDATE_SUCCESS, or one of the KelpParseCandidateError codes (a NULL
 * argument gives KELP_PARSE_CANDIDATE_ERROR_NOT_CANDIDATE); the record is written only on
 * success, and then owns new foundation and address objects (kelp_candidate_clear). */
KELP_API int32_t kelp_candidate_init_from_sdp_string(KelpCandidate *candidate, const char *text);
/* As kelp_candidate_init_from_sdp_string into a new heap record, or NULL on any parse error
 * and for NULL. */
KELP_API KelpCandidate *kelp_candidate_new_from_sdp_string(const char *text);
/* The "a=candidate:" text without line terminator; release with kelp_string_free. NULL for
 * NULL or for a record without foundation, address or base address (a cleared one). */
KELP_API char *kelp_candidate_to_sdp_string(const KelpCandidate *candidate);
/* A deep copy on the heap; accepts NULL and returns NULL for it. */
KELP_API KelpCandidate *kelp_candidate_copy(const KelpCandidate *candidate);
/* Deep copy into `dest` (its old content is not released). Accepts a NULL source (nothing is
 * written); a NULL `dest` is refused. */
KELP_API void kelp_candidate_copy_into(const KelpCandidate *src, KelpCandidate *dest);
/* Every field but the extensions; addresses by kelp_address_cmp. Accepts NULL records (equal
 * only to NULL) and NULL fields (equal only to NULL). */
KELP_API bool kelp_candidate_eq(const KelpCandidate *a, const KelpCandidate *b);
/* Releases foundation and addresses and NULLs them; accepts NULL (ignored); clearing twice is
 * harmless. */
KELP_API void kelp_candidate_clear(KelpCandidate *candidate);
/* Clears and releases a heap record; accepts NULL (ignored). */
KELP_API void kelp_candidate_free(KelpCandidate *candidate);
/* The setters change nothing for a NULL record. */
KELP_API void kelp_candidate_set_priority(KelpCandidate *candidate, uint32_t priority);
KELP_API void kelp_candidate_set_tcp_type(KelpCandidate *candidate, KelpTcpType tcp_type);
/* Takes over `address` and releases the previous base address. A NULL address is refused
 * (record unchanged); with a NULL record the address is released. */
KELP_API void kelp_candidate_set_base_address(KelpCandidate *candidate, KelpAddress *address);
/* Takes over `address` (NULL removes it) and releases the previous related address; with a
 * NULL record the address is released. */
KELP_API void kelp_candidate_set_related_address(KelpCandidate *candidate, KelpAddress *address);

/* TURN and TLS configuration */

/* Client transport 0 UDP or 1 TCP; the address and credentials are copied (ufrag = TURN user
 * name). Allocation transport UDP, families [IPv4], integrity [SHA-1], anonymous user name auto,
 * no TLS. Release with kelp_turn_config_free unless handed to gathering. NULL for a NULL
 * argument.
 *
 * With client transport TCP the agent asks for the connection to the TURN server:
 * kelp_agent_poll returns KELP_AGENT_POLL_ALLOCATE_SOCKET with `from` = the local IP given to
 * gathering with port 9 (a placeholder: bind any port) and `to` = the server; the caller
 * connects and answers with kelp_stream_handle_allocated_socket (the connection's real local
 * address, or NULL when it failed), then passes the bytes the connection receives to
 * kelp_stream_handle_incoming_data with transport TCP. A refused password ends that server's
 * gathering at once with an error in the log; gathering completes without its candidate. */
KELP_API KelpTurnConfig *kelp_turn_config_new(uint32_t client_transport,
                                              const KelpAddress *turn_server,
                                              const KelpCredentials *credentials);
/* A deep copy (sharing the TLS configuration); NULL for NULL. */
KELP_API KelpTurnConfig *kelp_turn_config_copy(const KelpTurnConfig *config);
/* Accepts NULL (ignored). */
KELP_API void kelp_turn_config_free(KelpTurnConfig *config);
/* The getters below answer 0 (or NULL, or KELP_ANONYMOUS_USERNAME_AUTO) for a NULL
 * configuration; the setters change nothing. */
KELP_API uint32_t kelp_turn_config_get_client_transport(const KelpTurnConfig *config);
/* A new address; release with kelp_address_free. */
KELP_API KelpAddress *kelp_turn_config_get_addr(const KelpTurnConfig *config);
/* New credentials (ufrag = user name); release with kelp_credentials_free. */
KELP_API KelpCredentials *kelp_turn_config_get_credentials(const KelpTurnConfig *config);
KELP_API uint32_t kelp_turn_config_get_allocation_transport(const KelpTurnConfig *config);
/* A TCP allocation (RFC 6062) needs client transport TCP. */
KELP_API void kelp_turn_config_set_allocation_transport(KelpTurnConfig *config,
                                                        uint32_t allocation_transport);
/* 1 means IPv4, any other value IPv6; an entry already listed is not added again. */
KELP_API void kelp_turn_config_add_address_family(KelpTurnConfig *config, uint32_t family);
KELP_API void kelp_turn_config_set_address_family(KelpTurnConfig *config, uint32_t family);
/* With `families` NULL stores the entry count in *n; otherwise *n is the capacity on entry and
 * the number of codes written on return. A NULL `n` is refused; a NULL configuration stores 0. */
KELP_API void kelp_turn_config_get_address_families(const KelpTurnConfig *config, size_t *n,
                                                    uint32_t *families);
KELP_API void kelp_turn_config_add_supported_integrity(KelpTurnConfig *config, uint32_t integrity);
KELP_API void kelp_turn_config_set_supported_integrity(KelpTurnConfig *config, uint32_t integrity);
/* As kelp_turn_config_get_address_families. */
KELP_API void kelp_turn_config_get_supported_integrity(const KelpTurnConfig *config, size_t *n,
                                                       uint32_t *integrity);
KELP_API int32_t kelp_turn_config_get_anonymous_username(const KelpTurnConfig *config);
KELP_API void kelp_turn_config_set_anonymous_username(KelpTurnConfig *config,
                                                      int32_t anonymous_username);
/* A new handle holding a copy of the configuration's TLS settings, or NULL when it has none. */
KELP_API KelpTlsConfig *kelp_turn_config_get_tls_config(const KelpTurnConfig *config);
/* Copies the handle's content in place of the previous one; the handle stays the caller's. A
 * NULL handle is refused (nothing changes). */
KELP_API void kelp_turn_config_set_tls_config(KelpTurnConfig *config, KelpTlsConfig *tls_config);

/* TLS for transport 1 (TCP), DTLS otherwise; the server certificate is always verified against
 * the system's certificate store. NULL when OpenSSL fails. Release with kelp_tls_config_unref. */
KELP_API KelpTlsConfig *kelp_tls_config_new_openssl(uint32_t transport);
/* Built-in TLS for a DNS name (or an IP literal); NULL for anything else and for NULL. */
KELP_API KelpTlsConfig *kelp_tls_config_new_builtin_with_dns(const char *server_name);
/* Built-in TLS for the address's IP (its port is ignored); NULL for NULL. */
KELP_API KelpTlsConfig *kelp_tls_config_new_builtin_with_ip(const KelpAddress *address);
/* The same handle with one more reference; NULL for NULL. */
KELP_API KelpTlsConfig *kelp_tls_config_ref(KelpTlsConfig *tls_config);
/* Drops one reference; accepts NULL (ignored). */
KELP_API void kelp_tls_config_unref(KelpTlsConfig *tls_config);
/* KELP_TLS_CONFIG_OPENSSL or KELP_TLS_CONFIG_BUILTIN; 0 for NULL. */
KELP_API uint32_t kelp_tls_config_variant(const KelpTlsConfig *tls_config);

/* Agents, streams and components
 *
 * An agent runs one ICE negotiation. The caller adds streams and components, hands in the time
 * (signed 64-bit nanoseconds on a monotonic clock of its choosing) and every received packet,
 * opens the sockets the agent asks for, and sends every transmission it hands out. Handles are
 * reference counted; stream and component handles keep working after the last agent reference
 * is gone, except kelp_stream_get_agent, kelp_component_get_stream (NULL) and
 * kelp_component_gather_candidates (KELP_ERROR_RESOURCE_NOT_FOUND). A handle argument is NULL or
 * a live handle of the right kind (NULL is refused, see the top). All calls on one agent, its
 * streams and components are serialised by the agent's mutex: any thread may make them. Listing
 * exports: a NULL array stores the count; otherwise *count is the capacity on entry and the
 * number of entries written on return. */

typedef struct KelpAgent KelpAgent;
typedef struct KelpStream KelpStream;
typedef struct KelpComponent KelpComponent;

typedef enum KelpComponentConnectionState {
    KELP_COMPONENT_CONNECTION_STATE_NEW = 0,
    KELP_COMPONENT_CONNECTION_STATE_CONNECTING = 1,
    KELP_COMPONENT_CONNECTION_STATE_CONNECTED = 2,
    KELP_COMPONENT_CONNECTION_STATE_FAILED = 3
} KelpComponentConnectionState;

/* Tags of KelpAgentPoll. */
#define KELP_AGENT_POLL_CLOSED 0
#define KELP_AGENT_POLL_WAIT_UNTIL 1
#define KELP_AGENT_POLL_ALLOCATE_SOCKET 2
#define KELP_AGENT_POLL_REMOVE_SOCKET 3
#define KELP_AGENT_POLL_SELECTED_PAIR 4
#define KELP_AGENT_POLL_COMPONENT_STATE_CHANGE 5
#define KELP_AGENT_POLL_GATHERED_CANDIDATE 6
#define KELP_AGENT_POLL_GATHERING_COMPLETE 7

/* A socket to open (from the local address to the remote one) or to close. */
typedef struct KelpAgentSocket {
    size_t stream_id;
    size_t component_id;
    uint32_t transport;
    KelpAddress *from;
    KelpAddress *to;
} KelpAgentSocket;

typedef struct KelpAgentSelectedPair {
    size_t stream_id;
    size_t component_id;
    KelpCandidate local;
    KelpCandidate remote;
    uint32_t turn_transport;       /* 0 when the pair is not relayed */
    KelpAddress *turn_local_addr;  /* NULL when the pair is not relayed */
    KelpAddress *turn_remote_addr; /* NULL when the pair is not relayed */
} KelpAgentSelectedPair;

typedef struct KelpAgentComponentStateChange {
    size_t stream_id;
    size_t component_id;
    uint32_t state; /* KelpComponentConnectionState */
} KelpAgentComponentStateChange;

/* A gathered local candidate; turn_agent is the TURN client owning a relayed candidate's
 * allocation (NULL for the others). Hand it to kelp_stream_add_local_gathered_candidate. */
typedef struct KelpGatheredCandidate {
    KelpCandidate candidate;
    void *turn_agent;
} KelpGatheredCandidate;

typedef struct KelpAgentGatheredCandidate {
    size_t stream_id;
    KelpGatheredCandidate gathered;
} KelpAgentGatheredCandidate;

typedef struct KelpAgentGatheringComplete {
    size_t stream_id;
    size_t component_id;
} KelpAgentGatheringComplete;

/* One poll result. Everything it points to belongs to the caller until kelp_agent_poll_clear. */
typedef struct KelpAgentPoll {
    uint32_t tag;
    union {
        int64_t wait_until;
        KelpAgentSocket allocate_socket;
        KelpAgentSocket remove_socket;
        KelpAgentSelectedPair selected_pair;
        KelpAgentComponentStateChange component_state;
        KelpAgentGatheredCandidate gathered_candidate;
        KelpAgentGatheringComplete gathering_complete;
    } data;
} KelpAgentPoll;

/* One transmission: send data_len bytes from `from` to `to` over `transport`, exactly as they
 * are (TCP framing and TURN wrapping are applied already). The empty record has every field
 * zero or NULL. A filled record owns its addresses and bytes as one allocation: release it with
 * kelp_transmit_clear (copy an address with kelp_address_copy to keep it). */
typedef struct KelpTransmit {
    size_t stream_id;
    uint32_t transport;
    KelpAddress *from;
    KelpAddress *to;
    uint8_t *data;
    size_t data_len;
} KelpTransmit;

/* The reply to received bytes. `data`, when set, points into the caller's own input buffer
 * (application data to deliver now); it is valid as long as that buffer is. */
typedef struct KelpStreamIncomingData {
    bool handled;        /* consumed as protocol traffic */
    bool have_more_data; /* call kelp_stream_poll_recv until it returns NULL */
    const uint8_t *data; /* application data to deliver now, or NULL */
    size_t data_len;
} KelpStreamIncomingData;

/* A new agent (one reference): controlling or controlled (a role conflict may switch it), with
 * trickle ICE or not. The first call in the process sets up logging (see the top). */
KELP_API KelpAgent *kelp_agent_new(bool controlling, bool trickle_ice);
/* The same handle with one more reference; NULL for NULL. */
KELP_API KelpAgent *kelp_agent_ref(KelpAgent *agent);
/* Drops one reference; accepts NULL (ignored). Streams and components keep the agent's state. */
KELP_API void kelp_agent_unref(KelpAgent *agent);
/* Process-wide, from 0 for the first agent; UINT64_MAX for NULL. */
KELP_API uint64_t kelp_agent_id(KelpAgent *agent);
/* The current role; false for NULL. */
KELP_API bool kelp_agent_get_controlling(KelpAgent *agent);
/* The pacing interval Ta of connectivity checks in nanoseconds (default 50 ms); 0 for NULL. Ta
 * paces the agent's own check requests only. The controlling agent nominates a component's valid
 * pair of the highest priority; while a pair of higher priority is still being checked it waits
 * for it up to 3 Ta. A component fails only when none of its checks can succeed any more and the
 * peer has sent it no check for one check transaction (39.5 s with the default retransmissions);
 * until then a check of the peer still makes a pair, also after the component failed. The
 * controlled agent cannot nominate: a component of its own with valid pairs but no selected one
 * fails in the same way once it has no check left to run and the peer has sent it no check,
 * nominating or not, for that window. So when the controlling agent goes quiet before its
 * nomination arrives (its relay died, it stopped), both ends fail at about the same time. A
 * passive TCP candidate the peer never connects to keeps its component for that window too, in
 * either role. The reason is logged at info (target kelp_proto::conncheck). */
KELP_API uint64_t kelp_agent_get_timing_advance(KelpAgent *agent);
/* Values of 5 ms and below store 5 ms. */
KELP_API void kelp_agent_set_timing_advance(KelpAgent *agent, uint64_t timing_advance);
/* Retransmission of gathering requests started later and of connectivity checks, also those
 * outstanding now. Durations in nanoseconds. */
KELP_API void kelp_agent_set_request_retransmits(KelpAgent *agent, uint64_t initial, uint64_t max,
                                                 uint32_t retransmits,
                                                 uint64_t final_retransmit_timeout);
/* A STUN server for gathering started afterwards; the address is copied. A NULL address is
 * refused. */
KELP_API void kelp_agent_add_stun_server(KelpAgent *agent, uint32_t transport,
                                         const KelpAddress *address);
/* A new stream reference (release with kelp_stream_unref), or NULL past the last stream and for
 * NULL. */
KELP_API KelpStream *kelp_agent_get_stream(KelpAgent *agent, size_t index);
/* Starts closing (TURN allocations are released on their servers); kelp_agent_poll reports
 * KELP_AGENT_POLL_CLOSED when done. Keep polling and draining until then. */
KELP_API void kelp_agent_close(KelpAgent *agent, int64_t now);
/* A new stream with the next id (from 0), one reference; NULL for NULL. */
KELP_API KelpStream *kelp_agent_add_stream(KelpAgent *agent);

/* Sets the tag to KELP_AGENT_POLL_CLOSED (a NULL record is refused). */
KELP_API void kelp_agent_poll_init(KelpAgentPoll *poll);
/* The driving step: at `now`, one event or the time to call again. Call it until it returns
 * KELP_AGENT_POLL_WAIT_UNTIL (or KELP_AGENT_POLL_CLOSED), acting on each event; then drain
 * kelp_agent_poll_transmit; then wait until `wait_until` or until data arrives, and start
 * again. Also poll and drain again right after kelp_stream_handle_incoming_data,
 * kelp_stream_handle_allocated_socket, and after adding candidates or credentials.
 *
 * Events: ALLOCATE_SOCKET (open a TCP connection from the local IP of `from`, any port, to
 * `to`, and answer with kelp_stream_handle_allocated_socket); REMOVE_SOCKET (close it);
 * GATHERED_CANDIDATE (signal it, then kelp_stream_add_local_gathered_candidate);
 * GATHERING_COMPLETE; COMPONENT_STATE_CHANGE (when a component fails, the log says why at info
 * level: KELP_LOG=kelp_proto::conncheck=info); SELECTED_PAIR (kelp_component_send may be used
 * from now on).
 * The record is overwritten without being released: clear it first. With a NULL agent the tag
 * is set to KELP_AGENT_POLL_CLOSED; a NULL record is refused. */
KELP_API void kelp_agent_poll(KelpAgent *agent, int64_t now, KelpAgentPoll *poll);
/* Releases what the record owns by its tag and sets the tag to KELP_AGENT_POLL_CLOSED; accepts
 * NULL (ignored). */
KELP_API void kelp_agent_poll_clear(KelpAgentPoll *poll);

/* Makes the record empty (a NULL record is refused). */
KELP_API void kelp_transmit_init(KelpTransmit *transmit);
/* Frees the addresses and the bytes and NULLs them; stream_id and transport are kept. Accepts
 * NULL (ignored); clearing an empty record does nothing. */
KELP_API void kelp_transmit_clear(KelpTransmit *transmit);
/* The next transmission due at `now`, or the empty record (to == NULL); call until it is empty
 * and send each one. The record is overwritten without being released. With a NULL agent the
 * empty record is written; a NULL record is refused. */
KELP_API void kelp_agent_poll_transmit(KelpAgent *agent, int64_t now, KelpTransmit *transmit);

/* The stream's id (from 0); SIZE_MAX for NULL. */
KELP_API size_t kelp_stream_get_id(KelpStream *stream);
/* A new agent reference, or NULL when the agent handle is gone and for NULL. */
KELP_API KelpAgent *kelp_stream_get_agent(KelpStream *stream);
/* A new component (ids from 1), or NULL when the stream's check list already knows its id from a
 * remote candidate, and for NULL. */
KELP_API KelpComponent *kelp_stream_add_component(KelpStream *stream);
/* A new reference, or NULL for 0, an id above the number of components, and a NULL stream. */
KELP_API KelpComponent *kelp_stream_get_component(KelpStream *stream, size_t component_id);
/* A listing export (see the family's top); a NULL stream stores 0, a NULL count is refused. */
KELP_API void kelp_stream_component_ids(KelpStream *stream, size_t *count, size_t *ids);
/* The same handle with one more reference; NULL for NULL. */
KELP_API KelpStream *kelp_stream_ref(KelpStream *stream);
/* Drops one reference; accepts NULL (ignored). */
KELP_API void kelp_stream_unref(KelpStream *stream);
/* Copies the credentials; NULL credentials are refused (the earlier ones stay). */
KELP_API void kelp_stream_set_local_credentials(KelpStream *stream,
                                                const KelpCredentials *credentials);
KELP_API void kelp_stream_set_remote_credentials(KelpStream *stream,
                                                 const KelpCredentials *credentials);
/* A new copy, or NULL while the application has not set them, and for NULL. */
KELP_API KelpCredentials *kelp_stream_get_local_credentials(KelpStream *stream);
KELP_API KelpCredentials *kelp_stream_get_remote_credentials(KelpStream *stream);

/* The candidate is copied; refused after the end of remote candidates unless peer-reflexive,
 * and refused when NULL or without foundation, address or base address.
 * Limits per component, far above real use: at most 100 peer-reflexive remote candidates (those
 * learnt from the peer's checks; a check from a further new address is not answered) and at
 * most 1000 candidate pairs (further candidates are kept but not paired); each limit reached is
 * logged once. */
KELP_API void kelp_stream_add_remote_candidate(KelpStream *stream, const KelpCandidate *candidate);
/* Takes over the record's contents and leaves it cleared. False when the candidate was dropped
 * as redundant or refused. A NULL argument or a candidate without foundation, address or base
 * address is refused with false and the record left as it was.
 *
 * Host candidates come from kelp_component_gather_candidates' sockets: a loopback (127.0.0.0/8,
 * ::1), link-local IPv4, unspecified, broadcast or multicast socket address gives none (a debug
 * line in the log says so); hand such a candidate in here yourself if you want it. */
KELP_API bool kelp_stream_add_local_gathered_candidate(KelpStream *stream,
                                                       KelpGatheredCandidate *gathered);
KELP_API void kelp_stream_end_of_local_candidates(KelpStream *stream);
KELP_API void kelp_stream_end_of_remote_candidates(KelpStream *stream);
/* Listing exports (see the family's top); records written are released with
 * kelp_candidate_clear. A NULL stream stores 0, a NULL count is refused. */
KELP_API void kelp_stream_get_local_candidates(KelpStream *stream, size_t *count,
                                               KelpCandidate *candidates);
KELP_API void kelp_stream_get_remote_candidates(KelpStream *stream, size_t *count,
                                                KelpCandidate *candidates);
/* Queued application data (release with kelp_free_data), or NULL with both outputs 0. An
 * empty message is a non-NULL buffer with *data_len 0. NULL outputs are refused and nothing is
 * taken from the queue. */
KELP_API uint8_t *kelp_stream_poll_recv(KelpStream *stream, size_t *component_id, size_t *data_len);
/* Bytes received on a socket of the stream, from the peer `from` at the local address `to`
 * (for TCP: the connection's two ends, each segment as it came). The reply is always written
 * (unless it is NULL): application data to deliver now, and whether kelp_stream_poll_recv holds
 * more. Afterwards poll and drain the transmit queue again: checks received here are answered
 * through it. NULL for the stream, `from`, `to` or (with data_len above 0) `data` is refused
 * with an empty reply. */
KELP_API void kelp_stream_handle_incoming_data(KelpStream *stream, size_t component_id,
                                               uint32_t transport, const KelpAddress *from,
                                               const KelpAddress *to, const uint8_t *data,
                                               size_t data_len, int64_t now,
                                               KelpStreamIncomingData *reply);
/* The TCP connection asked for from `from` to `to` (the addresses of the ALLOCATE_SOCKET event)
 * is open with local address `socket_addr` (taken over), or could not be made (NULL). With a NULL
 * stream, `from` or `to` the call is refused and `socket_addr` released. */
KELP_API void kelp_stream_handle_allocated_socket(KelpStream *stream, size_t component_id,
                                                  uint32_t transport, const KelpAddress *from,
                                                  const KelpAddress *to, KelpAddress *socket_addr,
                                                  int64_t now);

/* The component's id (from 1); 0 for NULL. */
KELP_API size_t kelp_component_get_id(KelpComponent *component);
/* A new stream reference, or NULL when the agent handle is gone and for NULL. */
KELP_API KelpStream *kelp_component_get_stream(KelpComponent *component);
/* KELP_COMPONENT_CONNECTION_STATE_FAILED for NULL. */
KELP_API KelpComponentConnectionState kelp_component_get_state(KelpComponent *component);
/* The same handle with one more reference; NULL for NULL. */
KELP_API KelpComponent *kelp_component_ref(KelpComponent *component);
/* Drops one reference; accepts NULL (ignored). */
KELP_API void kelp_component_unref(KelpComponent *component);
/* Starts gathering from the sockets (read) and TURN servers: turn_sockets[i] is the local address
 * for turn_configs[i] (for TURN over TCP only its IP counts: the agent asks for the connection,
 * see kelp_turn_config_new). The arrays may be NULL when their count is 0.
 * Returns KELP_ERROR_SUCCESS; KELP_ERROR_ALREADY_IN_PROGRESS when gathering was started on the
 * component before; KELP_ERROR_RESOURCE_NOT_FOUND when the agent handle is gone;
 * KELP_ERROR_FAILED for a NULL component, array or entry. On SUCCESS and
 * ALREADY_IN_PROGRESS the TURN configurations are taken over; otherwise they stay the
 * caller's. */
KELP_API KelpError kelp_component_gather_candidates(KelpComponent *component, size_t sockets_len,
                                                    const KelpAddress *const *sockets_addr,
                                                    const uint32_t *sockets_transports,
                                                    size_t turn_len,
                                                    const KelpAddress *const *turn_sockets,
                                                    KelpTurnConfig *const *turn_configs);
/* Application data over the selected pair (the bytes are copied; `data` may be NULL when
 * data_len is 0). Returns KELP_ERROR_SUCCESS with the record filled (send it, then
 * kelp_transmit_clear), or KELP_ERROR_FAILED with the record untouched: no selected pair, a
 * closed agent, more than 65,535 bytes on a direct TCP pair, or a NULL argument. */
KELP_API KelpError kelp_component_send(KelpComponent *component, const uint8_t *data,
                                       size_t data_len, int64_t now, KelpTransmit *transmit);
/* Copies of the selected pair's candidates, or two zeroed records (also for a NULL component).
 * The old contents are not released. NULL records are refused. */
KELP_API void kelp_component_selected_pair(KelpComponent *component, KelpCandidate *local,
                                           KelpCandidate *remote);
/* Sends over this pair from now on. Returns KELP_ERROR_SUCCESS, or KELP_ERROR_FAILED for
 * candidates of different components or transports, a pair the agent has no socket for, or a
 * NULL or incomplete argument. */
KELP_API KelpError kelp_component_set_selected_pair(KelpComponent *component,
                                                    const KelpCandidate *local,
                                                    const KelpCandidate *remote);

/* Credentials and random strings */

/* Both texts are copied (UTF-8). Release with kelp_credentials_free. NULL for NULL or text that
 * is not UTF-8. */
KELP_API KelpCredentials *kelp_credentials_new(const char *ufrag, const char *passwd);
/* A copy; NULL for NULL. */
KELP_API KelpCredentials *kelp_credentials_copy(const KelpCredentials *credentials);
/* Accepts NULL for either: two NULLs are equal. */
KELP_API bool kelp_credentials_eq(const KelpCredentials *a, const KelpCredentials *b);
/* Accepts NULL (ignored). */
KELP_API void kelp_credentials_free(KelpCredentials *credentials);
/* Writes the user fragment and a NUL into `dest` (room for both) and returns its length; 0 for
 * a NULL argument. */
KELP_API size_t kelp_credentials_get_ufrag_bytes(const KelpCredentials *credentials, char *dest);
/* `length` random characters of the ICE alphabet (release with kelp_string_free); NULL for 0. */
KELP_API char *kelp_random_string(size_t length);

#ifdef __cplusplus
}
#endif

#endif /* KELP_PROTO_H */
