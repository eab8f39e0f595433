// Short-term credentials (ICE checks) and the long-term credential client state (TURN) with its
// 401 / 438 challenge handling, the nonce's security feature set, password algorithms and user
// anonymity.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "stun/attributes.hpp"
#include "stun/integrity.hpp"
#include "stun/message.hpp"
#include "stun/writer.hpp"

namespace coral_agent {

using coral_msg::IntegrityAlgorithm;
using coral_msg::IntegrityKey;
using coral_msg::LongTermCredentials;
using coral_msg::Message;
using coral_msg::MessageWriter;
using coral_msg::PasswordAlgorithmValue;
using coral_msg::ShortTermCredentials;
using coral_msg::StunWriteError;
using coral_msg::ValidateError;
using support::Result;

class ShortTermAuth {
public:
    ShortTermAuth() = default;
    static ShortTermAuth create() { return {}; }

    void set_credentials(ShortTermCredentials credentials, IntegrityAlgorithm algorithm);
    bool has_credentials() const { return state_.has_value(); }
    // 0 without credentials, 24 for Sha1, 36 for Sha256.
    std::size_t signature_bytes() const { return signature_bytes_; }

    // Adds the integrity attribute when credentials are set.
    Result<void, StunWriteError> sign_outgoing_message(MessageWriter& writer) const;
    // None without credentials; the algorithm that checked out; or the error (logged).
    Result<std::optional<IntegrityAlgorithm>, ValidateError> validate_incoming_message(
        const Message& msg) const;

private:
    struct State {
        ShortTermCredentials credentials;
        IntegrityAlgorithm algorithm;
        IntegrityKey key;
    };
    std::optional<State> state_;
    std::size_t signature_bytes_ = 0;
};

inline Result<std::optional<IntegrityAlgorithm>, ValidateError> validate_incoming_message(
    const ShortTermAuth& a, const Message& m) {
    return a.validate_incoming_message(m);
}

enum class AnonymousUsername : std::uint8_t { Auto = 0, Required = 1, Disabled = 2 };
std::string_view to_string(AnonymousUsername a);

// The security feature bits a nonce announces (RFC 8489 section 9.2), or none.
struct NonceFeatures {
    bool password_algorithms = false;
    bool user_anonymity = false;
};
std::optional<NonceFeatures> nonce_features(std::string_view nonce);

struct RequestAuth {
    std::variant<std::string, std::array<std::uint8_t, 32>> user;  // user name, or USERHASH value
    std::string realm;
    std::string nonce;
    std::vector<PasswordAlgorithmValue> password_algos;
    IntegrityKey key;
    IntegrityAlgorithm algo = IntegrityAlgorithm::Sha1;
};

struct LongTermClientAuthError {
    enum class Reason { Unauthorized, IntegrityFailed, UnsupportedFeature };
    Reason reason = Reason::Unauthorized;
    std::optional<IntegrityAlgorithm> integrity;
    bool operator==(const LongTermClientAuthError& o) const {
        return reason == o.reason && integrity == o.integrity;
    }
    // "LongTermClientAuthError { reason: Unauthorized, integrity: None }"
    std::string debug_string() const;
};

struct LongTermValidation {
    bool validated = false;  // false: challenged, send the request again signed with the new state
    std::optional<IntegrityAlgorithm> integrity;
};

class LongTermClientAuth {
public:
    enum class State { Initial, Authenticating, Authenticated };

    LongTermClientAuth() = default;
    static LongTermClientAuth create() { return {}; }

    void set_credentials(LongTermCredentials c) { credentials_ = std::move(c); }
    void add_supported_integrity(IntegrityAlgorithm a);
    void set_supported_integrity(IntegrityAlgorithm a) { supported_integrity_ = {a}; }
    const std::vector<IntegrityAlgorithm>& supported_integrity() const {
        return supported_integrity_;
    }
    void set_anonymous_username(AnonymousUsername a) { anonymous_username_ = a; }
    AnonymousUsername anonymous_username() const { return anonymous_username_; }
    std::size_t signature_bytes() const { return signature_bytes_; }

    State state() const { return state_; }
    // The learnt realm, nonce and key; null in the Initial state.
    const RequestAuth* request_auth() const { return request_auth_ ? &*request_auth_ : nullptr; }

    Result<LongTermValidation, LongTermClientAuthError> client_validate_incoming_message(
        const Message& msg);
    // The writer with NONCE, REALM, USERNAME or USERHASH (requests only), PASSWORD-ALGORITHM(S) and
    // the integrity attribute added; unchanged in the Initial state.
    Result<MessageWriter, StunWriteError> client_sign_outgoing_message(MessageWriter writer) const;

private:
    std::optional<LongTermCredentials> credentials_;
    State state_ = State::Initial;
    std::optional<RequestAuth> request_auth_;
    std::size_t signature_bytes_ = 0;
    std::vector<IntegrityAlgorithm> supported_integrity_{IntegrityAlgorithm::Sha1};
    AnonymousUsername anonymous_username_ = AnonymousUsername::Auto;
};

}  // namespace coral_agent
