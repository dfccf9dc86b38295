// The local-key provider: a 32-byte wrapping key handed over once on an inherited anonymous
// pipe or socket pair, kept for the process, sealing data keys with AES-256-GCM.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <mutex>

#include "base/context.h"
#include "base/strings.h"
#include "connector/agentstate/internal.h"

#ifndef PIPEFS_MAGIC
#define PIPEFS_MAGIC 0x50495045
#endif

namespace connector::agentstate {

using base::Error;
using base::Errorf;

namespace {

constexpr std::string_view kLocalKeyProvider = kProviderLocalKey;
// Bounds the whole read, and so how long cachedLocalWrappingKey can hold its mutex while other
// callers wait.
constexpr auto kLocalKeyReadTimeout = std::chrono::seconds(5);
// One byte more than a key stops the read without waiting for the writer to close.
constexpr size_t kLocalKeyReadCap = kLocalWrappingKeySize + 1;

class LocalKeyProvider final : public KeyProvider {
 public:
  explicit LocalKeyProvider(base::SecretBytes key) : key_(std::move(key)) {}

  std::string Name() const override { return std::string(kLocalKeyProvider); }

  // The blob is nonce, ciphertext, tag, so Unseal can split it by position: a 32-byte plaintext
  // gives 12 + 32 + 16 = 60 bytes. The context is authenticated but not encrypted.
  base::Result<SealedPrivateKey> Seal(const base::Context&, base::ByteSpan plaintext,
                                      const ContextMap& context) const override {
    // GCM breaks if a nonce repeats under one key, and this key lasts for the process, so each
    // call draws a new random one.
    uint8_t nonce[base::kAesGcmNonceSize];
    if (Error err = base::RandomBytes(nonce)) {
      return std::unexpected(Errorf("generate local-key nonce: %w", err));
    }
    auto aad = encryptionContextAAD(context);
    if (!aad) return std::unexpected(aad.error());
    auto sealed = base::Aes256GcmSeal(key_, nonce, plaintext, base::BytesOf(*aad));
    if (!sealed) return std::unexpected(Errorf("initialize local-key AES-GCM: %w", sealed.error()));
    std::vector<uint8_t> blob(std::begin(nonce), std::end(nonce));
    blob.insert(blob.end(), sealed->begin(), sealed->end());
    return sealedCiphertextRecord(kLocalKeyProvider, kLocalKeyID, blob, context);
  }

  // Provider and key id are checked first, so a foreign record gets a specific error instead of a
  // failed decryption. The context is the record's own: success proves it was sealed with that
  // context, not that the caller expected it.
  base::Result<base::SecretBytes> Unseal(const base::Context&,
                                         const SealedPrivateKey& record) const override {
    if (record.Provider != kLocalKeyProvider) {
      return std::unexpected(Errorf("sealed key provider %q does not match selected provider %q",
                                    record.Provider, kLocalKeyProvider));
    }
    if (record.KeyID != kLocalKeyID) {
      return std::unexpected(Errorf("sealed local key id %q is unsupported", record.KeyID));
    }
    auto blob = sealedCiphertextBytes(record);
    if (!blob) return std::unexpected(blob.error());
    // 12 + 16 = 28 bytes is an empty plaintext; 27 is refused. This also keeps first() and
    // subspan() below in bounds.
    if (blob->size() < base::kAesGcmNonceSize + base::kAesGcmTagSize) {
      return std::unexpected(base::NewError("local-key ciphertext is too short"));
    }
    auto aad = encryptionContextAAD(record.EncryptionContext);
    if (!aad) return std::unexpected(aad.error());
    base::ByteSpan all(*blob);
    auto plain = base::Aes256GcmOpen(key_, all.first(base::kAesGcmNonceSize),
                                     all.subspan(base::kAesGcmNonceSize), base::BytesOf(*aad));
    // A wrong key or an altered record fails the tag check; its own error lets callers tell that
    // case apart with base::Is.
    if (!plain && base::Is(plain.error(), base::ErrAuthFailed)) {
      return std::unexpected(Errorf("%w: %w", ErrLocalKeyDoesNotOpen, plain.error()));
    }
    if (!plain) {
      return std::unexpected(Errorf("local-key AES-GCM authentication failed: %w", plain.error()));
    }
    // out must take the bytes before the decrypted buffer is scrubbed.
    base::SecretBytes out(*plain);
    scrubBytes(*plain);
    return out;
  }

