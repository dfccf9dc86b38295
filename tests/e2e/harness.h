// What the whole-program tests of `get` need: a private network namespace with a
// public-looking test address on its `lo`, and the zarn-standin program running inside it.
//
// A link knock goes over UDP to a public address only, so the cell listens on the test address
// and the tests never leave a namespace of their own: nothing is sent to the test address from
// the machine's own namespace.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "testsupport/temp_dir.h"

namespace e2e {

// The test address the stand-in's cell listens on (UDP port 443).
inline constexpr const char* kTestAddress = "11.0.0.1";

// Moves this process (and so every program it starts) into a network namespace of its own:
// `unshare` of a user and a network namespace, or of a network namespace alone as root, with `lo`
// up and kTestAddress on it. Call it before the process starts a thread; a second call only
// checks. Fails (never skips) when the namespace cannot be made.
base::Error EnterPrivateNetwork();
// Whether this process runs in the namespace EnterPrivateNetwork made, with kTestAddress on its
// `lo`; checked before anything is sent.
base::Error CheckPrivateNetwork();

// The zarn-standin program, started with a cell on the test address and one public resource;
// stopped (SIGTERM) when destroyed.
class Standin {
 public:
  // dir holds the CA, the deployment and the served file.
  static base::Result<std::unique_ptr<Standin>> Start(const std::string& binary, const std::string& dir,
                                                      const std::string& served_file);
  ~Standin();

  // A member of the start line ("api", "crid", "deployment", "ca_file", ...).
  const std::string& Get(const std::string& key) const;
  // POSTs body to an admin route of the stand-in ("/_standin/..."); the answer's body, or an
  // error for a failed exchange or a status of 300 or more.
  base::Result<std::string> Admin(const std::string& path, const std::string& body) const;
  // The environment a new user of zarn against this stand-in has.
  std::vector<std::string> UserEnv(const std::string& home) const;

 private:
  Standin() = default;
  pid_t pid_ = -1;
  std::map<std::string, std::string> line_;
};

// One zarn-standin for a whole test suite, serving one file: started from SetUpTestSuite and
// stopped from TearDownTestSuite. A failure to start is kept for every test to report.
class SuiteStandin {
 public:
  // Enters the private network, then starts the stand-in in a new folder called name with
  // served as the content of its file.
  void Start(const std::string& name, std::string_view served);
  void Stop();
  // Empty when the stand-in runs and nothing can leave the private namespace; else why not.
  std::string NotReady() const;
  Standin* get() const { return standin_.get(); }

 private:
  std::string error_;
  std::unique_ptr<testsupport::TempDir> dir_;
  std::unique_ptr<Standin> standin_;
};

}  // namespace e2e
