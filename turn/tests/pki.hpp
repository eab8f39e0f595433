// A certificate authority and server certificates made by the test itself, written as PEM files.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace turn_test {

struct TestPki {
    std::filesystem::path ca_cert;
    std::filesystem::path server_cert;
    std::filesystem::path server_key;
};

// A CA and a server certificate it signs for `names` ("IP:127.0.0.1", "DNS:localhost", ...), in
// `dir`. With `self_signed_server` the server certificate is issued by a CA nobody trusts.
TestPki make_test_pki(const std::filesystem::path& dir, const std::string& names,
                      bool self_signed_server = false);

}  // namespace turn_test
