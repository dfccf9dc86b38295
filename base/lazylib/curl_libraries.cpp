// The libraries the packaged libcurl was built against for features no program here uses: LDAP,
// RTMP, SCP/SFTP, Kerberos, public-suffix cookies, international host names and zstd bodies
// (requests ask for gzip alone). With libcurl linked from its archive, these open on first use
// (base/lazylib/lazylib.h), so a start does not map them nor what they pull in (GnuTLS,
// p11-kit, the Kerberos set, SASL...); a program that reaches them behaves as with the shared
// libcurl.
#include <link.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/lazylib/lazylib.h"

namespace {
constexpr const char* kGssapi = "libgssapi_krb5.so.2";
constexpr const char* kRtmp = "librtmp.so.1";
constexpr const char* kZstd = "libzstd.so.1";
constexpr const char* kLber = "liblber-2.5.so.0";
constexpr const char* kLdap = "libldap-2.5.so.0";
constexpr const char* kIdn2 = "libidn2.so.0";
constexpr const char* kSsh2 = "libssh2.so.1";
constexpr const char* kPsl = "libpsl.so.5";
}  // namespace

ZARN_LAZY_COMMON();

ZARN_LAZY_ENTRY(gss_delete_sec_context, kGssapi)
ZARN_LAZY_ENTRY(gss_display_name, kGssapi)
ZARN_LAZY_ENTRY(gss_display_status, kGssapi)
ZARN_LAZY_ENTRY(gss_import_name, kGssapi)
ZARN_LAZY_ENTRY(gss_init_sec_context, kGssapi)
ZARN_LAZY_ENTRY(gss_inquire_context, kGssapi)
ZARN_LAZY_ENTRY(gss_release_buffer, kGssapi)
ZARN_LAZY_ENTRY(gss_release_name, kGssapi)
ZARN_LAZY_ENTRY(gss_unwrap, kGssapi)
ZARN_LAZY_ENTRY(gss_wrap, kGssapi)
ZARN_LAZY_ENTRY(RTMP_Alloc, kRtmp)
ZARN_LAZY_ENTRY(RTMP_Close, kRtmp)
ZARN_LAZY_ENTRY(RTMP_Connect1, kRtmp)
ZARN_LAZY_ENTRY(RTMP_ConnectStream, kRtmp)
ZARN_LAZY_ENTRY(RTMP_Free, kRtmp)
ZARN_LAZY_ENTRY(RTMP_Init, kRtmp)
ZARN_LAZY_ENTRY(RTMP_Read, kRtmp)
ZARN_LAZY_ENTRY(RTMP_SetBufferMS, kRtmp)
ZARN_LAZY_ENTRY(RTMP_SetupURL, kRtmp)
ZARN_LAZY_ENTRY(RTMP_Write, kRtmp)
ZARN_LAZY_ENTRY(ZSTD_createDStream, kZstd)
ZARN_LAZY_ENTRY(ZSTD_decompressStream, kZstd)
ZARN_LAZY_ENTRY(ZSTD_freeDStream, kZstd)
ZARN_LAZY_ENTRY(ZSTD_isError, kZstd)
ZARN_LAZY_ENTRY(ZSTD_versionNumber, kZstd)
ZARN_LAZY_ENTRY(ber_bvfree, kLber)
ZARN_LAZY_ENTRY(ber_free, kLber)
ZARN_LAZY_ENTRY(ber_memfree, kLber)
ZARN_LAZY_ENTRY(ber_memvfree, kLber)
ZARN_LAZY_ENTRY(ber_sockbuf_add_io, kLber)
ZARN_LAZY_ENTRY(ldap_abandon_ext, kLdap)
ZARN_LAZY_ENTRY(ldap_err2string, kLdap)
ZARN_LAZY_ENTRY(ldap_free_urldesc, kLdap)
ZARN_LAZY_ENTRY(ldap_get_attribute_ber, kLdap)
ZARN_LAZY_ENTRY(ldap_get_dn_ber, kLdap)
ZARN_LAZY_ENTRY(ldap_get_option, kLdap)
ZARN_LAZY_ENTRY(ldap_init_fd, kLdap)
ZARN_LAZY_ENTRY(ldap_memfree, kLdap)
ZARN_LAZY_ENTRY(ldap_msgfree, kLdap)
ZARN_LAZY_ENTRY(ldap_msgtype, kLdap)
ZARN_LAZY_ENTRY(ldap_parse_result, kLdap)
ZARN_LAZY_ENTRY(ldap_parse_sasl_bind_result, kLdap)
ZARN_LAZY_ENTRY(ldap_pvt_url_scheme2proto, kLdap)
ZARN_LAZY_ENTRY(ldap_result, kLdap)
ZARN_LAZY_ENTRY(ldap_sasl_bind, kLdap)
ZARN_LAZY_ENTRY(ldap_search_ext, kLdap)
ZARN_LAZY_ENTRY(ldap_set_option, kLdap)
ZARN_LAZY_ENTRY(ldap_start_tls, kLdap)
ZARN_LAZY_ENTRY(ldap_unbind_ext, kLdap)
ZARN_LAZY_ENTRY(ldap_url_parse, kLdap)
ZARN_LAZY_ENTRY(idn2_check_version, kIdn2)
ZARN_LAZY_ENTRY(idn2_free, kIdn2)
ZARN_LAZY_ENTRY(idn2_lookup_ul, kIdn2)
ZARN_LAZY_ENTRY(libssh2_agent_connect, kSsh2)
ZARN_LAZY_ENTRY(libssh2_agent_disconnect, kSsh2)
ZARN_LAZY_ENTRY(libssh2_agent_free, kSsh2)
ZARN_LAZY_ENTRY(libssh2_agent_get_identity, kSsh2)
ZARN_LAZY_ENTRY(libssh2_agent_init, kSsh2)
ZARN_LAZY_ENTRY(libssh2_agent_list_identities, kSsh2)
ZARN_LAZY_ENTRY(libssh2_agent_userauth, kSsh2)
ZARN_LAZY_ENTRY(libssh2_channel_free, kSsh2)
ZARN_LAZY_ENTRY(libssh2_channel_read_ex, kSsh2)
ZARN_LAZY_ENTRY(libssh2_channel_send_eof, kSsh2)
ZARN_LAZY_ENTRY(libssh2_channel_wait_closed, kSsh2)
ZARN_LAZY_ENTRY(libssh2_channel_wait_eof, kSsh2)
ZARN_LAZY_ENTRY(libssh2_channel_write_ex, kSsh2)
ZARN_LAZY_ENTRY(libssh2_hostkey_hash, kSsh2)
ZARN_LAZY_ENTRY(libssh2_knownhost_add, kSsh2)
ZARN_LAZY_ENTRY(libssh2_knownhost_checkp, kSsh2)
ZARN_LAZY_ENTRY(libssh2_knownhost_del, kSsh2)
ZARN_LAZY_ENTRY(libssh2_knownhost_free, kSsh2)
ZARN_LAZY_ENTRY(libssh2_knownhost_get, kSsh2)
ZARN_LAZY_ENTRY(libssh2_knownhost_init, kSsh2)
ZARN_LAZY_ENTRY(libssh2_knownhost_readfile, kSsh2)
ZARN_LAZY_ENTRY(libssh2_knownhost_writefile, kSsh2)
ZARN_LAZY_ENTRY(libssh2_scp_recv2, kSsh2)
ZARN_LAZY_ENTRY(libssh2_scp_send64, kSsh2)
ZARN_LAZY_ENTRY(libssh2_session_abstract, kSsh2)
ZARN_LAZY_ENTRY(libssh2_session_block_directions, kSsh2)
ZARN_LAZY_ENTRY(libssh2_session_callback_set, kSsh2)
ZARN_LAZY_ENTRY(libssh2_session_disconnect_ex, kSsh2)
ZARN_LAZY_ENTRY(libssh2_session_flag, kSsh2)
ZARN_LAZY_ENTRY(libssh2_session_free, kSsh2)
ZARN_LAZY_ENTRY(libssh2_session_handshake, kSsh2)
ZARN_LAZY_ENTRY(libssh2_session_hostkey, kSsh2)
ZARN_LAZY_ENTRY(libssh2_session_init_ex, kSsh2)
ZARN_LAZY_ENTRY(libssh2_session_last_errno, kSsh2)
ZARN_LAZY_ENTRY(libssh2_session_last_error, kSsh2)
ZARN_LAZY_ENTRY(libssh2_session_method_pref, kSsh2)
ZARN_LAZY_ENTRY(libssh2_session_set_blocking, kSsh2)
ZARN_LAZY_ENTRY(libssh2_sftp_close_handle, kSsh2)
ZARN_LAZY_ENTRY(libssh2_sftp_init, kSsh2)
ZARN_LAZY_ENTRY(libssh2_sftp_last_error, kSsh2)
ZARN_LAZY_ENTRY(libssh2_sftp_mkdir_ex, kSsh2)
ZARN_LAZY_ENTRY(libssh2_sftp_open_ex, kSsh2)
ZARN_LAZY_ENTRY(libssh2_sftp_read, kSsh2)
ZARN_LAZY_ENTRY(libssh2_sftp_readdir_ex, kSsh2)
ZARN_LAZY_ENTRY(libssh2_sftp_rename_ex, kSsh2)
ZARN_LAZY_ENTRY(libssh2_sftp_rmdir_ex, kSsh2)
ZARN_LAZY_ENTRY(libssh2_sftp_seek64, kSsh2)
ZARN_LAZY_ENTRY(libssh2_sftp_shutdown, kSsh2)
ZARN_LAZY_ENTRY(libssh2_sftp_stat_ex, kSsh2)
ZARN_LAZY_ENTRY(libssh2_sftp_statvfs, kSsh2)
ZARN_LAZY_ENTRY(libssh2_sftp_symlink_ex, kSsh2)
ZARN_LAZY_ENTRY(libssh2_sftp_unlink_ex, kSsh2)
ZARN_LAZY_ENTRY(libssh2_sftp_write, kSsh2)
ZARN_LAZY_ENTRY(libssh2_userauth_authenticated, kSsh2)
ZARN_LAZY_ENTRY(libssh2_userauth_keyboard_interactive_ex, kSsh2)
ZARN_LAZY_ENTRY(libssh2_userauth_list, kSsh2)
ZARN_LAZY_ENTRY(libssh2_userauth_password_ex, kSsh2)
ZARN_LAZY_ENTRY(libssh2_userauth_publickey_fromfile_ex, kSsh2)
ZARN_LAZY_ENTRY(libssh2_version, kSsh2)
ZARN_LAZY_ENTRY(libssh2_exit_, kSsh2)
ZARN_LAZY_ENTRY(libssh2_init_, kSsh2)
ZARN_LAZY_ENTRY(psl_builtin, kPsl)
ZARN_LAZY_ENTRY(psl_free, kPsl)
ZARN_LAZY_ENTRY(psl_get_version, kPsl)
ZARN_LAZY_ENTRY(psl_is_cookie_domain_acceptable, kPsl)
ZARN_LAZY_ENTRY(psl_latest, kPsl)

