// The TPM provider's conversations: a TCTI of our own over a tpmTransport, the storage parents,
// sealing and unsealing the key-encryption key, and the probe.
#include "connector/agentstate/tpm_provider.h"

#include <tss2/tss2_esys.h>
#include <tss2/tss2_mu.h>
#include <tss2/tss2_rc.h>
#include <tss2/tss2_tcti.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/context.h"
#include "base/format.h"
#include "connector/agentstate/tpm_bounded.h"
#include "connector/agentstate/tpm_library.h"

namespace connector::agentstate {

using base::Error;
using base::Errorf;

// An error must be printable even when the libraries did not load, so the text then falls back to
// the bare number, for example "TPM response code 0x101". A transport failure behind the code is
// added at the end.
std::string tpmResponseError::Message() const {
  std::string text = loadTPMLibrary()
                         ? base::Sprintf("TPM response code %#x", rc_)
                         : base::Sprintf("%s (%#x)", tpmLib().Tss2_RC_Decode(rc_), rc_);
  if (cause_) text += ": " + cause_.Message();
  return text;
}

// The once flag keeps concurrent callers from changing the environment together. A TSS2_LOG that
// is already set stays as it is.
void prepareTPMLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The library writes its own error lines to standard error; ours say what failed.
    if (std::getenv("TSS2_LOG") == nullptr) ::setenv("TSS2_LOG", "all+none", 0);
  });
}

namespace {

// The length of an AES-256 key. Unsealing rejects a key-encryption key of any other length.
constexpr size_t kTPMKEKSize = 32;
constexpr uint16_t kCallerNonceSize = 16;

// ---- a TCTI over a tpmTransport

constexpr uint64_t kTransportTctiMagic = 0x7a61726e2d747069ull;

// The library calls transmit, then receive (first perhaps without a buffer, to learn the size).
struct transportTcti {
  TSS2_TCTI_CONTEXT_COMMON_V2 common;  // first: the library sees only this
  // Borrowed from the caller; it must outlive the conversation, whose finalizing may still use it.
  tpmTransport* transport = nullptr;
  // Holds the answer between transmit, which performs the whole exchange, and the receive that
  // copies it out.
  std::vector<uint8_t> response;
  // True from a successful transmit until its response has been copied out. It enforces the strict
  // alternation of transmit and receive.
  bool pending = false;
  Error lastErr;  // the transport's failure behind the last TCTI error code

  // The bytes are wiped before the clear, because clearing a vector leaves its old contents in
  // memory.
  void clearResponse() {
    base::Wipe(response);
    response.clear();
    pending = false;
  }
};

transportTcti* tctiOf(TSS2_TCTI_CONTEXT* ctx) { return reinterpret_cast<transportTcti*>(ctx); }

// Sends the command and waits for the full response here, so this is the call that can block;
// tctiReceive merely copies and ignores its timeout argument.
TSS2_RC tctiTransmit(TSS2_TCTI_CONTEXT* ctx, size_t size, const uint8_t* command) {
  transportTcti* t = tctiOf(ctx);
  // A new command now would overwrite a response the library has not collected yet.
  if (t->pending) return TSS2_TCTI_RC_BAD_SEQUENCE;
  t->clearResponse();
  auto response = t->transport->Exchange(base::ByteSpan(command, size));
  if (!response) {
    t->lastErr = response.error();
    return TSS2_TCTI_RC_IO_ERROR;
  }
  // A TPM response header takes 10 bytes: 2 for the tag, 4 for the size and 4 for the response
  // code. Anything shorter cannot be parsed.
  if (response->size() < 10) {
    t->lastErr = Errorf("short TPM response of %d bytes", response->size());
    base::Wipe(*response);
    return TSS2_TCTI_RC_MALFORMED_RESPONSE;
  }
  t->response = std::move(*response);
  t->pending = true;
  return TSS2_RC_SUCCESS;
}

// Can be called more than once for one response. The size query and the too-small buffer both
// leave it pending, and the successful copy ends it.
TSS2_RC tctiReceive(TSS2_TCTI_CONTEXT* ctx, size_t* size, uint8_t* response, int32_t) {
  transportTcti* t = tctiOf(ctx);
  if (!t->pending || size == nullptr) return TSS2_TCTI_RC_BAD_SEQUENCE;
  if (response == nullptr) {
    *size = t->response.size();
    return TSS2_RC_SUCCESS;
  }
  // Reports the size needed and keeps the response: for a 300-byte response and a 100-byte buffer
  // it sets the size to 300, and the library may call again.
  if (*size < t->response.size()) {
    *size = t->response.size();
    return TSS2_TCTI_RC_INSUFFICIENT_BUFFER;
  }
  std::memcpy(response, t->response.data(), t->response.size());
  *size = t->response.size();
  t->clearResponse();
  return TSS2_RC_SUCCESS;
}

// Nothing to release: the caller owns the transport, and the conversation's destructor clears the
// response.
void tctiFinalize(TSS2_TCTI_CONTEXT*) {}
TSS2_RC tctiCancel(TSS2_TCTI_CONTEXT*) { return TSS2_TCTI_RC_NOT_IMPLEMENTED; }
TSS2_RC tctiGetPollHandles(TSS2_TCTI_CONTEXT*, TSS2_TCTI_POLL_HANDLE*, size_t*) {
  return TSS2_TCTI_RC_NOT_IMPLEMENTED;
}
TSS2_RC tctiSetLocality(TSS2_TCTI_CONTEXT*, uint8_t) { return TSS2_TCTI_RC_NOT_IMPLEMENTED; }
TSS2_RC tctiMakeSticky(TSS2_TCTI_CONTEXT*, TPM2_HANDLE*, uint8_t) {
  return TSS2_TCTI_RC_NOT_IMPLEMENTED;
}

// One ESYS context over one transport; finalized before the transport is closed.
class conversation {
 public:
  explicit conversation(tpmTransport& transport) {
    std::memset(&tcti_.common, 0, sizeof tcti_.common);
    tcti_.common.v1.magic = kTransportTctiMagic;
    // Version 2 of the table is the one that has the makeSticky entry set below.
    tcti_.common.v1.version = 2;
    tcti_.common.v1.transmit = tctiTransmit;
    tcti_.common.v1.receive = tctiReceive;
    tcti_.common.v1.finalize = tctiFinalize;
    tcti_.common.v1.cancel = tctiCancel;
    tcti_.common.v1.getPollHandles = tctiGetPollHandles;
    tcti_.common.v1.setLocality = tctiSetLocality;
    tcti_.common.makeSticky = tctiMakeSticky;
    tcti_.transport = &transport;
  }
  // Finalizing comes first because the library still holds a pointer to tcti_. The response is
  // wiped afterwards, also when a command ended halfway.
  ~conversation() {
    if (esys_ != nullptr) tpmLib().Esys_Finalize(&esys_);
    tcti_.clearResponse();
  }
  // A copy would share the ESYS context, which points at the original's tcti_ and would be
  // finalized twice.
  conversation(const conversation&) = delete;
  conversation& operator=(const conversation&) = delete;

