// Short-term checks and the long-term client's challenge state machine.
#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "stun/auth.hpp"

using namespace coral_agent;
using namespace coral_msg;

namespace {

using ByteVec = std::vector<std::uint8_t>;
using Reason = LongTermClientAuthError::Reason;

// Keys in these tests come from this pair plus a realm, so changing the realm alone is enough to
// get a different key.
const LongTermCredentials creds{"alice", "correct horse"};

// Each call draws a new transaction id, and the request carries no attributes.
ByteVec new_request(std::uint16_t method = 0x003) {
    return Message::builder(MessageType::from_class_method(MessageClass::Request, method),
                            TransactionId::generate())
        .finish();
}

// The defaults describe a plain 401 whose nonce announces no features. Resetting an optional drops
// that attribute from the response.
struct Challenge {
    std::uint16_t code = 401;
    std::optional<std::string> realm = "example.org";
    std::optional<std::string> nonce = "plain-nonce";
    std::optional<std::vector<PasswordAlgorithmValue>> algorithms;
};

// Answers the given request without any integrity attribute, as a server does when it challenges a
// client it cannot yet verify.
ByteVec error_response(const ByteVec& request, const Challenge& c) {
    auto req = message_from_bytes(request).value();
    auto w = Message::builder_error_response(req);
    EXPECT_TRUE(w.add_attribute(ErrorCode::builder(c.code).build().value()).ok());
    if (c.realm) {
        EXPECT_TRUE(w.add_attribute(Realm::create(*c.realm).value()).ok());
    }
    if (c.nonce) {
        EXPECT_TRUE(w.add_attribute(Nonce::create(*c.nonce).value()).ok());
    }
    if (c.algorithms) {
        EXPECT_TRUE(w.add_attribute(PasswordAlgorithms(*c.algorithms)).ok());
    }
    return std::move(w).finish();
}

// The key is a parameter so that a test can also sign with the wrong one.
ByteVec signed_success(const ByteVec& request, const IntegrityKey& key, IntegrityAlgorithm algo) {
    auto req = message_from_bytes(request).value();
    auto w = Message::builder_success_response(req);
    EXPECT_TRUE(w.add_message_integrity(key, algo).ok());
    return std::move(w).finish();
}

// Parses the bytes and passes them to the client. Parsing is expected to succeed, so an error
// returned here comes from the authentication step.
Result<LongTermValidation, LongTermClientAuthError> feed(LongTermClientAuth& auth,
                                                         const ByteVec& bytes) {
    auto msg = message_from_bytes(bytes);
    EXPECT_TRUE(msg.ok());
    return auth.client_validate_incoming_message(*msg);
}

// Takes a new client through one challenge, which leaves it in Authenticating with a key but no
// validated response yet.
LongTermClientAuth authenticating(const Challenge& c = {}) {
    LongTermClientAuth auth;
    auth.set_credentials(creds);
    auto r = feed(auth, error_response(new_request(), c));
    EXPECT_TRUE(r.ok());
    return auth;
}

// The client takes the writer over and hands it back inside the result, so finish() must be called
// on the returned one.
ByteVec sign_request(const LongTermClientAuth& auth, MessageClass cls = MessageClass::Request) {
    auto w =
        Message::builder(MessageType::from_class_method(cls, 0x003), TransactionId::generate());
    auto signed_w = auth.client_sign_outgoing_message(std::move(w));
    EXPECT_TRUE(signed_w.ok());
    return std::move(*signed_w).finish();
}

// Keeps wire order, which lets the tests check that integrity comes after the attributes it
// covers.
std::vector<AttributeType> types_of(const ByteVec& bytes) {
    std::vector<AttributeType> out;
    auto msg = message_from_bytes(bytes).value();
    auto it = msg.iter_attributes();
    while (auto a = it.next()) out.push_back(a->first.type);
    return out;
}

}  // namespace

