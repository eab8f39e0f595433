// Credential checks and signing.
#include "stun/auth.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "log.hpp"

namespace coral_agent {

using namespace coral_msg;

namespace {

// Implements the client side of STUN short-term and long-term credentials: signing outgoing
// messages and judging incoming ones. The short-term class derives one key up front and uses it in
// both directions. The long-term class learns realm, nonce and algorithm from a 401 response,
// stores them in request_auth_ and moves from Initial to Authenticating; a success response with
// valid integrity then makes it Authenticated. Validation must therefore see the server's
// challenge before signing has any effect, and the caller is expected to send its request again
// when validation returns without an error but with false.
constexpr std::string_view NONCE_COOKIE = "obMatJos2";

// Size of a whole integrity attribute: 4 header bytes plus 20 for HMAC-SHA1 or 32 for HMAC-SHA256.
std::size_t signature_len(IntegrityAlgorithm a) {
    return a == IntegrityAlgorithm::Sha1 ? 24 : 36;
}

// The password algorithm also fixes the message integrity: MD5 goes with HMAC-SHA1, the other
// value with HMAC-SHA256. client_sign_outgoing_message applies the reverse mapping.
IntegrityAlgorithm integrity_for(PasswordAlgorithmValue v) {
    return v == PasswordAlgorithmValue::MD5 ? IntegrityAlgorithm::Sha1 : IntegrityAlgorithm::Sha256;
}

// Returns the 6-bit value of a base64 character, or -1 for anything else, the padding character
// '=' included.
int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

std::string_view reason_name(LongTermClientAuthError::Reason r) {
    switch (r) {
        case LongTermClientAuthError::Reason::Unauthorized:
            return "Unauthorized";
        case LongTermClientAuthError::Reason::IntegrityFailed:
            return "IntegrityFailed";
        case LongTermClientAuthError::Reason::UnsupportedFeature:
            return "UnsupportedFeature";
    }
    return "Unauthorized";
}

}  // namespace

void ShortTermAuth::set_credentials(ShortTermCredentials credentials,
                                    IntegrityAlgorithm algorithm) {
    // The key has to be derived before the next line moves the credentials into the state. Keeping
    // it there spares signing and validation from deriving it per message.
    auto key = to_key(IntegrityCredentials(credentials), algorithm);
    state_ = State{std::move(credentials), algorithm, std::move(key)};
    signature_bytes_ = signature_len(algorithm);
}

Result<void, StunWriteError> ShortTermAuth::sign_outgoing_message(MessageWriter& writer) const {
    CORAL_SPAN(span, coral_log::auth(), Info, "sign_outgoing_message", std::string());
    // Without credentials the message is left unsigned and the call still succeeds.
    if (!state_) return {};
    auto r = writer.add_message_integrity(state_->key, state_->algorithm);
    if (!r) CORAL_LOG(coral_log::auth(), Error, "error={}", r.error().to_string());
    return r;
}

Result<std::optional<IntegrityAlgorithm>, ValidateError> ShortTermAuth::validate_incoming_message(
    const Message& msg) const {
    // An empty optional means that nothing was checked because no credentials are set. Callers
    // must tell it apart from a returned algorithm, which means the integrity was verified.
    if (!state_) return std::optional<IntegrityAlgorithm>();
    auto r = msg.validate_integrity(state_->key);
    if (!r) {
        // The sender's doing, once per datagram: not an error of ours.
        CORAL_LOG(coral_log::auth(), Debug, "error={}", r.error().debug_string());
        return support::fail(r.error());
    }
    return std::optional<IntegrityAlgorithm>(*r);
}

std::string_view to_string(AnonymousUsername a) {
    switch (a) {
        case AnonymousUsername::Auto:
            return "Auto";
        case AnonymousUsername::Required:
            return "Required";
        case AnonymousUsername::Disabled:
            return "Disabled";
    }
    return "Auto";
}

// Reads the feature bits that a server puts into its nonce: a fixed prefix followed by 4 base64
// characters that encode 24 bits. A missing prefix, a nonce that is too short or a character
// outside the alphabet gives nullopt, which the caller treats as a server without these features.
std::optional<NonceFeatures> nonce_features(std::string_view nonce) {
    if (nonce.size() < NONCE_COOKIE.size() + 4 ||
        nonce.substr(0, NONCE_COOKIE.size()) != NONCE_COOKIE)
        return std::nullopt;
    std::uint32_t bits = 0;
    for (char c : nonce.substr(NONCE_COOKIE.size(), 4)) {
        const int v = base64_value(c);
        if (v < 0) return std::nullopt;
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
    }
    // Only the top 8 of the 24 bits are looked at. "gAAA" starts with value 32, so bits is 32 <<
    // 18 = 0x800000 and only the first flag is set; "wAAA" starts with 48 and gives 0xC00000,
    // which sets both.
    const auto first = static_cast<std::uint8_t>(bits >> 16);
    return NonceFeatures{(first & 0x80) != 0, (first & 0x40) != 0};
}

std::string LongTermClientAuthError::debug_string() const {
    return fmt::format("LongTermClientAuthError {{ reason: {}, integrity: {} }}",
                       reason_name(reason), coral_msg::debug_string(integrity));
}

// Adding an algorithm twice has no effect. The order of calls does not express a preference, since
// the choice follows the order of the server's list.
void LongTermClientAuth::add_supported_integrity(IntegrityAlgorithm a) {
    if (std::find(supported_integrity_.begin(), supported_integrity_.end(), a) ==
        supported_integrity_.end())
        supported_integrity_.push_back(a);
}

// Judges a message and, for a 401 or 438 response, takes over the server's challenge. The result
// holds true only when integrity was verified; false without an error means that the stored
// parameters were handled as a challenge and the message itself is not to be taken as
// authenticated.
Result<LongTermValidation, LongTermClientAuthError>
LongTermClientAuth::client_validate_incoming_message(const Message& msg) {
    CORAL_SPAN(span, coral_log::auth(), Info, "client_validate_incoming_message", std::string());
    using Reason = LongTermClientAuthError::Reason;
    auto fail = [](Reason r) -> Result<LongTermValidation, LongTermClientAuthError> {
        const LongTermClientAuthError e{r, std::nullopt};
        CORAL_LOG(coral_log::auth(), Error, "error={}", e.debug_string());
        return support::fail(e);
    };

    std::optional<IntegrityAlgorithm> integrity;
    // A failed check is not yet an error here: a challenge may arrive without integrity the client
    // can verify, and must still be read below. finish() turns the missing result into an error
    // for the other messages.
    if (request_auth_) {
        if (auto r = msg.validate_integrity(request_auth_->key)) integrity = *r;
    }
    auto finish = [&]() -> Result<LongTermValidation, LongTermClientAuthError> {
        if (integrity) return LongTermValidation{true, integrity};
        return fail(Reason::IntegrityFailed);
    };

    if (!msg.is_response()) return finish();
    if (msg.has_class(MessageClass::Success)) {
        // Only a success response that passed the integrity check proves that the server accepted
        // the credentials, so nothing else leads to Authenticated.
        if (integrity && state_ == State::Authenticating) state_ = State::Authenticated;
        return finish();
    }

    std::optional<Realm> realm;
    std::optional<Nonce> nonce;
    std::optional<PasswordAlgorithms> algos;
    std::optional<ErrorCode> error_code;
    auto it = msg.iter_attributes();
    // A later attribute of the same type replaces an earlier one, and one that fails to decode
    // clears it, so the last occurrence decides.
    while (auto a = it.next()) {
        const auto& raw = a->first;
        if (raw.type == REALM) {
            auto v = Realm::from_raw(raw);
            realm = v ? std::optional(*v) : std::nullopt;
        } else if (raw.type == NONCE) {
            auto v = Nonce::from_raw(raw);
            nonce = v ? std::optional(*v) : std::nullopt;
        } else if (raw.type == PASSWORD_ALGORITHMS) {
            auto v = PasswordAlgorithms::from_raw(raw);
            algos = v ? std::optional(*v) : std::nullopt;
        } else if (raw.type == ERROR_CODE) {
            auto v = ErrorCode::from_raw(raw);
            error_code = v ? std::optional(*v) : std::nullopt;
        }
    }
    if (!error_code) return finish();
    const auto code = error_code->code();
    // Once authenticated, a 401 no longer restarts the exchange and counts like any other error
    // response: it is accepted if its integrity holds and refused otherwise.
    if ((code == ErrorCode::UNAUTHORIZED && state_ == State::Authenticated) ||
        (code != ErrorCode::UNAUTHORIZED && code != ErrorCode::STALE_NONCE))
        return finish();

    if (code == ErrorCode::STALE_NONCE) {
        auto first_code = msg.error_code();
        auto first_nonce = msg.attribute<Nonce>();
        auto first_realm = msg.attribute<Realm>();
        if (!first_code || first_code->code() != ErrorCode::STALE_NONCE || !first_nonce ||
            !first_realm)
            return finish();
        std::size_t sig = 0;
        if (request_auth_) {
            auto& ra = *request_auth_;
            // Must be compared before ra.realm is overwritten two lines below. If only the nonce
            // changed, the key and user hash stay valid and are kept.
            const bool realm_changed = ra.realm != first_realm->text();
            ra.nonce = first_nonce->text();
            ra.realm = first_realm->text();
            // The key and the user hash are bound to the realm: a new realm needs both anew.
            if (realm_changed && credentials_) {
                ra.key = credentials_->to_key(ra.realm, ra.algo);
                if (std::holds_alternative<std::array<std::uint8_t, 32>>(ra.user))
                    ra.user = Userhash::compute(credentials_->username, ra.realm);
            }
            sig = signature_len(ra.algo);
        }
        signature_bytes_ =
            padded_len(first_nonce->value_len()) + padded_len(first_realm->value_len()) + sig + 8;
        return LongTermValidation{false, integrity};
    }

    // 401 in Initial or Authenticating.
    if (!realm || !nonce || !credentials_) return fail(Reason::Unauthorized);
    // The same realm and nonce again mean that these credentials were already tried and refused.
    // Failing here ends the exchange, which would otherwise repeat the same request without end.
    if (state_ == State::Authenticating && request_auth_ && request_auth_->realm == realm->text() &&
        request_auth_->nonce == nonce->text())
        return fail(Reason::Unauthorized);

    IntegrityAlgorithm algo = IntegrityAlgorithm::Sha1;
    bool by_hash = false;
    const auto features = nonce_features(nonce->text());
    auto supported = [&](IntegrityAlgorithm a) {
        return std::find(supported_integrity_.begin(), supported_integrity_.end(), a) !=
               supported_integrity_.end();
    };
    // A nonce without feature bits leaves algo at SHA-1, so the client can go on only if it
    // supports that and does not insist on an anonymous user name.
    if (!features) {
        if (anonymous_username_ == AnonymousUsername::Required) {
            CORAL_LOG(coral_log::auth(), Trace, "nonce does not support anonymous username");
            return fail(Reason::UnsupportedFeature);
        }
        if (!supported(IntegrityAlgorithm::Sha1)) {
            CORAL_LOG(coral_log::auth(), Trace, "nonce does not support integrity other than Sha1");
            return fail(Reason::UnsupportedFeature);
        }
    } else {
        if (algos) {
            // Takes the first entry in the server's order that the client supports. With the list
            // SHA256, MD5 a client that supports both gets SHA-256, while one with SHA-1 alone
            // skips to MD5.
            auto found =
                std::find_if(algos->algorithms().begin(), algos->algorithms().end(),
                             [&](PasswordAlgorithmValue v) { return supported(integrity_for(v)); });
            if (found == algos->algorithms().end()) {
                CORAL_LOG(coral_log::auth(), Trace, "No compatible password algorithms supported");
                return fail(Reason::UnsupportedFeature);
            }
            algo = integrity_for(*found);
        } else if (features->password_algorithms) {
            CORAL_LOG(
                coral_log::auth(), Trace,
                "nonce indicates password algorithms attribute that does not exist on message");
            return fail(Reason::Unauthorized);
        }
        // A required anonymous user name must never fall back to sending the name in clear.
        if (anonymous_username_ == AnonymousUsername::Required && !features->user_anonymity) {
            CORAL_LOG(coral_log::auth(), Trace, "nonce does not support anonymous username");
            return fail(Reason::UnsupportedFeature);
        }
        // The hash needs both the server's feature bit and a client that has not disabled it. In
        // Auto mode without the bit, the name is sent in clear.
        by_hash = features->user_anonymity && anonymous_username_ != AnonymousUsername::Disabled;
    }

    signature_bytes_ =
        padded_len(nonce->value_len()) + padded_len(realm->value_len()) + signature_len(algo);
    // Filled in completely before it replaces request_auth_, so the early returns above leave the
    // previous parameters untouched. The realm must be set before the key is derived from it.
    RequestAuth ra;
    if (by_hash) {
        ra.user = Userhash::compute(credentials_->username, realm->text());
    } else {
        ra.user = credentials_->username;
    }
    ra.realm = realm->text();
    ra.nonce = nonce->text();
    // Kept so that signing can send the server's list back unchanged, next to the algorithm that
    // was chosen.
    if (algos) ra.password_algos = algos->algorithms();
    ra.key = credentials_->to_key(ra.realm, algo);
    ra.algo = algo;
    request_auth_ = std::move(ra);
    state_ = State::Authenticating;
    CORAL_LOG(coral_log::auth(), Trace, "retry request as credentials have changed");
    return LongTermValidation{false, integrity};
}

Result<MessageWriter, StunWriteError> LongTermClientAuth::client_sign_outgoing_message(
    MessageWriter writer) const {
    CORAL_SPAN(span, coral_log::auth(), Info, "client_sign_outgoing_message", std::string());
    // Before the first challenge there is no realm, nonce or key, so the message goes out
    // unsigned. This is what lets the first request draw the 401.
    if (state_ == State::Initial || !request_auth_) return writer;
    const auto& ra = *request_auth_;
    auto fail = [](StunWriteError e) -> Result<MessageWriter, StunWriteError> {
        CORAL_LOG(coral_log::auth(), Error, "error={}", e.to_string());
        return support::fail(e);
    };
// Leaves the enclosing function on the first failed write. The do-while form makes it a single
// statement, so it can follow an if without braces, as it does below.
#define CORAL_TRY_WRITE(expr)             \
    do {                                  \
        auto r_ = (expr);                 \
        if (!r_) return fail(r_.error()); \
    } while (0)
    // Nonce, realm and user identity go into requests only; other message classes skip this block
    // but still get the integrity attribute.
    if (writer.get_type().has_class(MessageClass::Request)) {
        auto nonce = Nonce::create(ra.nonce);
        if (!nonce) return fail(nonce.error());
        CORAL_TRY_WRITE(writer.add_attribute(*nonce));
        auto realm = Realm::create(ra.realm);
        if (!realm) return fail(realm.error());
        CORAL_TRY_WRITE(writer.add_attribute(*realm));
        if (auto* hash = std::get_if<std::array<std::uint8_t, 32>>(&ra.user)) {
            CORAL_TRY_WRITE(writer.add_attribute(Userhash(*hash)));
        } else {
            auto user = Username::create(std::get<std::string>(ra.user));
            if (!user) return fail(user.error());
            CORAL_TRY_WRITE(writer.add_attribute(*user));
        }
    }
    if (!ra.password_algos.empty())
        CORAL_TRY_WRITE(writer.add_attribute(PasswordAlgorithms(ra.password_algos)));
    // With SHA-1 and no list from the server, neither algorithm attribute is written, and the
    // message keeps the form known to servers without algorithm negotiation.
    if (ra.algo == IntegrityAlgorithm::Sha256 || !ra.password_algos.empty()) {
        CORAL_TRY_WRITE(writer.add_attribute(PasswordAlgorithm(
            ra.algo == IntegrityAlgorithm::Sha1 ? PasswordAlgorithmValue::MD5
                                                : PasswordAlgorithmValue::SHA256)));
    }
    // Has to come last, because the HMAC covers the attributes written before it and would not
    // protect one added afterwards.
    CORAL_TRY_WRITE(writer.add_message_integrity(ra.key, ra.algo));
#undef CORAL_TRY_WRITE
    return writer;
}

}  // namespace coral_agent
