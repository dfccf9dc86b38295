// A software TPM per test or benchmark: swtpm on a pair of loopback ports with its state in a
// temporary directory, reached through the swtpm TCTI behind a shim that records and disturbs
// commands, and provisioned with tpm2-tools. Failures are returned as texts, so that tests
// fail on them (never skip) and benchmarks report them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/exec.h"
#include "connector/agentstate/tpm_provider.h"
#include "testsupport/temp_dir.h"

namespace connector::agentstate {

// What the shim of one swtpm does and saw; shared by every transport opened on it.
struct tpmShim {
  struct fault {
    uint32_t code = 0;  // command code
    int from = 1;       // from the nth command of that code on (1 = the first)
    uint32_t rc = 0;    // answer with this response code instead of the TPM
    bool failTransmit = false;
    bool stall = false;  // wait until Release(), then pass the command on
  };

  void Add(fault f) {
    std::lock_guard lock(mu);
    faults.push_back(f);
  }
  std::vector<uint32_t> Codes() const {
    std::lock_guard lock(mu);
    return codes;
  }
  void ClearCodes() {
    std::lock_guard lock(mu);
    codes.clear();
    counts.clear();
  }
  void Release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }

  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<uint32_t> codes;
  std::vector<std::pair<uint32_t, int>> counts;
  std::vector<fault> faults;
  bool failClose = false;
  bool released = false;
  std::atomic<bool> stalled = false;  // a command is held back now
  std::atomic<int> open = 0;  // transports not closed yet
};

class swtpm {
 public:
  // Starts swtpm; failure() says why it could not.
  swtpm();
  ~swtpm();
  swtpm(const swtpm&) = delete;
  swtpm& operator=(const swtpm&) = delete;

  bool ok() const { return port_ != 0; }
  const std::string& failure() const { return failure_; }
  // "swtpm:host=127.0.0.1,port=P", for tpm2-tools.
  std::string tcti() const;
  // An opener of this TPM through the shim.
  tpmOpener Opener();
  tpmShim& shim() { return *shim_; }

  // Runs a tpm2-tools program against this TPM; returns its standard error on failure.
  std::optional<std::string> Tool(std::vector<std::string> args);

  // Provisioning steps; each returns what went wrong, if anything.
  std::optional<std::string> SetOwnerAuth(const std::string& auth);
  // A primary key made with tpm2_createprimary's options and made persistent at 0x81000001.
  std::optional<std::string> PersistPrimary(const std::vector<std::string>& options,
                                            const std::string& owner_auth = "");
  std::optional<std::string> EvictPersistent(const std::string& owner_auth = "");
  std::optional<std::string> Clear();

 private:
  testsupport::TempDir dir_;
  std::optional<base::exec::Process> process_;
  int port_ = 0;
  std::string failure_;
  std::shared_ptr<tpmShim> shim_ = std::make_shared<tpmShim>();
  int tool_runs_ = 0;
};

}  // namespace connector::agentstate
