/*
 * Tests the provider that seals a 32-byte key to a TPM, working upward from pure functions to
 * whole agent-state stores. The first tests feed byte blobs to the record parser and marshaller,
 * errors to the classifiers and a socket pair to the device transport. The rest use a fixture that
 * starts a software TPM and puts its opener behind Ops, so a seal or unseal passes through a shim
 * that logs command codes and injects faults. The preferred parent and the probe result are
 * process-wide, so the fixture resets them around each test. Expected command lists pin which TPM
 * objects are made and flushed, and in what order.
 */
#include "connector/agentstate/tpm_provider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <tss2/tss2_tpm2_types.h>

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "base/encoding.h"
#include "connector/agentstate/log_capture_testing.h"
#include "connector/agentstate/tpm_bounded.h"
#include "connector/agentstate/tpm_swtpm_testing.h"
#include "testsupport/temp_dir.h"

namespace connector::agentstate {
namespace {

// The real opener never runs in these tests: it fails whichever test reaches it.
class systemTPMGuard : public ::testing::Environment {
 public:
  // Installed for the whole run as the outermost Ops; a test that needs a TPM lays its own
  // ScopedOps over this one and uncovers it again on leaving.
  void SetUp() override {
    ops_ = std::make_unique<ScopedOps>(
        Ops{.openSystemTPM = []() -> base::Result<std::unique_ptr<tpmTransport>> {
          // ADD_FAILURE marks the test failed but does not return from the lambda, so the code
          // under test still has to be given an ordinary open error.
          ADD_FAILURE() << "a test reached the system TPM opener";
          return std::unexpected(base::MakePathError("open", "/dev/tpmrm0", ENOENT));
        }});
  }
  void TearDown() override { ops_.reset(); }

