# Third-party libraries, all from Debian packages (scripts/bootstrap installs them).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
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
# These four link from their static archives where the packages ship them: every shared object
# the program needs is mapped and relocated by the loader at each start, which is most of what a
# short command costs.
foreach(dep SODIUM UTF8PROC RE2 YAMLCPP)
  find_library(ZARN_${dep}_ARCHIVE NAMES lib${${dep}_LIBRARIES}.a HINTS ${${dep}_LIBRARY_DIRS}
               NO_CACHE)
  if(ZARN_${dep}_ARCHIVE)
    set_target_properties(PkgConfig::${dep} PROPERTIES
      INTERFACE_LINK_LIBRARIES "${ZARN_${dep}_ARCHIVE};Threads::Threads")
  endif()
endforeach()
# The tunnel's compression wrapper frames libsnappy blocks itself.
pkg_check_modules(SNAPPY REQUIRED IMPORTED_TARGET snappy)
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
# HTTP/2 serving of the base HTTP server (the HTTPS plugin bridges).
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2>=1.52)
