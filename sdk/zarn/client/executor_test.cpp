#include "sdk/zarn/client/executor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "base/json.h"
#include "base/unicode.h"
#include "base/net/socket.h"
#include "standin/server.h"

namespace sdk::zarn {
namespace {

// ---------------------------------------------------------------------------------------------
// Helpers without a server

// A body that records how much was read from it and whether it was closed.
class countingBody final : public base::net::ReadCloser {
 public:
  // Serves size bytes of 'x' without holding them in memory, so a body of several megabytes costs
  // only the reader's buffer.
  explicit countingBody(int64_t size) : left_(size) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    // The end is reported by a separate call after the last byte, never together with data.
    if (left_ == 0) return std::unexpected(base::Error(base::ErrEOF));
    // Taking the smaller of what is left and the buffer's size keeps the fill inside the buffer
    // and left_ from going below zero.
    const size_t n = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(buf.size())));
    std::fill_n(buf.data(), n, 'x');
    left_ -= static_cast<int64_t>(n);
    read += static_cast<int64_t>(n);
    return n;
  }
  base::Error Close() override {
    // Only records the call. Later reads would still succeed, so a test must check closed and read
    // separately.
    closed = true;
    return {};
  }
  int64_t read = 0;
  bool closed = false;

 private:
  int64_t left_;
};

// Answers every request with one prepared answer.
class fixedDoer final : public HTTPDoer {
 public:
  // Ignores the request and builds a new response on each call, so one doer can serve several
  // requests. It does not fail, so an error seen by the caller arose in the executor's own steps.
  base::Result<base::http::Response> Do(const base::http::Request&) override {
    base::http::Response r;
    r.StatusCode = status;
    r.Header = header;
    // An empty string still counts as a prepared body. Only an absent one falls through to a
    // counting body of size bytes.
    if (body) {
      r.Body = std::make_unique<base::net::StringReader>(*body);
    } else {
      r.Body = std::make_unique<countingBody>(size);
    }
    return r;
  }
  int status = 200;
  base::http::Header header;
  std::optional<std::string> body;
  int64_t size = 0;
};

// Reports success without setting credentials, for tests in which the authorize step must be
// present but does not matter.
base::Error noAuth(const base::Context&, base::http::Request*) { return {}; }

// Leaves cap at 0 and result absent, so the path's default cap applies and nothing is decoded.
// With the default arguments, any 2xx status is accepted and its body is not looked at.
authorizedRequest makeCall(std::string method, std::string path, int64_t want = 0, uint8_t contract = 0,
                           requestBodyEncoder body = nullptr) {
  authorizedRequest call;
  call.method = std::move(method);
  call.path = std::move(path);
  call.wantStatus = want;
  call.contract = contract;
  call.body = std::move(body);
  return call;
}

TEST(ReadCappedBody, ExactlyAtTheLimitAndOneOver) {
  base::net::StringReader ten("0123456789");
  // Ten bytes under a limit of 10 must pass and eleven must fail, so the limit is inclusive. The
  // reader has to look for one byte beyond it to tell the two apart.
  auto ok = readCappedBody(ten, 10, "thing");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, "0123456789");

  base::net::StringReader eleven("0123456789A");
  auto over = readCappedBody(eleven, 10, "thing");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().Message(), "thing exceeds 10-byte cap");
  // Callers recognise this failure by its type, so the matching text alone is not enough.
  EXPECT_NE(base::As<inputExceedsCapError>(over.error()), nullptr);
}

// The body's room follows what was read, not the cap: a body is wiped whole when it goes, and
// wiping a room reserved for a large cap would touch every page of it.
TEST(ReadCappedBody, RoomFollowsTheBodyNotTheCap) {
  const std::string body(40 * 1024, 'b');
  base::net::StringReader r(body);
  // The cap is 8 MiB against a body of 40 KiB, so reserving the cap up front would miss the bound
  // below by far.
  auto got = readCappedBody(r, 8 << 20, "thing");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, body);
  // Twice the size, 80 KiB here, leaves room for a buffer that grows by doubling.
  EXPECT_LE(got->capacity(), 2 * body.size());
}