TEST(ShortTermAuthTest, EmptyAcceptsAnythingAndCredentialsCheck) {
    ShortTermAuth empty;
    const auto plain = new_request(BINDING);
    // Without credentials nothing is checked: the call succeeds, and the empty optional says that
    // no algorithm was verified.
    EXPECT_EQ(*empty.validate_incoming_message(message_from_bytes(plain).value()), std::nullopt);
    EXPECT_EQ(empty.signature_bytes(), 0u);

    ShortTermAuth signer;
    signer.set_credentials({"pw"}, IntegrityAlgorithm::Sha1);
    // 4 bytes of attribute header plus a 20-byte SHA-1 HMAC; SHA-256 below needs 4 + 32.
    EXPECT_EQ(signer.signature_bytes(), 24u);
    auto w = Message::builder(MessageType::from_class_method(MessageClass::Request, BINDING),
                              TransactionId::generate());
    ASSERT_TRUE(signer.sign_outgoing_message(w).ok());
    const auto bytes = std::move(w).finish();

    ShortTermAuth checker;
    // The checker is set to SHA-256 but still accepts the SHA-1 message. Its setting decides the
    // size it reserves, and the result names the algorithm found in the message.
    checker.set_credentials({"pw"}, IntegrityAlgorithm::Sha256);
    EXPECT_EQ(checker.signature_bytes(), 36u);
    EXPECT_EQ(*checker.validate_incoming_message(message_from_bytes(bytes).value()),
              IntegrityAlgorithm::Sha1);

    ShortTermAuth wrong;
    wrong.set_credentials({"other"}, IntegrityAlgorithm::Sha1);
    // The capture has to exist before the failing call, or its record would be missed.
    LogCapture log("coral_agent::auth");
    EXPECT_EQ(wrong.validate_incoming_message(message_from_bytes(bytes).value()).error(),
              ValidateError::integrity_failed());
    // A message with no integrity attribute fails as a parse error, which keeps it distinct from
    // one whose HMAC does not match.
    EXPECT_EQ(wrong.validate_incoming_message(message_from_bytes(plain).value()).error().kind,
              ValidateError::Kind::Parse);
    EXPECT_TRUE(log.contains("debug error=IntegrityFailed"));
}

TEST(LongTermAuthTest, FirstChallengeWithoutFeatures) {
    LongTermClientAuth auth;
    auth.set_credentials(creds);
    // 20 bytes is a bare STUN header, so no attribute was added.
    EXPECT_EQ(sign_request(auth).size(), 20u);  // Initial: left unsigned
    auto r = feed(auth, error_response(new_request(), {}));
    ASSERT_TRUE(r.ok());
    // Success here means the challenge can be answered, not that the server proved it knows the
    // key.
    EXPECT_FALSE(r->validated);
    EXPECT_EQ(auth.state(), LongTermClientAuth::State::Authenticating);
    ASSERT_NE(auth.request_auth(), nullptr);
    EXPECT_EQ(auth.request_auth()->algo, IntegrityAlgorithm::Sha1);
    EXPECT_EQ(std::get<std::string>(auth.request_auth()->user), "alice");
    // Both strings are 11 bytes and pad to 12, so the sum is 16 + 16 + 24 = 56. The user name is
    // not part of it.
    EXPECT_EQ(auth.signature_bytes(), (4 + 12) + (4 + 12) + 24u);  // "example.org", "plain-nonce"
    EXPECT_TRUE(
        auth.request_auth()->key.same_key(creds.to_key("example.org", IntegrityAlgorithm::Sha1)));

    const auto signed_req = sign_request(auth);
    // Integrity must come last because it covers the attributes before it.
    EXPECT_EQ(types_of(signed_req), (std::vector{NONCE, REALM, USERNAME, MESSAGE_INTEGRITY}));
    // "alice" pads from 5 to 8 and has a 4-byte header, which gives the 12: 20 + 56 + 12 = 88.
    EXPECT_EQ(signed_req.size(), 20 + auth.signature_bytes() + 12);  // and USERNAME "alice"

    // The same challenge again: the credentials were refused.
    EXPECT_EQ(feed(auth, error_response(new_request(), {})).error(),
              (LongTermClientAuthError{Reason::Unauthorized, {}}));
    // A new nonce: answered again.
    Challenge fresh;
    // Only the nonce differs from the challenge just refused, so a changed nonce alone is enough
    // to make the client try again.
    fresh.nonce = "another";
    auto again = feed(auth, error_response(new_request(), fresh));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(auth.request_auth()->nonce, "another");
}

