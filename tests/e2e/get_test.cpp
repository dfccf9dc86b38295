// `zarn get <CRID>` as a new user runs it, against zarn-standin in a private network namespace.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "base/exec.h"
#include "base/json.h"
#include "tests/e2e/harness.h"
#include "testsupport/run.h"
#include "testsupport/temp_dir.h"

namespace {

using ::testing::HasSubstr;

constexpr const char kContent[] = "report line one\nreport line two\n";

// The temporary files a download to dest may have left beside it ("<dest>.<random>.part").
std::vector<std::string> partFiles(const std::string& dest) {
  std::filesystem::path p(dest);
  std::vector<std::string> out;
  // With ec, a parent directory that can't be opened gives an empty list rather than an exception.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(p.parent_path(), ec)) {
    std::string name = e.path().filename().string();
    // For dest "/h/slow.txt" this takes "slow.txt.a1.part" but neither "slow.txt" itself nor
    // "other.txt.a1.part".
    if (name.starts_with(p.filename().string() + ".") && name.ends_with(".part")) out.push_back(name);
  }
  return out;
}

class GetTest : public ::testing::Test {
 protected:
  // Runs once, before the first test. A failure to start isn't reported here: the suite object
  // keeps the reason, and SetUp reads it through NotReady.
  static void SetUpTestSuite() {
    suite_->Start("zarn-e2e-get", kContent);
    standin_ = suite_->get();
  }
  static void TearDownTestSuite() {
    standin_ = nullptr;
    suite_->Stop();
  }

  // A fatal failure here keeps the test body from running, so the tests can use standin_ without
  // checking it for null.
  void SetUp() override {
    std::string why = suite_->NotReady();
    ASSERT_TRUE(why.empty()) << why;
  }

  testsupport::RunResult zarn(std::vector<std::string> args, std::vector<std::string> extraEnv = {}) {
    std::vector<std::string> argv = {ZARN_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    testsupport::RunOptions o;
    o.clearEnv = true;
    o.env = standin_->UserEnv(home_.path());
    for (std::string& e : extraEnv) {
      std::erase_if(o.env, [&](const std::string& have) { return have.substr(0, have.find('=')) == e.substr(0, e.find('=')); });
      o.env.push_back(std::move(e));
    }
    o.timeout = base::kSecond * 60;
    return testsupport::RunProgram(argv, o);
  }
  const std::string& crid() const { return standin_->Get("crid"); }
  // What reached the stand-in so far (its recent requests and its knock count), to compare
  // before and after a run that must send nothing.
  std::string activity() const {
    base::Result<std::string> seen = standin_->Admin("/_standin/seen", "");
    // EXPECT, because ASSERT can't be used in a function that returns a value. The message is
    // built only when the check fails, so error() is read only when there is one.
    EXPECT_TRUE(seen.has_value()) << seen.error().Message();
    // Two failed reads would compare equal as "", but the check above has already failed the test
    // by then.
    return seen.value_or("");
  }

  // Never deleted; Stop releases the process and the directory that it holds.
  static inline e2e::SuiteStandin* suite_ = new e2e::SuiteStandin();
  static inline e2e::Standin* standin_ = nullptr;
  // GoogleTest builds a new fixture object for each test, so files and device state written under
  // this home don't carry over to the next one.
  testsupport::TempDir home_{"zarn-e2e-home"};
};

// Three successful downloads of the same CRID: to a file, to standard output, and to a file with a
// JSON report.
TEST_F(GetTest, SavesToAFileAndWritesToStandardOutput) {
  const std::string dest = home_.path() + "/report.txt";
  const std::string before = activity();
  testsupport::RunResult r = zarn({"get", crid(), "--file", dest});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testsupport::ReadFile(dest), kContent);
  // This also gives the silent checks in the other tests their meaning: a real download does
  // change activity(), so an unchanged value there shows that nothing was sent.
  EXPECT_NE(activity(), before) << "the stand-in's log shows no knock or request";
  // The two streams are joined because the test doesn't fix which one carries the note. The size
  // reads "(32 bytes)".
  EXPECT_THAT(r.err + r.out, HasSubstr("Saved to " + dest + " (" + std::to_string(sizeof kContent - 1) + " bytes)"));
  EXPECT_THAT(r.err + r.out, HasSubstr("Publisher \"Stand-in Publisher\""));