// The declared length may refuse an answer only when it surely describes the bytes to be read.
// Blanks around the number are tolerated, but a sign, a blank inside it or a repeated header, even
// with equal values, makes it count for nothing. So does a content coding other than identity,
// whose name is matched without regard to case. Statuses 204 and 304 carry no body, and a limit of
// 0 switches the check off. A number too large for 64 bits still counts as too large.
TEST(ContentLengthPrecheck, OnlyAnHonestSingleLengthCounts) {
  struct Case {
    int status;
    std::vector<std::string> lengths;
    std::string encoding;
    bool uncompressed;
    int64_t limit;
    bool want;
  } cases[] = {
      {200, {"2000000"}, "", false, 1048576, true},
      {200, {" 1048577 "}, "", false, 1048576, true},
      {200, {"1048576"}, "", false, 1048576, false},
      {200, {"2000000"}, "", false, 2097152, false},
      {200, {"99999999999999999999999"}, "", false, 1048576, true},  // beyond 64 bits
      {200, {"+2000000"}, "", false, 1048576, false},
      {200, {"2000 000"}, "", false, 1048576, false},
      {200, {"2000000", "2000000"}, "", false, 1048576, false},
      {200, {"2000000"}, "gzip", false, 1048576, false},
      {200, {"2000000"}, "Identity", false, 1048576, true},
      {200, {"2000000"}, "", true, 1048576, false},
      {204, {"2000000"}, "", false, 1048576, false},
      {304, {"2000000"}, "", false, 1048576, false},
      {200, {"2000000"}, "", false, 0, false},
  };
  for (const auto& c : cases) {
    base::http::Response r;
    r.StatusCode = c.status;
    // Add rather than Set, so that the row with two lengths really yields two header values.
    for (const auto& l : c.lengths) r.Header.Add("Content-Length", l);
    if (!c.encoding.empty()) r.Header.Add("Content-Encoding", c.encoding);
    // Marks a body the HTTP layer has already decoded, for which the declared length no longer
    // tells the size.
    r.Uncompressed = c.uncompressed;
    EXPECT_EQ(apiContentLengthExceedsLimit(r, c.limit), c.want)
        << c.status << " " << (c.lengths.empty() ? "" : c.lengths[0]) << " " << c.encoding;
  }
}

TEST(Executor, DrainsTheRestAfterACappedReadButNotAfterThePrecheck) {
  // An over-cap answer without a declared length: read up to the cap plus one, then at most the
  // drain limit of what is left, and closed.
  // Keeps the body alive past the call to look at it.
  class keepDoer final : public HTTPDoer {
   public:
    // Without a length the response has no Content-Length header, which leaves the capped read as
    // the only way to notice the size.
    explicit keepDoer(int64_t size, std::optional<std::string> length) : size_(size), length_(std::move(length)) {}
    base::Result<base::http::Response> Do(const base::http::Request&) override {
      base::http::Response r;
      r.StatusCode = 200;
      if (length_) r.Header.Set("Content-Length", *length_);
      // The response owns its body and destroys it with itself. The proxy forwards to a shared
      // counting body, so the counters can still be read after the call.
      r.Body = std::make_unique<proxy>(body);
      return r;
    }
    struct proxy final : base::net::ReadCloser {
      explicit proxy(std::shared_ptr<countingBody> b) : b_(std::move(b)) {}
      base::Result<size_t> Read(std::span<uint8_t> buf) override { return b_->Read(buf); }
      base::Error Close() override { return b_->Close(); }
      std::shared_ptr<countingBody> b_;
    };
    // Must stay declared before body, whose initialiser reads it; members are initialised in the
    // order of their declaration.
    int64_t size_;
    std::optional<std::string> length_;
    std::shared_ptr<countingBody> body = std::make_shared<countingBody>(size_);
  };
  struct Case {
    int64_t size;
    std::optional<std::string> length;
    // The total taken by the capped read and the drain together. In the long case that is 1048576
    // + 1 + 524288 = 1572865 of 8388608 bytes; in the small case all 1148576 bytes are read, since
    // the rest fits in the drain limit.
    int64_t wantRead;
  } cases[] = {
      // Small rest: read to the end.
      {kDefaultResponseCap + 100000, std::nullopt, kDefaultResponseCap + 100000},
      // Long rest: the cap plus one, then the drain limit, and no more.
      {kDefaultResponseCap * 8, std::nullopt, kDefaultResponseCap + 1 + kResponseDrainLimit},
      // Declared too large: refused before a byte is read, and not drained.
      {kDefaultResponseCap * 8, std::to_string(kDefaultResponseCap * 8), 0},
  };
  for (const auto& c : cases) {
    keepDoer d(c.size, c.length);
    // Contract 1 asks for JSON, which a run of 'x' is not. The size error must come out instead,
    // so the cap is judged before the content.
    authorizedRequest call = makeCall("GET", "/v1/me", 0, 1);
    base::Error err = doAuthorizedRequest(base::Background(), &d, "https://api.example", noAuth, call);
    EXPECT_EQ(err.Message(), "zarn: invalid API response: read API response after successful status: "
                             "API response body exceeds 1048576-byte cap");
    EXPECT_EQ(d.body->read, c.wantRead);
    // Closing is required in all three cases, including the one in which nothing was read or
    // drained.
    EXPECT_TRUE(d.body->closed);
  }
}

