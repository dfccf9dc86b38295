// zarn publish: the flag, target and name checks made before any request, and the remote publish
// against the stand-in.
#include <gmock/gmock.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <iostream>

#include "apps/cli/api/client.h"
#include "apps/cli/cmd/commands.h"
#include "apps/cli/cmd/publish.h"
#include "apps/cli/cmd/standin_command_testing.h"
#include "apps/cli/config/config.h"
#include "apps/cli/connector/state/access_rules.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/strings.h"
#include "standin/managed_resources.h"
#include "standin/server.h"
#include "testsupport/temp_dir.h"

namespace cli::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Gives 44 characters ending in a single "=", the canonical base64 of 32 bytes. Equal arguments
// give equal keys, which the duplicate-key row relies on.
std::string key(uint8_t b) { return base::EncodeBase64(std::vector<uint8_t>(32, b)); }

class PublishTest : public StandinCommandSuite {
 protected:
  void SetUp() override {
    StandinCommandSuite::SetUp();
    // With names required, a new target published without --name is answered with name_required;
    // PublicNameWhenNoneIsGiven depends on that. The base SetUp comes first because srv_ is used
    // here.
    standin::SetNamesRequired(srv_->backend(), true);
  }
  // The counter is static, so it runs on across the tests of one process and no two calls of
  // freshTarget give the same URL. A repeated target would count as already published and keep its
  // earlier name and settings.
  static int published() {
    static int n = 0;
    return ++n;
  }
  // A remote target nobody has published in this run.
  static std::string freshTarget() { return base::Sprintf("https://app%d.example.test", published()); }
};