  // Must succeed before esys() is passed to any command. A library that cannot be loaded counts as
  // an unavailable TPM, while a failed initialization keeps its response code for classification.
  Error Open() {
    if (Error err = loadTPMLibrary()) return Errorf("%w: %w", ErrTPMUnavailable, err);
    TSS2_RC rc =
        tpmLib().Esys_Initialize(&esys_, reinterpret_cast<TSS2_TCTI_CONTEXT*>(&tcti_), nullptr);
    if (rc != TSS2_RC_SUCCESS) return Errorf("initialize TPM command library: %w", Err(rc));
    return {};
  }

  ESYS_CONTEXT* esys() { return esys_; }

  // The error of a failed call: the TPM's answer, or the library's code with the transport's
  // failure behind it.
  Error Err(TSS2_RC rc) {
    Error cause;
    // A code from the TPM's own layer means the transport worked, so no cause is attached. For
    // another layer, such as TSS2_TCTI_RC_IO_ERROR, the stored failure is taken out, so that it
    // cannot turn up again behind a later, unrelated error.
    if ((rc & TSS2_RC_LAYER_MASK) != TSS2_TPM_RC_LAYER) cause = std::exchange(tcti_.lastErr, {});
    return base::MakeError<tpmResponseError>(rc, cause);
  }