// The two strict contracts differ on blanks: a single space breaks the empty-body contract, while
// white space alone counts as no body at all under the JSON contract. The row wanting 201 carries
// valid JSON, so it can fail only by its status. The byte 0xFF never occurs in UTF-8, and 7 is not
// a bodyContract value, which must be reported and not taken for one of the known contracts.
TEST(Executor, BodyContractsAndStatusChecksWithoutAServer) {
  struct Case {
    int status;
    std::string body;
    int64_t want;
    uint8_t contract;
    const char* wantErr;
  } cases[] = {
      {204, "", 204, 2, ""},
      {204, " ", 204, 2, "zarn: invalid API response: HTTP 204 response body must be empty"},
      {200, "{}", 201, 1, "zarn: invalid API response: API returned HTTP 200, want 201"},
      {200, " \n\t", 0, 1, "zarn: invalid API response: empty API response body after successful status"},
      {200, "\"\xff\"", 0, 1, "zarn: invalid API response: API response body is not valid UTF-8"},
      {200, "anything", 0, 0, ""},
      {200, "{}", 0, 7, "zarn: invalid API response: unknown API response body contract"},
  };
  for (const auto& c : cases) {
    fixedDoer d;
    d.status = c.status;
    d.body = c.body;
    authorizedRequest call = makeCall("GET", "/x", c.want, c.contract);
    base::Error err = doAuthorizedRequest(base::Background(), &d, "https://api.example", noAuth, call);
    // An error value that holds no error has an empty message, so the success rows can be compared
    // in the same way.
    EXPECT_EQ(err.Message(), c.wantErr) << c.body;
    if (err) {
      // Both kinds must hold together: one tells the caller that the request may have taken
      // effect, the other that an answer did arrive but was unusable.
      EXPECT_TRUE(base::Is(err, ErrAPIRequestOutcomeUnknown));
      EXPECT_TRUE(base::Is(err, ErrInvalidAPIResponse));
    }
  }
}

// Each row breaks one step before sending. Where a doer is given it would answer 200, and contract
// 0 ignores the body, so the error can come only from the broken step. The space in "GE T" makes
// the method invalid and so fails the building of the request.
TEST(Executor, FailuresBeforeSendingAreNotOutcomeUnknown) {
  fixedDoer d;
  d.body = "{}";
  struct Case {
    HTTPDoer* doer;
    authorizeFunc authorize;
    std::string method;
    requestBodyEncoder body;
    const char* prefix;
  } cases[] = {
      {nullptr, noAuth, "GET", nullptr, "zarn: invalid client config: HTTP client must not be nil"},
      {&d, nullptr, "GET", nullptr, "zarn: invalid client config: credential provider must not be nil"},
      {&d, noAuth, "GET", [] { return base::Result<std::string>(std::unexpected(base::NewError("cycle"))); },
       "zarn: encode API request: cycle"},
      {&d, noAuth, "GE T", nullptr, "zarn: build API request: "},
      {&d, [](const base::Context&, base::http::Request*) { return base::NewError("no key"); }, "GET", nullptr,
       "zarn: authorize API request: no key"},
  };
  for (const auto& c : cases) {
    authorizedRequest call = makeCall(c.method, "/v1/me", 0, 0, c.body);
    base::Error err = doAuthorizedRequest(base::Background(), c.doer, "https://api.example", c.authorize, call);
    // Only the start is compared, because the text after the build failure's prefix comes from the
    // HTTP layer.
    EXPECT_TRUE(err.Message().starts_with(c.prefix)) << err.Message();
    EXPECT_FALSE(base::Is(err, ErrAPIRequestOutcomeUnknown)) << err.Message();
  }
}