  r = zarn({"get", crid(), "--file", "-"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kContent);  // the bytes alone: notes go to standard error

  // A new name, since a second download to report.txt would be refused as an existing destination.
  const std::string jsonDest = home_.path() + "/report.json.txt";
  r = zarn({"get", crid(), "--output", "json", "--file", jsonDest});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testsupport::ReadFile(jsonDest), kContent);
  EXPECT_THAT(r.out, HasSubstr("\"crid\": \"" + crid() + "\""));
  EXPECT_THAT(r.out, HasSubstr("\"bytes\": " + std::to_string(sizeof kContent - 1)));
}

TEST_F(GetTest, RefusesBeforeWritingAnything) {
  const std::string existing = home_.path() + "/existing.txt";
  // The temporary stream is destroyed at the end of the statement, so the text is written out and
  // the file closed before the CLI runs.
  std::ofstream(existing) << "mine";

  // The deployment without the stand-in's issuer: its links come from an unknown issuer.
  const std::string foreign = home_.path() + "/foreign-deployment.json";
  std::string doc = testsupport::ReadFile(standin_->Get("deployment"));
  // The quotes are part of the search text, so only a whole JSON string matches and not a longer
  // name that contains it.
  const std::string kid = "\"standin-issuer\"";
  // Must stop the test here: replace() throws when it is given npos as its position.
  ASSERT_NE(doc.find(kid), std::string::npos);
  doc.replace(doc.find(kid), kid.size(), "\"another-issuer\"");
  std::ofstream(foreign) << doc;

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    std::string err;   // standard error holds this
    std::string dest;  // must not exist afterwards ("" for none)
    bool silent;       // refused before any request
  };
  const std::string unknownDest = home_.path() + "/unknown.txt";
  // The first two cases are refused on local grounds, so they must be silent. In the third the CLI
  // has to ask for the link before it can judge the issuer, so requests are expected and only the
  // files are checked.
  const Case cases[] = {
      {"an existing destination",
       {"get", crid(), "--file", existing},
       {},
       7,
       "Error: the destination already exists: " + existing + " — pass --force to replace it\n",
       "",
       true},
      {"piped output without --file",
       {"get", crid()},
       {},
       2,
       "Error: this output is piped, and a browser is only opened on a terminal.",
       "",
       true},
      {"a link from an unknown issuer",
       {"get", crid(), "--file", unknownDest},
       {"ZARN_DEPLOYMENT=" + foreign},
       12,
       "failed its safety check. Nothing was opened or downloaded.",
       unknownDest,
       false},
  };
  for (const Case& c : cases) {
    const std::string before = activity();
    testsupport::RunResult r = zarn(c.args, c.env);
    if (c.silent) {
      EXPECT_EQ(activity(), before) << c.name << ": a request was seen";
    }
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_THAT(r.err, HasSubstr(c.err)) << c.name;
    if (!c.dest.empty()) {
      EXPECT_EQ(testsupport::ReadFile(c.dest), "") << c.name;
      // The temporary file counts too: a refused link must not leave a started download beside the
      // destination.
      EXPECT_EQ(partFiles(c.dest), std::vector<std::string>{}) << c.name;
    }
  }
  // Checked after all the cases, so it also covers a refusal that reports the right error but has
  // already truncated the file.
  EXPECT_EQ(testsupport::ReadFile(existing), "mine");
}