 private:
  transportTcti tcti_;
  ESYS_CONTEXT* esys_ = nullptr;
};

// Frees what the library allocated for an answer when the scope ends.
template <class T>
struct esysOut {
  T* p = nullptr;
  ~esysOut() {
    if (p != nullptr) tpmLib().Esys_Free(p);
  }
  // Hands the library the address of the inner pointer. Use each object for one call: a second
  // answer would overwrite the first pointer and leak its memory.
  T** operator&() { return &p; }  // NOLINT: the library's out-parameters
  T* operator->() const { return p; }
};

// ---- storage parents

struct openedTPMParent {
  // The kind is written into the sealed record, so that unsealing can open the same sort of parent
  // again.
  tpmParent kind = tpmParent::kNone;
  uint32_t handle = 0;
  // The TPM's name for the key, computed from its public area. Unsealing compares it with the
  // recorded name to recognize the parent.
  std::vector<uint8_t> name;
  TPMT_PUBLIC publicArea{};
  // True for a primary key created for this conversation, which takes up TPM memory until it is
  // flushed; false for the persistent key, which stays.
  bool flush = false;
  // The library's own reference to the key, valid only within the conversation that opened it.
  ESYS_TR tr = ESYS_TR_NONE;
};

// The TPM derives a primary key from the owner seed and this template, so the same template gives
// the same key again. Changing any field here gives a different key, and state sealed under the
// present one could no longer be opened.
TPM2B_PUBLIC eccSRKTemplate() {
  TPM2B_PUBLIC in{};
  TPMT_PUBLIC& p = in.publicArea;
  p.type = TPM2_ALG_ECC;
  p.nameAlg = TPM2_ALG_SHA256;
  p.objectAttributes = TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT |
                       TPMA_OBJECT_SENSITIVEDATAORIGIN | TPMA_OBJECT_USERWITHAUTH |
                       TPMA_OBJECT_NODA | TPMA_OBJECT_RESTRICTED | TPMA_OBJECT_DECRYPT;
  p.parameters.eccDetail.symmetric.algorithm = TPM2_ALG_AES;
  p.parameters.eccDetail.symmetric.keyBits.aes = 128;
  p.parameters.eccDetail.symmetric.mode.aes = TPM2_ALG_CFB;
  p.parameters.eccDetail.scheme.scheme = TPM2_ALG_NULL;
  p.parameters.eccDetail.curveID = TPM2_ECC_NIST_P256;
  p.parameters.eccDetail.kdf.scheme = TPM2_ALG_NULL;
  // Both coordinates are 32 zero bytes, not empty. This field is part of what the key is derived
  // from, so the sizes matter as much as the attributes.
  p.unique.ecc.x.size = 32;
  p.unique.ecc.y.size = 32;
  return in;
}

// A keyed-hash object with a null scheme is how a TPM holds sealed data.
// TPMA_OBJECT_SENSITIVEDATAORIGIN is left out because the secret comes from the caller and is not
// generated by the TPM.
TPM2B_PUBLIC sealedKEKTemplate() {
  TPM2B_PUBLIC in{};
  TPMT_PUBLIC& p = in.publicArea;
  p.type = TPM2_ALG_KEYEDHASH;
  p.nameAlg = TPM2_ALG_SHA256;
  p.objectAttributes = TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT | TPMA_OBJECT_USERWITHAUTH |
                       TPMA_OBJECT_NODA;
  p.parameters.keyedHashDetail.scheme.scheme = TPM2_ALG_NULL;
  return in;
}

// Copies the name out of memory that the library's answer owns. With SHA-256 as name algorithm it
// is 34 bytes long: 2 for the algorithm identifier and 32 for the digest.
std::vector<uint8_t> nameBytes(const TPM2B_NAME& name) {
  return std::vector<uint8_t>(name.name, name.name + name.size);
}

// Answers true only when the TPM clearly says so. A failed query or an unexpected answer counts as
// not set, and the key creation that follows then reports its own error.
bool tpmOwnerAuthSet(conversation& conv) {
  TPMI_YES_NO more = TPM2_NO;
  esysOut<TPMS_CAPABILITY_DATA> data;
  TSS2_RC rc =
      tpmLib().Esys_GetCapability(conv.esys(), ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
                                  TPM2_CAP_TPM_PROPERTIES, TPM2_PT_PERMANENT, 1, &more, &data);
  // Err is called for its side effect: it takes away a stored transport failure that a later error
  // would otherwise carry.
  if (rc != TSS2_RC_SUCCESS) {
    (void)conv.Err(rc);
    return false;
  }
  if (data.p == nullptr || data->capability != TPM2_CAP_TPM_PROPERTIES) return false;
  const TPML_TAGGED_TPM_PROPERTY& props = data->data.tpmProperties;
  // The count comes from the answer, so the loop is also bounded by the size of the array.
  for (uint32_t i = 0; i < props.count && i < TPM2_MAX_TPM_PROPERTIES; ++i) {
    // A TPM answers with the first property at or after the one asked for, so the tag must be
    // checked before the value is used.
    if (props.tpmProperty[i].property == TPM2_PT_PERMANENT) {
      return (props.tpmProperty[i].value & TPMA_PERMANENT_OWNERAUTHSET) != 0;
    }
  }
  return false;
}

// Gives 0 when the library does not know the object. The result serves as information for messages
// and the opened parent; commands use the ESYS_TR.
uint32_t tpmHandleOf(conversation& conv, ESYS_TR tr) {
  TPM2_HANDLE handle = 0;
  if (tpmLib().Esys_TR_GetTpmHandle(conv.esys(), tr, &handle) != TSS2_RC_SUCCESS) return 0;
  return handle;
}

Error flushTPMHandle(conversation& conv, ESYS_TR tr) {
  // Read before the flush, because a successful flush also drops the library's object for the
  // handle.
  uint32_t handle = tpmHandleOf(conv, tr);
  TSS2_RC rc = tpmLib().Esys_FlushContext(conv.esys(), tr);
  if (rc != TSS2_RC_SUCCESS) return Errorf("flush TPM handle %#x: %w", handle, conv.Err(rc));
  return {};
}

// Opens one given kind, with no fallback to the other. For a result with flush set, the caller
// must flush tr before the conversation ends; on failure there is nothing for the caller to
// release.
base::Result<openedTPMParent> openTPMParent(conversation& conv, tpmParent kind) {
  openedTPMParent parent;
  parent.kind = kind;
  if (kind == tpmParent::kECCSRK) {
    // The key creation below authorizes with an empty owner password. Asking first gives an error
    // of its own, which unsealWithTPM recognizes and explains.
    if (tpmOwnerAuthSet(conv)) {
      return std::unexpected(Errorf("%w: %w", errUnusableTPMParent, errTPMOwnerAuthSet));
    }
    // Left zeroed: the new key gets an empty authorization value, and the TPM generates its secret
    // part itself.
    TPM2B_SENSITIVE_CREATE sensitive{};
    TPM2B_PUBLIC in = eccSRKTemplate();
    TPM2B_DATA outside{};
    TPML_PCR_SELECTION pcrs{};
    esysOut<TPM2B_PUBLIC> out;
    esysOut<TPM2B_CREATION_DATA> creation_data;
    esysOut<TPM2B_DIGEST> creation_hash;
    esysOut<TPMT_TK_CREATION> ticket;
    TSS2_RC rc = tpmLib().Esys_CreatePrimary(
        conv.esys(), ESYS_TR_RH_OWNER, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &sensitive,
        &in, &outside, &pcrs, &parent.tr, &out, &creation_data, &creation_hash, &ticket);
    if (rc != TSS2_RC_SUCCESS) return std::unexpected(conv.Err(rc));
    esysOut<TPM2B_NAME> name;
    rc = tpmLib().Esys_TR_GetName(conv.esys(), parent.tr, &name);
    // The key is already loaded at this point, but the caller will not receive a parent, so this
    // branch has to flush it itself.
    if (rc != TSS2_RC_SUCCESS || out.p == nullptr) {
      Error decode = rc != TSS2_RC_SUCCESS ? conv.Err(rc) : base::NewError("no public area");
      return std::unexpected(base::Join({Errorf("%w: decode SRK public area: %w",
                                                errUnusableTPMParent, decode),
                                         flushTPMHandle(conv, parent.tr)}));
    }
    parent.handle = tpmHandleOf(conv, parent.tr);
    parent.name = nameBytes(*name.p);
    // Copied by value, since the library's answer is freed when this block ends.
    parent.publicArea = out->publicArea;
    parent.flush = true;
    return parent;
  }
  if (kind == tpmParent::kPersistentSRK) {
    // The library reads the key's public area itself to make its handle object, before the
    // read whose answer is checked here.
    TSS2_RC rc = tpmLib().Esys_TR_FromTPMPublic(conv.esys(), kTPMPersistentSRKHandle, ESYS_TR_NONE,
                                                ESYS_TR_NONE, ESYS_TR_NONE, &parent.tr);
    if (rc != TSS2_RC_SUCCESS) return std::unexpected(conv.Err(rc));
    esysOut<TPM2B_PUBLIC> out;
    esysOut<TPM2B_NAME> name;
    esysOut<TPM2B_NAME> qualified;
    rc = tpmLib().Esys_ReadPublic(conv.esys(), parent.tr, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
                                  &out, &name, &qualified);
    if (rc != TSS2_RC_SUCCESS) return std::unexpected(conv.Err(rc));
    if (out.p == nullptr || name.p == nullptr) {
      return std::unexpected(Errorf("%w: decode persistent SRK public area: %w",
                                    errUnusableTPMParent, base::NewError("no public area")));
    }
    const TPMT_PUBLIC& pub = out->publicArea;
    // A storage parent must be an RSA or ECC key here, so another object at this handle, such as a
    // symmetric key, is refused.
    if (pub.type != TPM2_ALG_RSA && pub.type != TPM2_ALG_ECC) {
      return std::unexpected(
          Errorf("%w: persistent SRK is not an asymmetric storage key", errUnusableTPMParent));
    }
    constexpr TPMA_OBJECT kRequired = TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT |
                                      TPMA_OBJECT_RESTRICTED | TPMA_OBJECT_DECRYPT;
    // All four required bits must be set, and signing must be off. A key with restricted and
    // decrypt but without fixedTPM, for example, fails because the masked value differs from
    // kRequired.
    if ((pub.objectAttributes & kRequired) != kRequired ||
        (pub.objectAttributes & TPMA_OBJECT_SIGN_ENCRYPT) != 0) {
      return std::unexpected(
          Errorf("%w: persistent SRK is not a restricted storage key", errUnusableTPMParent));
    }
    parent.handle = kTPMPersistentSRKHandle;
    parent.name = nameBytes(*name.p);
    parent.publicArea = pub;
    // The key lives in the TPM's persistent storage and was not loaded by this conversation, so
    // there is nothing to flush.
    parent.flush = false;
    return parent;
  }
  return std::unexpected(Errorf("unsupported TPM parent %d", static_cast<int>(kind)));
}

// Tries the remembered kind first and then the others, without trying one twice. If the persistent
// key is preferred, the order is persistent, then ECC; with no preference it is ECC, then
// persistent.
base::Result<openedTPMParent> selectTPMParent(conversation& conv) {
  tpmParent preferred = preferredTPMParent();
  std::vector<tpmParent> candidates;
  if (preferred != tpmParent::kNone) candidates.push_back(preferred);
  for (tpmParent kind : {tpmParent::kECCSRK, tpmParent::kPersistentSRK}) {
    if (kind != preferred) candidates.push_back(kind);
  }
  std::vector<Error> failures;
  bool not_responding = false;
  for (tpmParent kind : candidates) {
    auto parent = openTPMParent(conv, kind);
    if (parent) {
      // Remembered so that the next selection begins with the kind that worked.
      setPreferredTPMParent(kind);
      return parent;
    }
    failures.push_back(Errorf("%s: %w", String(kind), parent.error()));
    // Once set, this stays set. If the first candidate does not respond and the second is simply
    // missing, the result is still "not responding", since the missing key does not prove the TPM
    // unusable.
    if (!not_responding) {
      not_responding = base::Is(classifyTPMError(parent.error()), ErrTPMNotResponding);
    }
  }
  return std::unexpected(Errorf("%w: no usable storage root key: %w",
                                not_responding ? ErrTPMNotResponding : ErrTPMUnavailable,
                                base::Join(failures)));
}

// A one-command HMAC session salted with the parent; attributes say which way parameters are
// encrypted. continueSession is left clear, so the TPM ends the session with its command.
base::Result<ESYS_TR> startSaltedSession(conversation& conv, const openedTPMParent& parent,
                                         TPMA_SESSION attributes) {
  // The nonce is fresh for each session, and a failure to get random bytes ends the attempt before
  // the TPM is asked for anything.
  TPM2B_NONCE nonce{};
  nonce.size = kCallerNonceSize;
  if (Error err = base::RandomBytes(std::span<uint8_t>(nonce.buffer, nonce.size))) {
    return std::unexpected(Errorf("generate TPM session nonce: %w", err));
  }
  TPMT_SYM_DEF symmetric{};
  // The cipher for encrypted parameters. The decrypt or encrypt attribute set below needs it to
  // have an effect.
  symmetric.algorithm = TPM2_ALG_AES;
  symmetric.keyBits.aes = 128;
  symmetric.mode.aes = TPM2_ALG_CFB;
  ESYS_TR session = ESYS_TR_NONE;
  TSS2_RC rc = tpmLib().Esys_StartAuthSession(conv.esys(), parent.tr, ESYS_TR_NONE, ESYS_TR_NONE,
                                              ESYS_TR_NONE, ESYS_TR_NONE, &nonce, TPM2_SE_HMAC,
                                              &symmetric, TPM2_ALG_SHA256, &session);
  if (rc != TSS2_RC_SUCCESS) return std::unexpected(conv.Err(rc));
  // The mask 0xff replaces all eight attribute bits, so whatever is absent from attributes,
  // continueSession included, is cleared.
  rc = tpmLib().Esys_TRSess_SetAttributes(conv.esys(), session, attributes, 0xff);
  if (rc != TSS2_RC_SUCCESS) {
    // Taken before the flush, because the flush talks to the transport again and could replace the
    // stored failure.
    Error err = conv.Err(rc);
    (void)tpmLib().Esys_FlushContext(conv.esys(), session);
    return std::unexpected(err);
  }
  return session;
}

// After its command: a session the TPM refused the command for is still loaded there.
void endSession(conversation& conv, ESYS_TR session, const Error& command_err) {
  // Three cases meet here. After success the TPM has already dropped the session, and after a TPM
  // refusal it must be flushed. After a library or transport failure, just the library's own
  // object is closed.
  const auto* rc = base::As<tpmResponseError>(command_err);
  if (command_err && rc != nullptr && rc->FromTPM()) {
    (void)tpmLib().Esys_FlushContext(conv.esys(), session);
    return;
  }
  (void)tpmLib().Esys_TR_Close(conv.esys(), &session);
}

// Joins a clean-up failure to a seal's result, a success included.
template <class T>
void joinCleanup(base::Result<T>& result, const Error& cleanup) {
  // A successful result is replaced by the clean-up error, so a seal whose clean-up failed is not
  // handed out.
  if (!cleanup) return;
  result = std::unexpected(base::Join({result ? Error() : result.error(), cleanup}));
}

// Joins a clean-up failure to an unseal's failure; after a success it is only logged.
template <class T>
void unsealCleanup(base::Result<T>& result, std::string_view step, const Error& cleanup) {
  Error err = tpmCleanup(result ? Error() : result.error(), step, cleanup);
  // A result that had already failed takes the combined error; a success stays unless tpmCleanup
  // itself returns an error.
  if (!result || err) result = std::unexpected(err);
}

// Has the TPM encrypt data under the parent and returns the two areas in marshalled form, with the
// parent's kind and name. The TPM keeps no copy, so a later unseal must load both areas under the
// same parent.
base::Result<tpmSealedObject> createSealedObject(conversation& conv, const openedTPMParent& parent,
                                                 base::ByteSpan data) {
  // With the decrypt attribute the TPM decrypts the first command parameter, so the secret travels
  // to it encrypted.
  auto session = startSaltedSession(conv, parent, TPMA_SESSION_DECRYPT);
  if (!session) return std::unexpected(tpmCommandError("seal KEK to TPM", session.error()));
  TPM2B_SENSITIVE_CREATE sensitive{};
  // Registered before the secret is copied in, so every way out of this function wipes it.
  base::WipeOnExit wipe_sensitive(
      std::span<uint8_t>(reinterpret_cast<uint8_t*>(&sensitive), sizeof sensitive));
  // Must come before the copy and before the size is narrowed to 16 bits, because the destination
  // is a fixed array.
  if (data.size() > sizeof sensitive.sensitive.data.buffer) {
    endSession(conv, *session, {});
    return std::unexpected(Errorf("TPM sealed data of %d bytes is too large", data.size()));
  }
  sensitive.sensitive.data.size = static_cast<uint16_t>(data.size());
  std::memcpy(sensitive.sensitive.data.buffer, data.data(), data.size());
  TPM2B_PUBLIC in = sealedKEKTemplate();
  TPM2B_DATA outside{};
  TPML_PCR_SELECTION pcrs{};
  esysOut<TPM2B_PRIVATE> out_private;
  esysOut<TPM2B_PUBLIC> out_public;
  esysOut<TPM2B_CREATION_DATA> creation_data;
  esysOut<TPM2B_DIGEST> creation_hash;
  esysOut<TPMT_TK_CREATION> ticket;
  TSS2_RC rc = tpmLib().Esys_Create(conv.esys(), parent.tr, *session, ESYS_TR_NONE, ESYS_TR_NONE,
                                    &sensitive, &in, &outside, &pcrs, &out_private, &out_public,
                                    &creation_data, &creation_hash, &ticket);
  // The error is built before the session is ended, for endSession needs it to choose its action
  // and may itself send a command.
  Error err = rc == TSS2_RC_SUCCESS ? Error() : conv.Err(rc);
  endSession(conv, *session, err);
  if (err) return std::unexpected(tpmCommandError("seal KEK to TPM", err));

  tpmSealedObject object;
  object.parent = parent.kind;
  object.parentName = parent.name;
  // Large enough for either area and used for one after the other.
  uint8_t buf[sizeof(TPM2B_PUBLIC) + sizeof(TPM2B_PRIVATE)];
  size_t offset = 0;
  rc = tpmLib().Tss2_MU_TPM2B_PUBLIC_Marshal(out_public.p, buf, sizeof buf, &offset);
  if (rc != TSS2_RC_SUCCESS) {
    return std::unexpected(Errorf("encode TPM sealed object public area: %w", conv.Err(rc)));
  }
  object.publicPart.assign(buf, buf + offset);
  // Without this reset the private area would be written after the public one, and the copy below
  // would contain both.
  offset = 0;
  rc = tpmLib().Tss2_MU_TPM2B_PRIVATE_Marshal(out_private.p, buf, sizeof buf, &offset);
  if (rc != TSS2_RC_SUCCESS) {
    return std::unexpected(Errorf("encode TPM sealed object private area: %w", conv.Err(rc)));
  }
  object.privatePart.assign(buf, buf + offset);
  return object;
}

// Opens a parent as a seal does, runs work under it, and flushes a transient parent after.
template <class T>
base::Result<T> withSelectedParent(
    conversation& conv, const std::function<base::Result<T>(const openedTPMParent&)>& work) {
  // Opens the conversation itself, so the caller must pass one that is not open yet. Errors up to
  // the choice of parent are classified here; those from work pass through unchanged.
  if (Error err = conv.Open()) return std::unexpected(classifyTPMError(err));
  auto parent = selectTPMParent(conv);
  if (!parent) return std::unexpected(classifyTPMError(parent.error()));
  base::Result<T> result = work(*parent);
  // Runs whether work succeeded or not. A failed flush also turns a success into an error.
  if (parent->flush) joinCleanup(result, flushTPMHandle(conv, parent->tr));
  return result;
}

// ---- AES-256-GCM under the KEK

Error tpmAEADKeyCheck(base::ByteSpan key) {
  if (key.size() != kTPMKEKSize) {
    return Errorf("initialize TPM record AES-256: %w",
                  Errorf("invalid key size %d", key.size()));
  }
  return {};
}

// ---- seal and unseal

base::Result<SealedPrivateKey> sealWithTPM(const tpmOpener& opener, base::ByteSpan plaintext,
                                           const ContextMap& context) {
  // Done before any device is opened, so a context that cannot be encoded fails without TPM
  // traffic.
  auto aad = encryptionContextAAD(context);
  if (!aad) return std::unexpected(aad.error());
  // A new key for each record. The TPM seals this short key, while the plaintext is encrypted here
  // in the process, so its length is not bound by what a TPM object can hold.
  base::SecretBytes kek(kTPMKEKSize);
  if (Error err = base::RandomBytes(kek.mutable_span())) {
    return std::unexpected(Errorf("generate TPM KEK: %w", err));
  }
  auto transport = opener();
  if (!transport) return std::unexpected(tpmOpenError(transport.error()));

  // The inner function limits the life of the conversation: it is finalized on return, before the
  // transport is closed below.
  base::Result<SealedPrivateKey> result = [&]() -> base::Result<SealedPrivateKey> {
    conversation conv(**transport);
    return withSelectedParent<SealedPrivateKey>(
        conv, [&](const openedTPMParent& parent) -> base::Result<SealedPrivateKey> {
          // The key goes to the TPM first. If that fails, nothing has been encrypted and the key
          // is dropped.
          auto object = createSealedObject(conv, parent, kek);
          if (!object) return std::unexpected(object.error());
          if (Error err = tpmAEADKeyCheck(kek)) return std::unexpected(err);
          uint8_t nonce[base::kAesGcmNonceSize];
          if (Error err = base::RandomBytes(nonce)) {
            return std::unexpected(Errorf("generate TPM record nonce: %w", err));
          }
          // The encoded context is authenticated with the ciphertext but not stored in it, so
          // unsealing with a different context fails.
          auto ciphertext = base::Aes256GcmSeal(kek, nonce, plaintext, base::BytesOf(*aad));
          if (!ciphertext) {
            return std::unexpected(
                Errorf("initialize TPM record AES-GCM: %w", ciphertext.error()));
          }
          // The nonce goes in front of the ciphertext. unsealUnderParent splits the record at the
          // same length, so both sides must change together.
          std::vector<uint8_t> sealed(std::begin(nonce), std::end(nonce));
          sealed.insert(sealed.end(), ciphertext->begin(), ciphertext->end());
          // The parent's kind and name are stored too: the kind tells unsealing what to open, and
          // the name tells whether it is the same key.
          auto blob = marshal(tpmRecord{.parent = object->parent,
                                        .parentName = object->parentName,
                                        .publicPart = object->publicPart,
                                        .privatePart = object->privatePart,
                                        .sealed = sealed});
          if (!blob) return std::unexpected(blob.error());
          return sealedCiphertextRecord(kProviderTPM, kTPMKeyID, *blob, context);
        });
  }();
  // Closes on success and on failure alike. A close error makes even a finished seal fail.
  if (Error err = (*transport)->Close()) joinCleanup(result, Errorf("close TPM: %w", err));
  return result;
}

// What an unseal's TPM work needs: its own copies, decoded before any TPM is touched.
struct unsealInput {
  // Must be filled before record is parsed and left unchanged afterwards, because the record's
  // sealed part is a view and not a copy.
  std::vector<uint8_t> blob;
  tpmRecord record;
  std::string aad;
  TPM2B_PUBLIC publicPart{};
  TPM2B_PRIVATE privatePart{};
};

base::Result<base::SecretBytes> unsealUnderParent(conversation& conv, const openedTPMParent& parent,
                                                  const unsealInput& in) {
  // Compared before the load, so that a foreign or cleared TPM gets a clear message instead of a
  // load error. The lengths come first because std::equal reads as many bytes from the second name
  // as the first one has.
  if (parent.name.size() != in.record.parentName.size() ||
      !std::equal(parent.name.begin(), parent.name.end(), in.record.parentName.begin())) {
    return std::unexpected(Errorf("%w: TPM storage root key does not match the one this state was "
                                  "sealed under; the TPM was cleared or this state belongs to "
                                  "another machine",
                                  ErrTPMUnavailable));
  }
  ESYS_TR object = ESYS_TR_NONE;
  TSS2_RC rc = tpmLib().Esys_Load(conv.esys(), parent.tr, ESYS_TR_PASSWORD, ESYS_TR_NONE,
                                  ESYS_TR_NONE, &in.privatePart, &in.publicPart, &object);
  if (rc != TSS2_RC_SUCCESS) {
    return std::unexpected(tpmCommandError("load TPM sealed KEK", conv.Err(rc)));
  }
  // Once the object is loaded, every exit has to reach the flush below; the inner function turns
  // each early return into a result that does.
  base::Result<base::SecretBytes> result = [&]() -> base::Result<base::SecretBytes> {
    base::SecretBytes kek;
    {
      // With the encrypt attribute the TPM encrypts the first response parameter, so the key does
      // not come back in the clear.
      auto session = startSaltedSession(conv, parent, TPMA_SESSION_ENCRYPT);
      if (!session) return std::unexpected(tpmCommandError("unseal TPM KEK", session.error()));
      esysOut<TPM2B_SENSITIVE_DATA> out;
      TSS2_RC urc =
          tpmLib().Esys_Unseal(conv.esys(), object, *session, ESYS_TR_NONE, ESYS_TR_NONE, &out);
      Error err = urc == TSS2_RC_SUCCESS ? Error() : conv.Err(urc);
      endSession(conv, *session, err);
      if (err) return std::unexpected(tpmCommandError("unseal TPM KEK", err));
      if (out.p != nullptr) {
        // The key is copied into wiped storage and the library's buffer is cleared in full, since
        // freeing it would leave the bytes in memory.
        kek = base::SecretBytes(base::ByteSpan(out->buffer, out->size));
        base::Wipe(std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.p), sizeof *out.p));
      }
    }
    // Also catches an answer without data: kek is then still empty, and the message says 0 bytes,
    // want 32.
    if (kek.size() != kTPMKEKSize) {
      return std::unexpected(Errorf("TPM returned a %d-byte KEK, want %d", kek.size(), kTPMKEKSize));
    }
    if (Error err = tpmAEADKeyCheck(kek)) return std::unexpected(err);
    // The length is checked before the nonce is cut off the front, as the split relies on there
    // being enough bytes.
    if (in.record.sealed.size() < kTPMSealedMin) {
      return std::unexpected(base::NewError("TPM record ciphertext is too short"));
    }
    // Fails if the ciphertext, the nonce or the context differs from what was sealed, or if the
    // key is another one.
    auto plain = base::Aes256GcmOpen(kek, in.record.sealed.first(base::kAesGcmNonceSize),
                                     in.record.sealed.subspan(base::kAesGcmNonceSize),
                                     base::BytesOf(in.aad));
    if (!plain) {
      return std::unexpected(Errorf("TPM record AES-GCM authentication failed: %w", plain.error()));
    }
    // The caller gets a copy in secret storage, and the plain buffer is wiped before it is
    // released.
    base::SecretBytes out(*plain);
    base::Wipe(*plain);
    return out;
  }();
  unsealCleanup(result, "flush sealed KEK", flushTPMHandle(conv, object));
  return result;
}