TEST(APIErrors, ProblemDocumentsAndSnippets) {
  auto text = [](int64_t status, std::string_view body) { return apiErrorFromResponse(status, body); };

  base::Error nf = text(404, R"({"error":{"code":"gone","message":"no such thing"}})");
  const APIError* e = base::As<APIError>(nf);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, "gone");
  EXPECT_EQ(e->Type, "");
  EXPECT_EQ(e->Title, "");
  // The member named message feeds Detail when there is no detail member.
  EXPECT_EQ(e->Detail, "no such thing");
  EXPECT_EQ(nf.Message(), "zarn: API error 404: no such thing");
  EXPECT_FALSE(base::Is(nf, ErrAPIRequestOutcomeUnknown));

  // The nested member wins over the top-level one; members of another type are skipped.
  base::Error nested = text(400, R"({"error":{"title":"A","detail":7},"title":"B","detail":"D"})");
  // Both titles are strings, so the nested "A" is taken. The nested detail is the number 7, which
  // is skipped, and the top-level "D" takes its place.
  e = base::As<APIError>(nested);
  EXPECT_EQ(e->Title, "A");
  EXPECT_EQ(e->Detail, "D");
  // Without a detail the title follows the status, and with neither the text ends after the
  // number.
  EXPECT_EQ(text(500, R"({"title":"Broken"})").Message(), "zarn: API error 500: Broken");
  EXPECT_EQ(text(500, "").Message(), "zarn: API error 500");

  // The kind needs both the status 400 and the code; the same code under 422 does not match.
  EXPECT_TRUE(base::Is(text(400, R"({"code":"name_required"})"), ErrResourceNameRequired));
  EXPECT_FALSE(base::Is(text(422, R"({"code":"name_required"})"), ErrResourceNameRequired));
  // The status alone decides here: 302 lies outside 400..499, while 409 lies inside it.
  EXPECT_TRUE(base::Is(text(302, ""), ErrAPIRequestOutcomeUnknown));
  EXPECT_FALSE(base::Is(text(409, "{}"), ErrAPIRequestOutcomeUnknown));

  // An HTML page: white space collapsed, cut at 512 bytes without splitting a character.
  std::string page = "<html>\n  <body>";
  while (page.size() < 600) page += " \xc3\xa9t\xc3\xa9\t";
  // Each round added 7 bytes, and its closing tab meets the next round's space, which gives runs
  // to collapse. The page ends at 603 bytes and still has over 512 after collapsing: 13 for the
  // two tags and 84 rounds of 6 make 517. So the cut is really reached.
  base::Error html = text(502, page);
  std::string detail = base::As<APIError>(html)->Detail;
  EXPECT_TRUE(detail.ends_with("...")) << detail;
  // The 512 bytes of the cut plus the three dots.
  EXPECT_LE(detail.size(), 515u);
  EXPECT_EQ(detail.find('\n'), std::string::npos);
  EXPECT_EQ(detail.find("  "), std::string::npos);
  EXPECT_TRUE(base::unicode::ValidString(detail));
}

// The result uses the largest unit that divides the span evenly: 3660 seconds are 61 whole minutes
// but not whole hours, so "61m", and 61 seconds stay "61s". Units are not combined. The span of
// 1500 ms is above its minimum and fails only because it is not a whole number of seconds.
TEST(FormatAPIDuration, Units) {
  struct Case {
    base::Duration span, minimum;
    const char* want;
  } cases[] = {
      {base::kSecond * 59, base::kMinute, "zarn: invalid portal request: duration must be at least 1m0s"},
      {base::kMillisecond * 1500, base::kSecond, "zarn: invalid portal request: duration must be whole seconds"},
      {base::kHour, base::kSecond, "1h"},
      {base::kHour * 2, base::kSecond, "2h"},
      {base::kMinute * 90, base::kSecond, "90m"},
      {base::kSecond * 3660, base::kSecond, "61m"},
      {base::kSecond * 61, base::kSecond, "61s"},
  };
  for (const auto& c : cases) {
    auto got = formatAPIDuration(c.span, c.minimum);
    // Takes the text or the error's message, so one column of the table covers both outcomes.
    EXPECT_EQ(got ? *got : got.error().Message(), c.want);
  }
}

TEST(ValidateContext, AbsentAndEnded) {
  EXPECT_EQ(validateContext(nullptr, ErrInvalidClientConfig).Message(),
            "zarn: invalid client config: context must not be nil");
  // An error value converts to false when it holds no error, so a live context passes.
  EXPECT_FALSE(validateContext(base::Background(), ErrInvalidClientConfig));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  // An ended context gives back its own error, so callers can still tell cancellation from a bad
  // configuration. The kind passed in shapes only the message for an absent context.
  EXPECT_TRUE(base::Is(validateContext(ctx, ErrInvalidClientConfig), base::ErrCanceled));
}

// ---------------------------------------------------------------------------------------------
// Against the stand-in over HTTPS

struct meRecord {
  std::string id;
};