// Each row must end with exit code 2 and an empty request list, so a bad combination of flags
// cannot leave a half-made resource behind.
TEST_F(PublishTest, FlagsAreRefusedBeforeAnyRequest) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  std::vector<std::string> keys257;
  // The index is spread over two bytes because one would wrap: 256 gives bytes 0 and 1, while 0
  // gives 0 and 0. With a single byte the last key would repeat the first, and the row would no
  // longer test the count alone.
  for (int i = 0; i < 257; ++i) {
    std::vector<uint8_t> raw(32, 0);
    raw[0] = static_cast<uint8_t>(i);
    raw[1] = static_cast<uint8_t>(i >> 8);
    keys257.push_back(base::EncodeBase64(raw));
  }
  // Cuts the one "=" at the end, leaving 43 characters. The key bytes are still all there, so this
  // row is about the canonical spelling.
  const std::string unpadded = key(1).substr(0, key(1).size() - 1);
  // Correct base64 of 31 bytes, also 44 characters long but ending in "==". The text length alone
  // does not give it away; the decoded size does.
  const std::string short31 = base::EncodeBase64(std::vector<uint8_t>(31, 1));
  // Four fixed arguments and 257 pairs of flag and key, 518 in all. The pairs come last so that
  // cutting two arguments later removes exactly one key.
  std::vector<std::string> many = {"publish", "https://a.example.test", "--name", "A"};
  for (const std::string& k : keys257) {
    many.push_back("--allow-device-key");
    many.push_back(k);
  }
  // Shared by the rows for a repeated, an unpadded and a short key: the command gives the three
  // faults one message.
  const std::string badKey = "--allow-device-key requires unique canonical base64 X25519 public keys";
  const std::vector<Case> cases = {
      {{"publish", "https://a.example.test", "--rule-file", "-", "--origin-header", "X-Token"},
       "--rule-file - and --origin-header both read standard input; use --rule <id-or-name>"},
      {{"publish", "https://a.example.test", "--access", " "}, "--access requires a non-empty value"},
      {{"publish", "https://a.example.test", "--contract", ""}, "--contract requires a non-empty value"},
      {{"publish", "https://a.example.test", "--private", "--public"}, "--private and --public cannot be used together"},
      {{"publish", "https://a.example.test", "--private=false"},
       "--private=false is not accepted: a resource is private unless you publish it with --public"},
      {{"publish", "https://a.example.test", "--public", "--allow-device-key", key(1)},
       "--allow-device-key cannot be used with --public"},
      {{"publish", "https://a.example.test", "--public", "--allow-requests"},
       "--allow-requests cannot be used with --public"},
      {many, "--allow-device-key accepts at most 256 keys"},
      {{"publish", "https://a.example.test", "--allow-device-key", key(1), "--allow-device-key", key(1)}, badKey},
      {{"publish", "https://a.example.test", "--allow-device-key", unpadded}, badKey},
      {{"publish", "https://a.example.test", "--allow-device-key", short31}, badKey},
      {{"publish", "https://a.example.test", "--credit-price", "2", "--require-passkey"},
       "--credit-price cannot be combined with --require-passkey"},
      {{"publish", "https://a.example.test", "--contract", "c1"},
       "--contract or --email-domain requires a matching --access mode"},
      {{"publish", "https://a.example.test", "--access", "review", "--allow-requests"},
       "--access cannot be combined with --public, --allow-requests or --allow-device-key"},
      {{"publish", "https://a.example.test", "--access", "nope"}, "--access must be keys, invite_only"},
      {{"publish", "https://a.example.test", "--id", "x"}, "--id applies only when publishing a local origin"},
      {{"publish", "https://a.example.test", "--foreground"}, "--foreground applies only when publishing a local origin"},
      {{"publish", "http://127.0.0.1:3000", "--origin-header", "X-Token"},
       "--origin-header applies only when publishing a remote URL"},
      {{"publish", "http://localhost:3000", "--tag", "a"}, "--tag is not supported for a local Connector publish"},
      {{"publish", "http://127.0.0.1:3000", "--description", "d"},
       "--description is not supported for a local Connector publish"},
      {{"publish", "https://a.example.test", "--name", "a\tb"},
       "--name must be one line of 1 to 100 characters with no control or invisible formatting characters"},
      {{"publish", "https://a.example.test", "--name", "a\u200bb"}, "--name must be one line"},
      {{"publish", "https://a.example.test", "https://b.example.test"}, "accepts 1 arg(s), received 2"},
  };
  for (const Case& c : cases) {
    Ran r = zarn(c.args);
    // Failure messages show at most six arguments; the row with 257 keys would otherwise print all
    // 518.
    const std::string what = base::Join(std::vector<std::string>(c.args.begin(), c.args.begin() + std::min<size_t>(c.args.size(), 6)), " ");
    EXPECT_EQ(r.code, 2) << what << "\n" << r.err;
    // A substring is enough, so a row may hold just the start of a message, as the one with the
    // zero-width space in the name does.
    EXPECT_THAT(r.err, HasSubstr(c.err)) << what;
    EXPECT_TRUE(r.sent.empty()) << what;
  }
  // 256 distinct keys pass the check (the request is then made).
  many.resize(many.size() - 2);
  // With the last pair cut, 256 keys remain, so the limit itself is allowed and 257 is the first
  // count refused.
  Ran accepted = zarn(many);
  EXPECT_EQ(accepted.code, 0) << accepted.err;
}

