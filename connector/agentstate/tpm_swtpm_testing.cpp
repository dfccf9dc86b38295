/*
 * Runs a software TPM for tests and hands out transports to it. The constructor starts swtpm on
 * two neighbouring loopback ports and sets a failure text if it cannot. Opener then yields
 * transports in two layers: an inner one speaking through the TSS library and an outer one that
 * logs command codes and applies faults. All transports of one instance share a single shim, so
 * its logs and counts span several opens. The tool methods change the TPM from outside through
 * tpm2-tools and bypass the shim, so their commands are not logged.
 */
#include "connector/agentstate/tpm_swtpm_testing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <tss2/tss2_tcti.h>
#include <tss2/tss2_tcti_swtpm.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "testsupport/threads.h"

namespace connector::agentstate {

namespace {

// ---- transports

// The swtpm TCTI of the TPM library, one per opened transport.
class swtpmTransport final : public tpmTransport {
 public:
  // Takes over ctx, which must come from calloc or malloc because Close frees it.
  explicit swtpmTransport(TSS2_TCTI_CONTEXT* ctx) : ctx_(ctx) {}
  ~swtpmTransport() override { (void)Close(); }

  base::Result<std::vector<uint8_t>> Exchange(base::ByteSpan command) override {
    TSS2_RC rc = Tss2_Tcti_Transmit(ctx_, command.size(), command.data());
    if (rc != TSS2_RC_SUCCESS) return std::unexpected(base::Errorf("swtpm transmit: %#x", rc));
    std::vector<uint8_t> response(4096);
    size_t size = response.size();
    // Waits without limit. On entry size is the room in the buffer, on return the length of the
    // response.
    rc = Tss2_Tcti_Receive(ctx_, &size, response.data(), TSS2_TCTI_TIMEOUT_BLOCK);
    if (rc != TSS2_RC_SUCCESS) return std::unexpected(base::Errorf("swtpm receive: %#x", rc));
    response.resize(size);
    return response;
  }

  base::Error Close() override {
    // The null check makes Close repeatable, which the destructor needs after an explicit Close.
    if (ctx_ != nullptr) {
      Tss2_Tcti_Finalize(ctx_);
      std::free(ctx_);
      ctx_ = nullptr;
    }
    return {};
  }

 private:
  TSS2_TCTI_CONTEXT* ctx_;
};

// Records every command code and applies the shim's faults.
class shimTransport final : public tpmTransport {
 public:
  shimTransport(std::unique_ptr<tpmTransport> inner, std::shared_ptr<tpmShim> shim)
      : inner_(std::move(inner)), shim_(std::move(shim)) {
    ++shim_->open;
  }
  ~shimTransport() override {
    // Close has already lowered the count if it ran, so a transport is never subtracted twice.
    if (!closed_) --shim_->open;
  }

  base::Result<std::vector<uint8_t>> Exchange(base::ByteSpan command) override {
    uint32_t code = 0;
    // The command code follows a 2-byte tag and a 4-byte size, in bytes 6 to 9, high byte first.
    // Anything shorter than the 10-byte header is logged as 0.
    if (command.size() >= 10) {
      code = (uint32_t{command[6]} << 24) | (uint32_t{command[7]} << 16) |
             (uint32_t{command[8]} << 8) | command[9];
    }
    std::optional<tpmShim::fault> hit;
    {
      std::unique_lock lock(shim_->mu);
      shim_->codes.push_back(code);
      // n is the number of this command among those with its code, counted from 1 across all
      // transports of the shim.
      int n = 1;
      bool counted = false;
      for (auto& [c, count] : shim_->counts) {
        if (c == code) {
          n = ++count;
          counted = true;
        }
      }
      if (!counted) shim_->counts.emplace_back(code, 1);
      for (const auto& f : shim_->faults) {
        // No break, so the last matching fault wins; from sets the first occurrence that is hit,
        // and later ones are hit too.
        if (f.code == code && n >= f.from) hit = f;
      }
      if (hit && hit->stall) {
        shim_->stalled = true;
        // Waiting gives up the mutex, so a test can still read the codes or release the stall
        // meanwhile.
        shim_->cv.wait(lock, [&] { return shim_->released; });
        shim_->stalled = false;
      }
    }
    if (hit && hit->failTransmit) {
      return std::unexpected(base::MakeSyscallError("write", EPIPE));
    }
    if (hit && hit->rc != 0) {
      // A response of the header alone: size 10, then the code high byte first, so 0x922 becomes
      // 00 00 09 22. The command never reaches swtpm.
      return std::vector<uint8_t>{0x80, 0x01, 0, 0, 0, 10,
                                  static_cast<uint8_t>(hit->rc >> 24),
                                  static_cast<uint8_t>(hit->rc >> 16),
                                  static_cast<uint8_t>(hit->rc >> 8),
                                  static_cast<uint8_t>(hit->rc)};
    }
    return inner_->Exchange(command);
  }