TEST_F(GetTest, ServiceAnswersAreCheckedAndDenialsMapped) {
  base::Result<std::string> created = standin_->Admin("/_standin/resources", R"({"content":"other bytes"})");
  ASSERT_TRUE(created.has_value()) << created.error().Message();
  base::Result<base::json::Value> v = base::json::Parse(*created);
  // The && matters: Find is called only when the answer was parsed.
  ASSERT_TRUE(v.has_value() && v->Find("crid") != nullptr) << *created;
  const std::string other(v->Find("crid")->Text());

  struct Case {
    const char* name;
    // Names the CRID whose links change, with either "answer_as" (answer with another CRID's link)
    // or "code" (answer with this denial).
    std::string switchBody;  // for /_standin/crid-links
    int status;
    std::string err;
  };
  // With a CRID X the second body becomes {"crid":"X","code":"52602"}. The swapped link ends with
  // status 12, the same as the unknown issuer in the test above, while the three denials each have
  // a status of their own: 5, 11 and 9.
  const Case cases[] = {
      {"a link for another CRID", R"({"crid":")" + crid() + R"(","answer_as":")" + other + R"("})", 12,
       "failed its safety check"},
      {"52602: not found or not allowed", R"({"crid":")" + crid() + R"(","code":"52602"})", 5,
       "Error: this CRID was not found, or this device is not allowed to open it\n\n"
       "  Hint: the CRID may be mistyped, the resource may have been removed, or this device may not be allowed to "
       "open it. If the resource is private, the publisher must allow this device, and this device has no identity "
       "yet. Run `zarn whoami -o json` to create one, then send the publisher the device public key it shows. Some "
       "public resources open only on their owner's devices.\n"},
      {"52601: unavailable", R"({"crid":")" + crid() + R"(","code":"52601"})", 11,
       "Error: the service can't give a link for this CRID right now — try again later\n"},
      {"52603: too many requests", R"({"crid":")" + crid() + R"(","code":"52603"})", 9,
       "Error: there are too many requests for links right now — try again later\n"},
  };
  for (const Case& c : cases) {
    // Stops the test if the switch fails, since the CLI would then meet the previous case's answer
    // and the result would say nothing about this one.
    ASSERT_TRUE(standin_->Admin("/_standin/crid-links", c.switchBody).has_value()) << c.name;
    // The same path for each case. This works only while each case leaves it absent; a file left
    // by one would make the next end as an existing destination.
    const std::string dest = home_.path() + "/denied.txt";
    testsupport::RunResult r = zarn({"get", crid(), "--file", dest});
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_THAT(r.err, HasSubstr(c.err)) << c.name;
    // A stream that can't be opened shows that there is no file, not even an empty one.
    EXPECT_FALSE(std::ifstream(dest).good()) << c.name;
    EXPECT_EQ(partFiles(dest), std::vector<std::string>{}) << c.name;
  }
  ASSERT_TRUE(standin_->Admin("/_standin/crid-links", R"({"crid":")" + crid() + R"("})").has_value());
  EXPECT_EQ(zarn({"get", crid(), "--file", "-"}).out, kContent);
}

