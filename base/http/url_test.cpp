#include "base/http/url.h"

#include <gtest/gtest.h>

#include "base/http/header.h"
#include "base/http/http.h"

namespace base::http {
namespace {

TEST(URL, ParseTable) {
  struct Case {
    const char* in;
    const char* scheme;
    const char* user;  // User->String(), or "" for none
    const char* host;
    const char* path;
    const char* raw_path;
    const char* query;
    const char* fragment;
    const char* out;  // String()
  };
  const Case cases[] = {
      {"http://www.example.com", "http", "", "www.example.com", "", "", "", "", "http://www.example.com"},
      {"http://www.example.com/", "http", "", "www.example.com", "/", "", "", "", "http://www.example.com/"},
      {"HTTP://x/file%20one%26two", "http", "", "x", "/file one&two", "/file%20one%26two", "", "",
       "http://x/file%20one%26two"},
      {"http://x/a%2fb", "http", "", "x", "/a/b", "/a%2fb", "", "", "http://x/a%2fb"},
      {"http://user:pa%20ss@host:8080/p?q=1&r=%20#frag%20x", "http", "user:pa%20ss", "host:8080", "/p", "",
       "q=1&r=%20", "frag x", "http://user:pa%20ss@host:8080/p?q=1&r=%20#frag%20x"},
      {"http://[fe80::1%25en0]:8080/", "http", "", "[fe80::1%en0]:8080", "/", "", "", "",
       "http://[fe80::1%25en0]:8080/"},
      {"http://x/?", "http", "", "x", "/", "", "", "", "http://x/?"},  // forced query
      {"mailto:someone@example.com", "mailto", "", "", "", "", "", "", "mailto:someone@example.com"},
      {"/just/a/path?x=y", "", "", "", "/just/a/path", "", "x=y", "", "/just/a/path?x=y"},
      {"//host/p", "", "", "host", "/p", "", "", "", "//host/p"},
      {"file:///etc/passwd", "file", "", "", "/etc/passwd", "", "", "", "file:///etc/passwd"},
      {"http://x/a b", "http", "", "x", "/a b", "/a b", "", "", "http://x/a%20b"},  // RawPath kept, not used
  };
  for (const Case& c : cases) {
    Result<URL> u = Parse(c.in);
    ASSERT_TRUE(u.has_value()) << c.in << ": " << u.error().Message();
    EXPECT_EQ(u->Scheme, c.scheme) << c.in;
    EXPECT_EQ(u->User ? u->User->String() : "", c.user) << c.in;
    EXPECT_EQ(u->Host, c.host) << c.in;
    EXPECT_EQ(u->Path, c.path) << c.in;
    EXPECT_EQ(u->RawPath, c.raw_path) << c.in;
    EXPECT_EQ(u->RawQuery, c.query) << c.in;
    EXPECT_EQ(u->Fragment, c.fragment) << c.in;
    EXPECT_EQ(u->String(), c.out) << c.in;
  }
  URL forced = *Parse("http://x/?");
  EXPECT_TRUE(forced.ForceQuery);
  EXPECT_EQ(Parse("mailto:someone@example.com")->Opaque, "someone@example.com");
}

TEST(URL, ParseErrors) {
  struct Case {
    const char* in;
    const char* err;
  };
  const Case cases[] = {
      {"http://[::1", R"(parse "http://[::1": missing ']' in host)"},
      {"http://x:port/", R"(parse "http://x:port/": invalid port ":port" after host)"},
      {"http://x/%zz", R"(parse "http://x/%zz": invalid URL escape "%zz")"},
      {":foo", R"(parse ":foo": missing protocol scheme)"},
      {"a:b/c:d", nullptr},  // a scheme with an opaque part: fine
      {"ab:c/d", nullptr},
      {"1a:b", R"(parse "1a:b": first path segment in URL cannot contain colon)"},
      {"http://x/\n", R"(parse "http://x/\n": net/url: invalid control character in URL)"},
      {"http://us er@x/", R"(parse "http://us er@x/": net/url: invalid userinfo)"},
      {"http://x y/", R"(parse "http://x y/": invalid character " " in host name)"},
  };
  for (const Case& c : cases) {
    Result<URL> u = Parse(c.in);
    if (c.err == nullptr) {
      EXPECT_TRUE(u.has_value()) << c.in;
    } else {
      ASSERT_FALSE(u.has_value()) << c.in;
      EXPECT_EQ(u.error().Message(), c.err);
    }
  }
  EXPECT_FALSE(ParseRequestURI("foo").has_value());
  EXPECT_FALSE(ParseRequestURI("").has_value());
  EXPECT_EQ(ParseRequestURI("/a#b")->Path, "/a#b");  // no fragment in a request target
  EXPECT_EQ(ParseRequestURI("*")->Path, "*");
}

TEST(URL, Escaping) {
  EXPECT_EQ(QueryEscape("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(PathEscape("a b&c=d/é"), "a%20b&c=d%2F%C3%A9");
  EXPECT_EQ(*QueryUnescape("a+b%26"), "a b&");
  EXPECT_EQ(*PathUnescape("a+b%26"), "a+b&");
  EXPECT_EQ(QueryUnescape("%4").error().Message(), R"(invalid URL escape "%4")");

  Values v;
  v.Add("z", "last");
  v.Add("a", "1");
  v.Add("a", "two words");
  v.Set("m", "x&y");
  EXPECT_EQ(v.Encode(), "a=1&a=two+words&m=x%26y&z=last");
  auto parsed = ParseQuery("a=1&a=2&b=%20&c");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->Find("a")->size(), 2u);
  EXPECT_EQ(parsed->Get("b"), " ");
  EXPECT_TRUE(parsed->Has("c"));
  Values partial;
  EXPECT_FALSE(ParseQuery("a=1;b=2&c=3", &partial).has_value());
  EXPECT_EQ(partial.Get("c"), "3");

  URL u = *Parse("http://h/p%2Fq/r?x=1");
  EXPECT_EQ(u.EscapedPath(), "/p%2Fq/r");
  EXPECT_EQ(u.RequestURI(), "/p%2Fq/r?x=1");
  u.Path = "/changed path";  // RawPath no longer matches: the default encoding is used
  EXPECT_EQ(u.EscapedPath(), "/changed%20path");
  EXPECT_EQ(Parse("http://u:secret@h/")->Redacted(), "http://u:xxxxx@h/");
  EXPECT_EQ(Parse("http://[::1]:80/")->Hostname(), "::1");
  EXPECT_EQ(Parse("http://[::1]:80/")->Port(), "80");
}

TEST(URL, ResolveReference) {
  URL base = *Parse("http://a/b/c/d;p?q");
  struct Case {
    const char* ref;
    const char* want;
  };
  // RFC 3986 section 5.4.
  const Case cases[] = {
      {"g", "http://a/b/c/g"},       {"./g", "http://a/b/c/g"},    {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},          {"//g", "http://g"},          {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},   {"#s", "http://a/b/c/d;p?q#s"}, {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},        {"..", "http://a/b/"},        {"../g", "http://a/b/g"},
      {"../../../g", "http://a/g"},  {"g/../h", "http://a/b/c/h"}, {"https://other/x", "https://other/x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base.ResolveReference(*Parse(c.ref)).String(), c.want) << c.ref;
  }
  EXPECT_EQ(Parse("http://h/a/")->JoinPath({"b", "../c", "d/"}).String(), "http://h/a/c/d/");
}

TEST(Path, Clean) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},       {"/", "/"},         {"abc/", "abc"},        {"a//b", "a/b"},   {"/../a", "/a"},
      {"../../a", "../../a"}, {"a/../..", ".."}, {"/a/b/./../c/", "/a/c"}, {"a/b/..", "a"}, {"./", "."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(Header, CanonicalNames) {
  EXPECT_EQ(CanonicalHeaderKey("content-type"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("X-FORWARDED-FOR"), "X-Forwarded-For");
  EXPECT_EQ(CanonicalHeaderKey("www-authenticate"), "Www-Authenticate");
  EXPECT_EQ(CanonicalHeaderKey("bad key"), "bad key");  // not a token: left alone
  Header h;
  h.Add("x-id", "1");
  h.Add("X-Id", "2");
  h.Set("content-length", "5");
  EXPECT_EQ(h.Values("X-ID"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(h.Get("Content-Length"), "5");
  h.Del("X-ID");
  EXPECT_FALSE(h.Has("x-id"));
}

TEST(Request, BasicAuth) {
  struct Case {
    const char* header;  // nullptr: no header
    BasicCredentials want;
  };
  const Case cases[] = {
      {"Basic dXNlcjpwYTpzcw==", {"user", "pa:ss", true}},  // split at the first colon
      {"bAsIc dXNlcjpwYTpzcw==", {"user", "pa:ss", true}},
      {"Basic OnNlY3JldA==", {"", "secret", true}},  // empty user
      {"Basic dXNlcg==", {}},                        // no colon
      {"Basic !!!", {}},
      {"Bearer dXNlcjpwYXNz", {}},
      {"Basic", {}},
      {nullptr, {}},
  };
  for (const Case& c : cases) {
    Request r;
    if (c.header != nullptr) r.Header.Set("Authorization", c.header);
    BasicCredentials got = r.BasicAuth();
    EXPECT_EQ(got.User, c.want.User) << (c.header ? c.header : "none");
    EXPECT_EQ(got.Password, c.want.Password) << (c.header ? c.header : "none");
    EXPECT_EQ(got.Present, c.want.Present) << (c.header ? c.header : "none");
  }
}

}  // namespace
}  // namespace base::http
