# Third-party libraries, all from Debian packages (scripts/bootstrap installs them).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
# OpenSSL: a program that sets the target property ZARN_STATIC_OPENSSL links it from its archives
# where the package ships them (x86-64, GCC builds without sanitizers); every other program links
# the shared libraries. A start of the program then neither maps nor relocates the two libraries,
# nor binds the thousands of symbols the shared libcrypto resolves at load. Elsewhere
# OpenSSL::SSL and OpenSSL::Crypto are the ones FindOpenSSL makes.
find_library(ZARN_SSL_ARCHIVE NAMES libssl.a NO_CACHE)
find_library(ZARN_CRYPTO_ARCHIVE NAMES libcrypto.a NO_CACHE)
set(ZARN_OPENSSL_ARCHIVES OFF)
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU"
   AND NOT ZARN_SANITIZE AND NOT ZARN_TSAN AND ZARN_SSL_ARCHIVE AND ZARN_CRYPTO_ARCHIVE)
  set(ZARN_OPENSSL_ARCHIVES ON)
  # Made before FindOpenSSL, which then leaves them as they are.
  add_library(OpenSSL::Crypto INTERFACE IMPORTED)
  add_library(OpenSSL::SSL INTERFACE IMPORTED)
endif()
find_package(OpenSSL 3 REQUIRED)
if(ZARN_OPENSSL_ARCHIVES)
  # Both archives come through OpenSSL::Crypto, libssl's first: libraries name the two targets
  # in either order, and an archive only serves what is undefined when the linker reaches it.
  set(static "$<BOOL:$<TARGET_PROPERTY:ZARN_STATIC_OPENSSL>>")
  set_target_properties(OpenSSL::Crypto PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${OPENSSL_INCLUDE_DIR}"
    INTERFACE_LINK_LIBRARIES
      "$<${static}:${ZARN_SSL_ARCHIVE}>;$<${static}:${ZARN_CRYPTO_ARCHIVE}>;$<${static}:Threads::Threads>;$<${static}:${CMAKE_DL_LIBS}>;$<$<NOT:${static}>:${OPENSSL_CRYPTO_LIBRARY}>")
  set_target_properties(OpenSSL::SSL PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${OPENSSL_INCLUDE_DIR}"
    INTERFACE_LINK_LIBRARIES "$<$<NOT:${static}>:${OPENSSL_SSL_LIBRARY}>;OpenSSL::Crypto")
  unset(static)
endif()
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
# These link from their static archives where the packages ship them: every shared object
# the program needs is mapped and relocated by the loader at each start, which is most of what a
# short command costs.
foreach(dep SODIUM UTF8PROC RE2 YAMLCPP NGHTTP2)
  find_library(ZARN_${dep}_ARCHIVE NAMES lib${${dep}_LIBRARIES}.a HINTS ${${dep}_LIBRARY_DIRS}
               NO_CACHE)
  if(ZARN_${dep}_ARCHIVE)
    set_target_properties(PkgConfig::${dep} PROPERTIES
      INTERFACE_LINK_LIBRARIES "${ZARN_${dep}_ARCHIVE};Threads::Threads")
  endif()
endforeach()
# libcurl: on x86-64 it links from its archive, and the libraries it was built against for features
# no program here uses load on first use (base/lazylib/curl_libraries.cpp), so that a start
# maps OpenSSL and zlib where the shared libcurl brings 28 shared objects. Other machines link the
# shared libcurl. Targets take `zarn_curl`, not CURL::libcurl.
find_library(ZARN_CURL_ARCHIVE NAMES libcurl.a NO_CACHE)
find_library(ZARN_BROTLIDEC_ARCHIVE NAMES libbrotlidec.a NO_CACHE)
find_library(ZARN_BROTLICOMMON_ARCHIVE NAMES libbrotlicommon.a NO_CACHE)
add_library(zarn_curl INTERFACE)
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64" AND ZARN_CURL_ARCHIVE AND ZARN_BROTLIDEC_ARCHIVE
   AND ZARN_BROTLICOMMON_ARCHIVE AND ZARN_NGHTTP2_ARCHIVE)
  add_library(zarn_curl_lazy STATIC ${PROJECT_SOURCE_DIR}/base/lazylib/curl_libraries.cpp)
  target_include_directories(zarn_curl_lazy PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(zarn_curl_lazy PUBLIC ${CMAKE_DL_LIBS})
  # The lazy entries come after the archive that calls them.
  target_link_libraries(zarn_curl INTERFACE ${ZARN_CURL_ARCHIVE} zarn_curl_lazy PkgConfig::NGHTTP2
                        ${ZARN_BROTLIDEC_ARCHIVE} ${ZARN_BROTLICOMMON_ARCHIVE} OpenSSL::SSL
                        OpenSSL::Crypto ZLIB::ZLIB)
  target_include_directories(zarn_curl SYSTEM INTERFACE ${CURL_INCLUDE_DIRS})
else()
  target_link_libraries(zarn_curl INTERFACE CURL::libcurl)
endif()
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