 private:
  // Held by pointer because the environment object is built during static initialization, while
  // the override should last only from SetUp to TearDown.
  std::unique_ptr<ScopedOps> ops_;
};

// The initializer does the work: it registers the environment before main runs. GoogleTest takes
// ownership of the pointer, so nothing here deletes it.
[[maybe_unused]] ::testing::Environment* const kGuard =
    ::testing::AddGlobalTestEnvironment(new systemTPMGuard());

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Builds one length-prefixed field, high byte first: Field(3) is 00 03 AB AB AB and Field(4096)
// starts 10 00. The prefix holds 16 bits, so n must stay below 65536.
std::vector<uint8_t> Field(size_t n, uint8_t fill = 0xAB) {
  std::vector<uint8_t> out = {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  out.insert(out.end(), n, fill);
  return out;
}

// Joins the parts exactly as given. Length prefixes come from Field, which lets a case end with an
// unprefixed sealed part or with a deliberately cut-off length.
std::vector<uint8_t> Blob(uint8_t parent, std::vector<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out = {parent};
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(TPMRecordTest, ParsesOnlyWellFormedBlobs) {
  // 28 bytes is the shortest sealed part the parser takes; the last case offers 27 to test the
  // other side of that limit.
  const std::vector<uint8_t> sealed28(28, 7);
  struct Case {
    const char* name;
    std::vector<uint8_t> blob;
    bool ok;
  };
  // Each rejected blob but the empty one departs from a good one in a single place. {0x00, 0x40}
  // announces 64 bytes with none following, and a lone {0x00} is half a length. Lengths 4096 and
  // 4097 sit on either side of the field limit.
  const Case cases[] = {
      {"kind 1", Blob(1, {Field(1), Field(2), Field(3), sealed28}), true},
      {"kind 2, fields of 4096", Blob(2, {Field(4096), Field(4096), Field(4096), sealed28}), true},
      {"empty", {}, false},
      {"kind 0", Blob(0, {Field(1), Field(2), Field(3), sealed28}), false},
      {"kind 3", Blob(3, {Field(1), Field(2), Field(3), sealed28}), false},
      {"length 0", Blob(1, {Field(0), Field(2), Field(3), sealed28}), false},
      {"length 4097", Blob(1, {Field(1), Field(4097), Field(3), sealed28}), false},
      {"length past the end", Blob(1, {Field(1), Field(2), {0x00, 0x40}}), false},
      {"no length", Blob(1, {Field(1), Field(2), {0x00}}), false},
      {"sealed part of 27", Blob(1, {Field(1), Field(2), Field(3), std::vector<uint8_t>(27)}),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = parseTPMRecord(c.blob);
    // Has to be an ASSERT: both branches below read either the record or its error, and only one
    // of them exists.
    ASSERT_EQ(record.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(record.error().Message(), "TPM record is malformed");
      continue;
    }
    // The fields are views into the blob, and marshal gives the blob back.
    EXPECT_EQ(record->sealed.size(), 28u);
    // Compares addresses, not contents, so a parser that copied the ciphertext would fail here.
    EXPECT_EQ(record->sealed.data(), c.blob.data() + c.blob.size() - 28);
    EXPECT_EQ(*marshal(*record), c.blob);
  }
}

TEST(TPMRecordTest, MarshalRefusesEmptyAndOversizedParts) {
  // These vectors must outlive the cases, since a tpmRecord holds spans and not copies. 4097 is
  // one more than a field may have.
  const std::vector<uint8_t> one(1, 1), big(4097, 1), sealed(28, 1);
  struct Case {
    tpmRecord record;
    const char* want;
  };
  const Case cases[] = {
      {{tpmParent::kECCSRK, {}, one, one, sealed}, "TPM record field has 0 bytes"},
      {{tpmParent::kECCSRK, one, big, one, sealed}, "TPM record field has 4097 bytes"},
      // The missing ciphertext is reported before any field.
      {{tpmParent::kECCSRK, {}, one, one, {}}, "TPM record has no ciphertext"},
  };
  for (const Case& c : cases) {
    auto blob = marshal(c.record);
    ASSERT_FALSE(blob);
    EXPECT_EQ(blob.error().Message(), c.want);
  }
  // The parent byte is written as it stands.
  auto odd = marshal({static_cast<tpmParent>(9), one, one, one, sealed});
  // marshal and parseTPMRecord differ here: the parser takes only 1 and 2 as the first byte, so it
  // would refuse the blob that marshal has just produced.
  ASSERT_TRUE(odd);
  EXPECT_EQ((*odd)[0], 9);
  EXPECT_EQ(String(static_cast<tpmParent>(9)), "parent 9");
}

TEST(TPMErrorTest, ClassifiesFailuresIntoTheTwoKinds) {
  // Makes a response error with an empty cause, as when the TPM itself answered and no transport
  // failure lies beneath.
  auto rc = [](uint32_t code) { return base::MakeError<tpmResponseError>(code, base::Error()); };
  struct Case {
    const char* name;
    base::Error err;
    const base::Kind* classified;  // nullptr: no error
    bool commandHasKind;           // tpmCommandError adds "not responding"
  };
  // The rows follow definiteTPMError. RETRY and YIELDED are format-zero warnings, so trying again
  // may help; INTEGRITY is format one and INITIALIZE a format-zero error, so both are final. The
  // library code has bits above the low 16, where TSS codes carry their layer, so it is no answer
  // of the TPM.
  const Case cases[] = {
      {"none", {}, nullptr, false},
      {"retry", rc(TPM2_RC_RETRY), &ErrTPMNotResponding, true},
      {"yielded", rc(TPM2_RC_YIELDED), &ErrTPMNotResponding, true},
      {"integrity (format one)", rc(TPM2_RC_INTEGRITY | TPM2_RC_P | TPM2_RC_1), &ErrTPMUnavailable,
       false},
      {"format zero error", rc(TPM2_RC_INITIALIZE), &ErrTPMUnavailable, false},
      {"library", rc(0x70000 | 0x0A), &ErrTPMNotResponding, true},
      {"transport", base::MakeSyscallError("write", EPIPE), &ErrTPMNotResponding, true},
      {"unusable parent", base::Errorf("%w: bad", errUnusableTPMParent), &ErrTPMUnavailable, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error got = classifyTPMError(c.err);
    if (c.classified == nullptr) {
      EXPECT_FALSE(got);
      continue;
    }
    EXPECT_TRUE(base::Is(got, *c.classified)) << got.Message();
    // The source error must stay reachable by identity through the added kind, which needs it
    // wrapped and not merely printed.
    EXPECT_TRUE(base::Is(got, c.err));
    // Already classified errors are left as they are.
    EXPECT_TRUE(classifyTPMError(got).SameAs(got));
    // The same error goes through the second classifier, which adds a kind only when the TPM gave
    // no definite answer. The unusable parent shows the difference: classifyTPMError calls it
    // unavailable, tpmCommandError not responding.
    base::Error command = tpmCommandError("load TPM sealed KEK", c.err);
    EXPECT_EQ(base::Is(command, ErrTPMNotResponding), c.commandHasKind) << command.Message();
    // Leaves just the TPM's definite refusals. For those the command error is the operation and
    // the cause, without the "unavailable" kind, because a refused command does not show that the
    // TPM is missing.
    if (!c.commandHasKind && c.classified == &ErrTPMUnavailable &&
        !base::Is(c.err, errUnusableTPMParent)) {
      EXPECT_EQ(command.Message(), "load TPM sealed KEK: " + c.err.Message());
      EXPECT_FALSE(base::Is(command, ErrTPMUnavailable));
    }
  }

  // Opening: busy, try-again and interrupted anywhere in the chain are transient.
  for (int code : {EBUSY, EAGAIN, EINTR}) {
    base::Error err = tpmOpenError(base::MakePathError("open", "/dev/tpmrm0", code));
    EXPECT_TRUE(base::Is(err, ErrTPMNotResponding));
    EXPECT_THAT(err.Message(), StartsWith("TPM 2.0 is not responding: open TPM: open /dev/tpmrm0"));
  }
  // Neither a missing device nor a denied permission passes by waiting, so these must not be
  // reported as transient.
  for (int code : {ENOENT, EACCES}) {
    EXPECT_TRUE(base::Is(tpmOpenError(base::MakePathError("open", "/dev/tpm0", code)),
                         ErrTPMUnavailable));
  }
}

TEST(TPMDeviceTest, ExchangesWholeBuffersOverTheDescriptor) {
  // A character device gives one whole response per read; a packet socket pair does the same.
  int fds[2];
  // SOCK_SEQPACKET keeps message boundaries, so one write arrives as one read; a stream socket
  // could split or merge them.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
  base::fs::Fd device(fds[1]);
  auto transport = tpmDeviceTransport(base::fs::Fd(fds[0]));
  // The TPM side needs its own thread because Exchange does not return until a response has come.
  std::thread tpm([&] {
    uint8_t buf[64];
    ssize_t n = read(device.Get(), buf, sizeof buf);
    ASSERT_EQ(n, 12);
    // Bytes 2 to 5 hold the total size: a 10-byte header and 4 bytes of payload make 14. The
    // command below is laid out alike, with 10 + 2 = 12.
    const std::vector<uint8_t> response = {0x80, 0x01, 0, 0, 0, 14, 0, 0, 0, 0, 9, 8, 7, 6};
    ASSERT_EQ(write(device.Get(), response.data(), response.size()), 14);
  });
  const std::vector<uint8_t> command = {0x80, 0x01, 0, 0, 0, 12, 0, 0, 1, 0x7A, 1, 2};
  auto response = transport->Exchange(command);
  // Joined before the first ASSERT, since an early return with a joinable std::thread ends the
  // whole process.
  tpm.join();
  ASSERT_TRUE(response) << response.error().Message();
  EXPECT_EQ(response->size(), 14u);
  EXPECT_FALSE(transport->Close());
  // The descriptor number may be reused after Close, so a later Exchange has to report ErrClosed.
  EXPECT_TRUE(base::Is(transport->Exchange(command).error(), base::ErrClosed));
}

// ---- against swtpm

constexpr uint32_t kGetCap = TPM2_CC_GetCapability, kCreatePrimary = TPM2_CC_CreatePrimary,
                   kStartAuth = TPM2_CC_StartAuthSession, kCreate = TPM2_CC_Create,
                   kFlush = TPM2_CC_FlushContext, kReadPublic = TPM2_CC_ReadPublic,
                   kLoad = TPM2_CC_Load, kUnseal = TPM2_CC_Unseal;

// The library sends a command again when the TPM answers TPM_RC_RETRY (the software TPM does
// so for some commands under an RSA parent); those repeats are dropped here.
std::vector<uint32_t> WithoutResubmissions(const std::vector<uint32_t>& codes) {
  std::vector<uint32_t> out;
  for (uint32_t c : codes) {
    // Only adjacent repeats of Create, Unseal and Load are dropped. Two ReadPublic or two
    // FlushContext in a row are real steps and stay: ReadPublic, ReadPublic, StartAuth, Create,
    // Create loses just the last Create.
    if (out.empty() || out.back() != c || (c != kCreate && c != kUnseal && c != kLoad)) {
      out.push_back(c);
    }
  }
  return out;
}

// The context sealed by default. Its entries are authenticated along with the ciphertext, which
// the altered-context cases rely on.
const ContextMap kContext = {{"agent", "agt_1"}, {"purpose", "agent-state"}};

// Gives each test a software TPM of its own, a provider that reaches it and a fixed key. Tests
// drive faults through tpm_.shim() and read back the command codes there.
class TPMProviderTest : public ::testing::Test {
 protected:
  // A preference or probe result left by an earlier test would change which commands are sent, and
  // the exact command lists would no longer match.
  TPMProviderTest() : ops_(Ops{.openSystemTPM = tpm_.Opener()}) {
    setPreferredTPMParent(tpmParent::kNone);
    resetTPMProbeCache();
    // Yields 1, 8, 15 and so on up to 31 * 7 + 1 = 218: every value fits a byte and none repeats,
    // so a shifted or truncated key cannot compare equal.
    for (size_t i = 0; i < key_.size(); ++i) key_[i] = static_cast<uint8_t>(i * 7 + 1);
  }
  // The order matters. Release wakes an exchange still held by a stall fault; without it the wait
  // for abandoned operations would never end. Only when those are gone can the global state be
  // reset and the count of open transports be final.
  ~TPMProviderTest() override {
    tpm_.shim().Release();
    while (tpmAbandonedCount() != 0) std::this_thread::yield();
    setPreferredTPMParent(tpmParent::kNone);
    resetTPMProbeCache();
    EXPECT_EQ(tpm_.shim().open.load(), 0) << "a transport was left open";
  }

  base::Result<SealedPrivateKey> Seal(const ContextMap& context = kContext) {
    return provider_->Seal(base::Background(), key_, context);
  }
  base::Result<base::SecretBytes> Unseal(const SealedPrivateKey& record) {
    return provider_->Unseal(base::Background(), record);
  }
  std::vector<uint8_t> Key() const { return std::vector<uint8_t>(key_.begin(), key_.end()); }
  static std::vector<uint8_t> Bytes(const base::SecretBytes& b) {
    return std::vector<uint8_t>(b.span().begin(), b.span().end());
  }
  // Reads the first byte of the decoded blob, where marshal puts the parent. Undecodable or empty
  // input gives kNone, so the comparison in the test fails instead of the helper crashing.
  static tpmParent ParentOf(const SealedPrivateKey& record) {
    auto blob = base::DecodeBase64(record.CiphertextBase64);
    return blob && !blob->empty() ? static_cast<tpmParent>((*blob)[0]) : tpmParent::kNone;
  }

  // Declared before ops_, whose initializer takes this TPM's opener. Destruction runs the other
  // way, so the opener is withdrawn before the process behind it is killed.
  swtpm tpm_;
  ScopedOps ops_;
  std::shared_ptr<KeyProvider> provider_ = newTPMKeyProvider();
  std::array<uint8_t, 32> key_{};
};

TEST_F(TPMProviderTest, SealsUnderTheECCSRKAndUnsealsWithTheRecordedCommands) {
  // A missing or unstartable swtpm fails the test with its reason; it is not skipped.
  ASSERT_TRUE(tpm_.ok()) << tpm_.failure();
  auto sealed = Seal();
  ASSERT_TRUE(sealed) << sealed.error().Message();
  EXPECT_EQ(sealed->Version, 1);
  EXPECT_EQ(sealed->Provider, "tpm");
  EXPECT_EQ(sealed->KeyID, "tpm:v1");
  EXPECT_EQ(sealed->EncryptionContext, kContext);
  EXPECT_EQ(ParentOf(*sealed), tpmParent::kECCSRK);
  // A seal that works records its parent, so the next one starts with that parent and not with a
  // search.
  EXPECT_EQ(preferredTPMParent(), tpmParent::kECCSRK);
  // The one flush belongs to the transient primary: sealing under a persistent key, where no
  // primary is created, expects no flush.
  EXPECT_THAT(tpm_.shim().Codes(), ElementsAre(kGetCap, kCreatePrimary, kStartAuth, kCreate, kFlush));

  // The log keeps growing over a test, so it is emptied to see the unseal by itself.
  tpm_.shim().ClearCodes();
  auto plain = Unseal(*sealed);
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(Bytes(*plain), Key());
  EXPECT_THAT(tpm_.shim().Codes(),
              ElementsAre(kGetCap, kCreatePrimary, kLoad, kStartAuth, kUnseal, kFlush, kFlush));

  // The context is bound: a record whose stored context changed does not open.
  for (const ContextMap& changed :
       {ContextMap{}, ContextMap{{"agent", "agt_2"}, {"purpose", "agent-state"}},
        ContextMap{{"agent", "agt_1"}}}) {
    // Alters a copy, so each change is tried against the record as it was sealed.
    SealedPrivateKey altered = *sealed;
    altered.EncryptionContext = changed;
    auto refused = Unseal(altered);
    ASSERT_FALSE(refused);
    // The prefix shows where it stops: the TPM released the KEK, and the AES-GCM tag then failed
    // to match the changed context.
    EXPECT_THAT(refused.error().Message(), StartsWith("TPM record AES-GCM authentication failed: "));
  }
  // An empty context seals without additional data.
  auto bare = Seal({});
  ASSERT_TRUE(bare);
  EXPECT_EQ(Bytes(*Unseal(*bare)), Key());
}

TEST_F(TPMProviderTest, RefusesForeignRecordsBeforeTouchingTheTPM) {
  ASSERT_TRUE(tpm_.ok()) << tpm_.failure();
  // Starting from a valid record makes sure that each refusal comes from the single change of its
  // case.
  auto sealed = Seal();
  ASSERT_TRUE(sealed);
  tpm_.shim().ClearCodes();
  struct Case {
    std::function<void(SealedPrivateKey&)> change;
    std::string want;
  };
  // The checks run from the outside in: provider name, key id, record layout, then the public
  // area. Forty bytes of 3 fail at the layout, because the first byte is neither 1 nor 2.
  const Case cases[] = {
      {[](SealedPrivateKey& r) { r.Provider = "aws-kms"; },
       R"(sealed key provider "aws-kms" does not match selected provider "tpm")"},
      {[](SealedPrivateKey& r) { r.KeyID = "tpm:v2"; }, R"(sealed TPM key id "tpm:v2" is unsupported)"},
      {[](SealedPrivateKey& r) { r.CiphertextBase64 = base::EncodeBase64(std::vector<uint8_t>(40, 3)); },
       "TPM record is malformed"},
      {[](SealedPrivateKey& r) {
         // A public part that is not a TPM2B_PUBLIC.
         auto blob = *base::DecodeBase64(r.CiphertextBase64);
         // rec holds views into blob, so blob has to live until marshal has copied them out.
         auto rec = *parseTPMRecord(blob);
         // Seven bytes form an acceptable record field, so parseTPMRecord lets them through. The
         // inner length 5 matches as well; it is the five bytes after it that do not decode.
         std::vector<uint8_t> bad_public = {0x00, 0x05, 1, 2, 3, 4, 5};
         r.CiphertextBase64 = base::EncodeBase64(*marshal(
             {rec.parent, rec.parentName, bad_public, rec.privatePart, rec.sealed}));
       },
       "decode TPM sealed object public area: "},
  };
  for (const Case& c : cases) {
    SealedPrivateKey record = *sealed;
    c.change(record);
    auto got = Unseal(record);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Message(), StartsWith(c.want));
    // A bad record says nothing about the TPM, so it must not be reported as an unavailable one.
    EXPECT_FALSE(base::Is(got.error(), ErrTPMUnavailable));
  }
  // Checked once after the loop, so it covers every case: no command reached the TPM.
  EXPECT_TRUE(tpm_.shim().Codes().empty());
}

TEST_F(TPMProviderTest, UsesAPersistentStorageKeyWhenTheOwnerHierarchyIsProtected) {
  ASSERT_TRUE(tpm_.ok()) << tpm_.failure();
  // Without a persistent key nothing serves, and both candidates say why.
  ASSERT_EQ(tpm_.SetOwnerAuth("owner-secret"), std::nullopt);
  auto none = Seal();
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), ErrTPMUnavailable));
  // The newline is where the two candidates' errors are joined; the ECC SRK comes first because it
  // is tried first.
  EXPECT_THAT(none.error().Message(),
              HasSubstr("no usable storage root key: ECC SRK: unusable TPM storage parent: owner "
                        "hierarchy has an authorization value\npersistent SRK: "));
  EXPECT_EQ(preferredTPMParent(), tpmParent::kNone);

  // The library reads the persistent key once more to make its own handle of it.
  const std::vector<uint32_t> seal_kind2 = {kReadPublic, kReadPublic, kStartAuth, kCreate};
  // Both rounds put their key at the same persistent handle, which is why each round ends by
  // evicting it.
  for (const char* alg : {"rsa2048", "ecc256"}) {
    SCOPED_TRACE(alg);
    ASSERT_EQ(tpm_.PersistPrimary({"-G", alg}, "owner-secret"), std::nullopt);
    tpm_.shim().ClearCodes();
    // Read before Seal, which sets the preference itself. While none is set the expected list is
    // GetCap, ReadPublic, ReadPublic, StartAuth, Create; once the persistent key is preferred,
    // GetCap falls away.
    bool first = preferredTPMParent() == tpmParent::kNone;
    auto sealed = Seal();
    ASSERT_TRUE(sealed) << sealed.error().Message();
    EXPECT_EQ(ParentOf(*sealed), tpmParent::kPersistentSRK);
    EXPECT_EQ(preferredTPMParent(), tpmParent::kPersistentSRK);
    // Until it is preferred, the failing ECC SRK is tried first (and asks only whether the owner
    // hierarchy is protected).
    std::vector<uint32_t> want = seal_kind2;
    if (first) want.insert(want.begin(), kGetCap);
    EXPECT_EQ(WithoutResubmissions(tpm_.shim().Codes()), want);
    tpm_.shim().ClearCodes();
    auto plain = Unseal(*sealed);
    ASSERT_TRUE(plain) << plain.error().Message();
    EXPECT_EQ(Bytes(*plain), Key());
    // One flush, against two under the ECC SRK: the loaded object goes, while the persistent
    // parent is not a transient object and stays.
    EXPECT_THAT(WithoutResubmissions(tpm_.shim().Codes()),
                ElementsAre(kReadPublic, kReadPublic, kLoad, kStartAuth, kUnseal, kFlush));

    // Evicted since: the record names the missing key.
    ASSERT_EQ(tpm_.EvictPersistent("owner-secret"), std::nullopt);
    auto gone = Unseal(*sealed);
    ASSERT_FALSE(gone);
    EXPECT_TRUE(base::Is(gone.error(), ErrTPMUnavailable));
    // The parent byte fixes which key is looked for, so the error speaks of the persistent key and
    // not of storage keys in general.
    EXPECT_THAT(gone.error().Message(),
                HasSubstr("the persistent TPM storage root key this state was sealed under is "
                          "missing or changed (tpm:"));
  }
}

TEST_F(TPMProviderTest, RefusesPersistentKeysThatAreNotStorageKeys) {
  ASSERT_TRUE(tpm_.ok()) << tpm_.failure();
  // Protecting the owner hierarchy rules out the ECC SRK, so the persistent key is the only
  // candidate left and its own error can be read.
  ASSERT_EQ(tpm_.SetOwnerAuth("o"), std::nullopt);
  struct Case {
    std::vector<std::string> options;
    std::string want;
  };
  // The first key is asymmetric but signs. The AES key has both decrypt and restricted and fails
  // on its type alone. The HMAC key lacks both the type and the attributes, and the wanted message
  // shows that the type is judged first.
  const Case cases[] = {
      {{"-G", "ecc256:ecdsa-sha256", "-a", "fixedtpm|fixedparent|sensitivedataorigin|userwithauth|sign"},
       "persistent SRK is not a restricted storage key"},
      {{"-G", "hmac", "-a", "fixedtpm|fixedparent|sensitivedataorigin|userwithauth|sign"},
       "persistent SRK is not an asymmetric storage key"},
      {{"-G", "aes128cfb", "-a", "fixedtpm|fixedparent|sensitivedataorigin|userwithauth|decrypt|restricted"},
       "persistent SRK is not an asymmetric storage key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    ASSERT_EQ(tpm_.PersistPrimary(c.options, "o"), std::nullopt);
    auto sealed = Seal();
    ASSERT_FALSE(sealed);
    EXPECT_TRUE(base::Is(sealed.error(), ErrTPMUnavailable));
    EXPECT_THAT(sealed.error().Message(),
                HasSubstr("persistent SRK: unusable TPM storage parent: " + c.want));
    // TPM2_EvictControl refuses a handle already in use, so the next case could not store its key
    // without this.
    ASSERT_EQ(tpm_.EvictPersistent("o"), std::nullopt);
  }
}

TEST_F(TPMProviderTest, ExplainsWhyARecordNoLongerOpens) {
  ASSERT_TRUE(tpm_.ok()) << tpm_.failure();
  auto sealed = Seal();
  ASSERT_TRUE(sealed);

  // Another machine: a TPM of its own seeds.
  swtpm other;
  ASSERT_TRUE(other.ok()) << other.failure();
  {
    // Confined to this block, so the later unseals reach tpm_ again.
    ScopedOps there(Ops{.openSystemTPM = other.Opener()});
    auto foreign = Unseal(*sealed);
    ASSERT_FALSE(foreign);
    EXPECT_TRUE(base::Is(foreign.error(), ErrTPMUnavailable));
    EXPECT_EQ(foreign.error().Message(),
              "TPM 2.0 is unavailable: TPM storage root key does not match the one this state was "
              "sealed under; the TPM was cleared or this state belongs to another machine");
  }

  // Owner authorisation set since sealing.
  ASSERT_EQ(tpm_.SetOwnerAuth("owner-secret"), std::nullopt);
  auto locked = Unseal(*sealed);
  ASSERT_FALSE(locked);
  EXPECT_TRUE(base::Is(locked.error(), ErrTPMUnavailable));
  // The owner password blocks creating the primary, so the user is told how to recover instead of
  // being shown only the TPM's refusal.
  EXPECT_THAT(locked.error().Message(), HasSubstr("move the state directory aside and enroll again"));

  // Cleared: the owner seed is new, and so is the storage key.
  ASSERT_EQ(tpm_.Clear(), std::nullopt);
  // TPM2_Clear also empties the owner authorization. The primary can be created again, and the
  // failure moves on from the password to the mismatched parent.
  auto cleared = Unseal(*sealed);
  ASSERT_FALSE(cleared);
  EXPECT_THAT(cleared.error().Message(), HasSubstr("does not match the one this state was sealed under"));
}

TEST_F(TPMProviderTest, TellsTPMErrorsFromWarningsAndTransportFailures) {
  ASSERT_TRUE(tpm_.ok()) << tpm_.failure();
  auto sealed = Seal();
  ASSERT_TRUE(sealed);

  // An altered private part: the TPM's integrity error, with no kind.
  {
    auto blob = *base::DecodeBase64(sealed->CiphertextBase64);
    auto rec = *parseTPMRecord(blob);
    std::vector<uint8_t> priv(rec.privatePart.begin(), rec.privatePart.end());
    // One flipped bit keeps the length, so the record still parses and the damage is first noticed
    // by the TPM when it loads the object.
    priv[priv.size() / 2] ^= 0x01;
    SealedPrivateKey altered = *sealed;
    altered.CiphertextBase64 = base::EncodeBase64(
        *marshal({rec.parent, rec.parentName, rec.publicPart, priv, rec.sealed}));
    auto got = Unseal(altered);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Message(), StartsWith("load TPM sealed KEK: "));
    EXPECT_THAT(got.error().Message(), HasSubstr("integrity"));
    EXPECT_FALSE(base::Is(got.error(), ErrTPMUnavailable));
    EXPECT_FALSE(base::Is(got.error(), ErrTPMNotResponding));
  }

  // One injected fault and the error it must lead to; seal chooses between a new Seal and an
  // Unseal of the record made above.
  struct Case {
    const char* name;
    tpmShim::fault fault;
    bool seal;
    const base::Kind* kind;  // nullptr: neither kind
    std::string want;
  };
  // A format-one code, so it counts as a definite answer that sending the command again would not
  // change.
  const uint32_t bad_handle = TPM2_RC_HANDLE | TPM2_RC_H | TPM2_RC_1;
  // The same code gives different results by stage. On Unseal, bad_handle is a plain command
  // error; on CreatePrimary it means that no storage key can be had, hence "unavailable". A fault
  // stays in the list after it hits, so the library's resends meet RETRY again until it gives up.
  const Case cases[] = {
      {"create retried out", {.code = kCreate, .rc = TPM2_RC_RETRY}, true, &ErrTPMNotResponding,
       "TPM 2.0 is not responding: seal KEK to TPM: "},
      {"unseal yielded", {.code = kUnseal, .rc = TPM2_RC_YIELDED}, false, &ErrTPMNotResponding,
       "TPM 2.0 is not responding: unseal TPM KEK: "},
      {"unseal refused", {.code = kUnseal, .rc = bad_handle}, false, nullptr, "unseal TPM KEK: "},
      {"create transmit fails", {.code = kCreate, .failTransmit = true}, true, &ErrTPMNotResponding,
       "TPM 2.0 is not responding: seal KEK to TPM: "},
      {"primary retried out while opening", {.code = kCreatePrimary, .rc = TPM2_RC_RETRY}, true,
       &ErrTPMNotResponding, "TPM 2.0 is not responding: no usable storage root key: "},
      {"primary refused while opening", {.code = kCreatePrimary, .rc = bad_handle}, true,
       &ErrTPMUnavailable, "TPM 2.0 is unavailable: no usable storage root key: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tpmShim& shim = tpm_.shim();
    {
      // Exchange reads the fault list under this mutex, so it is held for the change only. Holding
      // it across the call below would block the first command.
      std::lock_guard lock(shim.mu);
      shim.faults = {c.fault};
    }
    base::Error err = c.seal ? Seal().error() : Unseal(*sealed).error();
    {
      std::lock_guard lock(shim.mu);
      shim.faults.clear();
    }
    EXPECT_THAT(err.Message(), StartsWith(c.want));
    if (c.kind != nullptr) {
      EXPECT_TRUE(base::Is(err, *c.kind)) << err.Message();
    } else {
      EXPECT_FALSE(base::Is(err, ErrTPMUnavailable) || base::Is(err, ErrTPMNotResponding));
    }
    // Drops whatever preference the case left, so the next one searches for a parent from the
    // beginning.
    setPreferredTPMParent(tpmParent::kNone);
  }
  // The transport's own failure stays in the chain.
  tpm_.shim().Add({.code = kCreate, .failTransmit = true});
  base::Error err = Seal().error();
  // EPIPE is what shimTransport returns for failTransmit. Finding the number here shows that the
  // layers between wrapped that error and did not just keep its text.
  EXPECT_EQ(base::ErrnoOf(err), EPIPE) << err.Message();
}

TEST_F(TPMProviderTest, RefusesAKEKOfTheWrongSize) {
  ASSERT_TRUE(tpm_.ok()) << tpm_.failure();
  auto transport = tpm_.Opener()();
  ASSERT_TRUE(transport);
  // Goes below the provider, which seals 32-byte KEKs, to get a genuine TPM object holding 31
  // bytes.
  auto object = tpmCreateSealedObject(**transport, std::vector<uint8_t>(31, 5));
  ASSERT_FALSE((*transport)->Close());
  ASSERT_TRUE(object) << object.error().Message();
  // Long enough for the parser. The contents do not matter, because the KEK's size is checked
  // before anything is decrypted with it.
  std::vector<uint8_t> sealed(28, 0);
  auto blob = marshal({object->parent, object->parentName, object->publicPart, object->privatePart,
                       sealed});
  SealedPrivateKey record = sealedCiphertextRecord("tpm", "tpm:v1", *blob, {});
  auto got = Unseal(record);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "TPM returned a 31-byte KEK, want 32");
}

// A seal returns nothing if the TPM could not be closed. An unseal already holds the key the
// caller needs, so there the failure is only logged.
TEST_F(TPMProviderTest, AFailedCloseFailsASealButOnlyLogsAfterAnUnseal) {
  ASSERT_TRUE(tpm_.ok()) << tpm_.failure();
  auto sealed = Seal();
  ASSERT_TRUE(sealed);
  // Remains set for the rest of the test, so the unseal below meets the same close failure.
  tpm_.shim().failClose = true;
  auto failed = Seal();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "close TPM: close: input/output error");