  base::Error Close() override {
    base::Error err = inner_->Close();
    if (!closed_) --shim_->open;
    closed_ = true;
    // The inner transport is closed by now, so the simulated failure leaks nothing.
    if (shim_->failClose) return base::MakeSyscallError("close", EIO);
    return err;
  }

 private:
  std::unique_ptr<tpmTransport> inner_;
  std::shared_ptr<tpmShim> shim_;
  bool closed_ = false;
};

// Binds (to learn whether the port is free) or connects (to learn whether swtpm listens).
bool tryLoopback(int port, bool bind_it) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto* a = reinterpret_cast<sockaddr*>(&addr);
  // The socket is closed again right away, which leaves a port found free for swtpm to bind.
  // Another program may still take it in between; the constructor then tries another pair.
  bool ok = (bind_it ? ::bind(fd, a, sizeof addr) : ::connect(fd, a, sizeof addr)) == 0;
  ::close(fd);
  return ok;
}
bool portFree(int port) { return tryLoopback(port, true); }
bool canConnect(int port) { return tryLoopback(port, false); }

// Whether the process has ended (a zombie counts).
bool ended(pid_t pid) {
  // '\0' stands for no such task.
  const char state = testsupport::TaskState(pid);
  return state == '\0' || state == 'Z';
}

std::string programPath(const std::string& name) {
  auto path = base::exec::LookPath(name);
  return path ? *path : std::string();
}

}  // namespace