TEST(LongTermAuthTest, ChallengesThatCannotBeAnswered) {
    // One row holds the challenge, the client's settings and the refusal expected from that
    // combination.
    struct Case {
        const char* name;
        Challenge challenge;
        bool credentials = true;
        AnonymousUsername anonymous = AnonymousUsername::Auto;
        std::vector<IntegrityAlgorithm> supported = {IntegrityAlgorithm::Sha1};
        Reason reason;
    };
    Challenge no_realm, no_nonce, pa_bit, only_sha256, plain;
    no_realm.realm.reset();
    no_nonce.nonce.reset();
    // This nonce announces password algorithms, but the challenge lists none, so the client
    // refuses rather than falling back to a default.
    pa_bit.nonce = "obMatJos2gAAA-rest";
    only_sha256.nonce = "obMatJos2gAAA-rest";
    // The server offers only SHA-256 to a client limited to SHA-1. Both sides are well formed,
    // hence UnsupportedFeature rather than Unauthorized.
    only_sha256.algorithms = std::vector{PasswordAlgorithmValue::SHA256};
    Challenge anon_clear;
    anon_clear.nonce = "obMatJos2AAAA-rest";  // a feature set without user anonymity
    // Unauthorized covers challenges with a part missing, or a client without credentials;
    // UnsupportedFeature covers demands that one side cannot meet.
    const Case cases[] = {
        {"no realm",
         no_realm,
         true,
         AnonymousUsername::Auto,
         {IntegrityAlgorithm::Sha1},
         Reason::Unauthorized},
        {"no nonce",
         no_nonce,
         true,
         AnonymousUsername::Auto,
         {IntegrityAlgorithm::Sha1},
         Reason::Unauthorized},
        {"no credentials",
         plain,
         false,
         AnonymousUsername::Auto,
         {IntegrityAlgorithm::Sha1},
         Reason::Unauthorized},
        {"algorithms bit, no attribute",
         pa_bit,
         true,
         AnonymousUsername::Auto,
         {IntegrityAlgorithm::Sha1},
         Reason::Unauthorized},
        {"no common algorithm",
         only_sha256,
         true,
         AnonymousUsername::Auto,
         {IntegrityAlgorithm::Sha1},
         Reason::UnsupportedFeature},
        {"anonymity required, no features",
         plain,
         true,
         AnonymousUsername::Required,
         {IntegrityAlgorithm::Sha1},
         Reason::UnsupportedFeature},
        {"sha256 only, no features",
         plain,
         true,
         AnonymousUsername::Auto,
         {IntegrityAlgorithm::Sha256},
         Reason::UnsupportedFeature},
        {"anonymity required, not offered",
         anon_clear,
         true,
         AnonymousUsername::Required,
         {IntegrityAlgorithm::Sha1},
         Reason::UnsupportedFeature},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row needs a new client, since the last check requires that it is still in Initial.
        LongTermClientAuth auth;
        if (c.credentials) auth.set_credentials(creds);
        auth.set_anonymous_username(c.anonymous);
        // The setter takes a single algorithm and replaces the default, which is what lets the
        // SHA-256 row exclude SHA-1.
        auth.set_supported_integrity(c.supported[0]);
        auto r = feed(auth, error_response(new_request(), c.challenge));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().reason, c.reason);
        EXPECT_EQ(auth.state(), LongTermClientAuth::State::Initial);  // refusals change nothing
    }
    LongTermClientAuth initial;
    Challenge other;
    other.code = 437;
    // 437 is not a challenge, so the response has to carry valid integrity, and this one carries
    // none.
    EXPECT_EQ(feed(initial, error_response(new_request(), other)).error().reason,
              Reason::IntegrityFailed);
    EXPECT_EQ(LongTermClientAuthError{}.debug_string(),
              "LongTermClientAuthError { reason: Unauthorized, integrity: None }");
}