extern "C" {

// libcurl's global set-up and clean-up call these whatever the program later does. The SSH
// library initialises itself when its first session is made, so until it is loaded there is
// nothing to start or end.
int libssh2_init_(int flags);
void libssh2_exit_();

// Looked for among the loaded objects alone: dlopen with RTLD_NOLOAD would search the library
// path and open the file to compare it.
static bool ssh2Loaded() {
  return ::dl_iterate_phdr(
             [](dl_phdr_info* info, std::size_t, void*) -> int {
               const char* name = info->dlpi_name != nullptr ? info->dlpi_name : "";
               const char* slash = std::strrchr(name, '/');
               return std::strcmp(slash != nullptr ? slash + 1 : name, kSsh2) == 0 ? 1 : 0;
             },
             nullptr) != 0;
}

int libssh2_init(int flags) { return ssh2Loaded() ? libssh2_init_(flags) : 0; }
void libssh2_exit() {
  if (ssh2Loaded()) libssh2_exit_();
}

// The Kerberos name type of a service at a host (1.2.840.113554.1.2.1.4), which libcurl passes
// by address; the library compares name types by value.
struct GssOID {
  std::uint32_t length;
  void* elements;
};
static GssOID hostBasedService{10, const_cast<char*>("\x2a\x86\x48\x86\xf7\x12\x01\x02\x01\x04")};
GssOID* GSS_C_NT_HOSTBASED_SERVICE = &hostBasedService;

}  // extern "C"
