/*
 * Makes throwaway P-256 keys and X.509 certificates with OpenSSL and writes the set a TLS server
 * test needs. `make_test_pki` builds two CAs and one server certificate, picks which CA issues it,
 * then writes PEM files into a directory that must already exist. Each certificate is filled in
 * first and signed last, because the signature covers names and extensions.
 */
#include "pki.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>

namespace turn_test {

namespace {

EVP_PKEY* new_key() {
    return EVP_EC_gen("P-256");
}

void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    // The context gives OpenSSL the two certificates that "hash" and "keyid" values are computed
    // from.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext) std::abort();
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

X509* new_cert(EVP_PKEY* key, const char* cn, long serial) {
    X509* c = X509_new();
    // Version numbers start at zero, so 2 means X.509 v3, which extensions require.
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
    // Valid from an hour ago until a day ahead, so a slightly slow clock still accepts it.
    X509_gmtime_adj(X509_getm_notBefore(c), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c), 86400);
    X509_set_pubkey(c, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(c), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    return c;
}

X509* new_ca(EVP_PKEY* key, const char* cn) {
    X509* ca = new_cert(key, cn, 1);
    X509_set_issuer_name(ca, X509_get_subject_name(ca));
    add_ext(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
    // Must be present before a server certificate is issued: its "keyid" extension copies this
    // identifier from the issuer.
    add_ext(ca, ca, NID_subject_key_identifier, "hash");
    X509_sign(ca, key, EVP_sha256());
    return ca;
}

void write_cert(const std::filesystem::path& p, X509* c) {
    FILE* f = std::fopen(p.c_str(), "w");
    PEM_write_X509(f, c);
    std::fclose(f);
}

}  // namespace

TestPki make_test_pki(const std::filesystem::path& dir, const std::string& names,
                      bool self_signed_server) {
    EVP_PKEY* ca_key = new_key();
    X509* ca = new_ca(ca_key, "kelp test authority");
    EVP_PKEY* other_key = new_key();
    X509* other_ca = new_ca(other_key, "kelp untrusted authority");

    EVP_PKEY* key = new_key();
    X509* cert = new_cert(key, "kelp test server", 2);
    X509* issuer = self_signed_server ? other_ca : ca;
    X509_set_issuer_name(cert, X509_get_subject_name(issuer));
    add_ext(cert, issuer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert, issuer, NID_ext_key_usage, "serverAuth");
    add_ext(cert, issuer, NID_subject_alt_name, names);
    add_ext(cert, issuer, NID_authority_key_identifier, "keyid");
    X509_sign(cert, self_signed_server ? other_key : ca_key, EVP_sha256());

    TestPki out{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
    // `ca.pem` holds the first CA even when the second one issued the server certificate, so
    // verification against it then fails.
    write_cert(out.ca_cert, ca);
    write_cert(out.server_cert, cert);
    FILE* f = std::fopen(out.server_key.c_str(), "w");
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    for (auto* c : {ca, other_ca, cert}) X509_free(c);
    for (auto* k : {ca_key, other_key, key}) EVP_PKEY_free(k);
    return out;
}

}  // namespace turn_test
