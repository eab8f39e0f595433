// TURN configuration records and TLS configuration handles.
#include "address.hpp"
#include "agent_log.hpp"
#include "capi/address_record.hpp"
#include "capi/arguments.hpp"
#include "capi/credentials_record.hpp"
#include "capi/handle.hpp"
#include "capi/turn_config_record.hpp"

namespace kelp_capi {

namespace {

using reef_client::AddressFamily;
using reef_client::IntegrityAlgorithm;

// Only the IPv4 code gives IPV4; every other number is taken as IPv6 and not rejected.
AddressFamily family_from_c(uint32_t code) {
    return code == KELP_ADDRESS_FAMILY_IPV4 ? AddressFamily::IPV4 : AddressFamily::IPV6;
}

uint32_t family_to_c(AddressFamily f) {
    return f == AddressFamily::IPV4 ? KELP_ADDRESS_FAMILY_IPV4 : KELP_ADDRESS_FAMILY_IPV6;
}

// Any code but the SHA1 one selects SHA-256, so an unknown number is not reported to the caller.
IntegrityAlgorithm integrity_from_c(uint32_t code) {
    return code == KELP_INTEGRITY_ALGORITHM_SHA1 ? IntegrityAlgorithm::Sha1
                                                 : IntegrityAlgorithm::Sha256;
}

uint32_t integrity_to_c(IntegrityAlgorithm a) {
    return a == IntegrityAlgorithm::Sha1 ? KELP_INTEGRITY_ALGORITHM_SHA1
                                         : KELP_INTEGRITY_ALGORITHM_SHA256;
}

// Capacity in, count written out; a NULL array asks for the count only.
template <class T, class ToC>
void read_codes(std::span<const T> entries, size_t* n, uint32_t* out, ToC to_c) {
    // Without `n` there is no capacity to read and nowhere to report, so nothing is written.
    if (!n) return;
    if (!out) {
        *n = entries.size();
        return;
    }
    // Saved before *n is reset, because *n then doubles as the write index. For two entries and a
    // capacity of 1, the first code is written and *n ends as 1, so a short array is cut off
    // without an error.
    const size_t capacity = *n;
    if (capacity == 0) return;
    *n = 0;
    for (const T& e : entries) {
        if (*n >= capacity) break;
        out[(*n)++] = to_c(e);
    }
}

// Moves the configuration into a new counted handle; its single reference belongs to the caller.
KelpTlsConfig* tls_handle(kelp_ice::TurnTlsConfig config) {
    return handle_new<KelpTlsConfig>(KelpTlsConfig{std::move(config)});
}

// Common end of the two built-in constructors. If the platform verifier cannot be set up, the
// reason is logged and the caller gets NULL.
KelpTlsConfig* builtin_handle(kelp_ice::TlsServerName name) {
    auto config = kelp_ice::make_builtin_turn_config(std::move(name));
    if (!config) {
        KELP_LOG(kelp_log::capi(), Warn, "Failed to create built-in TLS platform verifier: {}",
                 config.error());
        return nullptr;
    }
    return tls_handle(std::move(config).value());
}

}  // namespace

}  // namespace kelp_capi