TEST_F(GetTest, InterruptWhileTheBodyStallsLeavesNothing) {
  base::Result<std::string> created = standin_->Admin("/_standin/resources", R"({"content":"slow bytes"})");
  ASSERT_TRUE(created.has_value()) << created.error().Message();
  base::Result<base::json::Value> v = base::json::Parse(*created);
  ASSERT_TRUE(v.has_value() && v->Find("crid") != nullptr && v->Find("id") != nullptr) << *created;
  const std::string slow(v->Find("crid")->Text());
  // Bound to this one resource's path, so downloads of other resources aren't held up. The headers
  // arrive at once and the body is held for 8000 ms, which is the window for the interrupt.
  const std::string fault = R"({"method":"GET","path":"/r/)" + std::string(v->Find("id")->Text()) +
                            R"(","status":200,"body":"slow bytes","stall_ms":8000,"stall_after_headers":true})";
  ASSERT_TRUE(standin_->Admin("/_standin/faults", fault).has_value());

  // Interrupted once its temporary file exists, while the body stalls.
  const std::string dest = home_.path() + "/slow.txt";
  // r.out and r.err first hold the paths of the capture files. Once the program has ended, they
  // are overwritten with the contents of those files.
  testsupport::RunResult r;
  r.out = home_.path() + "/get.out";
  r.err = home_.path() + "/get.err";
  const int outFd = ::open(r.out.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
  const int errFd = ::open(r.err.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
  // Started directly rather than through zarn(), which returns only after the program has ended;
  // here it must be signalled while it runs.
  base::exec::Cmd cmd;
  cmd.path = ZARN_BINARY;
  cmd.args = {ZARN_BINARY, "get", slow, "--file", dest};
  cmd.env = standin_->UserEnv(home_.path());
  cmd.std_out = base::exec::Stdio::Fd(outFd);
  cmd.std_err = base::exec::Stdio::Fd(errFd);
  base::Result<base::exec::Process> p = base::exec::Start(base::Background(), cmd);
  ::close(outFd);
  ::close(errFd);
  // The descriptors are closed by now whether or not the start succeeded, so this early return
  // leaves none open.
  ASSERT_TRUE(p) << p.error().Message();
  (void)e2e::Await([&] { return !partFiles(dest).empty(); }, base::kMillisecond * 10);
  // Exactly one temporary file shows that the signal arrives in the middle of a download. If the
  // wait above ended without one, the test fails here.
  EXPECT_EQ(partFiles(dest).size(), 1u);
  (void)p->Signal(SIGINT);
  // The output is read only after this wait, when the program can write no more.
  base::Result<base::exec::ExitStatus> ended = p->Wait();
  r.status = ended ? ended->code : -1;
  r.out = testsupport::ReadFile(r.out);
  r.err = testsupport::ReadFile(r.err);
  // 130 is 128 + 2, the shell's convention for an end by SIGINT.
  EXPECT_EQ(r.status, 130) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(std::ifstream(dest).good());
  EXPECT_EQ(partFiles(dest), std::vector<std::string>{});
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("Saved to")));
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("Error")));
  // Only the end is compared, so notes printed before the interrupt are allowed.
  EXPECT_THAT(r.err, ::testing::EndsWith("interrupted; the partial download was removed\n"));
}

TEST_F(GetTest, StandardOutputClosedEarlyEndsQuietly) {
  // 4 MiB is far more than a Linux pipe holds by default (64 KiB), so the CLI is still writing
  // when head has taken its 5 bytes and gone.
  const std::string big(4 << 20, 'x');
  base::Result<std::string> created = standin_->Admin("/_standin/resources", R"({"content":")" + big + R"("})");
  ASSERT_TRUE(created.has_value()) << created.error().Message();
  base::Result<base::json::Value> v = base::json::Parse(*created);
  ASSERT_TRUE(v.has_value() && v->Find("crid") != nullptr) << *created;

  testsupport::RunOptions o;
  o.clearEnv = true;
  o.env = standin_->UserEnv(home_.path());
  // The words after the script become $0 (the CLI) and $1 (the CRID), so neither needs quoting
  // inside it. PIPESTATUS exists in bash but not in plain sh, and its entry 0 is the CLI's own
  // status rather than that of head.
  testsupport::RunResult r = testsupport::RunProgram(
      {"/bin/bash", "-c", R"("$0" get "$1" --file - | head -c 5; echo " zarn=${PIPESTATUS[0]}")", ZARN_BINARY,
       std::string(v->Find("crid")->Text())},
      o);
  // Quietly: no message, and either a clean end or the usual end by SIGPIPE (141), never a hang
  // or an error status of its own.
  EXPECT_THAT(r.out, ::testing::AnyOf("xxxxx zarn=0\n", "xxxxx zarn=141\n"));
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("Error")));
}