  // Started after the failed seal, so that the single record counted below must come from the
  // unseal.
  LogCapture log;
  auto plain = Unseal(*sealed);
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(Bytes(*plain), Key());
  auto records = log.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "TPM cleanup after a successful operation failed");
}

TEST_F(TPMProviderTest, AbandonsAStalledConversationAndItStillCleansUp) {
  ASSERT_TRUE(tpm_.ok()) << tpm_.failure();
  tpm_.shim().Add({.code = kCreate, .stall = true});
  // The caller gives up once the conversation hangs in TPM2_Create.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Waits for the stall before cancelling, so the cancellation lands in the middle of a command
  // and not before the TPM is opened. The init capture gives the thread its own copy of the
  // structured binding.
  std::thread giving_up([&, cancel = cancel] {
    while (!tpm_.shim().stalled) std::this_thread::yield();
    cancel();
  });
  auto abandoned = provider_->Seal(ctx, key_, kContext);
  giving_up.join();
  ASSERT_FALSE(abandoned);
  EXPECT_TRUE(base::Is(abandoned.error(), ErrTPMNotResponding));
  // Both facts are kept: the kind tells callers that the TPM did not answer, and the cancellation
  // tells why waiting ended.
  EXPECT_TRUE(base::Is(abandoned.error(), base::ErrCanceled));
  // The caller has its error, yet the operation is still blocked in the shim and counts until it
  // returns.
  EXPECT_EQ(tpmAbandonedCount(), 1);
  // Refused meanwhile, without opening the TPM.
  tpm_.shim().ClearCodes();
  auto refused = Seal();
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), HasSubstr("an earlier TPM operation has not returned"));
  EXPECT_TRUE(tpm_.shim().Codes().empty());

  tpm_.shim().Release();
  while (tpmAbandonedCount() != 0) std::this_thread::yield();
  while (tpm_.shim().open.load() != 0) std::this_thread::yield();
  // Works only after both waits: the first ends the refusal of new operations, the second shows
  // that the abandoned one closed its transport. Once released is set, the shim's stall returns at
  // once.
  auto sealed = Seal();
  ASSERT_TRUE(sealed) << sealed.error().Message();
  EXPECT_EQ(Bytes(*Unseal(*sealed)), Key());
}