// Undoes sealWithTPM in layers: the sealed object is flushed first, then a transient parent, then
// the library context is finalized and at last the transport is closed.
base::Result<base::SecretBytes> unsealWithTPM(const tpmOpener& opener, const unsealInput& in) {
  auto transport = opener();
  if (!transport) return std::unexpected(tpmOpenError(transport.error()));
  base::Result<base::SecretBytes> result = [&]() -> base::Result<base::SecretBytes> {
    conversation conv(**transport);
    if (Error err = conv.Open()) return std::unexpected(classifyTPMError(err));
    // Exactly the recorded kind: no fallback, and the preference is left alone.
    auto parent = openTPMParent(conv, in.record.parent);
    if (!parent) {
      // Checked before classification, because the remedy differs: the key still exists, but an
      // empty owner password no longer reaches it.
      if (base::Is(parent.error(), errTPMOwnerAuthSet)) {
        return std::unexpected(Errorf(
            "%w: this state was sealed under the owner-hierarchy storage key, and owner "
            "authorization has since been set on this TPM, so it can no longer be opened here; "
            "move the state directory aside and enroll again",
            ErrTPMUnavailable));
      }
      Error classified = classifyTPMError(parent.error());
      // Both conditions are needed. A TPM that is merely not responding keeps that error and is
      // not reported as cleared.
      if (in.record.parent == tpmParent::kPersistentSRK && base::Is(classified, ErrTPMUnavailable)) {
        return std::unexpected(Errorf(
            "%w: the persistent TPM storage root key this state was sealed under is missing or "
            "changed (%w); the TPM was cleared or this state belongs to another machine",
            ErrTPMUnavailable, parent.error()));
      }
      return std::unexpected(classified);
    }
    // The object loaded inside is already flushed when this returns, so its parent can go next.
    base::Result<base::SecretBytes> r = unsealUnderParent(conv, *parent, in);
    if (parent->flush) unsealCleanup(r, "flush storage parent", flushTPMHandle(conv, parent->tr));
    return r;
  }();
  unsealCleanup(result, "close TPM", (*transport)->Close());
  return result;
}

