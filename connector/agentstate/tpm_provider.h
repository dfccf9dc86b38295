// The TPM 2.0 key provider: a fresh key-encryption key per seal, sealed by the TPM as a
// keyed-hash object under a storage root key, and the data key encrypted under it. The TPM
// command library stays inside the .cpp files; this header speaks bytes and error values.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"
#include "connector/agentstate/internal.h"

namespace connector::agentstate {

inline constexpr std::string_view kTPMKeyID = "tpm:v1";

// A storage parent exists but cannot serve; always reported under ErrTPMUnavailable.
inline constexpr base::Kind errUnusableTPMParent{"unusable TPM storage parent"};
inline constexpr base::Kind errTPMOwnerAuthSet{"owner hierarchy has an authorization value"};

// ---- the transport

// One conversation with a TPM: a command buffer in, its whole response out.
class tpmTransport {
 public:
  virtual ~tpmTransport() = default;
  virtual base::Result<std::vector<uint8_t>> Exchange(base::ByteSpan command) = 0;
  // Releases the TPM; a failure is reported (a seal must see it).
  virtual base::Error Close() = 0;
};

using tpmOpener = std::function<base::Result<std::unique_ptr<tpmTransport>>()>;

// The operating system's TPM: the kernel's resource manager, or the raw device only when the
// resource manager does not exist, opened with the errno kept.
base::Result<std::unique_ptr<tpmTransport>> openSystemTPMDevice();
// A transport over an open descriptor of a TPM character device (owns fd).
std::unique_ptr<tpmTransport> tpmDeviceTransport(base::fs::Fd fd);

// A TPM error answer: a response code of the TPM itself (layer 0), or of the command library
// or transport, with the transport's own failure as its cause when there was one.
class tpmResponseError final : public base::ErrorValue {
 public:
  tpmResponseError(uint32_t rc, base::Error cause) : rc_(rc), cause_(std::move(cause)) {}
  uint32_t Code() const { return rc_; }
  // An answer of the TPM (not of the library or the transport).
  bool FromTPM() const { return (rc_ & 0xFF0000u) == 0; }
  // The TPM_RC_WARN group of format-zero codes.
  bool Warning() const { return FromTPM() && (rc_ & 0x80u) == 0 && (rc_ & 0x900u) == 0x900u; }
  // A handle, parameter or session error.
  bool FormatOne() const { return FromTPM() && (rc_ & 0x80u) != 0; }
  std::string Message() const override;
  std::vector<base::Error> Unwrap() const override;

 private:
  uint32_t rc_;
  base::Error cause_;
};

// ---- storage parents

enum class tpmParent : uint8_t { kNone = 0, kECCSRK = 1, kPersistentSRK = 2 };
inline constexpr uint32_t kTPMPersistentSRKHandle = 0x81000001;
std::string String(tpmParent parent);

// The kind that opened most recently; kNone before the first.
tpmParent preferredTPMParent();
void setPreferredTPMParent(tpmParent parent);

// ---- the record

inline constexpr size_t kTPMRecordFieldMax = 4096;
inline constexpr size_t kTPMSealedMin = base::kAesGcmNonceSize + base::kAesGcmTagSize;

// The parsed fields are views into the blob they were parsed from.
struct tpmRecord {
  tpmParent parent = tpmParent::kNone;
  base::ByteSpan parentName, publicPart, privatePart, sealed;
};

base::Result<std::vector<uint8_t>> marshal(const tpmRecord& record);
base::Result<tpmRecord> parseTPMRecord(base::ByteSpan blob);

// ---- error classification

base::Error classifyTPMError(const base::Error& err);
base::Error tpmCommandError(std::string_view operation, const base::Error& err);
base::Error tpmOpenError(const base::Error& err);
bool tpmOpenTransient(const base::Error& err);
base::Error tpmCleanup(const base::Error& primary, std::string_view step, const base::Error& cleanup);

// ---- operations

// The provider named "tpm".
std::shared_ptr<KeyProvider> newTPMKeyProvider();
// One probe batch: open, select a storage parent, release it, close.
base::Error probeTPMOnce(const tpmOpener& opener);
// Silences the command library's own error lines unless the user asked for them. Called before
// any TPM task starts.
void prepareTPMLibrary();

// Seals data as a keyed-hash object under a storage parent chosen as Seal chooses it, and
// returns a record of it with the given sealed part. Seal uses it with the KEK; tests make
// objects the TPM then unseals as they are.
struct tpmSealedObject {
  tpmParent parent = tpmParent::kNone;
  std::vector<uint8_t> parentName, publicPart, privatePart;
};
base::Result<tpmSealedObject> tpmCreateSealedObject(tpmTransport& transport, base::ByteSpan data);

}  // namespace connector::agentstate
