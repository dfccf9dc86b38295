#include <gtest/gtest.h>

#include <sstream>

#include "apps/cli/cmd/commands.h"
#include "apps/cli/exitcode/exitcode.h"

namespace cli::cmd {
namespace {

struct secretRig {
  std::istringstream in;
  std::ostringstream err;
  output::OStreamWriter errW{&err};
  globalOpts opts;
  int hiddenReads = 0;

  secretRig(bool tty, std::string input, base::Result<std::string> typed = std::string()) : in(std::move(input)) {
    opts.streams = output::Streams{&in, nullptr, &errW, tty, false, true};
    opts.readHidden = [this, typed] {
      ++hiddenReads;
      return typed;
    };
  }
};

TEST(ReadSecretTest, PipedFirstLine) {
  struct Case {
    std::string input;
    bool trimCROnly;
    std::string want;  // empty: the usage error
  } cases[] = {
      {"om_key\r\nsecond line\n", false, "om_key"},
      {"  om_key \t\n", false, "om_key"},
      {"  value \r\n", true, "  value "},
      {"value\r\r\n", true, "value\r"},  // only one carriage return goes
      {"last line without newline", false, "last line without newline"},
      {"", false, ""},
      {"\nom_key\n", false, ""},  // an empty first line: the second is never read
      {" \t\r\n", false, ""},
  };
  for (const Case& c : cases) {
    secretRig r(false, c.input);
    base::Result<std::string> got = readSecret(r.opts, "Key: ", "no API key provided", c.trimCROnly);
    EXPECT_EQ(r.hiddenReads, 0);
    EXPECT_EQ(r.err.str(), "") << "nothing is prompted on a pipe";
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.input;
      EXPECT_EQ(got.error().Message(), "no API key provided");
      EXPECT_EQ(exitcode::FromError(got.error()), 2);
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
  // A first line longer than 64 KiB is refused as it is, not as empty input.
  secretRig longLine(false, std::string(64 * 1024 + 1, 'k') + "\n");
  base::Result<std::string> got = readSecret(longLine.opts, "Key: ", "no API key provided", false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "bufio.Scanner: token too long");
  EXPECT_NE(exitcode::FromError(got.error()), 2);
  secretRig exact(false, std::string(64 * 1024, 'k') + "\n");
  EXPECT_TRUE(readSecret(exact.opts, "Key: ", "x", false));
}

TEST(ReadSecretTest, HiddenPromptOnATerminal) {
  secretRig typed(true, "piped stays unread\n", std::string(" om_key \n"));
  base::Result<std::string> got = readSecret(typed.opts, "Zarn API key (input hidden): ", "no API key provided", false);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "om_key");
  EXPECT_EQ(typed.err.str(), "Zarn API key (input hidden): \n");
  EXPECT_EQ(typed.hiddenReads, 1);

  secretRig empty(true, "", std::string("   "));
  got = readSecret(empty.opts, "Key: ", "no API key provided", false);
  ASSERT_FALSE(got);
  EXPECT_EQ(exitcode::FromError(got.error()), 2);

  secretRig failed(true, "", std::unexpected(base::Error(base::ErrEOF)));
  got = readSecret(failed.opts, "Key: ", "no API key provided", false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "read hidden input: EOF");
  EXPECT_TRUE(base::Is(got.error(), base::ErrEOF));
  EXPECT_EQ(failed.err.str(), "Key: \n") << "the line feed follows a failed read too";

  // A prompt that cannot be written ends the read before anything is typed.
  secretRig broken(true, "", std::string("om_key"));
  broken.err.setstate(std::ios::badbit);
  EXPECT_FALSE(readSecret(broken.opts, "Key: ", "x", false));
  EXPECT_EQ(broken.hiddenReads, 0);
}

}  // namespace
}  // namespace cli::cmd