// Holds no state of its own. Both operations take copies of what they need and pass the TPM work
// to runTPMBounded, because that work can go on after the call has returned.
class tpmKeyProvider final : public KeyProvider {
 public:
  std::string Name() const override { return std::string(kProviderTPM); }

  base::Result<SealedPrivateKey> Seal(const base::Context& ctx, base::ByteSpan plaintext,
                                      const ContextMap& context) const override {
    // A context that has already ended fails here, before the plaintext is copied.
    if (Error err = ctx.Err()) return std::unexpected(err);
    // The logging setting has to be in place before the library starts to write.
    prepareTPMLibrary();
    // The work's own copy, wiped when the work ends or is refused, whichever happens.
    auto copy = std::make_shared<base::SecretBytes>(plaintext);
    // Taken on the calling thread, so that work still running later does not read ops() after it
    // has been replaced.
    tpmOpener opener = ops().openSystemTPM;
    return runTPMBounded<SealedPrivateKey>(
        ctx,
        [copy, context, opener]() -> base::Result<SealedPrivateKey> {
          // The work owns copy through the shared pointer. The caller's plaintext may be gone by
          // the time an abandoned batch gets here.
          auto result = sealWithTPM(opener, copy->span(), context);
          copy->Wipe();
          return result;
        },
        {}, [copy] { copy->Wipe(); });
  }

