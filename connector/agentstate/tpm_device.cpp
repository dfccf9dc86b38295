// The operating system's TPM: a character device that takes one whole command per write and
// gives one whole response per read.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "connector/agentstate/tpm_provider.h"

namespace connector::agentstate {

namespace {

// The kernel's resource manager flushes what a client leaves loaded when it closes; the raw
// device serves one client and is used only where the resource manager does not exist.
constexpr const char* kTPMResourceManager = "/dev/tpmrm0";
constexpr const char* kTPMDevice = "/dev/tpm0";
// The largest response a TPM sends (TPM_PT_MAX_RESPONSE_SIZE of every TPM in use).
constexpr size_t kMaxTPMResponse = 4096;

class deviceTransport final : public tpmTransport {
 public:
  explicit deviceTransport(base::fs::Fd fd) : fd_(std::move(fd)) {}

  base::Result<std::vector<uint8_t>> Exchange(base::ByteSpan command) override {
    if (!fd_.Valid()) return std::unexpected(base::Error(base::ErrClosed));
    ssize_t n;
    do {
      n = ::write(fd_.Get(), command.data(), command.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::unexpected(base::MakeSyscallError("write", errno));
    if (static_cast<size_t>(n) != command.size()) {
      return std::unexpected(base::NewError("write TPM command: short write"));
    }
    std::vector<uint8_t> response(kMaxTPMResponse);
    do {
      n = ::read(fd_.Get(), response.data(), response.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::unexpected(base::MakeSyscallError("read", errno));
    response.resize(static_cast<size_t>(n));
    return response;
  }

  base::Error Close() override { return fd_.Close(); }

 private:
  base::fs::Fd fd_;
};

}  // namespace

std::unique_ptr<tpmTransport> tpmDeviceTransport(base::fs::Fd fd) {
  return std::make_unique<deviceTransport>(std::move(fd));
}

base::Result<std::unique_ptr<tpmTransport>> openSystemTPMDevice() {
#if defined(__APPLE__)
  return std::unexpected(base::NewError("no TPM 2.0 interface on this platform"));
#endif
  // open(2) itself, so that EBUSY, EAGAIN and EINTR reach the caller as they are.
  const char* path = kTPMResourceManager;
  int fd = ::open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    path = kTPMDevice;
    fd = ::open(path, O_RDWR | O_CLOEXEC);
  }
  if (fd < 0) return std::unexpected(base::MakePathError("open", path, errno));
  return tpmDeviceTransport(base::fs::Fd(fd));
}

}  // namespace connector::agentstate