// The decoder keeps the bare pointer, so out must outlive the call it is passed to. A missing or
// non-object data member is an error, while a missing or non-string account_id is not and leaves
// out->id as it was.
resultDecoder decodeMe(meRecord* out) {
  return [out](std::string_view body) -> base::Error {
    auto doc = base::json::Parse(body);
    if (!doc) return doc.error();
    const base::json::Value* data = doc->Find("data");
    if (data == nullptr || !data->IsObject()) return base::NewError("no data object");
    if (const base::json::Value* id = data->Find("account_id"); id != nullptr && id->IsString()) out->id = std::string(id->Text());
    return {};
  };
}

// Accepts any document that parses, for tests that care about the transport and the status but not
// about the shape of the result.
resultDecoder decodeAnyJSON() {
  return [](std::string_view body) -> base::Error {
    auto doc = base::json::Parse(body);
    return doc ? base::Error() : doc.error();
  };
}

class StandinExecutor : public ::testing::Test {
 protected:
  // The order is fixed by what each step needs: the HTTP client trusts the running server's CA
  // file, and the SDK client takes the server's address and key and that HTTP client.
  static void SetUpTestSuite() {
    auto srv = standin::Server::Start({});
    ASSERT_TRUE(srv.has_value()) << srv.error().Message();
    // Ownership passes to the plain static pointer here, and TearDownTestSuite gives it back.
    srv_ = srv->release();
    doer_ = new std::shared_ptr<HTTPDoer>(newHTTPClient(srv_->CAFile()));
    auto c = NewClient(BearerToken(srv_->APIKey()), {WithBaseURL(srv_->BaseURL()), WithHTTPClient(*doer_)});
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    client_ = new Client(*c);
  }
  // Frees in reverse order, so the server goes after the clients that talk to it. If the setup
  // stopped early, the remaining pointers are null and deleting them does nothing.
  static void TearDownTestSuite() {
    delete client_;
    delete doer_;
    delete srv_;
  }
  // A fault that one test armed but did not use up must not answer a request of the next.
  void SetUp() override { srv_->Faults().Clear(); }

  static standin::Fault fault(std::string path, int status) {
    standin::Fault f;
    f.path = std::move(path);
    f.status = status;
    return f;
  }

  // Goes through doJSONStatus, so the body must be present and valid UTF-8 even when the test
  // looks only at the status. A want of 0 accepts any 2xx.
  static base::Error get(std::string_view path, resultDecoder result = decodeAnyJSON(), int64_t want = 0,
                         const base::Context& ctx = base::Background()) {
    return doJSONStatus(*client_, ctx, "GET", path, nullptr, std::move(result), want);
  }

  static inline standin::Server* srv_ = nullptr;
  static inline std::shared_ptr<HTTPDoer>* doer_ = nullptr;
  static inline Client* client_ = nullptr;
};

TEST_F(StandinExecutor, SuccessSendsTheFixedHeaders) {
  meRecord me;
  ASSERT_FALSE(get("/v1/me", decodeMe(&me), 200));
  EXPECT_EQ(me.id, "acct_standin");

  std::string echoed;
  base::Error err = doJSONStatus(
      *client_, base::Background(), "POST", "/v1/echo",
      [] { return base::Result<std::string>(R"({"name":"n"})"); },
      [&](std::string_view body) {
        // Copied, because the view is given only for the length of the decoder call.
        echoed = std::string(body);
        return base::Error();
      },
      200);
  ASSERT_FALSE(err) << err.Message();
  auto seen = srv_->Seen().back();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.Header("Accept"), "application/json");
  EXPECT_EQ(seen.Header("Content-Type"), "application/json");
  // The version is written out here, so this line must change together with the User-Agent the
  // client sends.
  EXPECT_EQ(seen.Header("User-Agent"), "zarn-cppsdk/v0.31.0");
  EXPECT_EQ(seen.Header("Authorization"), "Bearer " + srv_->APIKey());
  EXPECT_EQ(seen.body, R"({"name":"n"})");
  // The echo path answers with the received body nested under "body", which shows the JSON arrived
  // intact and was understood as JSON.
  EXPECT_NE(echoed.find(R"("body":{"name":"n"})"), std::string::npos) << echoed;

  // A GET carries no body and no Content-Type.
  ASSERT_FALSE(get("/v1/me"));
  EXPECT_EQ(srv_->Seen().back().Header("Content-Type"), "");
}

