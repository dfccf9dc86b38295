/*
 * Checks the readers of operator-given files and the terms marker against real files in temporary
 * directories: which content, paths and permissions pass, and the exact message of a refusal.
 * Content and permission cases are table rows that write one file, call the reader and compare
 * either the value or the error text. Some rows replace the process-wide identity source, so the
 * checks see an ordinary user while the kernel still sees the real process; the source must be
 * restored before the next row. The marker test follows one directory through first use,
 * repetition, replacement and refusal, and takes an unchanged inode as proof that nothing was
 * written.
 */
#include "apps/cli/connector/state/inputs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "apps/cli/connector/state/internal.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/format.h"
#include "standin/issuer.h"
#include "testsupport/temp_dir.h"

namespace cli::local::state {
namespace {

// Gives its tests a scratch directory and a replaceable process identity. Rows that act as uid
// 1000 expect the files to belong to root and group 0, so they hold when the test process itself
// runs as root.
class PinnedFileTest : public ::testing::Test {
 protected:
  // The identity source is global to the process, so it is reset here even when an ASSERT ended
  // the test early; otherwise later tests would still look like uid 1000.
  void TearDown() override { SetIdentitySource({}); }
  // Makes the process look like uid 1000 in group 1000 with the supplementary groups given.
  void actAsUser(std::vector<gid_t> groups) {
    // The groups are captured by value because the source is called after this method has
    // returned.
    SetIdentitySource([groups] { return ProcessIdentity{1000, 1000, groups}; });
  }
  // The chmod after the write sets the exact mode, since a creation mode can be cut by the umask:
  // with umask 022 a requested 0660 would become 0640, and the group-writable row would no longer
  // test a group-writable file.
  std::string file(std::string_view name, std::string_view content, unsigned mode) {
    std::string path = tmp_.WriteFile(name, content, mode);
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return path;
  }
  testsupport::TempDir tmp_{"pinned"};
};

// At most one LF and then one CR are stripped from the end, and what remains is judged. "abc\r\n"
// loses both and gives "abc"; "abc\n\n" loses one LF and the other counts as white space; "\n"
// becomes empty; "abc\r" has no LF, so its CR stays and is refused as a control character. U+00A0
// and U+009B show that the white space and control checks cover characters beyond ASCII.
TEST_F(PinnedFileTest, CredentialContent) {
  struct Case {
    std::string content, want, err;
  } cases[] = {
      {"abc", "abc", ""},
      {"abc\r\n", "abc", ""},
      {"abc\n", "abc", ""},
      {"abc\n\n", "", "enrollment credential contains whitespace"},
      {"a b", "", "enrollment credential contains whitespace"},
      {"a\u00a0b", "", "enrollment credential contains whitespace"},
      {"\n", "", "enrollment credential is empty"},
      // A CR that ends no line, and any other control character, as sign-in refuses them.
      {"abc\r", "", "enrollment credential contains a control character"},
      {"ab\rc\n", "", "enrollment credential contains a control character"},
      {"a\x01"
       "b",
       "", "enrollment credential contains a control character"},
      {"a\xc2\x9b"
       "b",
       "", "enrollment credential contains a control character"},
      {"\xff", "", "enrollment credential is not valid UTF-8"},
      {std::string(kEnrollmentCredentialMaxBytes + 1, 'a'), "",
       "read enrollment credential: file exceeds 16384 bytes"},
  };
  for (const Case& c : cases) {
    // Mode 0600 under the real identity satisfies the permission checks, so a refusal in this loop
    // comes from the content or the size cap.
    std::string path = file("token", c.content, 0600);
    base::Result<std::string> got = ReadEnrollmentCredential(path);
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << c.content;
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
}

// Covers the checks made before content matters: mode and ownership, the form of the path, the
// directory holding it, and links to secrets or FIFOs. The credential flag adds the readability
// rule, which is why 0644 is refused for a credential and accepted for a configuration.
TEST_F(PinnedFileTest, PathAndPermissionMatrix) {
  const std::string kWrongMode =
      "resolved enrollment credential must be readable only by its owner or a dedicated process "
      "group";
  const std::string kWritable =
      "resolved file must be regular and not writable by group or other users";
  struct Case {
    std::string name;
    unsigned mode;
    std::vector<gid_t> groups;  // act as uid 1000 with these groups; empty: the real process (root)
    bool credential;
    std::string err;
  } cases[] = {
      {"owner 0600", 0600, {}, true, ""},
      {"group 0640 of a supplementary group", 0640, {0}, true, ""},
      {"group 0640 of another group", 0640, {5}, true, kWrongMode},
      {"other-read 0644", 0644, {}, true, kWrongMode},
      {"root 0400 for another user", 0400, {0}, true, kWrongMode},
      {"group-writable", 0660, {}, false, kWritable},
      {"config 0644 is fine", 0644, {}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = file("input", "abc", c.mode);
    // The switch comes after the file is written, so the file keeps the real process's ownership.
    // For a root-owned 0640 file, groups {0} match its group and pass, while {5} do not; a 0400
    // file is refused even with {0}, as it grants its group nothing.
    if (!c.groups.empty()) actAsUser(c.groups);
    base::Result<std::string> got = readPinnedFile(path, 100, c.credential);
    // Restored before the assertions, so that a following row with no groups runs as the real
    // process.
    SetIdentitySource({});
    if (c.err.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().Message();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }

  // No form is repaired: a relative path, a trailing slash, a "." element, an empty string and a
  // leading space are refused alike, with one message.
  for (std::string bad :
       {std::string("relative/token"), tmp_.path() + "/", tmp_.path() + "/./token", std::string(""),
        " " + tmp_.path() + "/token"}) {
    EXPECT_EQ(readPinnedFile(bad, 100, false).error().Message(),
              "file path must be an absolute, clean path")
        << bad;
  }

  // A projected secret: a link in a safe directory to a 0440 root file of the process's group.
  std::filesystem::create_directory(tmp_.Join("data"));
  // Root-owned and group-readable, this passes for uid 1000 through supplementary group 0, not
  // through ownership.
  std::string secret = file("data/secret", "tok\n", 0440);
  std::filesystem::create_directory(tmp_.Join("mount"));
  std::filesystem::create_symlink(secret, tmp_.Join("mount/token"));
  actAsUser({0});
  base::Result<std::string> linked = ReadEnrollmentCredential(tmp_.Join("mount/token"));
  ASSERT_TRUE(linked.has_value()) << linked.error().Message();
  EXPECT_EQ(*linked, "tok");
  SetIdentitySource({});
  // The same link in a directory others may write is refused, sticky or not.
  ASSERT_EQ(chmod(tmp_.Join("mount").c_str(), 01777), 0);
  // The directory examined is the one holding the link. The secret and its own directory have not
  // changed since the successful read above.
  EXPECT_EQ(ReadEnrollmentCredential(tmp_.Join("mount/token")).error().Message(),
            "read enrollment credential: file parent directory must not be writable by another "
            "local user");

  // A planted FIFO behind a link is refused without blocking.
  ASSERT_EQ(mkfifo(tmp_.Join("data/fifo").c_str(), 0600), 0);
  // A new directory is needed because mount is now writable by others and would be refused before
  // the link's target was looked at.
  std::filesystem::create_directory(tmp_.Join("safe"));
  std::filesystem::create_symlink(tmp_.Join("data/fifo"), tmp_.Join("safe/fifo"));
  // Through the link the path itself is acceptable, so the resolved file is what gets refused;
  // named directly, as in the next check, the FIFO already fails as a path. A plain blocking open
  // for reading would wait here for a writer and hang the test.
  EXPECT_EQ(readPinnedFile(tmp_.Join("safe/fifo"), 100, false).error().Message(), kWritable);
  EXPECT_EQ(readPinnedFile(tmp_.Join("data/fifo"), 100, false).error().Message(),
            "file must be a regular file or projected-secret symlink");
}

// Each row varies one valid document, so its refusal can be traced to a single change. The file is
// written with mode 0600 and read through LoadHeadlessConfig, which covers the pinned reader as
// well as the decoding.
TEST_F(PinnedFileTest, HeadlessConfig) {
  std::vector<uint8_t> der = base::EcdsaP256PrivateKey::Generate().value().PublicKey().Der();
  // The CRID and resource id are both derived from one generated key. The text ends inside the
  // share's mapping, so a line appended with four spaces becomes another field of the share, while
  // one at column 0 becomes a top-level key.
  std::string share = base::Sprintf(
      "  - crid: %s\n    resource_id: %s\n    connector_id: web-app\n    connector_routing_id: "
      "c-%s\n"
      "    knock_resource_id: knock-1\n    target_url: http://127.0.0.1:8080\n    local_ip: "
      "127.0.0.1\n"
      "    local_port: 8080\n    desired_state: %s\n    serving_epoch: 4\n",
      standin::MakeCRID(0x01, der), base::EncodeBase64(der, base::Base64::kRawURL),
      base::EncodeBase32(base::RandomBytes(32).value()), "on");
  std::string off = share;
  // 17 is the length of "desired_state: on"; a different count would damage the line break or
  // leave part of the old value.
  off.replace(off.find("desired_state: on"), 17, "desired_state: off");
  // Ends with the opened shares list, so appending share once gives one element and appending it
  // twice gives two.
  const std::string head = "version: 2\nowner_id: acct\nshares:\n";
  struct Case {
    std::string name, yaml, err;  // err: the message's beginning; empty: valid
  } cases[] = {
      {"valid", head + share, ""},
      {"two documents", head + share + "---\nversion: 2\n",
       "headless share config contains more than one YAML document"},
      {"version 1", "version: 1\nowner_id: acct\nshares:\n" + share,
       "headless share config version 1 is unsupported"},
      {"undeclared key", head + share + "extra: 1\n",
       "decode headless share config: field extra not found"},
      {"updated_at is not part of it", head + share + "    updated_at: 2026-01-01T00:00:00Z\n",
       "decode headless share config: "},
      {"repeated key", "owner_id: acct\n" + head + share,
       "decode headless share config: mapping key \"owner_id\" already defined"},
      {"no shares", "version: 2\nowner_id: acct\nshares: []\n",
       "headless share config requires exactly one share"},
      {"two shares", head + share + share, "headless share config requires exactly one share"},
      {"share off", head + off, "headless share config shares[0] must have desired_state on"},
      {"bad owner", "version: 2\nowner_id: ' acct'\nshares:\n" + share,
       "headless share config account owner is invalid"},
      {"bad share", head + share + "    local_socket_path: /run/x.sock\n",
       "headless share config shares[0]: "},
      {"empty", "", "decode headless share config: "},
      {"not UTF-8", "version: 2\xff\n", "headless share config is not valid UTF-8"},
      // The YAML parser keeps producing empty documents after this one: the count must end.
      {"endless documents", " owner_id           :\n!TTTl,",
       "headless share config contains more than one YAML document"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<HeadlessConfig> got = LoadHeadlessConfig(file("share.yaml", c.yaml, 0600));
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(got->OwnerID, "acct");
      ASSERT_EQ(got->Shares.size(), 1u);
      EXPECT_EQ(got->Shares[0].LocalPort, 8080);
      EXPECT_EQ(got->Shares[0].ServingEpoch, 4u);
    } else {
      ASSERT_FALSE(got.has_value());
      // Just the beginning is compared, because some rows give only the prefix and leave the
      // detail after it open.
      EXPECT_EQ(got.error().Message().substr(0, c.err.size()), c.err) << got.error().Message();
    }
  }
  // Path refusals come back with this loader's own prefix in front of the pinned reader's message.
  EXPECT_EQ(LoadHeadlessConfig(tmp_.path() + "/./share.yaml").error().Message(),
            "read headless share config: file path must be an absolute, clean path");
}

// The marker holds a single version, so a notice counts as shown only while the recorded version
// equals the one asked about.
TEST(TermsMarkerTest, MarkOnceAndReplace) {
  testsupport::TempDir tmp("terms");
  std::string dir = tmp.Join("state");
  std::string marker = dir + "/terms-notice-version";
  // The test has not created the state directory at this point, and the answer is still a plain
  // "not shown" and not an error.
  EXPECT_FALSE(TermsNoticeShown(dir, "2.0").value());
  // A base::Error is true when it holds a failure, so ASSERT_FALSE here demands success.
  ASSERT_FALSE(MarkTermsNoticeShown(dir, "2.0"));
  EXPECT_TRUE(TermsNoticeShown(dir, "2.0").value());
  struct stat first {};
  ASSERT_EQ(stat(marker.c_str(), &first), 0);
  EXPECT_EQ(first.st_mode & 0777, 0600u);
  ASSERT_FALSE(MarkTermsNoticeShown(dir, "2.0"));
  struct stat second {};
  ASSERT_EQ(stat(marker.c_str(), &second), 0);
  // A replacement by rename would bring a new inode, so equality shows that marking the same
  // version again wrote nothing.
  EXPECT_EQ(first.st_ino, second.st_ino);

  ASSERT_FALSE(MarkTermsNoticeShown(dir, "2.1"));
  // Recording 2.1 replaced 2.0, so going back to the older version would show its notice again.
  EXPECT_FALSE(TermsNoticeShown(dir, "2.0").value());
  EXPECT_TRUE(TermsNoticeShown(dir, "2.1").value());
  std::ifstream in(marker);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "2.1\n");

  // A version must fit on the marker's one line: empty text, line-end characters and 64 bytes are
  // refused, while the 63 bytes tried below are accepted.
  for (std::string bad :
       {std::string(), std::string(64, 'v'), std::string("1\n"), std::string("1\r")}) {
    EXPECT_EQ(MarkTermsNoticeShown(dir, bad).Message(), "invalid Terms version");
  }
  EXPECT_FALSE(MarkTermsNoticeShown(dir, std::string(63, 'v')));

  ASSERT_EQ(chmod(marker.c_str(), 0644), 0);
  // A marker with wider permissions gives an error, not "not shown", so the caller can tell the
  // two apart.
  EXPECT_FALSE(TermsNoticeShown(dir, "2.1").has_value());
  std::filesystem::remove(marker);
  // The link's target does not exist, so the expected message shows that the link itself is
  // refused and is not followed to an absence.
  std::filesystem::create_symlink(tmp.Join("elsewhere"), marker);
  EXPECT_EQ(TermsNoticeShown(dir, "2.1").error().Message(),
            "terms notice state must be a regular non-symlink file");
}

}  // namespace
}  // namespace cli::local::state
