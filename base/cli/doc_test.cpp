/*
 * Compares the man and Markdown generators' output with expected text built from a demo command
 * tree. One page of each format is compared as a whole, which fixes its layout. The tree tests
 * write a page set into a temporary directory, then check the file names and selected contents.
 * Man pages from the tree also go through groff, so the groff program must be installed for that
 * test to pass.
 */
#include "base/cli/doc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "base/cli/testdata/demo_tree.h"
#include "testsupport/run.h"
#include "testsupport/temp_dir.h"

namespace base::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::ReadFile;
using testsupport::RunProgram;
using testsupport::RunResult;
using testsupport::TempDir;

// The time is fixed so that the page date is the same on each run: 1700000000 falls in November
// 2023, which the expected page shows as "Nov 2023".
const ManHeader kHeader{"DEMO", "1", Time::FromUnix(1700000000, 0), "Example", ""};

// Gives bare file names, not paths. Collecting them in a set keeps the comparisons independent of
// the order in which the directory is read.
std::set<std::string> Files(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Renders a page the way man does, with every groff warning on; the output is returned without
// the overstriking that marks bold and underlined text.
RunResult Groff(const std::string& page) {
  // UTF-8 output lets the tests look for the dash and the accented letter as the same bytes they
  // put in.
  RunResult r = RunProgram({"groff", "-man", "-Tutf8", "-ww", page});
  EXPECT_NE(r.status, 127) << "groff is missing: run scripts/bootstrap";
  std::string plain;
  for (char c : r.out) {
    // A bold N arrives as N, backspace, N: the backspace drops the first N and the second one is
    // kept, leaving a single N.
    if (c == '\b' && !plain.empty()) {
      plain.pop_back();
    } else {
      plain += c;
    }
  }
  r.out = plain;
  return r;
}

TEST(Man, PageGolden) {
  auto root = demo::NewRoot();
  Command& serve = *root->Find({"serve"}).cmd;
  // The whole page is compared, so escaping counts too: hyphens appear as \-. A boolean's default
  // stands in brackets because its value may be left out.
  EXPECT_EQ(ManPage(serve, kHeader), R"(.nh
.TH "DEMO" "1" "Nov 2023" "Example" ""
.SH NAME
demo\-serve \- Run the server
.SH SYNOPSIS
\fBdemo serve [flags]\fR
.SH DESCRIPTION
Serve runs the server in the foreground until it is stopped.
.SH OPTIONS
.TP
\fB\-\-allow\fR=[]
allowed hosts, comma\-separated
.TP
\fB\-\-config\fR=""
configuration file
.TP
\fB\-\-dry\-run\fR[=false]
check the configuration and exit
.TP
\fB\-h\fR, \fB\-\-help\fR[=false]
help for serve
.TP
\fB\-p\fR, \fB\-\-port\fR=8080
port to listen on
.TP
\fB\-\-root\fR=""
directory to serve
.TP
\fB\-\-tag\fR=[]
tag stored with the server (repeatable)
.TP
\fB\-\-timeout\fR=30s
how long to wait for a request
.SH OPTIONS INHERITED FROM PARENT COMMANDS
.TP
\fB\-o\fR, \fB\-\-output\fR=""
output format: text or json
.TP
\fB\-\-profile\fR=""
configuration profile name
.TP
\fB\-v\fR, \fB\-\-verbose\fR[=false]
print more
.SH EXAMPLE
.PP
.RS
.nf
  demo serve \-\-port 9000
  demo serve \-\-config site.yaml
.fi
.RE
.SH SEE ALSO
\fBdemo\fR(1)
)");
}

TEST(Man, TreeRendersWithoutWarnings) {
  auto root = demo::NewRoot();
  // Text that roff would misread if it were copied as it is.
  Command& start = *root->Find({"start"}).cmd;
  start.short_help = "Start a service \xe2\x80\x94 or \"two\"";
  // A leading dot or apostrophe marks a roff request, and \fB switches the font. Each must come
  // out as plain text, and the blank line must still separate two paragraphs.
  start.long_help =
      "Starts it.\n.SH not a macro\n'neither this\n\nA second paragraph with a \\fBbackslash\\fR,\n"
      "\ttabs and caf\xc3\xa9.";
  TempDir dir;
  ManHeader header = kHeader;
  // The source is a quoted argument of .TH, where a bare quote would end the argument early.
  header.source = "Ex\"ample";
  // An Error is true when it holds a failure. ASSERT stops the test here because the later checks
  // read the written files.
  ASSERT_FALSE(GenManTree(*root, header, dir.path()));
  // One page per visible command, named by its path; hidden commands and help have none.
  EXPECT_EQ(Files(dir.path()), (std::set<std::string>{"demo.1", "demo-completion.1", "demo-rules.1",
                                                      "demo-rules-create.1", "demo-rules-list.1", "demo-serve.1",
                                                      "demo-start.1", "demo-status.1"}));
  for (const std::string& name : Files(dir.path())) {
    SCOPED_TRACE(name);
    RunResult r = Groff(dir.path() + "/" + name);
    EXPECT_EQ(r.status, 0);
    // With the warnings on, groff reports doubtful input on its error stream, so that stream has
    // to be empty as well as the status zero.
    EXPECT_EQ(r.err, "");
    EXPECT_THAT(r.out, HasSubstr("NAME"));
  }
  RunResult r = Groff(dir.path() + "/demo-start.1");
  EXPECT_THAT(r.out, HasSubstr("demo-start - Start a service \xe2\x80\x94 or \"two\""));
  EXPECT_THAT(r.out, HasSubstr(".SH not a macro"));
  EXPECT_THAT(r.out, HasSubstr("'neither this"));
  EXPECT_THAT(r.out, HasSubstr("\\fBbackslash\\fR"));
  EXPECT_THAT(r.out, HasSubstr("caf\xc3\xa9"));
  // The parent comes first, then the subcommands, with a comma after each entry but the last.
  EXPECT_THAT(ReadFile(dir.path() + "/demo-rules.1"), HasSubstr("\\fBdemo\\fR(1),\n\\fBdemo\\-rules\\-create\\fR(1),\n"
                                                                "\\fBdemo\\-rules\\-list\\fR(1)\n"));
}

TEST(Man, WriteErrorsNameTheFile) {
  auto root = demo::NewRoot();
  TempDir dir;
  std::string missing = dir.path() + "/missing";
  // The directory was not created, so the first open fails. The name in the message is a
  // subcommand's page, not demo.1, which shows that subcommands are written before their parent.
  EXPECT_THAT(GenManTree(*root, kHeader, missing).Message(), HasSubstr("open " + missing + "/demo-completion.1: "));
  EXPECT_TRUE(Is(GenMarkdownTree(*root, missing), ErrNotExist));
}

TEST(Markdown, PageAndTree) {
  auto root = demo::NewRoot();
  EXPECT_EQ(MarkdownPage(*root->Find({"rules", "create"}).cmd), R"(## demo rules create

Create a rule

```
demo rules create <name> [<description>] [flags]
```

### Options

```
  -h, --help          help for create
      --mode string   who can open it: public or private (default "public")
```

### Options inherited from parent commands

```
  -o, --output string    output format: text or json
      --profile string   configuration profile name
  -v, --verbose          print more
```

### SEE ALSO

* [demo rules](demo_rules.md)	 - Manage access rules

)");
  TempDir dir;
  ASSERT_FALSE(GenMarkdownTree(*root, dir.path()));
  // Markdown names join the command path with underscores, where man page names use hyphens.
  EXPECT_EQ(Files(dir.path()), (std::set<std::string>{"demo.md", "demo_completion.md", "demo_rules.md",
                                                      "demo_rules_create.md", "demo_rules_list.md", "demo_serve.md",
                                                      "demo_start.md", "demo_status.md"}));
  std::string top = ReadFile(dir.path() + "/demo.md");
  EXPECT_THAT(top, HasSubstr("* [demo rules](demo_rules.md)\t - Manage access rules\n"));
  EXPECT_THAT(top, Not(HasSubstr("secret")));
}

}  // namespace
}  // namespace base::cli
