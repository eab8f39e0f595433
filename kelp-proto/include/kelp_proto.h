/* The C interface of the kelp_proto ICE library. C99; every exported symbol starts with kelp_. */
#ifndef KELP_PROTO_H
#define KELP_PROTO_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(KELP_PROTO_BUILD)
#define KELP_API __attribute__((visibility("default")))
#else
#define KELP_API
#endif

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

/* Records and codes
 *
 * Status codes, transports, candidate records, addresses, and the opaque TURN, TLS and
 * credentials objects that several families share. Everything the library returns is new and
 * belongs to the caller, who releases it with the matching _free, _clear or _unref call. */

/* Status of the exports that return one: 0 success, negative failure. */
typedef int32_t KelpError;
#define KELP_ERROR_SUCCESS 0
#define KELP_ERROR_FAILED (-1)
#define KELP_ERROR_RESOURCE_NOT_FOUND (-2)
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

/* Results of the SDP candidate parse exports. */
typedef enum KelpParseCandidateError {
    KELP_PARSE_CANDIDATE_SUCCESS = 0,
    KELP_PARSE_CANDIDATE_ERROR_NOT_CANDIDATE = -1,
    KELP_PARSE_CANDIDATE_ERROR_BAD_FOUNDATION = -2,
    KELP_PARSE_CANDIDATE_ERROR_BAD_COMPONENT_ID = -3,
    KELP_PARSE_CANDIDATE_ERROR_BAD_TRANSPORT_TYPE = -4,
    KELP_PARSE_CANDIDATE_ERROR_BAD_PRIORITY = -5,
    KELP_PARSE_CANDIDATE_ERROR_BAD_ADDRESS = -6,
    KELP_PARSE_CANDIDATE_ERROR_BAD_CANDIDATE_TYPE = -7,
    KELP_PARSE_CANDIDATE_ERROR_BAD_EXTENSION = -8,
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
    char *foundation;               /* NUL-terminated UTF-8; NULL only after clearing */
    uint32_t priority;
    KelpAddress *address;           /* never NULL in a filled record */
    KelpAddress *base_address;      /* never NULL in a filled record */
    KelpAddress *related_address;   /* NULL when absent */
    KelpTcpType tcp_type;           /* set exactly for TCP candidates */
    void *extensions;               /* reserved: always NULL */
    size_t extensions_len;          /* reserved: always 0 */
} KelpCandidate;

/* A record of three words: a tag, a pointer to bytes and their count. */
typedef struct KelpData {
    uintptr_t tag;
    const uint8_t *ptr;
    size_t len;
} KelpData;

/* Addresses, strings, byte buffers and version */

/* Family 1 reads 4 bytes as IPv4; any other value reads 16 bytes as IPv6. Never NULL. */
KELP_API KelpAddress *kelp_address_new_from_bytes(uint32_t family, const uint8_t *bytes, uint16_t port);
/* "192.0.2.1:3478" or "[2001:db8::1]:443" ("[fe80::1%2]:9" with a scope id); NULL otherwise. */
KELP_API KelpAddress *kelp_address_new_from_string(const char *text);
/* A new equal address; NULL for NULL. */
KELP_API KelpAddress *kelp_address_copy(const KelpAddress *address);
/* NULL is ignored. */
KELP_API void kelp_address_free(KelpAddress *address);
/* KELP_ADDRESS_FAMILY_IPV4 or KELP_ADDRESS_FAMILY_IPV6. */
KELP_API uint32_t kelp_address_get_family(const KelpAddress *address);
KELP_API uint16_t kelp_address_get_port(const KelpAddress *address);
/* Writes 4 or 16 bytes in network order into `dest` (room for 16) and returns the count. */
KELP_API size_t kelp_address_get_address_bytes(const KelpAddress *address, uint8_t *dest);
/* -1, 0 or 1: NULL first, IPv4 before IPv6, then address, port, flow information, scope id. */
KELP_API int kelp_address_cmp(const KelpAddress *a, const KelpAddress *b);

/* Releases text handed out by the library (not NULL). */
KELP_API void kelp_string_free(char *text);
/* Releases a byte buffer handed out by the library (not NULL). */
KELP_API void kelp_free_data(uint8_t *data);
KELP_API const uint8_t *kelp_data_ptr(const KelpData *data);
KELP_API size_t kelp_data_len(const KelpData *data);

/* Writes 0, 4 and 3 through the pointers that are not NULL. */
KELP_API void kelp_version(uint32_t *major, uint32_t *minor, uint32_t *patch);

/* Candidates */

/* Fills `candidate`: foundation copied, address copied, base_address = `address` itself (the
 * record takes it over), priority 0, no related address, TCP type none. -1 (record untouched,
 * address still the caller's) for a NULL or non-UTF-8 foundation or a NULL address. */
KELP_API KelpError kelp_candidate_init(KelpCandidate *candidate, size_t component_id, KelpCandidateType candidate_type,
                                       KelpTransportType transport_type, const char *foundation, KelpAddress *address);
/* As kelp_candidate_init into a new heap record; NULL on failure. Release with kelp_candidate_free. */
KELP_API KelpCandidate *kelp_candidate_new(size_t component_id, KelpCandidateType candidate_type,
                                           KelpTransportType transport_type, const char *foundation, KelpAddress *address);
/* Parses one "a=candidate:" line (no line terminator): 0, or a KelpParseCandidateError code;
 * the record is written only on success. */
