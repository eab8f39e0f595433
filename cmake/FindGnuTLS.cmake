# GnuTLS, found by header and library file only: GnuTLS::GnuTLS.
include(MorwenFindLibrary)
morwen_find_library(GnuTLS TARGET GnuTLS::GnuTLS HEADER gnutls/gnutls.h LIBRARY gnutls)
