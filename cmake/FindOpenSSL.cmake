# OpenSSL 3, found by header and library file only: OpenSSL::Crypto, OpenSSL::SSL.
include(MorwenFindLibrary)
morwen_find_library(OpenSSLCrypto TARGET OpenSSL::Crypto HEADER openssl/evp.h LIBRARY crypto)
morwen_find_library(OpenSSLSSL TARGET OpenSSL::SSL HEADER openssl/ssl.h LIBRARY ssl LINK OpenSSL::Crypto)
include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(OpenSSL REQUIRED_VARS OpenSSLCrypto_FOUND OpenSSLSSL_FOUND)