KELP_API int32_t kelp_candidate_init_from_sdp_string(KelpCandidate *candidate, const char *text);
/* A new heap record, or NULL on any parse error. */
KELP_API KelpCandidate *kelp_candidate_new_from_sdp_string(const char *text);
/* The "a=candidate:" text without line terminator; release with kelp_string_free. */
KELP_API char *kelp_candidate_to_sdp_string(const KelpCandidate *candidate);
/* A deep copy on the heap; NULL for NULL. */
KELP_API KelpCandidate *kelp_candidate_copy(const KelpCandidate *candidate);
/* Deep copy into `dest` (its old content is not released); nothing for a NULL source. */
KELP_API void kelp_candidate_copy_into(const KelpCandidate *src, KelpCandidate *dest);
/* Every field but the extensions; addresses by kelp_address_cmp. */
KELP_API bool kelp_candidate_eq(const KelpCandidate *a, const KelpCandidate *b);
/* Releases foundation and addresses and NULLs them; NULL is ignored; clearing twice is harmless. */
KELP_API void kelp_candidate_clear(KelpCandidate *candidate);
/* Clears and releases a heap record; NULL is ignored. */
KELP_API void kelp_candidate_free(KelpCandidate *candidate);
KELP_API void kelp_candidate_set_priority(KelpCandidate *candidate, uint32_t priority);
KELP_API void kelp_candidate_set_tcp_type(KelpCandidate *candidate, KelpTcpType tcp_type);
/* Takes over `address` (not NULL) and releases the previous base address. */
KELP_API void kelp_candidate_set_base_address(KelpCandidate *candidate, KelpAddress *address);
/* Takes over `address` (NULL removes it) and releases the previous related address. */
KELP_API void kelp_candidate_set_related_address(KelpCandidate *candidate, KelpAddress *address);

/* TURN and TLS configuration */

/* Client transport 0 UDP or 1 TCP; the address and credentials are copied (ufrag = TURN user
 * name). Allocation transport UDP, families [IPv4], integrity [SHA-1], anonymous user name auto,
 * no TLS. Release with kelp_turn_config_free unless handed to gathering. */
KELP_API KelpTurnConfig *kelp_turn_config_new(uint32_t client_transport, const KelpAddress *turn_server,
                                              const KelpCredentials *credentials);
KELP_API KelpTurnConfig *kelp_turn_config_copy(const KelpTurnConfig *config);
KELP_API void kelp_turn_config_free(KelpTurnConfig *config);
KELP_API uint32_t kelp_turn_config_get_client_transport(const KelpTurnConfig *config);
/* A new address; release with kelp_address_free. */
KELP_API KelpAddress *kelp_turn_config_get_addr(const KelpTurnConfig *config);
/* New credentials (ufrag = user name); release with kelp_credentials_free. */
KELP_API KelpCredentials *kelp_turn_config_get_credentials(const KelpTurnConfig *config);
KELP_API uint32_t kelp_turn_config_get_allocation_transport(const KelpTurnConfig *config);
KELP_API void kelp_turn_config_set_allocation_transport(KelpTurnConfig *config, uint32_t allocation_transport);
/* 1 means IPv4, any other value IPv6; an entry already listed is not added again. */
KELP_API void kelp_turn_config_add_address_family(KelpTurnConfig *config, uint32_t family);
KELP_API void kelp_turn_config_set_address_family(KelpTurnConfig *config, uint32_t family);
/* With `families` NULL stores the entry count in *n; otherwise *n is the capacity on entry and
 * the number of codes written on return. */
KELP_API void kelp_turn_config_get_address_families(const KelpTurnConfig *config, size_t *n, uint32_t *families);
KELP_API void kelp_turn_config_add_supported_integrity(KelpTurnConfig *config, uint32_t integrity);
KELP_API void kelp_turn_config_set_supported_integrity(KelpTurnConfig *config, uint32_t integrity);
KELP_API void kelp_turn_config_get_supported_integrity(const KelpTurnConfig *config, size_t *n, uint32_t *integrity);
KELP_API int32_t kelp_turn_config_get_anonymous_username(const KelpTurnConfig *config);
KELP_API void kelp_turn_config_set_anonymous_username(KelpTurnConfig *config, int32_t anonymous_username);
/* A new handle holding a copy of the configuration's TLS settings, or NULL when it has none. */
KELP_API KelpTlsConfig *kelp_turn_config_get_tls_config(const KelpTurnConfig *config);
/* Copies the handle's content (not NULL) in place of the previous one; the handle stays the caller's. */
KELP_API void kelp_turn_config_set_tls_config(KelpTurnConfig *config, KelpTlsConfig *tls_config);

/* TLS for transport 1 (TCP), DTLS otherwise; the server certificate is always verified. NULL
 * when OpenSSL fails. */
KELP_API KelpTlsConfig *kelp_tls_config_new_openssl(uint32_t transport);
/* Built-in TLS for a DNS name (or an IP literal); NULL for anything else. */
KELP_API KelpTlsConfig *kelp_tls_config_new_builtin_with_dns(const char *server_name);
/* Built-in TLS for the address's IP (its port is ignored). */
KELP_API KelpTlsConfig *kelp_tls_config_new_builtin_with_ip(const KelpAddress *address);
KELP_API KelpTlsConfig *kelp_tls_config_ref(KelpTlsConfig *tls_config);
KELP_API void kelp_tls_config_unref(KelpTlsConfig *tls_config);
/* KELP_TLS_CONFIG_OPENSSL or KELP_TLS_CONFIG_BUILTIN. */
KELP_API uint32_t kelp_tls_config_variant(const KelpTlsConfig *tls_config);

#ifdef __cplusplus
}
#endif

#endif /* KELP_PROTO_H */