TEST_F(StandinExecutor, StatusClassesAndTheirKinds) {
  struct Case {
    int status;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    const char* wantText;
    // False for the three 4xx rows, and true for the 5xx rows and the redirect, whose effect the
    // caller cannot know.
    bool outcomeUnknown;
  } cases[] = {
      {404, R"({"error":{"code":"gone","message":"no such thing"}})", {}, "zarn: API error 404: no such thing", false},
      {409, R"({"error":{"code":"conflict","title":"Conflict"}})", {}, "zarn: API error 409: Conflict", false},
      {429, R"({"code":"slow_down"})", {{"Retry-After", "30"}}, "zarn: API error 429", false},
      {500, R"({"detail":"boom"})", {}, "zarn: API error 500: boom", true},
      {503, "", {{"Retry-After", "5"}}, "zarn: API error 503", true},
      {502, "<html>\n<body>Bad   gateway</body>\n</html>", {}, "zarn: API error 502: <html> <body>Bad gateway</body> </html>", true},
      // Redirects are answers, not followed.
      {302, "", {{"Location", "/v1/echo"}}, "zarn: API error 302", true},
  };
  for (const auto& c : cases) {
    standin::Fault f = fault("/v1/me", c.status);
    f.body = c.body;
    f.headers = c.headers;
    srv_->Faults().Add(f);
    // The server's record of requests runs on from earlier rows, so only the difference is
    // meaningful.
    const size_t before = srv_->Seen().size();
    base::Error err = get("/v1/me");
    EXPECT_EQ(err.Message(), c.wantText);
    const APIError* api = base::As<APIError>(err);
    ASSERT_NE(api, nullptr) << err.Message();
    EXPECT_EQ(api->StatusCode, c.status);
    EXPECT_EQ(base::Is(err, ErrAPIRequestOutcomeUnknown), c.outcomeUnknown) << c.status;
    // The Retry-After rows must not cause a second request, nor may the redirect to /v1/echo be
    // followed.
    EXPECT_EQ(srv_->Seen().size(), before + 1) << "one request, nothing followed";
  }

  // The stand-in's own refusal: a problem document with a request id.
  auto bad = NewClient(BearerToken("wrong"), {WithBaseURL(srv_->BaseURL()), WithHTTPClient(*doer_)});
  ASSERT_TRUE(bad.has_value());
  // Same address and HTTP client as the shared one with only the key changed, so the 401 comes
  // from the key.
  base::Error err = doJSONStatus(*bad, base::Background(), "GET", "/v1/me", nullptr, decodeAnyJSON(), 200);
  EXPECT_EQ(err.Message(), "zarn: API error 401: missing or invalid bearer token");
  EXPECT_EQ(base::As<APIError>(err)->Code, "unauthorized");
}

TEST_F(StandinExecutor, TwoHundredsThatDoNotConfirmAreOutcomeUnknown) {
  standin::Fault f = fault("/v1/me", 200);
  f.body = R"({"data":{}})";
  srv_->Faults().Add(f);
  // The body is valid JSON, so the mismatch between 200 and 201 is the only ground for the error.
  base::Error err = get("/v1/me", decodeAnyJSON(), 201);
  EXPECT_EQ(err.Message(), "zarn: invalid API response: API returned HTTP 200, want 201");
  EXPECT_TRUE(base::Is(err, ErrAPIRequestOutcomeUnknown));

  f.body = "not json";
  srv_->Faults().Add(f);
  err = get("/v1/me");
  EXPECT_TRUE(err.Message().starts_with(
      "zarn: invalid API response: decode API response after successful status: response JSON does not match the API shape"))
      << err.Message();
  // The decode error sits beneath the outcome-unknown one and must stay reachable through the
  // chain of wrapped errors.
  EXPECT_NE(base::As<apiResponseDecodeError>(err), nullptr);
  EXPECT_TRUE(base::Is(err, ErrAPIRequestOutcomeUnknown));

  // A body cut short of its declared length cannot be read.
  f.body = R"({"data":{"id":"acct_standin"}})";
  f.truncate_at = 5;
  srv_->Faults().Add(f);
  // Only 5 of the body's 30 bytes arrive. The failure must be named as one of reading, not as a
  // JSON error over the fragment.
  err = get("/v1/me");
  EXPECT_TRUE(err.Message().starts_with("zarn: invalid API response: read API response after successful status: read API response body: "))
      << err.Message();
  EXPECT_TRUE(base::Is(err, ErrAPIRequestOutcomeUnknown));

  // The same on a 4xx: an APIError with the read failure, which says the request did not apply.
  f.status = 404;
  srv_->Faults().Add(f);
  err = get("/v1/me");
  const APIError* api = base::As<APIError>(err);
  ASSERT_NE(api, nullptr) << err.Message();
  // There is no complete problem document to take a detail from, so the read failure's text fills
  // Detail, while err keeps the failure itself for callers who unwrap it.
  EXPECT_TRUE(api->Detail.starts_with("read API response: read API response body: ")) << api->Detail;
  EXPECT_TRUE(api->err);
  EXPECT_FALSE(base::Is(err, ErrAPIRequestOutcomeUnknown));
}

