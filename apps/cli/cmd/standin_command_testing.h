// Command tests against the one in-process stand-in of the suite: zarn runs in process with the
// stand-in's account client as its service client, and each run gives back its exit code, both
// streams and the requests it sent.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "apps/cli/api/standin_fixture_testing.h"
#include "apps/cli/cmd/harness_testing.h"
#include "base/context.h"
#include "base/time.h"
#include "standin/server.h"

namespace cli::cmd {

// What one run gave back.
struct StandinRan {
  int code = 0;
  std::string out, err;
  std::vector<standin::SeenRequest> sent;
};

// How zarn runs.
struct StandinRun {
  std::string input;                        // standard input
  bool terminals = false;                   // standard input and standard error are terminals
  std::string endpoint;                     // ZARN_ENDPOINT; "" is the stand-in's
  std::optional<base::Duration> deadline;   // the command's context ends after this
  bool interrupted = false;                 // the command's context is cancelled before it starts
  std::function<bool()> interruptWhen;      // the command's context is cancelled once this holds
  bool outFails = false;                    // every write to standard output fails
  std::vector<std::pair<std::string, std::string>> env;  // further environment variables
  std::vector<Option> extra;                // further changes to the options record
};

class StandinCommandSuite : public api::testing::StandinSuite {
 protected:
  // The link site the runs see in place of the deployment's link origin.
  static constexpr std::string_view kLinkSite = "https://open.example.test";

  using Ran = StandinRan;
  using Run = StandinRun;

  Ran zarn(std::vector<std::string> args, Run run = {}) {
    markSeen();
    Harness h;
    h.env.Set("ZARN_ENDPOINT", run.endpoint.empty() ? srv_->BaseURL() : run.endpoint);
    h.in.str(run.input);
    h.inTTY = h.errTTY = run.terminals;
    if (run.outFails) h.out.setstate(std::ios::badbit);
    for (const auto& [name, value] : run.env) h.env.Set(name, value);
    h.extra.push_back([](globalOpts& o) {
      o.openAPIClient = [](const base::Context&) -> base::Result<std::shared_ptr<ServiceClient>> {
        return std::shared_ptr<ServiceClient>(accountClient());
      };
      o.linkSite = [] { return std::string(kLinkSite); };
    });
    h.extra.insert(h.extra.end(), run.extra.begin(), run.extra.end());
    Ran r;
    if (run.interruptWhen) {
      auto [ctx, cancel] = base::WithCancel(base::Background());
      std::atomic<bool> ended{false};
      std::thread watcher([&, cancel = cancel] {
        while (!ended.load() && !run.interruptWhen()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        cancel();
      });
      r.code = h.exec(std::move(args), ctx);
      ended = true;
      watcher.join();
    } else if (run.interrupted) {
      auto [ctx, cancel] = base::WithCancel(base::Background());
      cancel();
      r.code = h.exec(std::move(args), ctx);
    } else if (run.deadline) {
      auto [ctx, cancel] = base::WithTimeout(base::Background(), *run.deadline);
      r.code = h.exec(std::move(args), ctx);
      cancel();
    } else {
      r.code = h.exec(std::move(args));
    }
    r.out = h.out.str();
    r.err = h.err.str();
    r.sent = seen();
    return r;
  }
};

}  // namespace cli::cmd