// Refused before any request. Run inside the private namespace like the rest, so that even a
// regression that sends to the production endpoint reaches nothing.
TEST_F(GetTest, SharesAndGetsRefusedBeforeAnyRequest) {
  // Share and get must give the same text for the same mistake, so the expected messages are
  // shared between their cases.
  const std::string kBadCRID = "Error: a valid CRID is required; copy it from the resource listing\n";
  const std::string kTestOnProduction = "Error: cli: test CRID sent to the production endpoint without --yes";
  const std::string dest = home_.path() + "/never.txt";
  struct Case {
    std::vector<std::string> args;
    bool production;  // the default endpoint rather than the stand-in
    int status;
    // Compared from the first character of standard error, so nothing may be printed ahead of the
    // error.
    std::string errPrefix;
  };
  const Case cases[] = {
      {{"share", "notacrid"}, false, 8, kBadCRID},
      {{"get", "notacrid", "--file", dest}, false, 8, kBadCRID},
      {{"share", crid()}, true, 2, kTestOnProduction},
      {{"get", crid(), "--file", dest}, true, 2, kTestOnProduction},
      {{"share", crid(), "--ttl", "1.5s"},
       false,
       2,
       "Error: --ttl 1.5s must be a positive whole number of seconds"},
      {{"share", crid(), "--not-before", "2020-01-02T16:00:00Z", "--expires-at",
        "2020-01-02T17:00:00Z"},
       false,
       2,
       "Error: --not-before and --expires-at require whole-second RFC 3339 timestamps"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> env;
    if (c.production) env.push_back("ZARN_ENDPOINT=");
    const std::string before = activity();
    testsupport::RunResult r = zarn(c.args, env);
    EXPECT_EQ(activity(), before) << c.args[0] << ": a request was seen";
    EXPECT_EQ(r.status, c.status) << c.args[0] << " " << c.args[1] << "\n" << r.err;
    EXPECT_EQ(r.out, "") << c.args[0];
    EXPECT_THAT(r.err, ::testing::StartsWith(c.errPrefix)) << c.args[0];
  }
  // One check after the loop is enough: the get cases share this path, and none of them may create
  // it.
  EXPECT_FALSE(std::ifstream(dest).good());
}

// Sharing acts as this device: a device that cannot open (here: a half-set hub triple) stops
// share before it asks the service for anything.
TEST_F(GetTest, ShareStopsAtTheDeviceClient) {
  const std::string before = activity();
  // Built by hand because zarn() can replace or add a variable but not take one away.
  testsupport::RunOptions o;
  o.clearEnv = true;
  o.env = standin_->UserEnv(home_.path());
  // Removes the port and the key and leaves ZARN_CONNECTOR_HUB_HOST, which makes the triple half
  // set.
  std::erase_if(o.env, [](const std::string& e) {
    return e.starts_with("ZARN_CONNECTOR_HUB_PORT=") || e.starts_with("ZARN_CONNECTOR_HUB_SERVER_PUBLIC_KEY_B64=");
  });
  o.timeout = base::kSecond * 60;
  testsupport::RunResult r = testsupport::RunProgram({ZARN_BINARY, "share", crid()}, o);
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("Error: This Zarn CLI is missing required built-in connection settings, so local "
                               "sharing can't start."));
  EXPECT_EQ(activity(), before) << "a request was seen";
}

// Browser mode as a user at a terminal sees it: standard output on a pseudo-terminal (script(1)),
// and a browser that records the link it is given.
TEST_F(GetTest, BrowserModeOpensTheVerifiedLink) {
  const std::string opened = home_.path() + "/opened.txt";
  const std::string browser = home_.path() + "/recorder-browser";
  // The file holds a shell script that writes its first argument and a newline to opened.txt. The
  // doubled backslash leaves \n for printf to interpret. The stream closes at the end of the
  // statement, before the script is run.
  std::ofstream(browser) << "#!/bin/sh\nprintf '%s\\n' \"$1\" > \"" << opened << "\"\n";
  // A file made by ofstream has no execute permission, and the CLI has to be able to run this one.
  ASSERT_EQ(::chmod(browser.c_str(), 0700), 0);

  testsupport::RunOptions o;
  o.clearEnv = true;
  o.env = standin_->UserEnv(home_.path());
  o.env.push_back("ZARN_BROWSER=" + browser);
  o.timeout = base::kSecond * 60;
  // With -e, script ends with the command's own status, so the check below is on the CLI and not
  // on script. What the CLI writes to the terminal arrives in r.out.
  testsupport::RunResult r = testsupport::RunProgram(
      {"script", "-qec", std::string(ZARN_BINARY) + " get " + crid(), "/dev/null"}, o);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Ends with the newline that the recorder adds. The comparison below cuts it off and expects
  // "\r\n" instead, since a terminal turns "\n" into that pair.
  const std::string link = testsupport::ReadFile(opened);
  ASSERT_TRUE(link.starts_with("https://")) << link;
  // The terminal shows the same link first, then the publisher, then that it opens.
  EXPECT_TRUE(r.out.starts_with(link.substr(0, link.size() - 1) + "\r\n")) << r.out;
  EXPECT_THAT(r.out, HasSubstr("Publisher: \"Stand-in Publisher\""));
  EXPECT_THAT(r.out, HasSubstr("Opening it in your browser..."));
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("Error")));
}