// Sizes sit exactly on each cap and one byte above it. A plain answer over the cap can be refused
// by its declared length; a chunked one declares none, so only the capped read can catch it. The
// rows that succeed also pass the JSON decoder, so the server's filler of body_size bytes has to
// be valid JSON.
TEST_F(StandinExecutor, SizeCaps) {
  struct Case {
    std::string path;
    int64_t size;
    bool chunked;
    bool gzip;
    const char* wantErr;
  } cases[] = {
      {"/v1/me", kDefaultResponseCap, false, false, ""},
      {"/v1/me", kDefaultResponseCap, true, false, ""},
      {"/v1/me", kDefaultResponseCap + 1, false, false, "API response body exceeds 1048576-byte cap"},
      {"/v1/me", kDefaultResponseCap + 1, true, false, "API response body exceeds 1048576-byte cap"},
      {"/v1/me/access-rules", kAccessRulesResponseCap, false, false, ""},
      {"/v1/me/access-rules", kAccessRulesResponseCap + 1, true, false, "API response body exceeds 2097152-byte cap"},
      // Decoded transparently: the small coded length says nothing; the capped read decides.
      {"/v1/me", kDefaultResponseCap, false, true, ""},
      {"/v1/me", 3 * kDefaultResponseCap, false, true, "API response body exceeds 1048576-byte cap"},
  };
  for (const auto& c : cases) {
    standin::Fault f = fault(c.path, 200);
    f.body_size = c.size;
    f.chunked = c.chunked;
    f.gzip = c.gzip;
    srv_->Faults().Add(f);
    base::Error err = get(c.path);
    // An empty expected text marks a row that must succeed.
    if (*c.wantErr == 0) {
      EXPECT_FALSE(err) << c.path << " " << c.size << ": " << err.Message();
      continue;
    }
    EXPECT_EQ(err.Message(), std::string("zarn: invalid API response: read API response after successful status: ") + c.wantErr)
        << c.size << (c.chunked ? " chunked" : "") << (c.gzip ? " gzip" : "");
    // The cap error must remain reachable beneath the outcome-unknown wrapper.
    EXPECT_NE(base::As<inputExceedsCapError>(err), nullptr);
    EXPECT_TRUE(base::Is(err, ErrAPIRequestOutcomeUnknown));
  }
}

TEST_F(StandinExecutor, DeclaredLengthIsCheckedBeforeReading) {
  // The answer declares 2,000,000 bytes but sends two: refusing it by the declaration alone gives
  // the cap error; reading it would have failed on the missing bytes instead.
  standin::Fault f = fault("/v1/me", 200);
  f.body = "{}";
  f.content_lengths = {"2000000"};
  srv_->Faults().Add(f);
  base::Error err = get("/v1/me");
  EXPECT_EQ(err.Message(), "zarn: invalid API response: read API response after successful status: "
                           "API response body exceeds 1048576-byte cap");

  // On the rule document's path the same declaration is within the cap and the body is read.
  f.path = std::string(kAccessRulesPath);
  srv_->Faults().Add(f);
  // This path's cap is 2097152, so a declared 2000000 passes the first check, and the two bytes
  // sent then fall short while reading.
  err = get(kAccessRulesPath);
  EXPECT_TRUE(err.Message().starts_with(
      "zarn: invalid API response: read API response after successful status: read API response body: "))
      << err.Message();

  // A 4xx with a lying length: an APIError carrying the cap error.
  f.path = "/v1/me";
  f.status = 400;
  srv_->Faults().Add(f);
  err = get("/v1/me");
  ASSERT_NE(base::As<APIError>(err), nullptr);
  EXPECT_EQ(err.Message(), "zarn: API error 400: read API response: API response body exceeds 1048576-byte cap");
}