TEST_F(TPMProviderTest, ProbeFindsAStorageParentAndReleasesIt) {
  ASSERT_TRUE(tpm_.ok()) << tpm_.failure();
  // ProbeTPM returns an error, so false means that a usable parent was found.
  EXPECT_FALSE(ProbeTPM());
  EXPECT_EQ(preferredTPMParent(), tpmParent::kECCSRK);
  EXPECT_THAT(tpm_.shim().Codes(), ElementsAre(kGetCap, kCreatePrimary, kFlush));
  // Kept for the process.
  EXPECT_FALSE(ProbeTPM());
  // Still the three commands of the first probe: the second sent none.
  EXPECT_EQ(tpm_.shim().Codes().size(), 3u);
  EXPECT_EQ(*chooseDefaultKeyProvider(), "tpm");

  // Openers that fail: busy is not responding and not kept; anything else is unavailable.
  struct Case {
    int code;
    const base::Kind* kind;
  };
  for (Case c : {Case{EBUSY, &ErrTPMNotResponding}, Case{EACCES, &ErrTPMUnavailable}}) {
    // Without this the earlier success would be returned and the failing opener never called.
    resetTPMProbeCache();
    ScopedOps failing(Ops{.openSystemTPM = [&]() -> base::Result<std::unique_ptr<tpmTransport>> {
      return std::unexpected(base::MakePathError("open", "/dev/tpmrm0", c.code));
    }});
    EXPECT_TRUE(base::Is(ProbeTPM(), *c.kind));
  }
}