extern "C" {

// The credentials object doubles as a TURN login: its ufrag is the user name and its passwd the
// password. Everything is copied, so both arguments stay with the caller. The configuration starts
// without TLS until kelp_turn_config_set_tls_config is called.
KelpTurnConfig* kelp_turn_config_new(uint32_t client_transport, const KelpAddress* turn_server,
                                     const KelpCredentials* credentials) {
    KELP_REQUIRE(turn_server, nullptr);
    KELP_REQUIRE(credentials, nullptr);
    reef_client::TurnConfig turn(
        reef_client::TurnCredentials(credentials->ufrag, credentials->passwd));
    return new KelpTurnConfig{kelp_ice::TurnServerConfig{
        std::move(turn), static_cast<coral_msg::TransportType>(client_transport),
        kelp_capi::address_from_c(turn_server), std::nullopt}};
}

// The shared pointers inside a TLS configuration give the copy its own references.
KelpTurnConfig* kelp_turn_config_copy(const KelpTurnConfig* config) {
    KELP_REQUIRE(config, nullptr);
    return new KelpTurnConfig(*config);
}

// NULL is accepted. kelp_component_gather_candidates also calls this on the configurations it was
// given, so one passed there must not be freed again after gathering.
void kelp_turn_config_free(KelpTurnConfig* config) {
    delete config;
}

uint32_t kelp_turn_config_get_client_transport(const KelpTurnConfig* config) {
    KELP_REQUIRE(config, 0);
    return static_cast<uint32_t>(config->config.client_transport);
}

// Builds a new address record on each call, which the caller must free.
KelpAddress* kelp_turn_config_get_addr(const KelpTurnConfig* config) {
    KELP_REQUIRE(config, nullptr);
    return kelp_capi::address_to_c(config->config.turn_server);
}

// Returns a copy in the ICE credentials type, with the user name in ufrag. Changing or freeing it
// has no effect on the configuration.
KelpCredentials* kelp_turn_config_get_credentials(const KelpTurnConfig* config) {
    KELP_REQUIRE(config, nullptr);
    const auto& c = config->config.turn_config.credentials();
    return new KelpCredentials{c.username(), c.password()};
}

// This transport is stored inside the TURN settings, separately from client_transport, so setting
// one leaves the other as it was.
uint32_t kelp_turn_config_get_allocation_transport(const KelpTurnConfig* config) {
    KELP_REQUIRE(config, 0);
    return static_cast<uint32_t>(config->config.turn_config.allocation_transport());
}

void kelp_turn_config_set_allocation_transport(KelpTurnConfig* config,
                                               uint32_t allocation_transport) {
    KELP_REQUIRE(config);
    config->config.turn_config.set_allocation_transport(
        static_cast<coral_msg::TransportType>(allocation_transport));
}

void kelp_turn_config_add_address_family(KelpTurnConfig* config, uint32_t family) {
    KELP_REQUIRE(config);
    config->config.turn_config.add_address_family(kelp_capi::family_from_c(family));
}

void kelp_turn_config_set_address_family(KelpTurnConfig* config, uint32_t family) {
    KELP_REQUIRE(config);
    config->config.turn_config.set_address_family(kelp_capi::family_from_c(family));
}

void kelp_turn_config_get_address_families(const KelpTurnConfig* config, size_t* n,
                                           uint32_t* families) {
    // Zeroed ahead of the null check so that a caller with a null configuration sees no families.
    // `n` is tested here too because its own check comes later.
    if (!config && n) *n = 0;
    KELP_REQUIRE(config);
    KELP_REQUIRE(n);
    // Call once with NULL `families` to learn the count, then again with *n set to the array's
    // capacity.
    kelp_capi::read_codes(config->config.turn_config.address_families(), n, families,
                          kelp_capi::family_to_c);
}

void kelp_turn_config_add_supported_integrity(KelpTurnConfig* config, uint32_t integrity) {
    KELP_REQUIRE(config);
    config->config.turn_config.add_supported_integrity(kelp_capi::integrity_from_c(integrity));
}

void kelp_turn_config_set_supported_integrity(KelpTurnConfig* config, uint32_t integrity) {
    KELP_REQUIRE(config);
    config->config.turn_config.set_supported_integrity(kelp_capi::integrity_from_c(integrity));
}

// Follows the same two-step protocol as the address families: NULL `integrity` asks for the count,
// otherwise *n is the capacity going in and the number written coming out.
void kelp_turn_config_get_supported_integrity(const KelpTurnConfig* config, size_t* n,
                                              uint32_t* integrity) {
    if (!config && n) *n = 0;
    KELP_REQUIRE(config);
    KELP_REQUIRE(n);
    kelp_capi::read_codes(config->config.turn_config.supported_integrity(), n, integrity,
                          kelp_capi::integrity_to_c);
}

int32_t kelp_turn_config_get_anonymous_username(const KelpTurnConfig* config) {
    KELP_REQUIRE(config, KELP_ANONYMOUS_USERNAME_AUTO);
    // The switch has no default, so a compiler that checks coverage can point out an enumerator
    // added later. A value outside the three cases falls through to the AUTO below.
    switch (config->config.turn_config.anonymous_username()) {
        case reef_client::AnonymousUsername::Auto:
            return KELP_ANONYMOUS_USERNAME_AUTO;
        case reef_client::AnonymousUsername::Required:
            return KELP_ANONYMOUS_USERNAME_REQUIRED;
        case reef_client::AnonymousUsername::Disabled:
            return KELP_ANONYMOUS_USERNAME_DISABLED;
    }
    return KELP_ANONYMOUS_USERNAME_AUTO;
}

void kelp_turn_config_set_anonymous_username(KelpTurnConfig* config, int32_t anonymous_username) {
    KELP_REQUIRE(config);
    // Auto is the fallback: a number that is neither REQUIRED nor DISABLED resets the setting to
    // Auto and is not ignored.
    auto value = reef_client::AnonymousUsername::Auto;
    if (anonymous_username == KELP_ANONYMOUS_USERNAME_REQUIRED)
        value = reef_client::AnonymousUsername::Required;
    if (anonymous_username == KELP_ANONYMOUS_USERNAME_DISABLED)
        value = reef_client::AnonymousUsername::Disabled;
    config->config.turn_config.set_anonymous_username(value);
}

// Makes a new handle around a copy of the stored configuration, so the pointer differs from the
// one passed to the setter and from one call to the next. The caller owns it and must unref it.
// NULL also means that no TLS is set.
KelpTlsConfig* kelp_turn_config_get_tls_config(const KelpTurnConfig* config) {
    KELP_REQUIRE(config, nullptr);
    if (!config->config.tls_config) return nullptr;
    return kelp_capi::tls_handle(*config->config.tls_config);
}

void kelp_turn_config_set_tls_config(KelpTurnConfig* config, KelpTlsConfig* tls_config) {
    KELP_REQUIRE(config);
    KELP_REQUIRE(tls_config);
    // Copies the content and takes no reference on the handle, so the caller still has to unref
    // its own. Any configuration set earlier is replaced.
    config->config.tls_config = tls_config->config;
}

// Only the TCP code selects TCP; any other number selects UDP. NULL means the OpenSSL
// configuration could not be made.
KelpTlsConfig* kelp_tls_config_new_openssl(uint32_t transport) {
    auto config = kelp_ice::make_openssl_turn_config(transport == KELP_TRANSPORT_TYPE_TCP
                                                         ? coral_msg::TransportType::Tcp
                                                         : coral_msg::TransportType::Udp);
    if (!config) return nullptr;
    return kelp_capi::tls_handle(std::move(*config));
}

KelpTlsConfig* kelp_tls_config_new_builtin_with_dns(const char* server_name) {
    KELP_REQUIRE(server_name, nullptr);
    const std::string_view text(server_name);
    // The text must be valid UTF-8 and then parse as a server name. Failing either test gives
    // NULL, before any verifier is created.
    if (!kelp_ice::is_utf8(text)) return nullptr;
    auto name = kelp_ice::TlsServerName::parse(text);
    if (!name) return nullptr;
    return kelp_capi::builtin_handle(std::move(*name));
}

// An address needs no parsing, so apart from a null argument the only failure left is the one
// inside builtin_handle.
KelpTlsConfig* kelp_tls_config_new_builtin_with_ip(const KelpAddress* address) {
    KELP_REQUIRE(address, nullptr);
    return kelp_capi::builtin_handle(
        kelp_ice::TlsServerName::of_ip(kelp_capi::address_from_c(address)));
}

KelpTlsConfig* kelp_tls_config_ref(KelpTlsConfig* tls_config) {
    KELP_REQUIRE(tls_config, nullptr);
    return kelp_capi::handle_ref(tls_config);
}

// NULL is ignored. Dropping the last reference destroys the handle's configuration, but TURN
// configurations set from it keep their own copy.
void kelp_tls_config_unref(KelpTlsConfig* tls_config) {
    if (tls_config) kelp_capi::handle_unref(tls_config);
}

uint32_t kelp_tls_config_variant(const KelpTlsConfig* tls_config) {
    KELP_REQUIRE(tls_config, 0);
    // Whatever is not the OpenSSL alternative is reported as built-in, so a third alternative in
    // the variant would need its own case here.
    return std::holds_alternative<kelp_ice::OpensslTurnConfig>(tls_config->config)
               ? KELP_TLS_CONFIG_OPENSSL
               : KELP_TLS_CONFIG_BUILTIN;
}

}  // extern "C"
