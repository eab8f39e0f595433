// HMAC with cached keyed state (OpenSSL EVP_MAC), CRC-32, digests and key derivations.
#include "stun/integrity.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "log.hpp"

namespace coral_msg {

namespace {

// Ends the process instead of returning an error, so the callers below go on without a failure
// path of their own. The name in what goes to stderr before the abort.
[[noreturn]] void crypto_failure(const char* what) {
    // Only a broken crypto library gets here: the HMACs and digests take no fallible input.
    std::fprintf(stderr, "coral_msg: %s failed in libcrypto\n", what);
    std::abort();
}

// Fetches the HMAC implementation on first use and keeps it for the rest of the process. The
// static initializer runs once even when several threads arrive together, and the pointer is not
// freed, so contexts can be made from it at any time.
EVP_MAC* hmac_method() {
    static EVP_MAC* mac = [] {
        EVP_MAC* m = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        if (m == nullptr) crypto_failure("fetching HMAC");
        return m;
    }();
    return mac;
}

struct MacCtxDeleter {
    void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxDeleter>;

// Builds the 256-entry table on first use; entry i is the CRC state that results from pushing the
// byte i through eight single-bit steps.
const std::array<std::uint32_t, 256>& crc_table() {
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            // Reflected form: the lowest bit decides whether the polynomial is mixed in. For i =
            // 128 seven plain shifts leave 1, and the eighth step gives 0xEDB88320 ^ 0, so t[128]
            // is the polynomial itself.
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    return table;
}

}  // namespace

// Holds a context that already has the key and digest set. It serves as a template: run_hmac works
// on duplicates and leaves this one as it was after keying.
struct IntegrityKey::Cache {
    MacCtx keyed;
};

// Defined here because Cache is a complete type only in this file, and deleting it must run the
// destructor that frees the OpenSSL context.
void IntegrityKey::CacheDeleter::operator()(Cache* c) const {
    delete c;
}

std::string_view debug_name(IntegrityAlgorithm a) {
    return a == IntegrityAlgorithm::Sha1 ? "Sha1" : "Sha256";
}

std::string debug_string(std::optional<IntegrityAlgorithm> a) {
    return a ? fmt::format("Some({})", debug_name(*a)) : std::string("None");
}

// Copies the key but not the keyed contexts. Those of the target were made from its old bytes, so
// they are dropped and cache() builds new ones on demand.
IntegrityKey& IntegrityKey::operator=(const IntegrityKey& o) {
    if (this != &o) {
        // The wipe has to come before the assignment, which may free the old buffer or overwrite
        // just part of it. The self-assignment test above keeps it from erasing the key being
        // copied.
        if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
        key_algorithm_ = o.key_algorithm_;
        bytes_ = o.bytes_;
        std::lock_guard lock(init_);
        sha1_.reset();
        sha256_.reset();
    }
    return *this;
}

// Takes over the keyed contexts together with the bytes they were made from, so the new object
// need not key HMAC again. The source's mutex is held while its slots are emptied; the new
// object's own mutex needs no lock, as nobody else can see the object yet.
IntegrityKey::IntegrityKey(IntegrityKey&& o) noexcept
    : key_algorithm_(o.key_algorithm_), bytes_(std::move(o.bytes_)) {
    std::lock_guard lock(o.init_);
    sha1_ = std::move(o.sha1_);
    sha256_ = std::move(o.sha256_);
}

IntegrityKey& IntegrityKey::operator=(IntegrityKey&& o) noexcept {
    if (this != &o) {
        // scoped_lock takes both mutexes with deadlock avoidance, so a = move(b) and b = move(a)
        // on two threads cannot block each other. The self test must come first, or the same mutex
        // would be locked twice.
        std::scoped_lock lock(init_, o.init_);
        if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
        key_algorithm_ = o.key_algorithm_;
        bytes_ = std::move(o.bytes_);
        sha1_ = std::move(o.sha1_);
        sha256_ = std::move(o.sha256_);
    }
    return *this;
}

IntegrityKey::~IntegrityKey() {
    // Keys are secrets: wipe them before the memory is reused.
    if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

// Returns the keyed context for one algorithm and creates it on first use. The lock covers the
// check and the creation, so two first callers do not both build it. The reference stays valid
// until the key is assigned to, moved from or destroyed.
IntegrityKey::Cache& IntegrityKey::cache(IntegrityAlgorithm a) const {
    std::lock_guard lock(init_);
    auto& slot = a == IntegrityAlgorithm::Sha1 ? sha1_ : sha256_;
    if (!slot) {
        std::unique_ptr<Cache, CacheDeleter> c(new Cache);
        c->keyed.reset(EVP_MAC_CTX_new(hmac_method()));
        if (!c->keyed) crypto_failure("creating an HMAC context");
        // The digest name is copied into a local array because the OpenSSL parameter takes a
        // non-const char pointer. The size argument 0 below tells OpenSSL to measure the string
        // itself.
        char digest[16];
        std::snprintf(digest, sizeof digest, "%s",
                      a == IntegrityAlgorithm::Sha1 ? "SHA1" : "SHA256");
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
        // An empty key is legal for HMAC; OpenSSL wants a non-null pointer for it.
        static const unsigned char empty = 0;
        const unsigned char* k = bytes_.empty() ? &empty : bytes_.data();
        if (EVP_MAC_init(c->keyed.get(), k, bytes_.size(), params) != 1)
            crypto_failure("keying HMAC");
        // The slot is filled last, after keying has succeeded, so a non-null slot means a ready
        // context.
        slot = std::move(c);
    }
    return *slot;
}

namespace {
template <std::size_t N>
std::array<std::uint8_t, N> run_hmac(EVP_MAC_CTX* keyed, ByteList parts) {
    // Works on a duplicate, because update and final change a context. The cached one stays at the
    // point just after keying and can start the next HMAC without processing the key again.
    MacCtx ctx(EVP_MAC_CTX_dup(keyed));
    if (!ctx) crypto_failure("copying an HMAC context");
    for (auto p : parts) {
        // Parts are fed in order, so the result equals the HMAC of their concatenation. Empty
        // parts add nothing and are skipped, as their data pointer may be null.
        if (!p.empty() && EVP_MAC_update(ctx.get(), p.data(), p.size()) != 1)
            crypto_failure("HMAC update");
    }
    std::array<std::uint8_t, N> out{};
    std::size_t len = 0;
    // N must be the digest size of the keyed context, 20 for SHA1 and 32 for SHA256; a different
    // output length is treated as a library failure.
    if (EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) != 1 || len != N)
        crypto_failure("HMAC final");
    return out;
}
}  // namespace

std::array<std::uint8_t, 20> IntegrityKey::hmac_sha1(ByteList parts) const {
    return run_hmac<20>(cache(IntegrityAlgorithm::Sha1).keyed.get(), parts);
}

std::array<std::uint8_t, 32> IntegrityKey::hmac_sha256(ByteList parts) const {
    return run_hmac<32>(cache(IntegrityAlgorithm::Sha256).keyed.get(), parts);
}

// Shows the algorithm and leaves the key bytes out, so the text can go to a log without exposing
// the secret.
std::string IntegrityKey::debug_string() const {
    return fmt::format("IntegrityKey {{ key_algorithm: {}, .. }}",
                       coral_msg::debug_string(key_algorithm_));
}

// The state c runs on across part boundaries, so splitting the input differently does not change
// the result. With no bytes at all the two inversions cancel and the result is 0.
std::uint32_t crc32(ByteList parts) {
    const auto& t = crc_table();
    std::uint32_t c = 0xFFFFFFFFu;
    for (auto p : parts) {
        for (auto b : p) c = t[(c ^ b) & 0xFF] ^ (c >> 8);
    }
    return c ^ 0xFFFFFFFFu;
}

namespace {
template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, std::string_view text) {
    std::array<std::uint8_t, N> out{};
    unsigned len = 0;
    if (EVP_Digest(text.data(), text.size(), out.data(), &len, md, nullptr) != 1 || len != N)
        crypto_failure("digest");
    return out;
}
}  // namespace

std::array<std::uint8_t, 16> md5(std::string_view text) {
    return digest<16>(EVP_md5(), text);
}
std::array<std::uint8_t, 32> sha256(std::string_view text) {
    return digest<32>(EVP_sha256(), text);
}

// Compares without stopping at the first difference, so timing does not tell how many leading
// bytes of a MAC matched. A length mismatch does return early, which reveals the length and
// nothing about the contents.
bool constant_time_equal(Bytes a, Bytes b) {
    if (a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Derives the key by hashing username:realm:password, for example "user:example:pass". SHA-256
// gives a 32-byte key, the other case an MD5 key of 16 bytes. The algorithm is stored with the
// key, and message validation later refuses a different one.
IntegrityKey long_term_key(const LongTermKeyCredentials& c, IntegrityAlgorithm algorithm) {
    std::string text = c.username + ":" + c.realm + ":" + c.password;
    std::vector<std::uint8_t> key;
    if (algorithm == IntegrityAlgorithm::Sha256) {
        auto d = sha256(text);
        key.assign(d.begin(), d.end());
    } else {
        auto d = md5(text);
        key.assign(d.begin(), d.end());
    }
    // The joined text contains the password in clear, so it is wiped before the string releases
    // its memory.
    OPENSSL_cleanse(text.data(), text.size());
    return IntegrityKey(algorithm, std::move(key));
}

IntegrityKey LongTermCredentials::to_key(std::string_view realm,
                                         IntegrityAlgorithm algorithm) const {
    return long_term_key(LongTermKeyCredentials{username, password, std::string(realm)}, algorithm);
}

std::string LongTermCredentials::debug_string() const {
    return fmt::format("LongTermCredentials {{ username: \"{}\", password: \"[redacted]\" }}",
                       username);
}

// A short-term password is used directly as the key bytes, and the algorithm argument plays no
// part there. Long-term credentials are hashed, so for them the algorithm decides the key itself.
IntegrityKey to_key(const IntegrityCredentials& c, IntegrityAlgorithm algorithm) {
    if (auto* s = std::get_if<ShortTermCredentials>(&c)) {
        return IntegrityKey(
            Bytes(reinterpret_cast<const std::uint8_t*>(s->password.data()), s->password.size()));
    }
    return long_term_key(std::get<LongTermKeyCredentials>(c), algorithm);
}

// Keeps the part boundaries visible: the parts {1, 2} and {} print as "[[1, 2], []]".
std::string byte_list_debug(ByteList parts) {
    std::string out = "[";
    bool first_part = true;
    for (auto p : parts) {
        if (!first_part) out += ", ";
        first_part = false;
        out += "[";
        for (std::size_t i = 0; i < p.size(); ++i) out += (i ? ", " : "") + std::to_string(p[i]);
        out += "]";
    }
    return out + "]";
}

}  // namespace coral_msg