TEST_F(TPMProviderTest, StoresAgentStateSealedToTheTPM) {
  ASSERT_TRUE(tpm_.ok()) << tpm_.failure();
  testsupport::TempDir tmp;
  base::env::MapEnv env;
  env.Set("OMBRIX_KEY_PROVIDER", "tpm");
  // Sets only the environment; the test depends on the fixture's opener staying in force beneath
  // it.
  ScopedOps with_env(Ops{.env = [&]() -> const base::env::Env& { return env; }});
  std::string dir = tmp.Join("state");
  {
    auto store = NewSDKStore(dir, "");
    ASSERT_TRUE(store) << store.error().Message();
    auto state = (*store)->Handoff();
    ASSERT_TRUE(state);
    auto record = sdk::zarn::newAgentState();
    ASSERT_TRUE(record);
    record->AgentID = "agt_0123456789abcdef";
    ASSERT_FALSE((*state)->SaveAgentState(base::Background(), *record));
    // Closed before the directory is opened again, so the state read below has to come from disk
    // and through the TPM.
    ASSERT_FALSE((*store)->Close());
  }
  EXPECT_EQ(*ResolveKeyProvider(dir), "tpm");
  auto store = NewSDKStore(dir, "agt_0123456789abcdef");
  ASSERT_TRUE(store) << store.error().Message();
  auto loaded = (*(*store)->Handoff())->LoadAgentState(base::Background());
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->AgentID, "agt_0123456789abcdef");
  ASSERT_FALSE((*store)->Close());

  // The read-only reader opens it too.
  auto reader = OpenSDKStateReader(dir, "agt_0123456789abcdef");
  ASSERT_TRUE(reader) << reader.error().Message();
  auto read = (*reader)->LoadAgentState(base::Background());
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->AgentID, "agt_0123456789abcdef");
  ASSERT_FALSE((*reader)->Close());
}

}  // namespace
}  // namespace connector::agentstate