TEST_F(StandinExecutor, TransportFailuresAndContexts) {
  // Cancelled before sending.
  auto [cancelled, cancel] = base::WithCancel(base::Background());
  cancel();
  base::Error err = get("/v1/me", decodeAnyJSON(), 0, cancelled);
  // Even a context that ended beforehand is reported as a failed transport with an unknown
  // outcome, because the failure comes out of the doer and not out of an earlier step.
  EXPECT_TRUE(err.Message().starts_with("zarn: API request failed: ")) << err.Message();
  EXPECT_TRUE(base::Is(err, ErrAPIRequestOutcomeUnknown));
  EXPECT_TRUE(base::Is(err, base::ErrCanceled));
  // No answer came back, so this kind must not match; it is kept for answers that arrived but were
  // unusable.
  EXPECT_FALSE(base::Is(err, ErrInvalidAPIResponse));

  // A stalled answer ends with the caller's deadline, promptly.
  standin::Fault f = fault("/v1/me", 200);
  f.stall = base::kSecond * 20;
  srv_->Faults().Add(f);
  auto [ctx, stop] = base::WithTimeout(base::Background(), base::kMillisecond * 200);
  const auto start = std::chrono::steady_clock::now();
  err = get("/v1/me", decodeAnyJSON(), 0, ctx);
  stop();
  // The stall lasts 20 seconds and the deadline 200 ms. A bound of 5 seconds tolerates a slow
  // machine but fails if the call sits out the stall.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded)) << err.Message();
  EXPECT_TRUE(base::Is(err, ErrAPIRequestOutcomeUnknown));

  // A stall after the head: the context ends while the body is read (the doer below ends it as
  // soon as the head has arrived).
  // (On another path: the first request may reach the stand-in only after this fault is armed.)
  f.path = "/v1/echo";
  // The fault keeps its 20-second stall from above, now placed between the head and the body.
  f.stall_after_headers = true;
  f.body = "{}";
  srv_->Faults().Add(f);
  struct cancelAfterHead final : HTTPDoer {
    HTTPDoer* inner;
    base::CancelFunc cancel;
    base::Result<base::http::Response> Do(const base::http::Request& req) override {
      // Cancelling only after the inner doer has returned means that the head is already in, so
      // the cancellation can strike only the reading of the body.
      auto resp = inner->Do(req);
      cancel();
      return resp;
    }
  };
  auto [ctx2, cancel2] = base::WithCancel(base::Background());
  cancelAfterHead d;
  // Borrowed, not owned: the fixture's shared pointer keeps the doer alive for the whole suite.
  d.inner = doer_->get();
  d.cancel = cancel2;
  // Calls the executor with a doer and authorize step of its own, since the shared client is bound
  // to the plain doer. The key is not the server's, so the armed fault has to answer before the
  // key is checked.
  err = doAuthorizedJSON(ctx2, &d, srv_->BaseURL(), [](const base::Context&, base::http::Request* r) { return setBearer(r, "k"); },
                         "GET", "/v1/echo", nullptr, decodeAnyJSON(), 0);
  EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << err.Message();
  // This prefix shows that the 200 had been accepted; a cancellation before the head would read as
  // a failed request instead.
  EXPECT_TRUE(err.Message().starts_with("zarn: invalid API response: read API response after successful status"))
      << err.Message();

  // Nobody listening.
  auto l = base::net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  // The address has to be taken while the listener is still open.
  const std::string closedURL = "https://" + (*l)->Addr().String();
  (void)(*l)->Close();
  err = doAuthorizedJSON(base::Background(), doer_->get(), closedURL,
                         [](const base::Context&, base::http::Request* r) { return setBearer(r, "t"); }, "GET", "/v1/me",
                         nullptr, nullptr, 0);
  // The transport error names the method as "Get" and the full URL, which also shows that the path
  // is appended to the base URL as it stands.
  EXPECT_TRUE(err.Message().starts_with("zarn: API request failed: Get \"" + closedURL + "/v1/me\": "))
      << err.Message();
  EXPECT_TRUE(base::Is(err, ErrAPIRequestOutcomeUnknown));
}

TEST_F(StandinExecutor, DeleteNoContent) {
  std::string id;
  // Creates an item first, so that the deletion has something of its own to remove and does not
  // depend on other tests.
  base::Error err = doJSONStatus(
      *client_, base::Background(), "POST", "/v1/items", [] { return base::Result<std::string>(R"({"name":"a"})"); },
      [&](std::string_view body) {
        auto doc = base::json::Parse(body);
        if (!doc) return doc.error();
        id = std::string(doc->Find("data")->Find("id")->Text());
        return base::Error();
      },
      201);
  ASSERT_FALSE(err) << err.Message();
  // Passes only on a 204 with an empty body. The second deletion finds nothing and gets a 404,
  // which shows that the first one took effect.
  EXPECT_FALSE(deleteNoContent(*client_, base::Background(), "/v1/items/" + id));
  err = deleteNoContent(*client_, base::Background(), "/v1/items/" + id);
  EXPECT_EQ(err.Message(), "zarn: API error 404: no such item");
}

}  // namespace
}  // namespace sdk::zarn