  base::Result<base::SecretBytes> Unseal(const base::Context& ctx,
                                         const SealedPrivateKey& sealed) const override {
    // Provider and key id are matched before anything is decoded, so a record of another provider
    // gets a plain mismatch error.
    if (sealed.Provider != kProviderTPM) {
      return std::unexpected(Errorf("sealed key provider %q does not match selected provider %q",
                                    sealed.Provider, kProviderTPM));
    }
    if (sealed.KeyID != kTPMKeyID) {
      return std::unexpected(Errorf("sealed TPM key id %q is unsupported", sealed.KeyID));
    }
    if (Error err = ctx.Err()) return std::unexpected(err);
    // Shared with the work, so the input stays alive if the caller stops waiting.
    auto in = std::make_shared<unsealInput>();
    auto blob = sealedCiphertextBytes(sealed);
    if (!blob) return std::unexpected(blob.error());
    in->blob = std::move(*blob);
    // Parsed from the blob in its final place, so that views into it remain valid.
    auto record = parseTPMRecord(in->blob);
    if (!record) return std::unexpected(record.error());
    in->record = *record;
    auto aad = encryptionContextAAD(sealed.EncryptionContext);
    if (!aad) return std::unexpected(aad.error());
    in->aad = std::move(*aad);
    // The unmarshal functions below are pointers in the loaded table and would be null without
    // this.
    if (Error err = loadTPMLibrary())
      return std::unexpected(Errorf("%w: %w", ErrTPMUnavailable, err));
    size_t offset = 0;
    TSS2_RC rc = tpmLib().Tss2_MU_TPM2B_PUBLIC_Unmarshal(
        in->record.publicPart.data(), in->record.publicPart.size(), &offset, &in->publicPart);
    // The whole part must be consumed. If 90 of 100 bytes decode properly, the 10 left over make
    // it a bad size.
    if (rc == TSS2_RC_SUCCESS && offset != in->record.publicPart.size()) {
      rc = TSS2_MU_RC_BAD_SIZE;
    }
    if (rc != TSS2_RC_SUCCESS) {
      // Built directly because there is no conversation yet, and so no transport failure to
      // attach.
      return std::unexpected(Errorf("decode TPM sealed object public area: %w",
                                    base::MakeError<tpmResponseError>(rc, Error())));
    }
    // The unmarshal call starts reading at offset, so it must go back to the start for the second
    // part.
    offset = 0;
    rc = tpmLib().Tss2_MU_TPM2B_PRIVATE_Unmarshal(
        in->record.privatePart.data(), in->record.privatePart.size(), &offset, &in->privatePart);
    if (rc == TSS2_RC_SUCCESS && offset != in->record.privatePart.size()) {
      rc = TSS2_MU_RC_BAD_SIZE;
    }
    if (rc != TSS2_RC_SUCCESS) {
      return std::unexpected(Errorf("decode TPM sealed object private area: %w",
                                    base::MakeError<tpmResponseError>(rc, Error())));
    }
    prepareTPMLibrary();
    tpmOpener opener = ops().openSystemTPM;
    // A key that arrives after the caller has gone is wiped by the last argument.
    return runTPMBounded<base::SecretBytes>(
        ctx, [in, opener] { return unsealWithTPM(opener, *in); },
        [](base::SecretBytes& key) { key.Wipe(); });
  }
};

}  // namespace

