/*
 * Runs the key lookup, the shape check and both file readers, mostly against real files in
 * temporary directories, and compares error texts in full. Rows of FileCase go through
 * runFileCases, which has makeFile build the file, calls the reader it was given and checks the
 * value or the message. The swap tests install a process-wide hook through SwapBeforeOpen, whose
 * destructor must run before other tests open files.
 */
#include "apps/cli/auth/auth.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "apps/cli/auth/auth_internal.h"
#include "testsupport/temp_dir.h"

namespace cli::auth {
namespace {

// 8 prefix characters and 43 more make 51, the shortest key that is accepted.
const std::string kKey = "om_live_" + std::string(43, 'A');
// Has 45 characters after the prefix and draws on each permitted class: lower case, upper case,
// digits, hyphen and underscore.
const std::string kTestKey = "om_test_abcdefghijklmnopqrstuvwxyz-_0123456789ABCDEFG";

// Another user to hand a file to; only root may do that.
constexpr uid_t kOtherUser = 65534;

// How a case's file is reached.
enum class Layout { kPlain, kSymlink, kHardLink, kOtherOwner, kDirectory, kMissing };

// The tables fill this aggregate by position, so reordering or inserting a field changes the
// meaning of their rows.
struct FileCase {
  std::string name;
  std::string content;
  unsigned mode = 0600;
  Layout layout = Layout::kPlain;
  // The path given to the reader; empty means the file's own path.
  std::string path;
  // The result: the value read, or (with wantErr) a text the error must equal.
  std::string want;
  bool wantErr = false;
};

// Makes the case's file in dir and returns the path to read, or "" when the case needs root.
std::string makeFile(const testsupport::TempDir& dir, const FileCase& c) {
  // The plain file is written for each layout, even those that then point the reader at another
  // name.
  std::string target = dir.WriteFile("f", c.content, c.mode);
  switch (c.layout) {
    case Layout::kPlain:
      break;
    case Layout::kSymlink:
      EXPECT_EQ(::symlink(target.c_str(), dir.Join("link").c_str()), 0);
      // The reader gets the link's own path, so its lstat sees a symbolic link and not the private
      // file behind it.
      target = dir.Join("link");
      break;
    case Layout::kHardLink:
      // The path stays the same; what changes is the file's link count, now 2.
      EXPECT_EQ(::link(target.c_str(), dir.Join("second").c_str()), 0);
      break;
    case Layout::kOtherOwner:
      if (::geteuid() != 0) return "";
      // A group of -1 leaves the group as it is, so the owner is the one thing handed over.
      EXPECT_EQ(::chown(target.c_str(), kOtherUser, static_cast<gid_t>(-1)), 0);
      // chown may clear set-id bits, so the case's mode is applied again afterwards.
      EXPECT_EQ(::chmod(target.c_str(), c.mode), 0);
      break;
    case Layout::kDirectory:
      EXPECT_EQ(::mkdir(dir.Join("d").c_str(), 0700), 0);
      target = dir.Join("d");
      break;
    case Layout::kMissing:
      // Nothing is created under this name, so the lstat fails with ENOENT.
      target = dir.Join("missing");
      break;
  }
  // A path given in the case wins over the file just made. Such rows test the path rule, which
  // refuses them before the file system is consulted.
  return c.path.empty() ? target : c.path;
}

// Read is any callable that takes the path and returns a Result holding a string, which lets both
// readers share this loop.
template <class Read>
void runFileCases(const std::vector<FileCase>& cases, Read read) {
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case keeps the fixed names f, link, second and d from colliding.
    testsupport::TempDir dir("zarn-auth");
    const std::string path = makeFile(dir, c);
    if (path.empty()) continue;  // needs root
    auto got = read(path);
    if (c.wantErr) {
      // A failed ASSERT leaves the whole function, so the remaining rows do not run; it also keeps
      // error() from being called on a result that holds a value.
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().Message(), c.want);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// Replaces the file between the first look at it and the open: the path then names another
// inode with the same content and mode.
class SwapBeforeOpen {
 public:
  SwapBeforeOpen() {
    // The ASSERTs inside return from this lambda only. The reader carries on after a failed step,
    // with the failure already recorded.
    setBeforeOpenHook([](std::string_view path) {
      const std::string p(path);
      const std::string tmp = p + ".new";
      struct stat st{};
      // Mode and times are taken now because the old name is about to be removed.
      ASSERT_EQ(::stat(p.c_str(), &st), 0);
      // The second name also keeps the old inode in use, so the file system cannot give its number
      // to the new file and hide the swap.
      ASSERT_EQ(::link(p.c_str(), tmp.c_str()), 0);  // keep the content under a new name...
      ASSERT_EQ(::unlink(p.c_str()), 0);
      // ...copy it to a fresh inode at the old name.
      FILE* in = ::fopen(tmp.c_str(), "rb");
      // The name is free at this point, so opening it for writing creates a new inode instead of
      // truncating the old one.
      FILE* out = ::fopen(p.c_str(), "wb");
      char buf[4096];
      size_t n;
      while ((n = ::fread(buf, 1, sizeof buf, in)) > 0) ::fwrite(buf, 1, n, out);
      ::fclose(in);
      ::fclose(out);
      ::chmod(p.c_str(), st.st_mode & 07777);
      // Times are restored after the streams are closed, since flushing written data would move
      // the modification time again. With content, mode and modification time carried over, the
      // inode number is what gives the swap away.
      struct timespec times[2] = {st.st_atim, st.st_mtim};
      ::utimensat(AT_FDCWD, p.c_str(), times, 0);
      ::unlink(tmp.c_str());
    });
  }
  // The hook is process-wide, so leaving it in place would swap files under later tests as well.
  ~SwapBeforeOpen() { setBeforeOpenHook(nullptr); }
};

TEST(ResolveTest, Sources) {
  testsupport::TempDir dir("zarn-auth");
  const std::string keyFile = dir.WriteFile("key", kTestKey + "\n", 0600);
  struct Case {
    std::string name;
    base::env::MapEnv env;
    std::string wantKey;
    std::string wantSource;
    // Null means that the case must succeed; otherwise it points at the kind that the error must
    // match.
    const base::Kind* wantErr = nullptr;
  };
  const std::string missing = dir.Join("missing");
  // The conflict row names a missing file to show that the clash is found without reading it. The
  // padded path exists apart from its last blank, so its refusal shows that the path is not
  // trimmed.
  const Case cases[] = {
      {"key alone, trimmed", {{"ZARN_API_KEY", "  " + kKey + "\n"}}, kKey, "environment"},
      {"blank file variable is unset", {{"ZARN_API_KEY", kKey}, {"ZARN_API_KEY_FILE", "   "}}, kKey, "environment"},
      {"both set, even to a missing file",
       {{"ZARN_API_KEY", kKey}, {"ZARN_API_KEY_FILE", missing}}, "", "", &ErrAPIKeySourceConflict},
      {"blank key falls to the file", {{"ZARN_API_KEY", " \t"}, {"ZARN_API_KEY_FILE", keyFile}}, kTestKey,
       "environment file"},
      {"file path is not trimmed", {{"ZARN_API_KEY_FILE", keyFile + " "}}, "", "", &ErrNotAPIKey},
      {"file errors match ErrNotAPIKey", {{"ZARN_API_KEY_FILE", missing}}, "", "", &ErrNotAPIKey},
      {"key not shape-tested here", {{"ZARN_API_KEY", "abc"}}, "abc", "environment"},
      {"nothing set", {}, "", "", &ErrNoAPIKey},
      {"both blank", {{"ZARN_API_KEY", ""}, {"ZARN_API_KEY_FILE", " "}}, "", "", &ErrNoAPIKey},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Resolve(&c.env);
    if (c.wantErr != nullptr) {
      ASSERT_FALSE(got.has_value());
      // Matches by kind and not by text, because file errors add their own detail after
      // ErrNotAPIKey.
      EXPECT_TRUE(base::Is(got.error(), *c.wantErr)) << got.error().Message();
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(got->Key, c.wantKey);
      EXPECT_EQ(got->Source, c.wantSource);
    }
  }
  // Stands outside the table because each row there passes the address of a real environment.
  auto none = Resolve(nullptr);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(base::Is(none.error(), ErrNoAPIKey));
}

TEST(KeyShapeTest, Table) {
  const std::string prefixMsg =
      "cli: the configured value does not look like a Zarn API key: it should start with om_live_ or om_test_";
  // The rows sit on the edges of the rule: 42 characters after the prefix are one too few, while
  // 42 and "=" reach 43, pass the length test and fail on the character. The upper-case prefix
  // shows that case matters.
  const struct {
    std::string value;
    std::string wantMsg;  // empty: accepted
  } cases[] = {
      {kKey, ""},
      {kTestKey, ""},
      {kKey + std::string(500, '_'), ""},
      {"", prefixMsg},
      {"om_prod_" + std::string(43, 'a'), prefixMsg},
      {"OM_LIVE_" + std::string(43, 'a'), prefixMsg},
      {"om_live_" + std::string(42, 'a'),
       "cli: the configured value does not look like a Zarn API key: a full key is at least 51 characters, this "
       "value is 50"},
      {"om_test_" + std::string(42, 'a') + "=",
       "cli: the configured value does not look like a Zarn API key: it contains unexpected characters"},
      {"om_test_" + std::string(42, 'a') + "\xc3\xa9", "cli: the configured value does not look like a Zarn API key: it contains unexpected characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    base::Error err = ValidateKeyShape(c.value);
    if (c.wantMsg.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), c.wantMsg);
      // The kind is tested besides the text, since an error with the same words but no wrapped
      // kind would pass the comparison above.
      EXPECT_TRUE(base::Is(err, ErrNotAPIKey));
    }
  }
}

TEST(RecoveryErrorsTest, WrapTheirCauses) {
  EXPECT_EQ(ErrRecoveryNeedsNewState().Message(), "cli: no Zarn API key configured: account recovery needs new state");
  // The text shows both levels of wrapping, outermost cause first: no key, then the anonymous
  // recovery, then the supervision.
  EXPECT_EQ(ErrExternallySupervisedRecovery().Message(),
            "cli: no Zarn API key configured: anonymous device recovery needs linked account or saved state: "
            "externally supervised");
  EXPECT_TRUE(base::Is(ErrExternalStateNotEnrolled(), ErrNoAPIKey));
  EXPECT_TRUE(base::Is(ErrExternallySupervisedRecovery(), ErrAnonymousRecoveryNeedsAccount()));
  EXPECT_TRUE(base::Is(ErrExternallySupervisedRecovery(), ErrNoAPIKey));
  // Sharing ErrNoAPIKey as a cause must not make two recovery errors match each other.
  EXPECT_FALSE(base::Is(ErrRecoveryNeedsNewState(), ErrAnonymousRecoveryNeedsAccount()));
}

// The text is spelled out instead of taken from ErrNotAPIKey, so a change to the user-visible
// wording fails these tests.
std::string keyMsg(std::string_view tail) {
  return "cli: the configured value does not look like a Zarn API key: " + std::string(tail);
}

TEST(APIKeyFileTest, Table) {
  const std::string notBounded = keyMsg("ZARN_API_KEY_FILE is not one bounded owner-private regular file");
  const std::string exact = keyMsg("ZARN_API_KEY_FILE must contain exact key bytes plus one LF or CRLF");
  const std::string pathMsg = keyMsg("ZARN_API_KEY_FILE must name one exact absolute private file");
  const std::string authority = keyMsg(
      "ZARN_API_KEY_FILE has unsafe ownership or link authority: API-key file is not singly linked and owned by "
      "the effective user");
  // 4087 characters and the prefix make 4095; the LF brings the file to exactly 4096 bytes. The
  // row with one more x reaches 4097 and is refused.
  const std::string longKey = "om_live_" + std::string(4095 - 8, 'x');
  // The two line-ending rows fail at different stages: "\n" has one byte and misses the size
  // minimum of 2, while "\r\n" meets it and is refused when its content is parsed.
  const std::vector<FileCase> cases = {
      {"LF", kKey + "\n", 0600, Layout::kPlain, "", kKey},
      {"CR LF, mode 0400", kKey + "\r\n", 0400, Layout::kPlain, "", kKey},
      {"largest file", longKey + "\n", 0600, Layout::kPlain, "", longKey},
      {"no line end", kKey, 0600, Layout::kPlain, "", exact, true},
      {"two LFs", kKey + "\n\n", 0600, Layout::kPlain, "", exact, true},
      {"inner blank", kKey.substr(0, 20) + " " + kKey.substr(20) + "\n", 0600, Layout::kPlain, "", exact, true},
      {"only a line end", "\r\n", 0600, Layout::kPlain, "", exact, true},
      {"bad shape", "om_live_short\n", 0600, Layout::kPlain, "",
       keyMsg("a full key is at least 51 characters, this value is 13"), true},
      {"mode 0640", kKey + "\n", 0640, Layout::kPlain, "", notBounded, true},
      {"mode 0700", kKey + "\n", 0700, Layout::kPlain, "", notBounded, true},
      {"one byte", "\n", 0600, Layout::kPlain, "", notBounded, true},
      {"one byte too many", longKey + "x\n", 0600, Layout::kPlain, "", notBounded, true},
      {"symbolic link", kKey + "\n", 0600, Layout::kSymlink, "", notBounded, true},
      {"directory", "", 0600, Layout::kDirectory, "", notBounded, true},
      {"missing", "", 0600, Layout::kMissing, "", notBounded, true},
      {"second hard link", kKey + "\n", 0600, Layout::kHardLink, "", authority, true},
      {"another owner", kKey + "\n", 0600, Layout::kOtherOwner, "", authority, true},
      {"relative", kKey + "\n", 0600, Layout::kPlain, "key", pathMsg, true},
      {"dot dot", kKey + "\n", 0600, Layout::kPlain, "/tmp/../tmp/key", pathMsg, true},
      {"trailing slash", kKey + "\n", 0600, Layout::kPlain, "/tmp/key/", pathMsg, true},
      {"trailing blank", kKey + "\n", 0600, Layout::kPlain, "/tmp/key ", pathMsg, true},
      {"line feed", kKey + "\n", 0600, Layout::kPlain, "/tmp/k\ney", pathMsg, true},
  };
  runFileCases(cases, [](const std::string& p) { return readAPIKeyEnvironmentFile(p); });
  // An empty path cannot be a row, because FileCase takes it to mean the file's own path.
  auto empty = readAPIKeyEnvironmentFile("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(), pathMsg);
}

TEST(APIKeyFileTest, SwappedBeforeOpen) {
  testsupport::TempDir dir("zarn-auth");
  const std::string path = dir.WriteFile("key", kKey + "\n", 0600);
  // Must live until the reader has returned; the file is written first, so the hook finds it in
  // place.
  SwapBeforeOpen swap;
  auto got = readAPIKeyEnvironmentFile(path);
  ASSERT_FALSE(got.has_value());
  // The wording pins the stage: the swap is noticed by the comparison right after the open, before
  // any byte is read.
  EXPECT_EQ(got.error().Message(), keyMsg("ZARN_API_KEY_FILE changed while opening"));
  EXPECT_TRUE(base::Is(got.error(), ErrNotAPIKey));
}

TEST(EnrollmentTokenFileTest, Table) {
  const std::string notPrivate = "external enrollment token must be one owner-readable private regular file";
  const std::string bounds = "external enrollment token file must contain between 1 and 16384 bytes";
  const std::string oneValue =
      "external enrollment token must contain one non-empty value with at most one trailing line ending";
  const std::string pathMsg = "external enrollment token file must be an absolute, clean path";
  const std::string owned =
      "external enrollment token must be owned by the current user with protected private access and exactly one "
      "link";
  // Fills the limit with no line ending. Adding a single LF makes 16385 bytes and fails, which
  // shows that the ending counts towards the size.
  const std::string biggest(16384, 't');
  // Two rows look alike but take different branches: bytes C2 A0 are U+00A0, white space, and C2
  // 9B are U+009B, a control character. Both end in the same message because the reader merges
  // those faults.
  const std::vector<FileCase> cases = {
      {"LF", "tok-1\n", 0600, Layout::kPlain, "", "tok-1"},
      {"CR LF, mode 0400", "tok-1\r\n", 0400, Layout::kPlain, "", "tok-1"},
      {"no line end", "tok-1", 0600, Layout::kPlain, "", "tok-1"},
      {"exactly 16384 bytes", biggest, 0600, Layout::kPlain, "", biggest},
      {"non-ASCII letters", "t\xc3\xa9k\n", 0600, Layout::kPlain, "", "t\xc3\xa9k"},
      {"one byte more", biggest + "\n", 0600, Layout::kPlain, "", bounds, true},
      {"empty file", "", 0600, Layout::kPlain, "", bounds, true},
      {"two LFs", "tok\n\n", 0600, Layout::kPlain, "", oneValue, true},
      {"only a line end", "\n", 0600, Layout::kPlain, "", oneValue, true},
      {"inner blank", "to k\n", 0600, Layout::kPlain, "", oneValue, true},
      {"no-break space", "to\xc2\xa0k\n", 0600, Layout::kPlain, "", oneValue, true},
      {"control byte", "to\x01k\n", 0600, Layout::kPlain, "", oneValue, true},
      {"C1 control", "to\xc2\x9bk\n", 0600, Layout::kPlain, "", oneValue, true},
      {"invalid UTF-8", "to\xffk\n", 0600, Layout::kPlain, "", "external enrollment token is not valid UTF-8", true},
      {"set-group-id", "tok\n", 02600, Layout::kPlain, "", notPrivate, true},
      {"sticky", "tok\n", 01600, Layout::kPlain, "", notPrivate, true},
      {"mode 0640", "tok\n", 0640, Layout::kPlain, "", notPrivate, true},
      {"symbolic link", "tok\n", 0600, Layout::kSymlink, "", notPrivate, true},
      {"directory", "", 0600, Layout::kDirectory, "", notPrivate, true},
      {"missing", "", 0600, Layout::kMissing, "", "external enrollment token file does not exist", true},
      {"second hard link", "tok\n", 0600, Layout::kHardLink, "", owned, true},
      {"another owner", "tok\n", 0600, Layout::kOtherOwner, "", owned, true},
      {"relative", "tok\n", 0600, Layout::kPlain, "tok", pathMsg, true},
      {"dot", "tok\n", 0600, Layout::kPlain, "/tmp/./tok", pathMsg, true},
      {"leading blank", "tok\n", 0600, Layout::kPlain, " /tmp/tok", pathMsg, true},
      {"carriage return", "tok\n", 0600, Layout::kPlain, "/tmp/t\rok", pathMsg, true},
  };
  runFileCases(cases, [](const std::string& p) { return ReadExternalEnrollmentTokenFile(p); });
  // The length 8 carries the NUL into the string; without it the text would end at /tmp/a, which
  // is an acceptable path.
  EXPECT_EQ(ValidateExternalEnrollmentTokenPath(std::string("/tmp/a\0b", 8)).Message(), pathMsg);
  // The root passes because this check judges the text alone; a directory is refused later, by the
  // reader's status check.
  EXPECT_FALSE(ValidateExternalEnrollmentTokenPath("/"));
}

TEST(EnrollmentTokenFileTest, SwappedBeforeOpen) {
  testsupport::TempDir dir("zarn-auth");
  const std::string path = dir.WriteFile("tok", "tok\n", 0600);
  SwapBeforeOpen swap;
  auto got = ReadExternalEnrollmentTokenFile(path);
  ASSERT_FALSE(got.has_value());
  // The copy is as private and as long as the original, so this message comes from the identity
  // comparison after the open.
  EXPECT_EQ(got.error().Message(), "external enrollment token changed while opening");
}

}  // namespace
}  // namespace cli::auth