 private:
  base::SecretBytes key_;
};

// fd_text is the exact descriptor text that key was read for; both are set and cleared together
// under mu. An empty key means nothing is cached.
struct KeyCache {
  std::mutex mu;
  std::string fd_text;
  base::SecretBytes key;
};

KeyCache& Cache() {
  static KeyCache* cache = new KeyCache();  // never destroyed: detached tasks may still use it
  return *cache;
}

// An unnamed Unix socket reports just the family field as its address length, 2 bytes on Linux. A
// path makes it longer: "/tmp/s" gives 2 + 6 + 1 = 9.
bool NamedUnixAddress(const sockaddr_storage& addr, socklen_t len) {
  return addr.ss_family == AF_UNIX && len > static_cast<socklen_t>(sizeof(sa_family_t));
}

}  // namespace

// st must come from fstat on the same fd. An empty Error means accepted. Nothing is read or closed
// here, so a refused descriptor stays usable by its owner.
base::Error validateLocalKeyDescriptor(int fd, const struct stat& st) {
  if (S_ISFIFO(st.st_mode)) {
    // An anonymous pipe lives on the pipe file system; a named FIFO on a real one.
    struct statfs sfs {};
    if (::fstatfs(fd, &sfs) != 0 || sfs.f_type != PIPEFS_MAGIC) {
      return base::NewError("inherited FIFO is named, not an anonymous pipe");
    }
    return {};
  }
  if (S_ISSOCK(st.st_mode)) {
    int type = 0;
    socklen_t type_len = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_len) != 0) {
      return Errorf("inspect inherited socket type: %w", base::MakeSyscallError("getsockopt", errno));
    }
    if (type != SOCK_STREAM) return base::NewError("inherited local socket must be SOCK_STREAM");
    sockaddr_storage local{};
    socklen_t local_len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) {
      return Errorf("inspect inherited socket address: %w",
                    base::MakeSyscallError("getsockname", errno));
    }
    // A TCP socket is SOCK_STREAM as well, so the type check alone would let it pass.
    if (local.ss_family != AF_UNIX) return base::NewError("inherited socket is not local AF_UNIX");
    if (NamedUnixAddress(local, local_len)) {
      return base::NewError("inherited AF_UNIX stream is named, not an anonymous socketpair");
    }
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
      // The supervisor may already have written the key and closed its end.
      if (errno == EINVAL || errno == ENOTCONN) return {};
      return Errorf("inherited AF_UNIX stream is not connected: %w",
                    base::MakeSyscallError("getpeername", errno));
    }
    if (peer.ss_family != AF_UNIX) return base::NewError("inherited socket peer is not local AF_UNIX");
    if (NamedUnixAddress(peer, peer_len)) {
      return base::NewError("inherited AF_UNIX peer is named, not an anonymous socketpair");
    }
    return {};
  }
  return base::NewError("descriptor is not an inherited pipe or connected local socket");
}