// Does not contact the TPM, so a missing or blocked one first shows when a key is sealed or
// unsealed.
std::shared_ptr<KeyProvider> newTPMKeyProvider() {
  prepareTPMLibrary();
  return std::make_shared<tpmKeyProvider>();
}

// Runs on the calling thread with no time limit. The transport belongs to the caller and is still
// open afterwards, on failure too.
base::Result<tpmSealedObject> tpmCreateSealedObject(tpmTransport& transport, base::ByteSpan data) {
  conversation conv(transport);
  return withSelectedParent<tpmSealedObject>(
      conv, [&](const openedTPMParent& parent) { return createSealedObject(conv, parent, data); });
}

// Goes through the same opening and parent selection as a seal but seals nothing. Success also
// sets the preferred parent, so a later seal begins with the kind found here.
base::Error probeTPMOnce(const tpmOpener& opener) {
  auto transport = opener();
  if (!transport) return tpmOpenError(transport.error());
  Error err = [&]() -> Error {
    conversation conv(**transport);
    if (Error open = conv.Open()) return open;
    auto parent = selectTPMParent(conv);
    if (!parent) return parent.error();
    // The parent was usable, which is what the probe asks, so a failed flush does not change the
    // answer.
    if (parent->flush) (void)tpmCleanup({}, "flush probe parent", flushTPMHandle(conv, parent->tr));
    return {};
  }();
  // The conversation has ended with the inner function, so the transport can be closed here
  // whatever the outcome.
  return tpmCleanup(err, "close TPM", (*transport)->Close());
}

}  // namespace connector::agentstate