// Calls the helpers behind the command directly, which reaches combinations that the command's own
// flag checks would stop earlier.
TEST_F(PublishTest, AccessSettingsFromFlags) {
  // opts is declared before the command built from it and is therefore destroyed after it, so
  // whatever the command still refers to stays valid.
  auto opts = std::make_unique<globalOpts>();
  std::unique_ptr<base::cli::Command> built = publishCmd(*opts);
  base::cli::Command& cmd = *built;
  ASSERT_FALSE(cmd.Flags().Parse({"--private=false", "--public", "--credit-price", "2", "--tag", "x"}));
  // The result has its own order, not the typed one: --private=false was typed first but comes
  // second. A switch set to false keeps its value in the text, --credit-price is listed without
  // its 2, and --tag is left out because it does not affect access.
  EXPECT_EQ(publishAccessFlags(cmd), (std::vector<std::string>{"--public", "--private=false", "--credit-price"}));

  api::PublishOptions credits;
  credits.CreditPrice = 2;
  // A credit price overrides the other arguments: "review" and "other" are passed, yet the policy
  // comes out as contract mode with the fixed contract crid-credits, version 1.
  ASSERT_FALSE(setPublishConsumerPolicy(credits, "review", "other", "", false));
  ASSERT_TRUE(credits.ConsumerAccess.has_value());
  EXPECT_EQ(credits.ConsumerAccess->Mode, "contract");
  EXPECT_EQ(credits.ConsumerAccess->ContractID, "crid-credits");
  EXPECT_EQ(credits.ConsumerAccess->Version, 1);
  api::PublishOptions creditsPasskey;
  creditsPasskey.CreditPrice = 2;
  // The text differs from the one for --credit-price with --require-passkey in the flag table,
  // since that pair is refused by the command before this function is reached. Here the passkey
  // fails for want of an email access mode.
  base::Error passkey = setPublishConsumerPolicy(creditsPasskey, "", "", "", true);
  ASSERT_TRUE(passkey);
  EXPECT_EQ(passkey.Message(), "--require-passkey needs --access with an email access mode");

  api::PublishOptions email;
  // The email mode is what makes the passkey request valid, in contrast to the call above.
  ASSERT_FALSE(setPublishConsumerPolicy(email, "email_domain", "", "example.com", true));
  EXPECT_TRUE(email.ConsumerAccess->RequirePasskey);
  EXPECT_EQ(email.ConsumerAccess->EmailDomain, "example.com");

  api::PublishOptions none;
  ASSERT_FALSE(setPublishConsumerPolicy(none, "", "", "", false));
  // With nothing asked for, the policy stays unset rather than becoming an empty one, so callers
  // can tell "no policy" from a policy.
  EXPECT_FALSE(none.ConsumerAccess.has_value());
}

TEST_F(PublishTest, NamesFromDirectoriesAndSandbox) {
  // Wraps a fixed path as a lookup that returns a Result, the form directoryPublishName takes. The
  // path is captured by value, so the lookup stays usable after dir returns.
  auto dir = [](std::string d) { return [d]() -> base::Result<std::string> { return d; }; };
  // The name is the last path element, with the trailing slash ignored.
  EXPECT_EQ(directoryPublishName(dir("/home/ada/projects/shop/"), dir("/home/ada")), "shop");
  // The home folder itself gives no name, so a user name is not proposed as a public one. The
  // comparison ignores a trailing slash and, in the next line, letter case.
  EXPECT_EQ(directoryPublishName(dir("/home/ada/"), dir("/home/ada")), "");
  EXPECT_EQ(directoryPublishName(dir("/HOME/Ada"), dir("/home/ada")), "");
  // The root and an empty path have no last element to use, and a null home lookup is accepted.
  EXPECT_EQ(directoryPublishName(dir("/"), nullptr), "");
  EXPECT_EQ(directoryPublishName(dir(""), nullptr), "");

  const publishTarget https = *classifyPublishTarget("HTTPS://app.example.test");
  const publishTarget http = *classifyPublishTarget("http://app.example.test");
  const publishTarget local = *classifyPublishTarget("http://127.0.0.1:3000");
  const std::string staging = std::string(config::kStagingEndpoint);
  // Needs the staging endpoint, a remote https target and false as third argument; the refusals
  // below change one of these at a time. The endpoint is matched without regard to trailing
  // slashes or letter case.
  EXPECT_TRUE(sandboxHomepageName(staging + "//", https, false));
  EXPECT_TRUE(sandboxHomepageName(base::ToUpperASCII(staging), https, false));
  EXPECT_FALSE(sandboxHomepageName(staging, https, true));
  EXPECT_FALSE(sandboxHomepageName(staging, http, false));
  EXPECT_FALSE(sandboxHomepageName(staging, local, false));
  EXPECT_FALSE(sandboxHomepageName(std::string(productionEndpoint()), https, false));
}