// Parsing, validation and the switch to non-blocking come before the descriptor is taken over. An
// error up to that point leaves it open; after it, the descriptor is closed on every path.
base::Result<base::SecretBytes> readLocalWrappingKeyUntil(
    std::string_view fd_text, std::chrono::steady_clock::time_point deadline) {
  int fd = -1;
  auto [end, ec] = std::from_chars(fd_text.data(), fd_text.data() + fd_text.size(), fd);
  // The whole text must be one int: "7x" stops before the x, "99999999999" overflows, and
  // from_chars skips no blanks, so the caller trims. 0 to 2 are the standard streams.
  if (fd_text.empty() || ec != std::errc() || end != fd_text.data() + fd_text.size() || fd < 3) {
    return std::unexpected(Errorf("%s must be an inherited descriptor number >= 3; got %q",
                                  kEnvLocalKeyFD, fd_text));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return std::unexpected(
        Errorf("inspect %s=%d: %w", kEnvLocalKeyFD, fd, base::MakeSyscallError("fstat", errno)));
  }
  if (Error err = validateLocalKeyDescriptor(fd, st)) {
    return std::unexpected(Errorf("%s=%d: %w", kEnvLocalKeyFD, fd, err));
  }
  // Without O_NONBLOCK a read on an empty pipe could block past the deadline; with it the read
  // fails with EAGAIN and the loop waits in poll instead.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return std::unexpected(Errorf("prepare %s=%d for bounded read: %w", kEnvLocalKeyFD, fd,
                                  base::MakeSyscallError("fcntl", errno)));
  }
  base::fs::Fd file(fd);  // consumed from here on, whatever the result

  base::SecretBytes buf(kLocalKeyReadCap);
  size_t got = 0;
  while (got < kLocalKeyReadCap) {
    auto n = base::fs::Read(fd, buf.mutable_span().subspan(got));
    if (n && *n > 0) {
      got += *n;
      continue;
    }
    if (n) break;  // the writer closed its end
    if (base::ErrnoOf(n.error()) != EAGAIN) {
      return std::unexpected(Errorf("read %s=%d: %w", kEnvLocalKeyFD, fd, n.error()));
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return std::unexpected(Errorf("read %s=%d: timed out waiting for the wrapping-key pipe to close",
                                    kEnvLocalKeyFD, fd));
    }
    pollfd p{fd, POLLIN, 0};
    // The cast drops the fraction, so 49.7 ms left becomes 49, and adding one avoids waking early.
    // Data, hang-up, timeout and EINTR all lead back to the read, which decides what happened.
    if (::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, INT32_MAX))) < 0 &&
        errno != EINTR) {
      return std::unexpected(
          Errorf("read %s=%d: %w", kEnvLocalKeyFD, fd, base::MakeSyscallError("poll", errno)));
    }
  }
  // The read stops at 33 bytes, so a 100-byte payload is reported as 33. Exactly 32 gets here only
  // after end of file, since until then another byte could follow.
  if (got != kLocalWrappingKeySize) {
    return std::unexpected(Errorf("%s=%d contained %d bytes (want exactly %d)", kEnvLocalKeyFD, fd,
                                  got, kLocalWrappingKeySize));
  }
  return base::SecretBytes(buf.span().first(kLocalWrappingKeySize));
}

base::Result<base::SecretBytes> readLocalWrappingKey(std::string_view fd_text) {
  return readLocalWrappingKeyUntil(fd_text, std::chrono::steady_clock::now() + kLocalKeyReadTimeout);
}

// The first read closes the descriptor, so later calls with the same text must be answered from
// the cache. The lock is held across the read so that two callers cannot compete for one
// descriptor.
base::Result<base::SecretBytes> cachedLocalWrappingKey(std::string_view fd_text) {
  KeyCache& cache = Cache();
  std::lock_guard lock(cache.mu);
  if (!cache.key.empty() && cache.fd_text == fd_text) return cache.key.Clone();
  // Clearing before the read means that a failure leaves the cache empty, not holding a key that
  // belongs to another descriptor.
  cache.key.Wipe();
  cache.fd_text.clear();
  auto key = readLocalWrappingKey(fd_text);
  if (!key) return std::unexpected(key.error());
  cache.fd_text = std::string(fd_text);
  cache.key = std::move(*key);
  return cache.key.Clone();
}

void ResetLocalWrappingKeyCache() {
  KeyCache& cache = Cache();
  std::lock_guard lock(cache.mu);
  cache.key.Wipe();
  cache.fd_text.clear();
}

// A key of the wrong length is wiped before returning; its size is noted first for the message.
base::Result<std::shared_ptr<KeyProvider>> newLocalKeyProviderOwned(base::SecretBytes key) {
  if (key.size() != kLocalWrappingKeySize) {
    size_t n = key.size();
    key.Wipe();
    return std::unexpected(
        Errorf("local wrapping key has %d bytes (want %d)", n, kLocalWrappingKeySize));
  }
  return std::make_shared<LocalKeyProvider>(std::move(key));
}

// Trimming gives " 7 " and "7" the same cache entry, and makes an unset and a blank setting the
// same error.
base::Result<std::shared_ptr<KeyProvider>> newLocalKeyProviderFromEnv() {
  std::string text(base::TrimSpace(ops().env().Lookup(kEnvLocalKeyFD).value_or("")));
  if (text.empty()) {
    return std::unexpected(
        Errorf("%s=%s requires %s", kEnvKeyProvider, kProviderLocalKey, kEnvLocalKeyFD));
  }
  auto key = cachedLocalWrappingKey(text);
  if (!key) return std::unexpected(key.error());
  return newLocalKeyProviderOwned(std::move(*key));
}

}  // namespace connector::agentstate
