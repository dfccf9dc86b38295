/*
 * Runs the get and share commands through a Harness with their services replaced by scripted
 * callbacks, then compares exit code, stdout, stderr and the order of recorded calls. For get, a
 * script turns one chosen answer per link service into a result; for share, a shareRun records the
 * mints and the values that reached them. Both install their callbacks as a hook on h.extra, and
 * several tests push a second hook afterwards to replace some of them, so hooks must run in the
 * order they were pushed. Two further tests call verifyShareLink and the default readDeviceKey
 * directly.
 */
#include "apps/cli/cmd/get.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "apps/cli/api/service_error.h"
#include "apps/cli/cmd/harness_testing.h"
#include "apps/cli/connector/state/state.h"
#include "apps/cli/consume/downloader.h"
#include "apps/cli/consume/errors.h"
#include "apps/cli/exitcode/exitcode.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/sync.h"
#include "sdk/zarn/errors.h"
#include "sdk/zarn/links/crid_link.h"
#include "standin/issuer.h"
#include "standin/server.h"
#include "testsupport/fake_clock.h"

namespace cli::cmd {
namespace {

// The key bytes are the same for every version, so two CRIDs made here differ by their version and
// by nothing else that the caller chose.
std::string makeCRID(uint8_t version) {
  std::vector<uint8_t> key(32, 0x42);
  return standin::MakeCRID(version, key);
}

const std::string kCRID = makeCRID(0x01);
// Well-formed like kCRID, but get and share refuse it with 2 when it is typed without further
// flags. It also serves as the "wrong" CRID in a mint's answer, since it is valid yet not the one
// asked for.
const std::string kTestCRID = makeCRID(0x81);

// kNone marks a service that the case does not expect to be asked. crid() fails the test on it,
// while the Share callback answers it with a link just as for kLink, so there it is the comparison
// of calls that shows an unexpected request.
enum answer { kNone, kLink, kNotFound, kTimeout, kUnchecked, kOtherCRID, kInterrupted };

// The link services of one run, scripted; every call is recorded in order.
struct script {
  bool identity = false;
  bool offered = true;
  // One answer per service: the request as this device, the minted share, and the request with the
  // CRID alone.
  answer device = kNone, share = kNone, alone = kNone;
  std::vector<std::string> calls;
  std::atomic<bool> keyRead{false};

  // Replaceable, so that a test can point the answer at a server that really delivers content.
  std::string aloneLink = "https://open.test/alone";
  // What the user's interrupt does, for a kInterrupted answer: it comes while the request waits.
  std::function<void()> interrupt;

  // Turns a scripted answer into the result of a CRID-link request. The two waiting answers return
  // the context's own error, so the command sees the same deadline or cancellation that ended the
  // wait.
  base::Result<std::shared_ptr<CRIDLink>> crid(const base::Context& ctx, answer a, const std::string& link) {
    switch (a) {
      case kLink: {
        auto l = std::make_shared<CRIDLink>();
        l->Link = link;
        l->Publisher.Name = "Ada";
        return l;
      }
      case kNotFound:
        return std::unexpected(base::Error(sdk::zarn::ErrCRIDNotFound));
      case kTimeout:
        // Blocks until the caller's context ends. In the device request that is the 20 ms bound
        // set in install(); without a bound on the context this would hang.
        ctx.Done().Wait();
        return std::unexpected(ctx.Err());
      case kInterrupted:
        // Cancelling comes first, because the wait below ends only if the request's context
        // descends from the one that was cancelled.
        interrupt();
        ctx.Done().Wait();
        return std::unexpected(ctx.Err());
      case kUnchecked:
        // Both errors are wrapped, so a caller can match either one. The strategy table expects
        // exit code 3 for this answer and no share after it.
        return std::unexpected(base::Errorf("%w: %w", sdk::zarn::ErrInvalidResourceRequest,
                                            sdk::zarn::ErrUnsupportedCRIDVersion));
      default:
        ADD_FAILURE() << "unexpected CRID-link request";
        return std::unexpected(base::NewError("unexpected"));
    }
  }