TEST(LongTermAuthTest, NonceFeatureSetsChooseAlgorithmAndIdentity) {
    // One character short of the 13-character nonce accepted further down.
    EXPECT_FALSE(nonce_features("obMatJos2wAA"));        // 12 bytes
    EXPECT_FALSE(nonce_features("obMatJos2w\xc3\xa9"));  // not base64
    // Long enough, but without the prefix that marks a feature set.
    EXPECT_FALSE(nonce_features("plainnoncevalue"));
    // Characters after the feature set are ignored, so a server can append its own nonce text.
    auto f = nonce_features("obMatJos2wAAAxyz");
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->password_algorithms);
    EXPECT_TRUE(f->user_anonymity);

    Challenge c;
    c.nonce = "obMatJos2wAAA";
    // The server's list is in order of preference. This client supports only SHA-1, so SHA-256 is
    // passed over and MD5 is taken.
    c.algorithms = std::vector{PasswordAlgorithmValue::SHA256, PasswordAlgorithmValue::MD5};
    {
        auto auth = authenticating(c);
        EXPECT_EQ(auth.request_auth()->algo,
                  IntegrityAlgorithm::Sha1);  // MD5: the first one supported
        // The identity is either the plain name or a 32-byte hash, and get_if returns null for the
        // name. Auto picks the hash because the nonce offers anonymity.
        const auto* hash = std::get_if<std::array<std::uint8_t, 32>>(&auth.request_auth()->user);
        ASSERT_NE(hash, nullptr);
        EXPECT_EQ(*hash, Userhash::compute("alice", "example.org"));
        const auto req = sign_request(auth);
        // The client sends back the server's whole list as well as its own choice, both ahead of
        // the integrity attribute that covers them.
        EXPECT_EQ(types_of(req), (std::vector{NONCE, REALM, USERHASH, PASSWORD_ALGORITHMS,
                                              PASSWORD_ALGORITHM, MESSAGE_INTEGRITY}));
        auto msg = message_from_bytes(req).value();
        EXPECT_EQ(msg.attribute<PasswordAlgorithm>()->algorithm(), PasswordAlgorithmValue::MD5);
        EXPECT_FALSE(msg.raw_attribute(USERNAME));  // the name never goes out in clear
    }
    {
        LongTermClientAuth auth;
        auth.set_credentials(creds);
        // Disabled keeps the plain name even though the nonce offers anonymity.
        auth.set_anonymous_username(AnonymousUsername::Disabled);
        auth.add_supported_integrity(IntegrityAlgorithm::Sha256);
        // Adding an algorithm twice has no effect: the default SHA-1 and one SHA-256 make 2.
        auth.add_supported_integrity(IntegrityAlgorithm::Sha256);
        EXPECT_EQ(auth.supported_integrity().size(), 2u);
        ASSERT_TRUE(feed(auth, error_response(new_request(), c)).ok());
        // SHA-256 was added after the default SHA-1 but is still chosen, so the server's order
        // decides.
        EXPECT_EQ(auth.request_auth()->algo, IntegrityAlgorithm::Sha256);
        EXPECT_EQ(std::get<std::string>(auth.request_auth()->user), "alice");
        // The realm takes 16, the 13-byte nonce pads to 16 plus a 4-byte header, and integrity
        // takes 36: 72 in all. The algorithm attributes are not counted.
        EXPECT_EQ(auth.signature_bytes(), 16 + 4 + 16u + 36);
        const auto req = sign_request(auth);
        EXPECT_EQ(types_of(req).back(), MESSAGE_INTEGRITY_SHA256);
        auto msg = message_from_bytes(req).value();
        EXPECT_EQ(msg.attribute<PasswordAlgorithm>()->algorithm(), PasswordAlgorithmValue::SHA256);
        EXPECT_EQ(*msg.validate_integrity(creds.to_key("example.org", IntegrityAlgorithm::Sha256)),
                  IntegrityAlgorithm::Sha256);
    }
}

