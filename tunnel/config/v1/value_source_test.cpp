/*
 * Checks value sources at two levels. The first test runs a table of good and bad sources through
 * Validate, and requires Resolve to give the same error for the bad ones without starting a
 * program. The second resolves real files and real commands, each row carrying its own check of
 * the result. It also bounds the time taken and looks for child processes left behind.
 */
#include "tunnel/config/v1/value_source.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>

#include "base/context.h"
#include "testsupport/temp_dir.h"

namespace tunnel::config::v1 {
namespace {

using ::testing::HasSubstr;

// Nothing is validated here, so the tests can also build broken sources, such as one with an empty
// path.
ValueSource fileSource(std::string path) {
  return ValueSource{.Type = "file", .File = FileSource{.Path = std::move(path)}};
}

ValueSource execSource(std::string command, std::vector<std::string> args,
                       std::vector<ExecEnvVar> env = {}) {
  return ValueSource{
      .Type = "exec",
      .Exec = ExecSource{.Command = std::move(command), .Args = std::move(args), .Env = env}};
}

TEST(ValueSource, Validation) {
  testsupport::TempDir dir;
  // Two rows below pair a touch of this path with a bad env name. If Resolve ran the command
  // despite the error, the file would exist at the end.
  std::string marker = dir.Join("ran");
  // The first bad env item decides the error: "A=B" comes before the empty name, so the "="
  // message is expected. "File" with a capital fails because types are compared exactly.
  struct Case {
    ValueSource vs;
    std::string_view err;
  } cases[] = {
      {fileSource("/some/file"), ""},
      {execSource("printf", {}), ""},
      {ValueSource{.Type = "exec"}, "exec configuration is required when type is 'exec'"},
      {ValueSource{.Type = "file"}, "file configuration is required when type is 'file'"},
      {fileSource(""), "file path cannot be empty"},
      {execSource("", {}), "exec command cannot be empty"},
      {execSource("touch", {marker}, {{"A", "1"}, {"", "x"}}), "exec env name cannot be empty"},
      {execSource("touch", {marker}, {{"A=B", "x"}, {"", "y"}}),
       "exec env name cannot contain '='"},
      {ValueSource{.Type = "File", .File = FileSource{.Path = "/x"}},
       "unsupported value source type: File (only 'file' and 'exec' are supported)"},
      {ValueSource{}, "unsupported value source type:  (only 'file' and 'exec' are supported)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.vs.Validate().Message(), c.err);
    // Good rows stop at Validate, since /some/file need not exist.
    if (!c.err.empty()) {
      auto got = c.vs.Resolve(base::Background());
      // The assertion guards the next line: error() may be called only on a result that holds no
      // value.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
  // A source that fails validation runs nothing.
  EXPECT_NE(::access(marker.c_str(), F_OK), 0);

  // The cast picks the overload; a bare nullptr would fit all three pointer types equally well.
  EXPECT_EQ(Validate(static_cast<const ValueSource*>(nullptr)).Message(),
            "valueSource cannot be nil");
  EXPECT_EQ(Validate(static_cast<const FileSource*>(nullptr)).Message(),
            "fileSource cannot be nil");
  EXPECT_EQ(Validate(static_cast<const ExecSource*>(nullptr)).Message(),
            "execSource cannot be nil");
}

TEST(ValueSource, ResolveWithRealPrograms) {
  testsupport::TempDir dir;
  std::string token_file = dir.WriteFile("token", "s3cret-token\n");
  std::string missing = dir.Join("missing");
  // Set before any command runs, so that children can inherit "outer" and one row can replace it
  // with "inner".
  ASSERT_EQ(::setenv("ZARN_VALUE_SOURCE_TEST", "outer", 1), 0);

  struct Case {
    std::string_view name;
    ValueSource vs;
    base::Duration cancel_after;  // the context's time-out; 0: none
    std::function<void(const base::Result<std::string>&)> check;
  } cases[] = {
      {"printf by name, output trimmed",
       execSource("printf", {"  %s\\n\\n", "tok-en"}),
       {},
       [](const base::Result<std::string>& got) {
         // An ASSERT inside a lambda leaves only that lambda, so the remaining rows still run.
         ASSERT_TRUE(got) << got.error().Message();
         // printf itself expands the two \n escapes, printing two spaces, "tok-en" and two
         // newlines. Trimming leaves the six characters.
         EXPECT_EQ(*got, "tok-en");
       }},
      {"env by path, one item replaces the inherited variable",
       execSource("/usr/bin/env", {}, {{"ZARN_VALUE_SOURCE_TEST", "inner"}, {"EXTRA", "e"}}),
       {},
       [](const base::Result<std::string>& got) {
         ASSERT_TRUE(got) << got.error().Message();
         EXPECT_THAT(*got, HasSubstr("ZARN_VALUE_SOURCE_TEST=inner"));
         EXPECT_THAT(*got, HasSubstr("EXTRA=e"));
         EXPECT_THAT(*got, ::testing::Not(HasSubstr("ZARN_VALUE_SOURCE_TEST=outer")));
         // The second search starts one past the first hit and must find nothing, which proves the
         // variable appears once. Programs may disagree on which of two duplicates counts.
         size_t first = got->find("ZARN_VALUE_SOURCE_TEST=");
         EXPECT_EQ(got->find("ZARN_VALUE_SOURCE_TEST=", first + 1), std::string::npos);
       }},
      {"without items the environment is inherited",
       execSource("env", {}),
       {},
       [](const base::Result<std::string>& got) {
         ASSERT_TRUE(got) << got.error().Message();
         EXPECT_THAT(*got, HasSubstr("ZARN_VALUE_SOURCE_TEST=outer"));
       }},
      {"exit status 3, standard error and output kept out of the error",
       execSource("sh", {"-c", "echo out-secret; echo err-text >&2; exit 3"}),
       {},
       [](const base::Result<std::string>& got) {
         ASSERT_FALSE(got);
         // Comparing the whole message also shows that the arguments are left out, as the script
         // text itself contains "out-secret".
         EXPECT_EQ(got.error().Message(), "failed to execute command sh: exit status 3");
       }},
      {"a program not on the search path",
       execSource("zarn-no-such-program", {}),
       {},
       [](const base::Result<std::string>& got) {
         ASSERT_FALSE(got);
         EXPECT_THAT(got.error().Message(),
                     HasSubstr("failed to execute command zarn-no-such-program: "));
       }},
      {"sleep ended by its context after 50 ms", execSource("sleep", {"30"}),
       base::kMillisecond * 50,
       [](const base::Result<std::string>& got) {
         ASSERT_FALSE(got);
         EXPECT_THAT(got.error().Message(), HasSubstr("failed to execute command sleep: "));
         // The cause must be the context's own error, not the exit status of the killed process.
         EXPECT_EQ(got.error().Message(),
                   "failed to execute command sleep: context deadline exceeded");
       }},
      {"a file with a trailing newline",
       fileSource(token_file),
       {},
       [](const base::Result<std::string>& got) {
         ASSERT_TRUE(got) << got.error().Message();
         EXPECT_EQ(*got, "s3cret-token");
       }},
      {"a missing file",
       fileSource(missing),
       {},
       [&](const base::Result<std::string>& got) {
         ASSERT_FALSE(got);
         EXPECT_THAT(got.error().Message(), HasSubstr("failed to read file " + missing + ": "));
         EXPECT_THAT(got.error().Message(), HasSubstr("no such file or directory"));
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A zero duration selects a context without a deadline. Both calls return a context and its
    // cancel function, so the loop treats them alike.
    auto [ctx, cancel] = c.cancel_after != base::Duration{}
                             ? base::WithTimeout(base::Background(), c.cancel_after)
                             : base::WithCancel(base::Background());
    auto start = std::chrono::steady_clock::now();
    auto got = c.vs.Resolve(ctx);
    // Five seconds is far below the 30 that sleep asks for, so passing means the time-out really
    // ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    cancel();
    c.check(got);
    // Every program has been reaped.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  }
  ::unsetenv("ZARN_VALUE_SOURCE_TEST");
}

}  // namespace
}  // namespace tunnel::config::v1
