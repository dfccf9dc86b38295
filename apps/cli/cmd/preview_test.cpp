// The preview, publisher, origin-header and identity commands against the stand-in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apps/cli/api/resource_fixture_testing.h"
#include "apps/cli/cmd/commands.h"
#include "apps/cli/cmd/harness_testing.h"

namespace cli::cmd {
namespace {

using ::testing::HasSubstr;

class ResourceCommandTest : public api::testing::ResourceStandinSuite {
 protected:
  // Runs the command over the stand-in's account client; in is standard input.
  int exec(Harness& h, std::vector<std::string> args, std::string in = "") {
    // Input is loaded before the run, so a command that reads standard input meets either this
    // text or an immediate end of input, and a test never waits for typing.
    h.in.str(in);
    // Copied into a local so that the callback stored in the harness owns a share of the client
    // and does not capture the fixture itself.
    std::shared_ptr<ServiceClient> client = client_;
    h.extra.push_back([client](globalOpts& o) {
      o.openAPIClient = [client](const base::Context&) -> base::Result<std::shared_ptr<ServiceClient>> { return client; };
    });
    return h.exec(std::move(args));
  }

  // The bodies of the requests of this test with the given method.
  std::vector<std::string> bodies(std::string_view method) const {
    // Bodies keep the order of seen(), so an index into the result follows the order of the
    // matching requests there.
    std::vector<std::string> out;
    for (const auto& r : seen()) {
      if (r.method == method) out.push_back(r.body);
    }
    return out;
  }
};

// Each row is one run on the same resource. A refused row must leave no request at all, and an
// accepted row exactly one PATCH that carries the cleaned value.
TEST_F(ResourceCommandTest, PreviewSetChecksTheNameBeforeAnyCall) {
  standin::ManagedIdentity id = add();
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    int status;
    std::string patch;  // the PATCH body, when one is sent
  } cases[] = {
      {"101 characters", {"--name", std::string(101, 'a')}, 2, ""},
      {"line break", {"--name", "a\nb"}, 2, ""},
      {"no flag", {}, 2, ""},
      {"trimmed", {"--name", "  My app  "}, 0, "\"name\":\"My app\""},
      {"empty description", {"--description", ""}, 0, "\"description\":\"\""},
  };
  for (const Case& c : cases) {
    // Starts a fresh window of requests for this row; otherwise the PATCH of an earlier row would
    // be counted again below.
    markSeen();
    Harness h;
    std::vector<std::string> args = {"preview", "set", id.crid};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    EXPECT_EQ(exec(h, args), c.status) << c.name << ": " << h.err.str();
    std::vector<std::string> patches = bodies("PATCH");
    if (c.status != 0) {
      // Stricter than an empty patches list: not even a read may have been sent before the flags
      // were refused.
      EXPECT_TRUE(seen().empty()) << c.name;
      continue;
    }
    ASSERT_EQ(patches.size(), 1u) << c.name;
    EXPECT_THAT(patches[0], HasSubstr(c.patch)) << c.name;
    // With --description alone the body must leave the name key out, so setting one field does not
    // send a value for the other.
    if (c.name == "empty description") EXPECT_THAT(patches[0], ::testing::Not(HasSubstr("\"name\""))) << c.name;
  }
}

TEST_F(ResourceCommandTest, PreviewRemoveOfAnUnknownMediaIDChangesNothing) {
  standin::ManagedIdentity id = add();
  Harness h;
  EXPECT_EQ(exec(h, {"preview", "remove", id.crid, "media_nope"}), 2);
  EXPECT_THAT(h.err.str(), HasSubstr("media ID not found; read zarn preview get first"));
  // The single request is the read that looks for media_nope; the command stops there, so no PATCH
  // follows.
  EXPECT_EQ(seen().size(), 1u);
  EXPECT_TRUE(bodies("PATCH").empty());

  // The file does not exist either, yet the message is about --alt, which shows that the missing
  // flag is reported ahead of the missing file.
  Harness noAlt;
  EXPECT_EQ(exec(noAlt, {"preview", "upload", id.crid, "/nonexistent.png"}), 2);
  EXPECT_THAT(noAlt.err.str(), HasSubstr("provide --alt to describe the image or clip"));
}

// Four outcomes with their exit statuses: 5 when the endpoint answers 404, 8 when the service
// refuses the name, 2 when the name is empty and 0 on success. The final success also needs the
// 400 fault to have been used up by the "Acme" run.
TEST_F(ResourceCommandTest, PublisherRefusals) {
  srv_->Faults().Add(fault("GET", "/v1/me/publisher", 404));
  Harness unsupported;
  EXPECT_EQ(exec(unsupported, {"publisher"}), 5);
  EXPECT_THAT(unsupported.err.str(), HasSubstr("this Zarn endpoint doesn't support publisher names yet"));

  standin::Fault refused = fault("PATCH", "/v1/me/publisher", 400);
  // The detail text "too fancy" has to come back in the message, so the body uses the service's
  // error shape and is labelled as JSON.
  refused.body = R"({"error":{"code":"invalid_publisher_name","title":"Bad Request","detail":"too fancy"}})";
  refused.headers = {{"Content-Type", "application/json"}};
  srv_->Faults().Add(std::move(refused));
  Harness named;
  EXPECT_EQ(exec(named, {"publisher", "set", "Acme"}), 8);
  EXPECT_THAT(named.err.str(), HasSubstr("that publisher name can't be used: too fancy"));

  Harness empty;
  EXPECT_EQ(exec(empty, {"publisher", "set", ""}), 2);

  Harness set;
  EXPECT_EQ(exec(set, {"publisher", "set", "Acme Research", "-o", "json"}), 0) << set.err.str();
  EXPECT_THAT(set.out.str(), HasSubstr("\"name\": \"Acme Research\""));
}

TEST_F(ResourceCommandTest, OriginHeaderReadsAndChecksTheSecret) {
  standin::ManagedIdentity id = add();
  struct Case {
    std::string name, header, in;
    int status;
    // An empty err matches whatever was printed, so those rows check the status alone.
    std::string err;
  } cases[] = {
      {"reserved name", "Host", "secret\n", 2, ""},
      {"trailing blank", "X-Api-Key", "secret \n", 2, ""},
      {"empty input", "X-Api-Key", "", 2, "no origin header value provided"},
      {"CRLF", "X-Api-Key", "secret\r\n", 0, ""},
  };
  for (const Case& c : cases) {
    markSeen();
    Harness h;
    EXPECT_EQ(exec(h, {"origin-header", "set", id.crid, c.header}, c.in), c.status) << c.name << ": " << h.err.str();
    EXPECT_THAT(h.err.str(), HasSubstr(c.err)) << c.name;
    if (c.status != 0) {
      EXPECT_TRUE(seen().empty()) << c.name;
      continue;
    }
    ASSERT_EQ(bodies("PATCH").size(), 1u) << c.name;
    // The CRLF row sends "secret\r\n" and must arrive as exactly "secret": both line-end
    // characters are removed, while the blank in "secret \n" is refused, not trimmed.
    EXPECT_THAT(bodies("PATCH")[0], HasSubstr("\"value\":\"secret\"")) << c.name;
    // The value must not be echoed on either output stream, even when the command succeeds.
    EXPECT_THAT(h.out.str() + h.err.str(), ::testing::Not(HasSubstr("secret"))) << c.name;
  }
  // An answer that shows another header name does not confirm the change.
  std::string target;
  // The last row of the table succeeded, so seen() still holds its PATCH, whose target is the
  // address to prepare the next answer for.
  for (const auto& r : seen()) {
    if (r.method == "PATCH") target = r.target;
  }
  ASSERT_FALSE(target.empty());
  patchNext("PATCH", target, R"({"origin_header_name":"X-Other"})");
  Harness other;
  EXPECT_EQ(exec(other, {"origin-header", "set", id.crid, "X-Api-Key"}, "secret\n"), 10) << other.err.str();

  // A refused name is refused before standard input is read.
  Harness host;
  host.in.str("secret\n");
  host.extra.push_back([client = client_](globalOpts& o) {
    o.openAPIClient = [client](const base::Context&) -> base::Result<std::shared_ptr<ServiceClient>> { return client; };
  });
  EXPECT_EQ(host.exec({"origin-header", "set", id.crid, "Host"}), 2);
  // Position 0 means that not one byte was taken; the table row for Host could not show this,
  // since it checks just the status.
  EXPECT_EQ(host.in.tellg(), 0);
}

// Tells an absent signed_identity from one that is false: absent ends status with 10, whereas
// false is a known state that enable can turn to true.
TEST_F(ResourceCommandTest, Identity) {
  standin::ManagedIdentity unsaid = add({.target_url = "https://unsaid.example.test/"});
  Harness status;
  EXPECT_EQ(exec(status, {"identity", "status", unsaid.crid}), 10);
  EXPECT_THAT(status.err.str(), HasSubstr("this service does not report signed identity support"));

  standin::ManagedIdentity id =
      add({.target_url = "https://said.example.test/", .is_private = true, .signed_identity = false});
  Harness enable;
  EXPECT_EQ(exec(enable, {"identity", "enable", id.crid, "-o", "json"}), 0) << enable.err.str();
  EXPECT_THAT(enable.out.str(), HasSubstr("\"signed_identity\": true"));
}

}  // namespace
}  // namespace cli::cmd