TEST(LongTermAuthTest, SuccessAndStaleNonce) {
    auto auth = authenticating();
    const auto key = creds.to_key("example.org", IntegrityAlgorithm::Sha1);
    // Same name and password, different realm: enough to make the signature fail.
    const auto bad_key = creds.to_key("elsewhere", IntegrityAlgorithm::Sha1);
    auto req = sign_request(auth);
    EXPECT_EQ(feed(auth, signed_success(req, bad_key, IntegrityAlgorithm::Sha1)).error().reason,
              Reason::IntegrityFailed);
    // A bad signature must not end the exchange; the correctly signed answer to the same request
    // is still accepted next.
    EXPECT_EQ(auth.state(), LongTermClientAuth::State::Authenticating);
    auto ok = feed(auth, signed_success(req, key, IntegrityAlgorithm::Sha1));
    ASSERT_TRUE(ok.ok());
    EXPECT_TRUE(ok->validated);
    EXPECT_EQ(ok->integrity, IntegrityAlgorithm::Sha1);
    EXPECT_EQ(auth.state(), LongTermClientAuth::State::Authenticated);

    // 438 in Authenticated: new nonce, same state, room for it counted.
    Challenge stale;
    stale.code = 438;
    stale.nonce = "fresh-nonce";
    // The old request is reused because the response only has to match it; the client is judged on
    // the challenge.
    auto r = feed(auth, error_response(req, stale));
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->validated);
    EXPECT_EQ(auth.state(), LongTermClientAuth::State::Authenticated);
    EXPECT_EQ(auth.request_auth()->nonce, "fresh-nonce");
    // Realm and nonce again take 16 each. With integrity that is 56, and the Authenticated state
    // reports 8 more, 64.
    EXPECT_EQ(auth.signature_bytes(), 16 + 16 + 24 + 8u);
    // The realm did not change, so the new nonce leaves the key as it was.
    EXPECT_TRUE(auth.request_auth()->key.same_key(key));

    // A 438 that moves to another realm derives the key for that realm.
    stale.realm = "other.example";
    // The nonce is still "fresh-nonce"; the realm is the only thing that differs from the previous
    // challenge.
    ASSERT_TRUE(feed(auth, error_response(req, stale)).ok());
    EXPECT_EQ(auth.request_auth()->realm, "other.example");
    EXPECT_TRUE(
        auth.request_auth()->key.same_key(creds.to_key("other.example", IntegrityAlgorithm::Sha1)));

    // A 401 once authenticated is checked like any other error response.
    EXPECT_EQ(feed(auth, error_response(req, {})).error().reason, Reason::IntegrityFailed);
    // The response was unsigned, so refusing it must leave the session usable.
    EXPECT_EQ(auth.state(), LongTermClientAuth::State::Authenticated);
}

TEST(LongTermAuthTest, SigningByMessageClass) {
    LongTermClientAuth initial;
    const auto w = Message::builder(MessageType::from_class_method(MessageClass::Request, 0x003),
                                    TransactionId::generate());
    // A copy of the bytes before signing, to prove that a client in Initial returns the message
    // unchanged.
    const ByteVec before(w.bytes().begin(), w.bytes().end());
    auto unchanged = initial.client_sign_outgoing_message(w);
    EXPECT_EQ(std::move(*unchanged).finish(), before);

    Challenge c;
    c.nonce = "obMatJos2wAAA";
    c.algorithms = std::vector{PasswordAlgorithmValue::MD5};
    auto auth = authenticating(c);
    // Indications leave out nonce, realm and user. The algorithm pair stays when the challenge
    // listed algorithms; otherwise only integrity is added.
    EXPECT_EQ(types_of(sign_request(auth, MessageClass::Indication)),
              (std::vector{PASSWORD_ALGORITHMS, PASSWORD_ALGORITHM, MESSAGE_INTEGRITY}));
    auto plain = authenticating();
    EXPECT_EQ(types_of(sign_request(plain, MessageClass::Indication)),
              (std::vector{MESSAGE_INTEGRITY}));
}

TEST(LongTermAuthTest, SecretsStayOutOfTheLogs) {
    // The captures must be in place before the client is driven through a challenge, a success and
    // a failure, so that the records of all three are searched.
    LogCapture auth_log("coral_agent::auth");
    LogCapture msg_log("coral_msg::message");
    LogCapture integrity_log("coral_msg::attribute::integrity");
    auto auth = authenticating();
    const auto key = creds.to_key("example.org", IntegrityAlgorithm::Sha1);
    auto req = sign_request(auth);
    ASSERT_TRUE(feed(auth, signed_success(req, key, IntegrityAlgorithm::Sha1)).ok());
    ASSERT_TRUE(feed(auth, error_response(req, {})).error().reason == Reason::IntegrityFailed);
    // The key is searched for in two spellings: one run of lower-case hex, and its first three
    // bytes as a decimal list.
    std::string key_hex;
    for (auto b : key.bytes()) key_hex += fmt::format("{:02x}", b);
    std::string key_dec = std::to_string(key.bytes()[0]) + ", " + std::to_string(key.bytes()[1]) +
                          ", " + std::to_string(key.bytes()[2]);
    std::size_t records = 0;
    for (const auto* log : {&auth_log, &msg_log, &integrity_log}) {
        for (const auto& line : log->lines()) {
            ++records;
            EXPECT_EQ(line.find("correct horse"), std::string::npos) << line;
            EXPECT_EQ(line.find(key_hex), std::string::npos) << line;
            EXPECT_EQ(line.find(key_dec), std::string::npos) << line;
        }
    }
    // Without this the test would pass on empty logs, since the searches above run once per line.
    EXPECT_GT(records, 5u);
}