TEST_F(PublishTest, RemotePublishAgainstTheService) {
  // Private by default, with the name and the settings on the wire.
  const std::string target = freshTarget();
  Ran priv = zarn({"publish", target, "--name", "Shop", "--allow-requests", "--allow-device-key", key(7)});
  ASSERT_EQ(priv.code, 0) << priv.err;
  // Stops the test here if the count is wrong, since the lines below index the first request.
  ASSERT_EQ(priv.sent.size(), 1u);
  EXPECT_EQ(priv.sent[0].method + " " + priv.sent[0].target, "POST /v1/resources");
  EXPECT_THAT(priv.sent[0].body, HasSubstr(R"("name":"Shop")"));
  // No privacy flag was given, yet the body says private outright instead of leaving the default
  // to the service.
  EXPECT_THAT(priv.sent[0].body, HasSubstr(R"("private":true)"));
  EXPECT_THAT(priv.sent[0].body, HasSubstr(key(7)));
  EXPECT_THAT(priv.out, HasSubstr("CRID: "));

  Ran pub = zarn({"publish", freshTarget(), "--name", "Open", "--public", "-q"});
  ASSERT_EQ(pub.code, 0) << pub.err;
  EXPECT_THAT(pub.sent[0].body, HasSubstr(R"("private":false)"));
  // Trimming removes the final newline, so a newline found after that would mean -q printed more
  // than one line.
  EXPECT_EQ(base::TrimSpace(pub.out).find('\n'), std::string::npos) << pub.out;

  // The same target with other settings is refused and names the flag.
  Ran other = zarn({"publish", target, "--public"});
  // Relies on the first publish in this test having made the target private. Publishing it again
  // with --public must fail rather than silently open an existing resource.
  EXPECT_NE(other.code, 0);
  EXPECT_THAT(other.err, HasSubstr("privacy"));
}

