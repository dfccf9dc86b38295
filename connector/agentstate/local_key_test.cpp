/*
 * Exercises the key hand-over from descriptor to sealed record with real pipes, sockets and files.
 * Reader tests call readLocalWrappingKeyUntil with their own deadline, then check whether the
 * descriptor is still open, which shows if it was consumed or refused. Provider tests also go
 * through the environment setting and the process-wide cache, which the fixture clears before and
 * after its tests. The last test starts this same binary as a child, hands it descriptor 5 and
 * opens the record that the child prints.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "base/context.h"
#include "base/encoding.h"
#include "base/exec.h"
#include "connector/agentstate/internal.h"
#include "testsupport/temp_dir.h"

namespace connector::agentstate {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

const std::string kKey(32, 'k');

std::string Text(int fd) { return std::to_string(fd); }

// F_GETFD fails on a number that is not open and disturbs nothing on one that is.
bool Open(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

// A pipe whose write end has had data written into it and is closed unless kept open.
struct Pipe {
  int r = -1, w = -1;
  // The write happens before anything reads, so data must fit in the pipe's buffer or the
  // constructor would block; the largest here is 100 bytes.
  explicit Pipe(std::string_view data, bool close_writer = true) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    r = fds[0];
    w = fds[1];
    EXPECT_EQ(::write(w, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    if (close_writer) CloseWriter();
  }
  void CloseWriter() {
    if (w >= 0) ::close(w);
    w = -1;
  }
  // The reader under test closes r once it has taken it over, hence the check.
  ~Pipe() {
    CloseWriter();
    if (Open(r)) ::close(r);
  }
};

// The key cache outlives a test and descriptor numbers are reused, so a leftover entry could
// answer for another test's descriptor.
class LocalKey : public ::testing::Test {
 protected:
  void SetUp() override { ResetLocalWrappingKeyCache(); }
  void TearDown() override { ResetLocalWrappingKeyCache(); }

  static base::Result<base::SecretBytes> Read(int fd, milliseconds wait = milliseconds(2000)) {
    return readLocalWrappingKeyUntil(Text(fd), steady_clock::now() + wait);
  }
};

TEST_F(LocalKey, ReadsExactlyThirtyTwoBytesFromAPipe) {
  {
    Pipe p(kKey);
    auto key = Read(p.r);
    ASSERT_TRUE(key) << key.error().Message();
    EXPECT_EQ(std::string(key->span().begin(), key->span().end()), kKey);
    EXPECT_FALSE(Open(p.r));  // consumed
  }
  struct Case {
    size_t size;
    bool writer_open;
    std::string want;
  };
  const std::vector<Case> cases = {
      {31, false, "contained 31 bytes (want exactly 32)"},
      {0, false, "contained 0 bytes (want exactly 32)"},
      // More than a key stops the read at once, without waiting for the writer.
      {33, true, "contained 33 bytes (want exactly 32)"},
      {100, true, "contained 33 bytes (want exactly 32)"},
      {32, true, "timed out waiting for the wrapping-key pipe to close"},
  };
  for (const Case& c : cases) {
    Pipe p(std::string(c.size, 'k'), !c.writer_open);
    auto start = steady_clock::now();
    // Only the 32-byte case has to run into its deadline: its writer stays open, so the reader
    // cannot know the key is complete. The others get 10 seconds, and finishing in under 5 proves
    // that they ended on their byte count or on end of file.
    auto key = Read(p.r, milliseconds(c.size == 32 ? 50 : 10000));
    ASSERT_FALSE(key) << c.size;
    std::string prefix = c.size == 32 ? "read OMBRIX_LOCAL_KEY_FD=" : "OMBRIX_LOCAL_KEY_FD=";
    EXPECT_EQ(key.error().Message(), prefix + Text(p.r) + (c.size == 32 ? ": " : " ") + c.want);
    EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_FALSE(Open(p.r));
  }
}

// The key stays queued in the socket after its writer has gone, so the reader gets 32 bytes and
// then end of file.
TEST_F(LocalKey, AcceptsAStreamSocketPairWhosePeerHasClosed) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  ASSERT_EQ(::write(sv[1], kKey.data(), kKey.size()), 32);
  ::close(sv[1]);
  auto key = Read(sv[0]);
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_EQ(key->size(), 32u);
}

TEST_F(LocalKey, RefusesOtherDescriptorsBeforeReading) {
  testsupport::TempDir tmp;
  std::vector<std::pair<int, std::string>> cases;

  ASSERT_EQ(::mkfifo(tmp.Join("fifo").c_str(), 0600), 0);
  // O_NONBLOCK lets the read end of a FIFO open with no writer; without it the open would block.
  cases.emplace_back(::open(tmp.Join("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC),
                     "inherited FIFO is named, not an anonymous pipe");
  int dgram[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, dgram), 0);
  cases.emplace_back(dgram[0], "inherited local socket must be SOCK_STREAM");
  int bound = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock_path = tmp.Join("s");
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  // Binding is enough to name the socket; it is refused for its own address before its missing
  // peer matters.
  ASSERT_EQ(::bind(bound, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  cases.emplace_back(bound, "inherited AF_UNIX stream is named, not an anonymous socketpair");
  cases.emplace_back(::open(tmp.WriteFile("f", kKey).c_str(), O_RDONLY | O_CLOEXEC),
                     "descriptor is not an inherited pipe or connected local socket");
  // A pty is a character device, neither FIFO nor socket. The case is left out where none can be
  // opened.
  int pty = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (pty >= 0) {
    cases.emplace_back(pty, "descriptor is not an inherited pipe or connected local socket");
  }
  for (auto& [fd, want] : cases) {
    ASSERT_GE(fd, 3);
    auto key = Read(fd);
    ASSERT_FALSE(key) << want;
    EXPECT_EQ(key.error().Message(), "OMBRIX_LOCAL_KEY_FD=" + Text(fd) + ": " + want);
    EXPECT_TRUE(Open(fd)) << want;  // refused before anything was read or closed
    ::close(fd);
  }
  ::close(dgram[1]);

  // 987 passes the number check and fails at fstat, provided the test process has no such
  // descriptor open.
  const char* closed_fd = "987";
  EXPECT_EQ(Read(987).error().Message(),
            std::string("inspect OMBRIX_LOCAL_KEY_FD=") + closed_fd + ": fstat: bad file descriptor");
}

TEST_F(LocalKey, DescriptorSettingAndCache) {
  struct Case {
    std::string value;
    std::string want;
  };
  // "2" and "-1" are integers but below 3, while the next three fail to parse as a whole int. The
  // blank trims to nothing, so it counts as not set.
  const std::vector<Case> refused = {
      {"2", "OMBRIX_LOCAL_KEY_FD must be an inherited descriptor number >= 3; got \"2\""},
      {"-1", "OMBRIX_LOCAL_KEY_FD must be an inherited descriptor number >= 3; got \"-1\""},
      {"key", "OMBRIX_LOCAL_KEY_FD must be an inherited descriptor number >= 3; got \"key\""},
      {"7x", "OMBRIX_LOCAL_KEY_FD must be an inherited descriptor number >= 3; got \"7x\""},
      {"99999999999", "OMBRIX_LOCAL_KEY_FD must be an inherited descriptor number >= 3; got "
                      "\"99999999999\""},
      {" ", "OMBRIX_KEY_PROVIDER=local-key requires OMBRIX_LOCAL_KEY_FD"},
  };
  base::env::MapEnv env;
  // The lambda returns env by reference, so each later env.Set is seen at the next lookup.
  ScopedOps scoped(Ops{.env = [&]() -> const base::env::Env& { return env; }});
  for (const Case& c : refused) {
    env.Set("OMBRIX_LOCAL_KEY_FD", c.value);
    auto p = newLocalKeyProviderFromEnv();
    ASSERT_FALSE(p) << c.value;
    EXPECT_EQ(p.error().Message(), c.want);
  }

  Pipe first(kKey);
  Pipe other(std::string(32, 'o'));
  env.Set("OMBRIX_LOCAL_KEY_FD", " " + Text(first.r) + " ");
  auto a = newLocalKeyProviderFromEnv();
  ASSERT_TRUE(a) << a.error().Message();
  // The same text again uses the cached key: the descriptor is gone already.
  auto b = defaultKeyProviderForName("local-key");
  ASSERT_TRUE(b) << b.error().Message();
  auto sealed = (*a)->Seal(base::Background(), base::BytesOf(kKey), {{"k", "v"}});
  ASSERT_TRUE(sealed);
  EXPECT_TRUE((*b)->Unseal(base::Background(), *sealed));

  // Another text reads its own descriptor; a failed read leaves the cache empty.
  env.Set("OMBRIX_LOCAL_KEY_FD", Text(other.r));
  auto c = newLocalKeyProviderFromEnv();
  ASSERT_TRUE(c);
  // c holds the 'o' key, so a record sealed with the 'k' key does not open.
  EXPECT_FALSE((*c)->Unseal(base::Background(), *sealed));
  env.Set("OMBRIX_LOCAL_KEY_FD", Text(first.r));
  // first.r was consumed and its key replaced by the 'o' key, so this read fails. The attempt also
  // wiped the 'o' key, and other.r is closed as well, so the next lookup fails too.
  EXPECT_FALSE(newLocalKeyProviderFromEnv());
  env.Set("OMBRIX_LOCAL_KEY_FD", Text(other.r));
  EXPECT_FALSE(newLocalKeyProviderFromEnv());

  EXPECT_EQ(newLocalKeyProviderOwned(base::SecretBytes(31)).error().Message(),
            "local wrapping key has 31 bytes (want 32)");
}

TEST_F(LocalKey, SealAndUnseal) {
  auto provider = newLocalKeyProviderOwned(base::SecretBytes(base::BytesOf(kKey)));
  ASSERT_TRUE(provider);
  const KeyProvider& p = **provider;
  EXPECT_EQ(p.Name(), "local-key");
  auto ctx = base::Background();
  const std::string dek(32, 'd');
  const ContextMap context = {{"agent_id", "a"}, {"purpose", "p"}};
  auto one = p.Seal(ctx, base::BytesOf(dek), context);
  auto two = p.Seal(ctx, base::BytesOf(dek), context);
  ASSERT_TRUE(one && two);
  EXPECT_NE(one->CiphertextBase64, two->CiphertextBase64);  // fresh nonce
  EXPECT_EQ(one->KeyID, "local-key:v1");
  EXPECT_EQ(one->EncryptionContext, context);
  EXPECT_EQ(sealedCiphertextBytes(*one)->size(), 12u + 32u + 16u);
  auto plain = p.Unseal(ctx, *one);
  ASSERT_TRUE(plain);
  EXPECT_EQ(std::string(plain->span().begin(), plain->span().end()), dek);

  struct Case {
    std::function<void(SealedPrivateKey&)> change;
    std::string want;
  };
  // The context edits change the authenticated data, so the tag check fails; even an added entry
  // with an empty value counts. The key id and provider edits are refused before any decryption,
  // and 27 bytes is one short of nonce plus tag.
  const std::vector<Case> cases = {
      {[](SealedPrivateKey& r) { r.EncryptionContext["agent_id"] = "b"; },
       "local-key AES-GCM authentication failed: crypto: message authentication failed"},
      {[](SealedPrivateKey& r) { r.EncryptionContext["extra"] = ""; },
       "local-key AES-GCM authentication failed: crypto: message authentication failed"},
      {[](SealedPrivateKey& r) { r.KeyID = "local-key:v2"; },
       "sealed local key id \"local-key:v2\" is unsupported"},
      {[](SealedPrivateKey& r) { r.Provider = "tpm"; },
       "sealed key provider \"tpm\" does not match selected provider \"local-key\""},
      {[](SealedPrivateKey& r) { r.CiphertextBase64 = base::EncodeBase64(std::string(27, 'x')); },
       "local-key ciphertext is too short"},
  };
  for (const Case& c : cases) {
    SealedPrivateKey r = *one;
    c.change(r);
    auto out = p.Unseal(ctx, r);
    ASSERT_FALSE(out) << c.want;
    EXPECT_EQ(out.error().Message(), c.want);
  }
}

// The program's side of the hand-over, run by HandOverToAChild in a process of its own: builds
// the provider from its real environment and prints a sealed record of a fixed key.
TEST(LocalKeyChild, SealFromInheritedDescriptor) {
  // An ordinary run supplies no key on descriptor 5, so the test skips unless the parent has set
  // this variable.
  if (std::getenv("ZARN_AGENTSTATE_TEST_LOCAL_KEY") == nullptr) {
    GTEST_SKIP() << "run by LocalKey.HandOverToAChild";
  }
  auto provider = defaultKeyProviderForName(*explicitKeyProviderName());
  if (!provider) {
    std::printf("error: %s\n", provider.error().Message().c_str());
    return;
  }
  auto again = defaultKeyProviderForName("local-key");  // from the cache
  auto record = (*provider)->Seal(base::Background(), base::BytesOf(std::string(32, 'd')), {});
  // A failure prints text without the record's opening, so the parent's search finds nothing and
  // shows this output.
  std::printf("%s\n", again && record ? EncodeSealedPrivateKey(*record)->c_str() : "error");
}

TEST_F(LocalKey, HandOverToAChild) {
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  auto verifier = newLocalKeyProviderOwned(base::SecretBytes(base::BytesOf(kKey)));
  ASSERT_TRUE(verifier);

  for (bool socket : {false, true}) {
    // Both ends are close-on-exec, so the child gets just the one mapped to 5. If it inherited the
    // write end too, it would hold its own pipe open and never see end of file.
    int fds[2];
    if (socket) {
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    } else {
      ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    }
    base::exec::Cmd cmd{
        .path = self,
        .args = {self, "--gtest_filter=LocalKeyChild.SealFromInheritedDescriptor"},
        .env = std::vector<std::string>{"ZARN_AGENTSTATE_TEST_LOCAL_KEY=1",
                                        "OMBRIX_KEY_PROVIDER=local-key", "OMBRIX_LOCAL_KEY_FD=5"},
        .extra_fds = {{fds[0], 5}}};
    auto child = base::exec::Start(base::Background(), [&] {
      cmd.std_out = base::exec::Stdio::Pipe();
      return cmd;
    }());
    ASSERT_TRUE(child) << child.error().Message();
    ::close(fds[0]);
    // Written after the start, so the child may already be waiting in poll. The close that follows
    // is what ends its read: 32 bytes alone are not enough.
    ASSERT_EQ(::write(fds[1], kKey.data(), kKey.size()), 32);
    ::close(fds[1]);
    // Output is drained before Wait, since a child blocked on a full pipe would never exit.
    auto out = base::fs::ReadAll(child->Stdout().Get(), 1 << 20);
    ASSERT_TRUE(child->Wait());
    ASSERT_TRUE(out);
    // The test runner prints its own lines around the record, so the JSON is cut out from its
    // first field to the newline.
    size_t start = out->find("{\"version\"");
    ASSERT_NE(start, std::string::npos) << *out;
    auto record = DecodeSealedPrivateKey(out->substr(start, out->find('\n', start) - start));
    ASSERT_TRUE(record) << *out;
    // The verifier was built from kKey directly, so opening the record proves the child received
    // those exact bytes.
    auto dek = (*verifier)->Unseal(base::Background(), *record);
    ASSERT_TRUE(dek) << dek.error().Message();
    EXPECT_EQ(std::string(dek->span().begin(), dek->span().end()), std::string(32, 'd'));
  }
}

}  // namespace
}  // namespace connector::agentstate
