# Third-party libraries, all from Debian packages (scripts/bootstrap installs them).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
# Every library links as the distribution ships it: its shared object is listed in the program's
# dynamic section, so the distribution's security updates reach the program and packaging tools
# see what it needs. Snappy links from its archive (a small codec with no security updates of
# note).
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(CURL REQUIRED)
find_package(Boost 1.74 REQUIRED)
if(ZARN_TESTS)
  find_package(GTest REQUIRED)
endif()
if(ZARN_BENCH)
  find_package(benchmark QUIET)
endif()
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(YAMLCPP REQUIRED IMPORTED_TARGET yaml-cpp)
# HTTP/2 serving of the base HTTP server (the HTTPS plugin bridges), and libcurl's HTTP/2.
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2>=1.52)
# The tunnel's compression wrapper frames libsnappy blocks itself; snappy links from its archive
# where the package ships one.
pkg_check_modules(SNAPPY REQUIRED IMPORTED_TARGET snappy)
find_library(ZARN_SNAPPY_ARCHIVE NAMES libsnappy.a HINTS ${SNAPPY_LIBRARY_DIRS} NO_CACHE)
if(ZARN_SNAPPY_ARCHIVE)
  set_target_properties(PkgConfig::SNAPPY PROPERTIES INTERFACE_LINK_LIBRARIES "${ZARN_SNAPPY_ARCHIVE}")
endif()
pkg_check_modules(TOMLPLUSPLUS REQUIRED IMPORTED_TARGET tomlplusplus)
# DNS queries to one configured server (the tunnel engine's DNS override).
pkg_check_modules(CARES REQUIRED IMPORTED_TARGET libcares)
pkg_check_modules(TSS2 REQUIRED IMPORTED_TARGET tss2-esys tss2-mu tss2-rc)
# The software TPM's transport, for tests and benchmarks only.
if(ZARN_TESTS OR ZARN_BENCH)
  pkg_check_modules(TSS2_TCTI_SWTPM REQUIRED IMPORTED_TARGET tss2-tcti-swtpm)
endif()
# QUIC (the tunnel's quic transport): ngtcp2 0.12 with its GnuTLS crypto helper, and GnuTLS.
pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2>=0.12 libngtcp2_crypto_gnutls gnutls>=3.7)