TEST_F(PublishTest, OriginHeaderComesFromStandardInputAndIsNeverLogged) {
  // The flag carries the header's name and the value arrives on standard input, which keeps it out
  // of the argument list. --verbose is on so that the extra log output is covered too.
  Ran r = zarn({"publish", freshTarget(), "--name", "Hdr", "--origin-header", "X-Origin-Token", "--verbose"},
               {.input = "s3cret-value-42\n"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Shows that the value was really read and sent; without this the two absence checks below would
  // also pass if it had been lost.
  EXPECT_THAT(r.sent[0].body, HasSubstr("s3cret-value-42"));
  EXPECT_THAT(r.err, Not(HasSubstr("s3cret-value-42")));
  EXPECT_THAT(r.out, Not(HasSubstr("s3cret-value-42")));
}

TEST_F(PublishTest, PublicNameWhenNoneIsGiven) {
  const std::string needed =
      "a public name is required: pass --name \"<name>\" with the name recipients will see (up to 100 characters)";
  // A script: no prompt, the service's name_required becomes the usage error.
  Ran script = zarn({"publish", freshTarget()});
  EXPECT_EQ(script.code, 2);
  EXPECT_THAT(script.err, HasSubstr(needed));
  // One request was made: without a terminal the command leaves it to the service to say whether
  // this target still needs a name.
  EXPECT_EQ(script.sent.size(), 1u);

  // A terminal: the prompt, then the line read.
  Ran typed = zarn({"publish", freshTarget()}, {.input = "  Typed Name \n", .terminals = true});
  ASSERT_EQ(typed.code, 0) << typed.err;
  // The prompt goes to standard error, so standard output stays free for the result.
  EXPECT_THAT(typed.err, HasSubstr("Public name recipients will see (a target already published keeps its name): "));
  EXPECT_THAT(typed.sent[0].body, HasSubstr(R"("name":"Typed Name")"));

  // An empty line and the end of input are both treated as no name. Unlike the script case,
  // nothing is sent, because the user was asked and gave none.
  for (const std::string input : {"\n", ""}) {
    Ran blank = zarn({"publish", freshTarget()}, {.input = input, .terminals = true});
    EXPECT_EQ(blank.code, 2);
    EXPECT_THAT(blank.err, HasSubstr(needed));
    EXPECT_TRUE(blank.sent.empty());
  }

  // A target published again keeps its name without asking.
  const std::string target = freshTarget();
  ASSERT_EQ(zarn({"publish", target, "--name", "Kept"}).code, 0);
  Ran again = zarn({"publish", target});
  // Succeeds without --name or a terminal, since the service already holds a name for this target.
  EXPECT_EQ(again.code, 0) << again.err;
}

// A prompt whose read fails says why; an interrupt says that nothing was published.
TEST_F(PublishTest, PromptReadFailureAndInterruptSayWhat) {
  // Standard input that cannot be read: a folder on descriptor 0.
  const int saved = ::dup(STDIN_FILENO);
  // Opening a folder read-only works but reading from it fails, which gives a read error that does
  // not depend on timing or on a special device.
  const int folder = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  // Descriptor 0 now refers to the folder, while saved keeps the real standard input so that it
  // can be put back after the run.
  ASSERT_EQ(::dup2(folder, STDIN_FILENO), STDIN_FILENO);
  // The run claims a terminal so that the prompt appears, and its input is pointed at std::cin so
  // that the read reaches descriptor 0.
  Ran unreadable = zarn({"publish", freshTarget()},
                        {.terminals = true, .extra = {[](globalOpts& o) { o.streams.In = &std::cin; }}});
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  ::close(folder);
  // Exit code 1 rather than 2: the read failed, which is different from a user who gave no name.
  EXPECT_EQ(unreadable.code, 1);
  EXPECT_THAT(unreadable.err, HasSubstr("read the public name: "));
  EXPECT_THAT(unreadable.err, HasSubstr("is a directory"));
  EXPECT_TRUE(unreadable.sent.empty());

  Ran interrupted = zarn({"publish", freshTarget(), "--name", "Cut"}, {.interrupted = true});
  // 130 is the shell convention for a command ended by an interrupt, 128 plus signal number 2.
  EXPECT_EQ(interrupted.code, 130);
  EXPECT_THAT(interrupted.err, ::testing::EndsWith("\ninterrupted; nothing was published\n"));

  // Once the request is on its way the resource may exist: the service makes it and its answer
  // is held back until the interrupt.
  standin::Fault held = fault("POST", "/v1/resources", 200);
  held.apply_first = true;
  // Long enough that the run is ended by the interrupt and not by the answer arriving.
  held.stall = base::kSecond * 60;
  srv_->Faults().Add(held);
  auto sent = [this] {
    for (const standin::SeenRequest& r : seen()) {
      if (r.method == "POST" && r.target == "/v1/resources") return true;
    }
    return false;
  };
  Ran waiting = zarn({"publish", freshTarget(), "--name", "Sent"}, {.interruptWhen = sent});
  EXPECT_EQ(waiting.code, 130);
  EXPECT_THAT(waiting.err,
              ::testing::EndsWith("\ninterrupted; the publish request was sent, so the resource may exist; `zarn "
                                  "list` shows it if it does\n"));
}

// Saved rules, the one-time link and the terms notice need the device's state folder.
class PublishStateTest : public PublishTest {
 protected:
  // Options for a run that keeps its state in this test's own folder. Link verification is
  // replaced by a function returning an empty error, which means success, so a link passes without
  // being checked.
  Run inState() const {
    return {.env = {{"ZARN_CONNECTOR_STATE_DIR", stateDir()}},
            .extra = {[](globalOpts& o) {
              o.verifyLink = [](const base::Context&, const std::string&, const std::string&) { return base::Error(); };
            }}};
  }
  // Looks through all requests, because a run may send others without publishing. The exact match
  // on the path keeps a POST for a link, /v1/resources/ID/zarns, from counting as a publish.
  static bool publishedAny(const Ran& r) {
    for (const auto& s : r.sent) {
      if (s.method == "POST" && s.target == "/v1/resources") return true;
    }
    return false;
  }
  std::string stateDir() const { return state_.path() + "/state"; }
  // Googletest builds a new fixture for each test, so rules and notices saved by one test are not
  // seen by the next, while the runs inside one test share them.
  testsupport::TempDir state_{"zarn-publish-state"};
};

TEST_F(PublishStateTest, RulesShapeThePublish) {
  // A saved rule by name: its access mode goes with the new resource, which stays private.
  ASSERT_EQ(zarn({"rules", "create", "Reviewers", "--mode", "review"}, inState()).code, 0);
  Ran saved = zarn({"publish", freshTarget(), "--name", "Saved", "--rule", "Reviewers"}, inState());
  ASSERT_EQ(saved.code, 0) << saved.err;
  // Guards the reads of sent[0] below, which need at least one request.
  ASSERT_TRUE(publishedAny(saved));
  EXPECT_THAT(saved.sent[0].body, HasSubstr(R"("mode":"review")"));
  EXPECT_THAT(saved.sent[0].body, HasSubstr(R"("private":true)"));

  // --rule once: a public resource, a one-time link made for it, and its limits saved here.
  Ran once = zarn({"publish", freshTarget(), "--name", "Once", "--rule", "once", "-o", "json"}, inState());
  ASSERT_EQ(once.code, 0) << once.err;
  base::Result<base::json::Value> doc = base::json::Parse(std::string_view(once.out));
  ASSERT_TRUE(doc.has_value()) << once.out;
  // Taken from the printed answer and used twice below: in the path of the link request and as the
  // key of the saved limits.
  const std::string crid(doc->Find("crid")->Text());
  ASSERT_NE(doc->Find("link"), nullptr) << once.out;
  EXPECT_FALSE(doc->Find("link")->Find("zarn")->Text().empty());
  EXPECT_THAT(once.sent[0].body, HasSubstr(R"("private":false)"));
  // Exactly two requests in this order: the link is made under the new resource's CRID, which is
  // known only from the first answer.
  ASSERT_EQ(once.sent.size(), 2u);
  EXPECT_EQ(once.sent[1].method + " " + once.sent[1].target, "POST /v1/resources/" + crid + "/zarns");
  // Opens a store of its own on the same folder, so the limits must have been written to disk and
  // not just held by the command.
  base::Result<std::optional<accessrules::LinkLimits>> limits =
      local::state::ShareRuleStore(stateDir(), base::RealClock()).Get(base::Background(), crid);
  // Two layers are checked in turn: the Result fails if the store cannot be read, and the optional
  // inside it is empty if no limits were saved for this CRID.
  ASSERT_TRUE(limits.has_value()) << limits.error().Message();
  ASSERT_TRUE(limits->has_value());
  EXPECT_TRUE((*limits)->OneTimeUse);
  EXPECT_EQ((*limits)->ExpiresIn, "30d");

  // A rule that takes payments while no payment account is connected: nothing is published.
  ASSERT_EQ(zarn({"rules", "create", "Buyers", "--mode", "contract", "--contract", "buyers", "--stripe-price",
                  "price_123"},
                 inState())
                .code,
            0);
  Ran paid = zarn({"publish", freshTarget(), "--name", "Paid", "--rule", "Buyers"}, inState());
  EXPECT_EQ(paid.code, 8) << paid.err;
  EXPECT_THAT(paid.err, HasSubstr("This rule takes payments, but no Stripe account is connected."));
  // The missing account is found before the publish, so the user is not left with a resource that
  // cannot take payment.
  EXPECT_FALSE(publishedAny(paid));
}

// The runs share one state folder and their order matters: two that must leave the notice unsaved,
// one that shows and saves it, and one that must no longer show it.
TEST_F(PublishStateTest, TermsNoticeIsSavedOnlyAfterTheAnswerIsPrinted) {
  Run json = inState();
  // A publish that fails, and one whose answer cannot be printed, leave the notice unsaved.
  Ran failed = zarn({"publish", freshTarget(), "-o", "json"}, json);
  // Fails for want of a name, so there is no answer that could have carried the notice.
  ASSERT_EQ(failed.code, 2) << failed.err;
  Run broken = inState();
  broken.outFails = true;
  Ran unprinted = zarn({"publish", freshTarget(), "--name", "Unprinted", "-o", "json"}, broken);
  ASSERT_NE(unprinted.code, 0);
  // The resource was made although printing failed, which shows that success at the service is not
  // enough to count the notice as shown.
  ASSERT_TRUE(publishedAny(unprinted));

  Ran first = zarn({"publish", freshTarget(), "--name", "First", "-o", "json"}, json);
  ASSERT_EQ(first.code, 0) << first.err;
  // The notice still appears here, which proves that neither of the two runs above marked it as
  // seen.
  EXPECT_THAT(first.out, HasSubstr(R"("terms_notice")"));
  Ran second = zarn({"publish", freshTarget(), "--name", "Second", "-o", "json"}, json);
  ASSERT_EQ(second.code, 0) << second.err;
  EXPECT_THAT(second.out, Not(HasSubstr(R"("terms_notice")")));
}

// A local app must accept connections before the service hears of it.
// A local app's address typed without its scheme is refused as before, with the origin it stands
// for; other refusals offer none.
TEST_F(PublishTest, TargetWithoutSchemeSuggestsTheLoopbackOrigin) {
  // Which message appears depends on how the text parses. "localhost:8000" reads as a scheme named
  // localhost and "8000" as a bare path, so both fail the scheme rule.
  const std::string scheme = "Error: invalid target URL: target URL must use http or https\n";
  const std::string colon = "Error: invalid target URL: parse target URL: first path segment in URL cannot contain colon\n";
  struct Case {
    std::string typed, want;
  } cases[] = {
      {"8000", scheme + "\n  did you mean http://127.0.0.1:8000?\n"},
      {"localhost:8000", scheme + "\n  did you mean http://localhost:8000?\n"},
      {"127.0.0.1:8000", colon + "\n  did you mean http://127.0.0.1:8000?\n"},
      {"[::1]:3000", colon + "\n  did you mean http://[::1]:3000?\n"},
      {"70000", scheme},
      {"example.com:8000", scheme},
      {"10.0.0.1:8000", colon},
      {"ftp://127.0.0.1:8000", scheme},
  };
  // The last four rows get no suggestion: 70000 is above the highest port 65535, two hosts are not
  // loopback, and the ftp address already has a scheme.
  for (const Case& c : cases) {
    Ran r = zarn({"publish", c.typed, "--name", "App"});
    EXPECT_EQ(r.code, 2) << c.typed;
    // The whole error output is compared, so a suggestion where none belongs fails the row.
    EXPECT_EQ(r.err, c.want) << c.typed;
    EXPECT_TRUE(r.sent.empty()) << c.typed;
  }
}

TEST_F(PublishTest, LocalTargetIsCheckedBeforeAnyRequest) {
  // The test counts on nothing listening on loopback port 1. An explicit --id means that no
  // Connector ID has to be derived for this run.
  Ran r = zarn({"publish", "http://127.0.0.1:1", "--id", "dash"});
  // The address itself is valid, so this is an ordinary failure with code 1 and not a usage error
  // with code 2.
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("local app is not accepting TCP connections"));
  EXPECT_TRUE(r.sent.empty());
}

}  // namespace
}  // namespace cli::cmd
