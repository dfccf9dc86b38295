#include <gtest/gtest.h>
#include <unistd.h>

#include <ext/stdio_filebuf.h>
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
    opts.readHidden = [this, typed](const base::Context&) {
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
    base::Result<std::string> got =
        readSecret(base::Background(), r.opts, "Key: ", "no API key provided", c.trimCROnly);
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
  base::Result<std::string> got =
      readSecret(base::Background(), longLine.opts, "Key: ", "no API key provided", false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "bufio.Scanner: token too long");
  EXPECT_NE(exitcode::FromError(got.error()), 2);
  secretRig exact(false, std::string(64 * 1024, 'k') + "\n");
  EXPECT_TRUE(readSecret(base::Background(), exact.opts, "Key: ", "x", false));
}

TEST(ReadSecretTest, HiddenPromptOnATerminal) {
  secretRig typed(true, "piped stays unread\n", std::string(" om_key \n"));
  base::Result<std::string> got =
      readSecret(base::Background(), typed.opts,
                 "Zarn API key (input hidden): ", "no API key provided", false);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "om_key");
  EXPECT_EQ(typed.err.str(), "Zarn API key (input hidden): \n");
  EXPECT_EQ(typed.hiddenReads, 1);

  secretRig empty(true, "", std::string("   "));
  got = readSecret(base::Background(), empty.opts, "Key: ", "no API key provided", false);
  ASSERT_FALSE(got);
  EXPECT_EQ(exitcode::FromError(got.error()), 2);

  secretRig failed(true, "", std::unexpected(base::Error(base::ErrEOF)));
  got = readSecret(base::Background(), failed.opts, "Key: ", "no API key provided", false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "read hidden input: EOF");
  EXPECT_TRUE(base::Is(got.error(), base::ErrEOF));
  EXPECT_EQ(failed.err.str(), "Key: \n") << "the line feed follows a failed read too";

  // A prompt that cannot be written ends the read before anything is typed.
  secretRig broken(true, "", std::string("om_key"));
  broken.err.setstate(std::ios::badbit);
  EXPECT_FALSE(readSecret(base::Background(), broken.opts, "Key: ", "x", false));
  EXPECT_EQ(broken.hiddenReads, 0);
}

// An interrupt ends the read at the hidden prompt (through the context it is given) and while a
// pipe that stays open is read, as a cancellation.
TEST(ReadSecretTest, InterruptEndsTheRead) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();

  secretRig typed(true, "");
  typed.opts.readHidden = [](const base::Context& c) -> base::Result<std::string> {
    if (base::Error err = c.Err()) return std::unexpected(err);
    return std::string("om_key");
  };
  base::Result<std::string> got = readSecret(ctx, typed.opts, "Key: ", "x", false);
  ASSERT_FALSE(got);
  EXPECT_EQ(exitcode::FromError(got.error()), 130);
  EXPECT_EQ(typed.err.str(), "Key: \n");

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The reader task outlives the read: its stream stays alive for the rest of the process.
  static auto* buf = new __gnu_cxx::stdio_filebuf<char>(fds[0], std::ios::in);
  static auto* open = new std::istream(buf);
  secretRig piped(false, "");
  piped.opts.streams.In = open;
  got = readSecret(ctx, piped.opts, "Key: ", "x", false);
  ASSERT_FALSE(got);
  EXPECT_EQ(exitcode::FromError(got.error()), 130);
  EXPECT_EQ(piped.err.str(), "");
  ::close(fds[1]);  // lets the reader task end
}

}  // namespace
}  // namespace cli::cmd