  // Call it once the script's identity and device answer are set, since the environment is written
  // here at once. The callbacks hold this script's address, so it must stay in place until exec
  // returns.
  void install(Harness& h) {
    // The key in the environment is what gives the run an identity: with it get can ask as this
    // device, without it the CRID goes alone.
    if (identity) h.env.Set("ZARN_API_KEY", "zk_test");
    h.extra.push_back([this](globalOpts& o) {
      // Short only where a time-out is the point, so a loaded machine does not make one.
      o.linkTimeoutBeforeShare = device == kTimeout ? base::kMillisecond * 20 : base::kSecond * 30;
      // With no state directory to resolve, the run cannot pick up device state saved on the
      // machine that runs the test.
      o.resolveShareStateDir = [](const std::string&) -> base::Result<std::string> {
        return std::unexpected(base::Error(local::state::ErrNoDefaultStateDir));
      };
      o.cridLinkOffered = [this]() -> base::Result<bool> {
        calls.push_back("offered");
        return offered;
      };
      // The key source is ignored, so no device key is read here; the tests about reading the key
      // replace this callback.
      o.requestCRIDLinkAsDevice = [this](const base::Context& ctx, std::shared_ptr<DeviceKeySource>,
                                         const std::string&) {
        calls.push_back("device");
        return crid(ctx, device, "https://open.test/device");
      };
      o.requestCRIDLink = [this](const base::Context& ctx, const std::string&) {
        calls.push_back("alone");
        return crid(ctx, alone, aloneLink);
      };
      // A null client is enough because the scripted Share takes it and does not use it.
      o.openAPIClient = [](const base::Context&) -> base::Result<std::shared_ptr<ServiceClient>> {
        return std::shared_ptr<ServiceClient>();
      };
      o.neighbours.Share = [this](const base::Context&, std::shared_ptr<ServiceClient>, const std::string& c, int64_t,
                                  int64_t) -> base::Result<api::ShareLink> {
        calls.push_back("share");
        // Status 404 alone is not the whole answer: the error is also flagged as share-not-found,
        // the outcome that lets get go on to the CRID alone in some of the strategies.
        if (share == kNotFound) {
          auto e = std::make_shared<api::Error>();
          e->StatusCode = 404;
          e->Title = "not found";
          e->SetShareNotFound(true);
          return std::unexpected(base::Error(std::shared_ptr<const base::ErrorValue>(e)));
        }
        api::ShareLink l;
        l.ZARN = "https://open.test/share";
        // For kOtherCRID the answer is complete but names a different CRID, so the link has to be
        // discarded by the comparison with the CRID asked for.
        l.CRID = share == kOtherCRID ? kTestCRID : c;
        return l;
      };
      // An empty Error means success: the link passes its check unless a later hook says
      // otherwise.
      o.verifyLink = [](const base::Context&, const std::string&, const std::string&) { return base::Error(); };
      // Recording the link along with the call shows both that the browser was opened after the
      // requests and which service's link it got.
      o.openBrowser = [this](const base::Context&, const std::string& link) {
        calls.push_back("open " + link);
        return base::Error();
      };
    });
  }
};

// One row of the strategy table: the scripted world, the flags added to "get <CRID>", the exit
// code and the exact sequence of calls.
struct strategyCase {
  std::string name;
  bool identity, offered;
  std::vector<std::string> extraArgs;
  answer device, share, alone;
  int code;
  std::vector<std::string> calls;
};

// The rows fix which service is asked next after each answer. Take identity with a device
// time-out: "offered", then "device" until its 20 ms are over, then "share", which says not found,
// then "alone", whose link is opened. Had the device request itself said not found, the share's
// not-found would end the run with 5 and "alone" would not be asked, because the service already
// gave a definite answer.
TEST(GetTest, LinkStrategies) {
  const std::vector<strategyCase> cases = {
      {"no identity, offered: the CRID alone, final", false, true, {}, kNone, kNone, kLink, 0,
       {"offered", "alone", "open https://open.test/alone"}},
      {"no identity, not found is final", false, true, {}, kNone, kNone, kNotFound, 5, {"offered", "alone"}},
      {"no identity, not offered: a share", false, false, {}, kNone, kLink, kNone, 0,
       {"offered", "share", "open https://open.test/share"}},
      {"no identity, unsupported CRID version", false, true, {}, kNone, kNone, kUnchecked, 3, {"offered", "alone"}},
      {"identity, offered: as this device", true, true, {}, kLink, kNone, kNone, 0,
       {"offered", "device", "open https://open.test/device"}},
      {"identity, device not found then share not found: the device's answer", true, true, {}, kNotFound, kNotFound,
       kNone, 5, {"offered", "device", "share"}},
      {"identity, device times out, share not found: the CRID alone", true, true, {}, kTimeout, kNotFound, kLink, 0,
       {"offered", "device", "share", "alone", "open https://open.test/alone"}},
      {"identity, device times out, share given", true, true, {}, kTimeout, kLink, kNone, 0,
       {"offered", "device", "share", "open https://open.test/share"}},
      {"identity, session duration: share first, then the CRID alone", true, true, {"--session-duration", "90s"},
       kNone, kNotFound, kLink, 0, {"share", "offered", "alone", "open https://open.test/alone"}},
      {"identity, not offered: share not found stands", true, false, {}, kNone, kNotFound, kNone, 5,
       {"offered", "share"}},
      {"share for another CRID is discarded", false, false, {}, kNone, kOtherCRID, kNone, 12, {"offered", "share"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // Without a terminal on stdout, a plain get is refused as piped with code 2 before any service
    // is asked.
    h.outTTY = true;
    script s;
    s.identity = c.identity;
    s.offered = c.offered;
    s.device = c.device;
    s.share = c.share;
    s.alone = c.alone;
    s.install(h);
    std::vector<std::string> args = {"get", kCRID};
    args.insert(args.end(), c.extraArgs.begin(), c.extraArgs.end());
    EXPECT_EQ(h.exec(args), c.code) << h.err.str();
    // The whole list is compared, so an extra request, a missing one or a changed order fails the
    // row.
    EXPECT_EQ(s.calls, c.calls);
    if (c.code == 0) EXPECT_TRUE(base::HasPrefix(h.out.str(), "https://open.test/")) << h.out.str();
    if (c.code != 0) EXPECT_EQ(h.out.str(), "");
  }
}

// With --session-duration the share is asked first. Here it answers not found and the link comes
// from the CRID alone, which does not carry the session limit, so the user must be told that the
// flag had no effect.
TEST(GetTest, SessionNoteOnlyForALinkNotFromAShare) {
  Harness h;
  h.outTTY = true;
  script s;
  s.identity = true;
  s.share = kNotFound;
  s.alone = kLink;
  s.install(h);
  ASSERT_EQ(h.exec({"get", kCRID, "--session-duration", "90s"}), 0) << h.err.str();
  EXPECT_NE(h.err.str().find("Note: --session-duration applies only on the resource owner's devices"),
            std::string::npos)
      << h.err.str();
}

// A device key that cannot be read never fails the command: the first answer stands, the
// share follows, and --verbose names the reason.
TEST(GetTest, UnreadableDeviceKeyKeepsTheFirstAnswer) {
  Harness h;
  h.outTTY = true;
  script s;
  s.identity = true;
  s.share = kNotFound;
  s.install(h);
  // Pushed after install(), so these two callbacks replace the scripted ones. That is also why
  // "device" is absent from the calls expected below.
  h.extra.push_back([](globalOpts& o) {
    o.readDeviceKey = [](const base::Context&) {
      auto k = std::make_shared<DeviceKey>();
      k->Reason = "key_storage";
      return k;
    };
    o.requestCRIDLinkAsDevice = [](const base::Context& ctx, std::shared_ptr<DeviceKeySource> source,
                                   const std::string&) -> base::Result<std::shared_ptr<CRIDLink>> {
      // A DeviceKey without a key but with a Reason must come out of the source as an error, not
      // as an empty key.
      base::Result<base::SecretBytes> key = source->Read(ctx);
      EXPECT_FALSE(key);
      // Carries two errors: why the key could not be read, and the answer the service gave without
      // it. The second one, not found, is what allows the share to follow and the command to end
      // with 5.
      return std::unexpected(base::MakeError<sdk::zarn::DeviceKeySourceError>(
          key ? base::Error() : key.error(), base::Error(sdk::zarn::ErrCRIDNotFound)));
    };
  });
  EXPECT_EQ(h.exec({"get", kCRID, "--verbose"}), 5) << h.err.str();
  EXPECT_EQ(s.calls, (std::vector<std::string>{"offered", "share"}));
  EXPECT_NE(h.err.str().find("> CRID link request not made as this device, no usable device key: key_storage"),
            std::string::npos)
      << h.err.str();
}

// The device key is read under the request's own context: when get stops waiting for the request
// (its bound before the share), the read ends with it, and none runs on after the command.
TEST(GetTest, DeviceKeyReadEndsWithTheRequest) {
  Harness h;
  h.outTTY = true;
  script s;
  s.identity = true;
  // The scripted device callback is replaced below, so this value serves only to make install()
  // choose the 20 ms bound instead of 30 s.
  s.device = kTimeout;
  s.share = kLink;
  s.install(h);
  // Held by shared_ptr because the reading task, the request callback and the test all use it, and
  // the task need not end before the callback returns.
  struct readState {
    // Room for one value lets the reader report its start without waiting for a receiver.
    base::Chan<bool> started{1};
    std::atomic<bool> ended{false};
    std::atomic<bool> sawItsContextEnd{false};
  };
  auto read = std::make_shared<readState>();
  h.extra.push_back([read](globalOpts& o) {
    // A read that waits, as one behind a lock held elsewhere does, until its context ends.
    o.readDeviceKey = [read](const base::Context& ctx) {
      (void)read->started.TrySend(true);
      // Select gives the index of the channel that was ready first, so 0 means the context ended.
      // The 20 s alternative turns a context that does not end into a failed expectation instead
      // of a hung test.
      read->sawItsContextEnd = base::Select(ctx.Done(), base::After(base::kSecond * 20)) == 0;
      read->ended = true;
      auto k = std::make_shared<DeviceKey>();
      k->Reason = "unreadable";
      return k;
    };
    // As the SDK does: the key is read on a task of its own, waited for under the context.
    o.requestCRIDLinkAsDevice =
        [read](const base::Context& ctx, std::shared_ptr<DeviceKeySource> source,
               const std::string&) -> base::Result<std::shared_ptr<CRIDLink>> {
      // The task takes its own copies of the context and the source, since it can outlast this
      // call. The request then waits for the start signal, so the bound cannot pass before the
      // read has begun.
      base::Go("device-key", [ctx, source] { (void)source->Read(ctx); });
      (void)read->started.Recv();
      ctx.Done().Wait();
      // No answer is not a refusal, so get goes on to the share, which gives the link and exit
      // code 0.
      return std::unexpected(base::Error(consume::ErrNoAnswer));
    };
  });
  EXPECT_EQ(h.exec({"get", kCRID}), 0) << h.err.str();
  // Checked straight after exec with no waiting: the command itself must not return while the read
  // is still running.
  EXPECT_TRUE(read->ended);
  EXPECT_TRUE(read->sawItsContextEnd);
}

// Refusals that come before any link is asked for.
TEST(GetTest, RefusalsBeforeAnyRequest) {
  testsupport::TempDir dir;
  std::string existing = dir.WriteFile("there", "x");
  std::string fifo = dir.Join("fifo");
  // A path that exists but is not a regular file; even --force must not replace it.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string readOnly = dir.Join("read-only");
  // Mode 0500 lets the folder be listed and entered but not written to, except by the superuser.
  ASSERT_EQ(::mkdir(readOnly.c_str(), 0500), 0);
  struct refusal {
    std::vector<std::string> args;
    bool outTTY;
    int code;
    std::string text;
  };
  // Durations are echoed in normal form, so 1500ms is reported as 1.5s. An empty text matches any
  // stderr, which leaves the exit code to tell the cases apart: 8 for an argument that is not an
  // exact CRID, 2 for usage, 7 for a target that may not be replaced, 1 for an unusable folder.
  std::vector<refusal> cases = {
      {{"get", kCRID, "--file", dir.Join("missing/out.txt")}, true, 1,
       "the folder " + dir.Join("missing") + " does not exist"},
      {{"get", kCRID}, false, 2, "this output is piped"},
      {{"get", kCRID, "--file", ""}, true, 2, "--file needs a path, or \"-\" to stream to stdout"},
      {{"get", kCRID, "--file", "-", "--output", "json"}, true, 2, "can't be combined with --output json"},
      {{"get", kCRID, "--output", "json"}, true, 2, "browser opening isn't available with --output json"},
      {{"get", kCRID, "--session-duration", "1500ms"}, true, 2,
       "--session-duration 1.5s must be a positive whole number of seconds"},
      {{"get", kCRID, "--session-duration", "-5s"}, true, 2,
       "--session-duration -5s must be a positive whole number of seconds"},
      {{"get", "not-a-crid"}, true, 8, ""},
      {{"get", kCRID.substr(0, kCRID.size() - 1) + "0"}, true, 8, ""},
      {{"get", kTestCRID}, true, 2, ""},
      {{"get", kCRID, "--file", existing}, true, 7, ""},
      {{"get", kCRID, "--file", fifo, "--force"}, true, 7, fifo + " is not a regular file"},
      {{"get", kCRID, "a", "b"}, true, 2, "accepts 1 arg(s), received 3"},
  };
  // The superuser may write anywhere.
  if (::geteuid() != 0) {
    cases.push_back({{"get", kCRID, "--file", readOnly + "/out.txt"}, true, 1,
                     "the folder " + readOnly + " is not writable"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Join(std::span<const std::string>(c.args), " "));
    Harness h;
    h.outTTY = c.outTTY;
    script s;
    s.install(h);
    EXPECT_EQ(h.exec(c.args), c.code) << h.err.str();
    // Not even "offered" may appear: each of these checks has to come before the first question to
    // a service.
    EXPECT_TRUE(s.calls.empty()) << base::Join(std::span<const std::string>(s.calls), ",");
    EXPECT_NE(h.err.str().find(c.text), std::string::npos) << h.err.str();
    EXPECT_EQ(h.out.str(), "");
  }
}

// A link that fails its check opens and prints nothing.
TEST(GetTest, UnverifiedLinkDoesNothing) {
  Harness h;
  h.outTTY = true;
  script s;
  s.alone = kLink;
  s.install(h);
  // Replaces the passing check from install(). The link is still asked for, but no "open" entry
  // may follow "alone", and the failed check ends the run with 12.
  h.extra.push_back([](globalOpts& o) {
    o.verifyLink = [](const base::Context&, const std::string&, const std::string&) {
      return base::Error(consume::ErrAccessLinkFailed);
    };
  });
  EXPECT_EQ(h.exec({"get", kCRID}), 12);
  EXPECT_EQ(s.calls, (std::vector<std::string>{"offered", "alone"}));
  EXPECT_EQ(h.out.str(), "");
}

// File and stream modes fetch the same bytes, report the publisher first, and never replace a
// file without --force.
TEST(GetTest, FileAndStreamModes) {
  standin::ServerOptions so;
  so.content_origin = true;
  std::unique_ptr<standin::Server> server = standin::Server::Start(so).value();
  // 300 * 1024 = 307200 bytes, the number that the saved message and the JSON output must report.
  const std::string body(300 * 1024, 'z');
  server->Route("/files/", [&](const standin::SeenRequest&, std::string_view) {
    return standin::Server::RouteAnswer{200, "application/octet-stream", body};
  });
  testsupport::TempDir dir;
  // Each run gets a new Harness and script, while the server and the folder are shared, so a file
  // saved by one run is there for the next.
  auto run = [&](std::vector<std::string> args, std::string* out, std::string* err) {
    Harness h;
    script s;
    s.alone = kLink;
    s.aloneLink = server->ContentURL() + "/files/report";
    s.install(h);
    h.extra.push_back([&](globalOpts& o) {
      auto c = consume::NewHTTPClient();
      c->CAFile = server->CAFile();
      o.httpClient = c;
    });
    int code = h.exec(args);
    *out = h.out.str();
    *err = h.err.str();
    return code;
  };
  std::string out, err;
  std::string path = dir.Join("report.bin");
  ASSERT_EQ(run({"get", kCRID, "--file", path}, &out, &err), 0) << err;
  std::ifstream f(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), body);
  EXPECT_NE(err.find("UNVERIFIED publisher \"Ada\""), std::string::npos) << err;
  EXPECT_NE(err.find("Saved to " + path + " (307200 bytes)."), std::string::npos) << err;
  // The publisher notice must reach the user before the report that the file was saved, not just
  // appear somewhere.
  EXPECT_LT(err.find("UNVERIFIED"), err.find("Saved to"));

  ASSERT_EQ(run({"get", kCRID, "--file", "-"}, &out, &err), 0) << err;
  // Exact equality shows that the stream holds only the content; notices belong on stderr.
  EXPECT_EQ(out, body);

  // --force is needed because the first run already left a file at this path.
  ASSERT_EQ(run({"get", kCRID, "--file", path, "--output", "json", "--force"}, &out, &err), 0) << err;
  EXPECT_NE(out.find("\"bytes\": 307200"), std::string::npos) << out;
  EXPECT_NE(out.find("\"name\": \"Ada\""), std::string::npos) << out;

  // The refusal of an existing file has to come before the download, so the count of requests the
  // server has seen must not change.
  size_t seen = server->Seen().size();
  EXPECT_EQ(run({"get", kCRID, "--file", path}, &out, &err), 7);
  EXPECT_EQ(server->Seen().size(), seen);
  server->Stop();
}

// An interrupt while the link is asked for leaves nothing, and says so for a file and a stream.
TEST(GetTest, InterruptBeforeTheContentSaysNothingWasDownloaded) {
  testsupport::TempDir dir;
  for (const std::string file : {dir.Join("out.bin"), std::string("-")}) {
    Harness h;
    script s;
    s.alone = kInterrupted;
    auto [ctx, cancel] = base::WithCancel(base::Background());
    // The scripted answer calls this while the request is under way, which cancels the context
    // that exec was given.
    s.interrupt = cancel;
    s.install(h);
    // 130 is the shell convention for a program ended by an interrupt, 128 plus signal number 2.
    EXPECT_EQ(h.exec({"get", kCRID, "--file", file}, ctx), 130) << file;
    EXPECT_EQ(h.err.str(), "interrupted; nothing was downloaded\n") << file;
    EXPECT_EQ(h.out.str(), "") << file;
  }
  // Also covers leftovers under another name, such as a temporary file, which a check of out.bin
  // alone would miss.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// A missing CRID and a different one give separate errors but the same exit code 12. An error from
// the mint that is not about the CRID must pass through with its message unchanged.
TEST(VerifyShareLinkTest, CRIDMustMatchExactly) {
  api::ShareLink link;
  link.CRID = kCRID;
  EXPECT_FALSE(verifyShareLink(kCRID, &link, {}));
  // The same letters in upper case count as another CRID: the comparison is exact and does not
  // fold case.
  std::string upper = kCRID;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  link.CRID = upper;
  base::Error mismatch = verifyShareLink(kCRID, &link, {});
  EXPECT_EQ(exitcode::FromError(mismatch), 12);
  EXPECT_TRUE(base::Is(mismatch, sdk::zarn::ErrResourceCRIDMismatch));
  link.CRID = "";
  base::Error none = verifyShareLink(kCRID, &link, {});
  EXPECT_TRUE(base::Is(none, sdk::zarn::ErrNoCRIDToVerify));
  EXPECT_EQ(exitcode::FromError(none), 12);
  EXPECT_TRUE(base::Is(verifyShareLink(kCRID, nullptr, {}), sdk::zarn::ErrNoCRIDToVerify));
  // Here the mismatch was found before any link was returned; it must get the explanatory message
  // rather than be reported as a missing CRID.
  base::Error sdkMismatch = verifyShareLink(kCRID, nullptr, base::Error(sdk::zarn::ErrResourceCRIDMismatch));
  EXPECT_TRUE(base::HasPrefix(sdkMismatch.Message(), "the service's answer did not match the CRID"));
  base::Error other = base::NewError("boom");
  EXPECT_EQ(verifyShareLink(kCRID, nullptr, other).Message(), "boom");
}

// The device key source reads through the bound operation and names why there is none.
TEST(GetTest, DeviceKeyReasons) {
  globalOpts o;
  base::env::MapEnv env;
  o.lookupEnv = &env;
  o.resolveShareStateDir = [](const std::string&) -> base::Result<std::string> {
    return std::unexpected(base::Error(local::state::ErrNoDefaultStateDir));
  };
  o.applyDefaults();
  EXPECT_EQ(o.readDeviceKey(base::Background())->Reason, "no_state");
  o.resolveShareStateDir = [](const std::string&) -> base::Result<std::string> { return std::string("/state"); };
  EXPECT_EQ(o.readDeviceKey(base::Background())->Reason, "no_state");  // nothing enrolled there
  // Only the lack of a state directory or of an enrolled device counts as "no_state"; another
  // failure to find the directory is "unreadable".
  o.resolveShareStateDir = [](const std::string&) -> base::Result<std::string> {
    return std::unexpected(base::NewError("bad dir"));
  };
  EXPECT_EQ(o.readDeviceKey(base::Background())->Reason, "unreadable");
}

}  // namespace
}  // namespace cli::cmd

namespace cli::cmd {
namespace {

// A share harness: the device client opens, and the mint answers as scripted.
struct shareRun {
  // Fixed time, so that the dates in the cases keep their meaning: 2030-01-02 lies in the future
  // and 2029-01-02 in the past, whatever day the test runs.
  testsupport::FakeClock clock{base::ParseRFC3339("2030-01-01T00:00:00Z").value()};
  Harness h;
  std::vector<std::string> calls;
  api::ShareLink answer;
  base::Error mintErr;
  // Null means that no limits are saved for the item. A non-null value sends the mint through
  // MintLimitedLink, even if its fields are all unset.
  std::shared_ptr<LinkLimits> saved;
  LinkLimits minted;

  // Set the answers before calling it; the callbacks read them through this object. Stdout is not
  // a terminal here, which share accepts, unlike a plain get.
  int exec(std::vector<std::string> args) {
    h.outTTY = false;
    h.extra.push_back([this](globalOpts& o) {
      o.openAPIClient = [](const base::Context&) -> base::Result<std::shared_ptr<ServiceClient>> {
        return std::shared_ptr<ServiceClient>();
      };
      o.clock = &clock;
      o.neighbours.savedLinkLimits = [this](const std::string&) -> base::Result<std::shared_ptr<LinkLimits>> {
        return saved;
      };
      o.neighbours.Share = [this](const base::Context&, std::shared_ptr<ServiceClient>, const std::string&,
                                  int64_t ttl, int64_t session) -> base::Result<api::ShareLink> {
        // Both numbers are seconds and 0 stands for a flag that was not given, so "--ttl 1h" alone
        // is recorded as "share 3600 0".
        calls.push_back(base::Sprintf("share %d %d", ttl, session));
        if (mintErr) return std::unexpected(mintErr);
        return answer;
      };
      o.neighbours.MintLimitedLink = [this](const base::Context&, std::shared_ptr<ServiceClient>, const std::string&,
                                            const LinkLimits& l) -> base::Result<api::ShareLink> {
        calls.push_back("limited");
        // Keeps the limits as they arrived, after saved limits and flags were merged, so a test
        // can look at each one.
        minted = l;
        return answer;
      };
      // Records the mint's outcome too: "forget" after an answer, "forget" and the message after
      // an error.
      o.neighbours.forgetTombstonedLinkLimits = [this](const std::string&, const base::Error& err) {
        calls.push_back(err ? "forget " + err.Message() : "forget");
        return base::Error();
      };
      o.verifyLink = [](const base::Context&, const std::string&, const std::string&) { return base::Error(); };
      o.saveTermsNotice = [this] { calls.push_back("terms saved"); };
    });
    return h.exec(args);
  }
};

TEST(ShareTest, FlagRulesBeforeAnyRequest) {
  struct refusal {
    std::vector<std::string> args;
    int code;
    std::string text;
  };
  // Besides the form of each flag, the rows cover how they combine: one-time use needs a window, a
  // window needs both ends and excludes --ttl, and with explicit limits a session may last 24h at
  // most, so 25h is refused.
  const std::vector<refusal> cases = {
      {{"share", "nope"}, 8, ""},
      {{"share", kTestCRID}, 2, ""},
      {{"share", kCRID, "--ttl", "1.5s"}, 2, "--ttl 1.5s must be a positive whole number of seconds"},
      {{"share", kCRID, "--ttl", "-1m"}, 2, "--ttl -1m0s must be a positive whole number of seconds"},
      {{"share", kCRID, "--session-duration", "1m30.5s"}, 2,
       "--session-duration 1m30.5s must be a positive whole number of seconds"},
      {{"share", kCRID, "--one-time-use"}, 2, "--one-time-use requires --not-before and --expires-at"},
      {{"share", kCRID, "--not-before", "2030-01-02T16:00:00Z", "--expires-at", "2030-01-02T17:00:00Z", "--ttl", "5m"},
       2, "--ttl cannot be combined with --not-before or --expires-at"},
      {{"share", kCRID, "--not-before", "2030-01-02T16:00:00Z"}, 2, "require whole-second RFC 3339 timestamps"},
      {{"share", kCRID, "--not-before", "2029-01-02T16:00:00Z", "--expires-at", "2030-01-02T17:00:00Z"}, 2,
       "with a future start and a later end"},
      {{"share", kCRID, "--not-before", "2030-01-02T16:00:00.5Z", "--expires-at", "2030-01-02T17:00:00Z"}, 2,
       "whole-second"},
      {{"share", kCRID, "--not-before", "2030-01-02T17:00:00Z", "--expires-at", "2030-01-02T16:00:00Z"}, 2,
       "a later end"},
      {{"share", kCRID, "--not-before", "2030-01-02T16:00:00Z", "--expires-at", "2030-01-02T17:00:00Z",
        "--session-duration", "25h"},
       2, "--session-duration must be from 1s to 24h when minting a link with explicit limits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Join(std::span<const std::string>(c.args), " "));
    shareRun r;
    EXPECT_EQ(r.exec(c.args), c.code) << r.h.err.str();
    EXPECT_TRUE(r.calls.empty());
    EXPECT_NE(r.h.err.str().find(c.text), std::string::npos) << r.h.err.str();
    EXPECT_EQ(r.h.out.str(), "");
  }
}

TEST(ShareTest, SavedLimitsAndScheduleReachTheMint) {
  shareRun r;
  // Only one-time use is saved; the lifetime and session come from the flags. The mint must
  // receive all three, with 5m written as "300s" and 90s as "90s".
  r.saved = std::make_shared<LinkLimits>();
  r.saved->OneTimeUse = true;
  r.answer.ZARN = "https://open.test/l";
  r.answer.CRID = kCRID;
  ASSERT_EQ(r.exec({"share", kCRID, "--ttl", "5m", "--session-duration", "90s"}), 0) << r.h.err.str();
  EXPECT_EQ(r.minted.ExpiresIn, "300s");
  EXPECT_EQ(r.minted.SessionDuration, "90s");
  EXPECT_TRUE(r.minted.OneTimeUse);

  // Nothing is saved here: the window given by flags is enough to choose the limited mint, and an
  // explicit false for one-time use must arrive as false.
  shareRun s;
  s.answer = r.answer;
  ASSERT_EQ(s.exec({"share", kCRID, "--not-before", "2030-01-02T16:00:00Z", "--expires-at", "2030-01-02T17:00:00Z",
                    "--one-time-use=false"}),
            0)
      << s.h.err.str();
  EXPECT_FALSE(s.minted.OneTimeUse);
  EXPECT_EQ(s.minted.NotBefore->FormatRFC3339Nano(), "2030-01-02T16:00:00Z");

  shareRun t;
  // Saved limits with no field set still bring in the stricter lifetime range, so 30s falls below
  // the 1m minimum and is refused with 2.
  t.saved = std::make_shared<LinkLimits>();
  EXPECT_EQ(t.exec({"share", kCRID, "--ttl", "30s"}), 2);
  EXPECT_NE(t.h.err.str().find("--ttl must be from 1m to 720h for this item's link limits"), std::string::npos);
}

TEST(ShareTest, PrintsOnlyAVerifiedLinkThenRecordsTheTerms) {
  shareRun ok;
  ok.answer.ZARN = "https://open.test/l";
  ok.answer.CRID = kCRID;
  // The service grants 300 s where 3600 s were asked for. That is a note on stderr and not a
  // failure: the link is still printed and the code is 0.
  ok.answer.ExpiresInSeconds = 300;
  ASSERT_EQ(ok.exec({"share", kCRID, "--ttl", "1h"}), 0) << ok.h.err.str();
  EXPECT_EQ(ok.h.out.str(), "https://open.test/l\n");
  EXPECT_NE(ok.h.err.str().find("Note: the service granted a 5m0s link lifetime instead of the requested 1h0m0s."),
            std::string::npos)
      << ok.h.err.str();
  // The order matters: the terms notice is recorded last, once there is a link that passed its
  // checks.
  EXPECT_EQ(ok.calls, (std::vector<std::string>{"share 3600 0", "forget", "terms saved"}));

  shareRun other;
  other.answer.ZARN = "https://open.test/l";
  // The mint succeeds but for another CRID, so nothing is printed and no terms are recorded. The
  // forget step still runs, because it follows the mint and not the check.
  other.answer.CRID = kTestCRID;
  EXPECT_EQ(other.exec({"share", kCRID}), 12);
  EXPECT_EQ(other.h.out.str(), "");
  EXPECT_EQ(other.calls, (std::vector<std::string>{"share 0 0", "forget"}));

  shareRun gone;
  // The forget step must be handed the mint's error, as that is how it can learn that the resource
  // was deleted.
  gone.mintErr = base::NewError("resource_tombstoned");
  EXPECT_EQ(gone.exec({"share", kCRID}), 1);
  EXPECT_EQ(gone.calls, (std::vector<std::string>{"share 0 0", "forget resource_tombstoned"}));
  EXPECT_EQ(gone.h.out.str(), "");
}

// A device client that cannot open (here: a half-set hub triple) stops sharing before anything
// is minted or any state is written.
TEST(ShareTest, StopsAtTheDeviceClient) {
  Harness h;
  bool minted = false;
  const std::string dir = h.tmp.Join("state");
  // Sets one of the three hub values and leaves the others out. openAPIClient is not replaced in
  // this test, so the command's own opening of the device client meets the incomplete settings and
  // ends with 3.
  h.env.Set("ZARN_CONNECTOR_HUB_HOST", "hub.zarn.test");
  h.extra.push_back([&minted, dir](globalOpts& o) {
    // A folder inside the test's own temporary directory, so that state written by mistake would
    // show up in the last check.
    o.resolveShareStateDir = [dir](const std::string&) -> base::Result<std::string> { return dir; };
    o.neighbours.Share = [&minted](const base::Context&, std::shared_ptr<ServiceClient>,
                                   const std::string&, int64_t,
                                   int64_t) -> base::Result<api::ShareLink> {
      minted = true;
      return std::unexpected(base::NewError("must not mint"));
    };
  });
  EXPECT_EQ(h.exec({"share", kCRID}), 3);
  EXPECT_NE(h.err.str().find("Error: This Zarn CLI is missing required built-in connection settings, so local "
                             "sharing can't start."),
            std::string::npos)
      << h.err.str();
  EXPECT_EQ(h.out.str(), "");
  EXPECT_FALSE(minted);
  // A stream that is not good means the state file could not be opened, as expected when none was
  // written.
  EXPECT_FALSE(std::ifstream(dir + "/agent_state.json").good());
}

}  // namespace
}  // namespace cli::cmd
