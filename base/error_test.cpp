/*
 * Checks how an error tree is searched: by the identity of a kind or node, through a node's own
 * IsKind, and by dynamic type, across Join, Errorf and the errno-based errors. The kinds and
 * CodedError are shared fixtures; the tests keep no other common state.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

inline constexpr Kind kA{"a failed"};
inline constexpr Kind kB{"b failed"};

class CodedError : public ErrorValue {
 public:
  explicit CodedError(int code) : code(code) {}
  std::string Message() const override { return "coded " + std::to_string(code); }
  // Matches kB for code 7 alone, so a tree can match that kind without holding it as a node.
  bool IsKind(const Kind& k) const override { return &k == &kB && code == 7; }
  int code;
};

TEST(Error, EmptyIsSuccess) {
  Error ok;
  EXPECT_FALSE(ok);
  EXPECT_EQ(ok.Message(), "");
  EXPECT_FALSE(Is(ok, kA));
  EXPECT_TRUE(Is(ok, Error()));
}

TEST(Error, KindsCompareByIdentity) {
  static constexpr Kind other{"a failed"};  // same text, different kind
  Error e = kA;
  EXPECT_TRUE(Is(e, kA));
  EXPECT_FALSE(Is(e, other));
  EXPECT_TRUE(Is(e, Error(kA)));
  Error x = NewError("x"), y = NewError("x");
  EXPECT_TRUE(Is(x, x));
  EXPECT_FALSE(Is(x, y));
}

TEST(Join, DropsEmptyAndMatchesAll) {
  EXPECT_FALSE(Join({Error(), Error()}));
  Error j = Join({Error(kA), Error(), MakeError<CodedError>(7)});
  EXPECT_EQ(j.Message(), "a failed\ncoded 7");
  EXPECT_TRUE(Is(j, kA));
  EXPECT_TRUE(Is(j, kB));  // through CodedError's custom matching
  // The Errorf result dies with this statement; c stays valid because j still holds the node it
  // points to.
  const CodedError* c = As<CodedError>(Errorf("wrapped: %w", j));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->code, 7);
  EXPECT_EQ(As<CodedError>(Error(kA)), nullptr);
}

TEST(Error, ErrnoAndPathErrors) {
  Error e = MakePathError("open", "/nope", ENOENT);
  EXPECT_EQ(e.Message(), "open /nope: no such file or directory");
  EXPECT_TRUE(Is(e, ErrNotExist));
  EXPECT_FALSE(Is(e, ErrPermission));
  EXPECT_EQ(ErrnoOf(e), ENOENT);
  ASSERT_NE(As<PathError>(e), nullptr);
  EXPECT_EQ(As<PathError>(e)->Path(), "/nope");
  Error s = MakeSyscallError("connect", ECONNREFUSED);
  EXPECT_EQ(s.Message(), "connect: connection refused");
  // The code sits two levels down: the Errorf node wraps the SyscallError, which wraps the errno.
  EXPECT_EQ(ErrnoOf(Errorf("dial: %w", s)), ECONNREFUSED);
  EXPECT_TRUE(Is(MakePathError("mkdir", "d", EACCES), ErrPermission));
}

}  // namespace
}  // namespace base