swtpm::swtpm() : dir_("zarn-swtpm") {
  std::string program = programPath("swtpm");
  if (program.empty()) {
    failure_ = "swtpm is not installed (scripts/bootstrap installs it)";
    return;
  }
  std::mt19937 rng(std::random_device{}());
  for (int attempt = 0; attempt < 20 && port_ == 0; ++attempt) {
    // Gives even ports from 20000 to 59998. With port + 1 for the control channel, two different
    // pairs never overlap.
    int port = 20000 + 2 * static_cast<int>(rng() % 20000);
    if (!portFree(port) || !portFree(port + 1)) continue;
    base::exec::Cmd cmd{
        .path = program,
        .args = {"swtpm", "socket", "--tpm2", "--flags", "not-need-init,startup-clear",
                 "--server", "type=tcp,bindaddr=127.0.0.1,port=" + std::to_string(port),
                 "--ctrl", "type=tcp,bindaddr=127.0.0.1,port=" + std::to_string(port + 1),
                 "--tpmstate", "dir=" + dir_.path()},
        .kill_grace = {},
    };
    auto started = base::exec::Start(base::Background(), cmd);
    if (!started) {
      failure_ = "start swtpm: " + started.error().Message();
      return;
    }
    pid_t pid = started->Pid();
    process_.emplace(std::move(*started));
    bool up = false;
    // Up to 500 rounds of 10 ms, about five seconds, cut short if the process ends.
    for (int i = 0; i < 500 && !up && !ended(pid); ++i) {
      up = canConnect(port) && canConnect(port + 1);
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A swtpm that lost the ports to another program ends at once.
    if (up) {
      // A connection may have been answered by the program that won the ports, so swtpm gets a
      // moment to exit before it is taken as running.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      up = !ended(pid);
    }
    if (up) {
      port_ = port;
    } else {
      process_.reset();
    }
  }
  if (port_ == 0) failure_ = "swtpm did not start on any pair of loopback ports";
}

swtpm::~swtpm() {
  if (process_) {
    (void)process_->Signal(SIGKILL);
    (void)process_->Wait();
  }
}

std::string swtpm::tcti() const { return "swtpm:host=127.0.0.1,port=" + std::to_string(port_); }

tpmOpener swtpm::Opener() {
  std::string conf = "host=127.0.0.1,port=" + std::to_string(port_);
  // The lambda holds its own reference to the shim, so a transport can outlive this object without
  // losing it.
  std::shared_ptr<tpmShim> shim = shim_;
  return [conf, shim]() -> base::Result<std::unique_ptr<tpmTransport>> {
    size_t size = 0;
    // With a null context the library only reports the size it needs; the second call initializes
    // the allocated block.
    TSS2_RC rc = Tss2_Tcti_Swtpm_Init(nullptr, &size, conf.c_str());
    if (rc != TSS2_RC_SUCCESS) return std::unexpected(base::Errorf("swtpm TCTI size: %#x", rc));
    auto* ctx = static_cast<TSS2_TCTI_CONTEXT*>(std::calloc(1, size));
    rc = Tss2_Tcti_Swtpm_Init(ctx, &size, conf.c_str());
    if (rc != TSS2_RC_SUCCESS) {
      std::free(ctx);
      return std::unexpected(base::Errorf("swtpm TCTI: %#x", rc));
    }
    return std::make_unique<shimTransport>(std::make_unique<swtpmTransport>(ctx), shim);
  };
}

std::optional<std::string> swtpm::Tool(std::vector<std::string> args) {
  std::string program = programPath(args[0]);
  if (program.empty()) return args[0] + " is not installed (scripts/bootstrap installs tpm2-tools)";
  // Placed after the program name: {"tpm2_clear", "-c", "p"} becomes tpm2_clear -T <tcti> -c p.
  args.insert(args.begin() + 1, {"-T", tcti()});
  // Runs in the temporary directory, so context files with relative names are removed with it.
  base::exec::Cmd cmd{.path = program, .args = args, .dir = dir_.path()};
  auto out = base::exec::Output(base::Background(), cmd);
  if (!out) return out.error().Message();
  if (!out->status.Success()) return out->status.String() + ": " + out->err;
  return std::nullopt;
}

std::optional<std::string> swtpm::SetOwnerAuth(const std::string& auth) {
  return Tool({"tpm2_changeauth", "-c", "owner", auth});
}

// Creates a primary under the owner hierarchy and stores it at the fixed persistent handle. That
// handle must be empty, or the evictcontrol step fails.
std::optional<std::string> swtpm::PersistPrimary(const std::vector<std::string>& options,
                                                 const std::string& owner_auth) {
  // The counter gives each run a context file of its own.
  std::string ctx = "primary" + std::to_string(++tool_runs_) + ".ctx";
  std::vector<std::string> create = {"tpm2_createprimary", "-C", "o", "-c", ctx};
  create.insert(create.end(), options.begin(), options.end());
  if (!owner_auth.empty()) create.insert(create.end(), {"-P", owner_auth});
  if (auto err = Tool(create)) return err;
  // Without a resource manager the tools leave their objects loaded; the TPM has few slots.
  if (auto err = Tool({"tpm2_flushcontext", "-t"})) return err;
  std::vector<std::string> evict = {"tpm2_evictcontrol", "-C", "o", "-c", ctx, "0x81000001"};
  if (!owner_auth.empty()) evict.insert(evict.end(), {"-P", owner_auth});
  if (auto err = Tool(evict)) return err;
  return Tool({"tpm2_flushcontext", "-t"});
}

std::optional<std::string> swtpm::EvictPersistent(const std::string& owner_auth) {
  // Given a persistent object and no target handle, tpm2_evictcontrol removes it.
  std::vector<std::string> evict = {"tpm2_evictcontrol", "-C", "o", "-c", "0x81000001"};
  if (!owner_auth.empty()) evict.insert(evict.end(), {"-P", owner_auth});
  return Tool(evict);
}

// Authorized through the platform hierarchy, so it works even when the owner password is set.
std::optional<std::string> swtpm::Clear() { return Tool({"tpm2_clear", "-c", "p"}); }

}  // namespace connector::agentstate