// A file past the 64 MiB that the stand-in once held in memory, served from disk and saved whole.
// Sparse, with marks at both ends and on each side of the old limit, so that a lost or shifted
// piece shows.
TEST(GetLargeFile, ServedFromDiskAndSavedWhole) {
  // A base::Error is true when something failed. This test has no fixture, so it enters the
  // namespace itself; if the suite above has already done so, the call only repeats the checks.
  ASSERT_FALSE(e2e::EnterPrivateNetwork());
  testsupport::TempDir dir("zarn-e2e-large");
  const std::string served = dir.path() + "/large.bin";
  constexpr off_t kOldCap = off_t{64} << 20;
  // 67,108,864 + 4,103 = 67,112,967 bytes. The odd 7 keeps the end off a block boundary.
  const off_t size = kOldCap + 4096 + 7;
  // "edge" starts 3 bytes before the old limit, so its last letter is the first byte past it.
  // "past" follows directly, and "last" ends on the file's final byte.
  const std::pair<off_t, std::string_view> marks[] = {
      {0, "first"}, {kOldCap - 3, "edge"}, {kOldCap + 1, "past"}, {size - 4, "last"}};
  {
    int fd = ::open(served.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // Sets the length without writing data. The stretches between the marks read as zeros, so it
    // is the marks that would show a shift.
    ASSERT_EQ(::ftruncate(fd, size), 0);
    for (const auto& [at, text] : marks)
      ASSERT_EQ(::pwrite(fd, text.data(), text.size(), at), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }
  base::Result<std::unique_ptr<e2e::Standin>> standin =
      e2e::Standin::Start(ZARN_STANDIN_BINARY, dir.path(), served);
  ASSERT_TRUE(standin.has_value()) << standin.error().Message();
  testsupport::TempDir home("zarn-e2e-home");
  const std::string dest = home.path() + "/large.bin";
  testsupport::RunOptions o;
  o.clearEnv = true;
  o.env = (*standin)->UserEnv(home.path());
  o.timeout = base::kSecond * 120;
  testsupport::RunResult r =
      testsupport::RunProgram({ZARN_BINARY, "get", (*standin)->Get("crid"), "--file", dest}, o);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err + r.out, HasSubstr("(" + std::to_string(size) + " bytes)"));

  // Byte for byte, in pieces.
  int a = ::open(served.c_str(), O_RDONLY), b = ::open(dest.c_str(), O_RDONLY);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  // Pieces of 1 MiB: 64 full ones and a last one of 4,103 bytes.
  std::vector<char> x(1 << 20), y(1 << 20);
  off_t same = 0;
  for (;;) {
    ssize_t n = ::read(a, x.data(), x.size()), m = ::read(b, y.data(), y.size());
    // At a clean end both reads give 0. The n <= 0 test ends the loop there and also keeps a
    // failed read's -1 from being used as a length.
    if (n != m || n <= 0 || std::memcmp(x.data(), y.data(), static_cast<size_t>(n)) != 0) break;
    same += n;
  }
  ::close(a);
  ::close(b);
  // same grows by whole matching pieces, so on a mismatch it gives the start of the piece: a
  // difference at byte 1,500,000 is reported as 1,048,576.
  EXPECT_EQ(same, size) << "the saved file differs from the served one from this offset";
  struct stat st {};
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, size);
}

}  // namespace
