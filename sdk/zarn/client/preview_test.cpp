#include "sdk/zarn/client/preview.h"

#include <gtest/gtest.h>

#include "base/http/http.h"
#include "base/strings.h"
#include "sdk/zarn/client/connector_resources.h"
#include "sdk/zarn/client/executor.h"
#include "sdk/zarn/client/publisher.h"
#include "sdk/zarn/client/standin_client_testing.h"
#include "standin/families.h"

namespace sdk::zarn {
namespace {

using PreviewTest = testing::StandinClientSuite;

// Walks one preview through its whole life, and the order matters because each change must name
// the current revision: the patch sends 0 and yields 1, the upload form sends 1 and yields 2, the
// bytes arriving yield 3, and the clearing patch sends 3.
TEST_F(PreviewTest, ReadChangeAndUploadAgainstTheStandin) {
  standin::Resource r = addResource();
  auto p = client().Preview(ctx_, r.crid);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_EQ(p->Revision, 0);  // revision 0 is a revision

  PreviewPatch patch;
  patch.Revision = 0;
  patch.Name = "Holiday";
  // The optional is present but holds an empty text, so the key is sent; left unset it would be
  // absent from the body compared below.
  patch.Description = "";
  auto changed = client().UpdatePreview(ctx_, r.crid, patch);
  ASSERT_TRUE(changed.has_value()) << changed.error().Message();
  EXPECT_EQ(last().body, R"({"revision":0,"name":"Holiday","description":""})");
  EXPECT_EQ(changed->Revision, 1);
  EXPECT_EQ(changed->Name, "Holiday");

  // Registering an upload is itself a change: it takes revision 1 and returns 2 while the upload
  // is still pending and no media shows yet.
  auto form =
      client().CreatePreviewUpload(ctx_, r.crid, 1, "image/png", 4, "a cat", std::string("med_9"));
  ASSERT_TRUE(form.has_value()) << form.error().Message();
  EXPECT_EQ(last().target, "/v1/resources/" + r.crid + "/preview/uploads");
  EXPECT_EQ(
      last().body,
      R"({"revision":1,"content_type":"image/png","size":4,"alt":"a cat","replace_id":"med_9"})");
  EXPECT_EQ(form->Preview.Revision, 2);
  ASSERT_EQ(form->Preview.Uploads.size(), 1u);
  EXPECT_EQ(form->Preview.Uploads[0].Status, "pending");
  EXPECT_TRUE(base::HasPrefix(form->URL, srv_->BaseURL() + "/_standin/uploads/"));
  EXPECT_EQ(form->Headers, (std::map<std::string, std::string>{{"Content-Type", "image/png"}}));

  // The caller sends the bytes to the form's address with its headers; the media then shows.
  auto put = base::http::NewRequest(ctx_, "PUT", form->URL, "\x89PNG");
  ASSERT_TRUE(put.has_value());
  for (const auto& [name, value] : form->Headers) put->Header.Set(name, value);
  auto sent = newHTTPClient(srv_->CAFile())->Do(*put);
  ASSERT_TRUE(sent.has_value()) << sent.error().Message();
  EXPECT_EQ(sent->StatusCode, 200);
  // The body is four bytes, 0x89 and then P, N, G, which agrees with the size of 4 declared for
  // the form; the hex escape ends before P because P is not a hex digit.
  EXPECT_EQ(standin::RecordedUploads(srv_->backend()),
            (std::map<std::string, std::string>{{form->UploadID, "\x89PNG"}}));
  auto withMedia = client().Preview(ctx_, r.crid);
  ASSERT_TRUE(withMedia.has_value());
  // No SDK call changed the preview since revision 2: the arrival of the bytes raised it to 3,
  // added the media with the alt text of the form, and turned the upload from pending to ready.
  EXPECT_EQ(withMedia->Revision, 3);
  ASSERT_EQ(withMedia->Media.size(), 1u);
  EXPECT_EQ(withMedia->Media[0].Kind, "image");
  EXPECT_EQ(withMedia->Media[0].Alt, "a cat");
  EXPECT_EQ(withMedia->Uploads[0].Status, "ready");

  // A present but empty media list clears the media; an absent one is not sent.
  PreviewPatch clear;
  clear.Revision = withMedia->Revision;
  clear.MediaIDs.emplace();
  auto cleared = client().UpdatePreview(ctx_, r.crid, clear);
  ASSERT_TRUE(cleared.has_value()) << cleared.error().Message();
  EXPECT_EQ(last().body, R"({"revision":3,"media_ids":[]})");
  EXPECT_TRUE(cleared->Media.empty());
  // A stale revision is the service's conflict.
  auto stale = client().UpdatePreview(ctx_, r.crid, clear);
  // The patch still names revision 3, which the clearing call above has already used up, so
  // sending it a second time must fail.
  ASSERT_FALSE(stale.has_value());
  ASSERT_NE(base::As<APIError>(stale.error()), nullptr);
}

// A resource made by EnsureConnectorResource takes the same preview calls. The patch leaves
// Revision at its default 0, which is the revision a new preview starts from.
TEST_F(PreviewTest, TunnelResourcesHavePreviewsToo) {
  auto tunnel = client().EnsureConnectorResource(ctx_, "preview-app");
  ASSERT_TRUE(tunnel.has_value()) << tunnel.error().Message();
  PreviewPatch patch;
  patch.Name = "App";
  auto p = client().UpdatePreview(ctx_, tunnel->Resource.CRID, patch);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_EQ(p->Name, "App");
}

TEST_F(PreviewTest, RefusedCRIDsSendNothing) {
  const size_t before = seen().size();
  // A call that unexpectedly succeeds gives an empty error here, so the kind check in the loop
  // fails for it instead of the test reading an error that does not exist.
  auto errorOf = [](const auto& result) { return result ? base::Error() : result.error(); };
  std::vector<base::Error> errs = {
      errorOf(client().Preview(ctx_, "nope")),
      errorOf(client().UpdatePreview(ctx_, "", PreviewPatch{})),
      errorOf(client().CreatePreviewUpload(ctx_, "a/b", 0, "image/png", 1, "", std::nullopt)),
  };
  for (const base::Error& err : errs) {
    EXPECT_TRUE(base::Is(err, ErrInvalidResourceRequest)) << err.Message();
  }
  EXPECT_EQ(seen().size(), before);
}

// A read accepts revision 0 but not a missing, null or negative one, and it finds the key in
// another letter case. An update is stricter: having sent 5, it refuses an answer of 5 and accepts
// 6.
TEST_F(PreviewTest, PreviewAnswersNeedARevisionThatGrows) {
  standin::Resource r = addResource();
  const std::string path = "/v1/resources/" + r.crid + "/preview";
  struct Case {
    std::string method;
    std::string body;
    std::string error;  // "" for success
  } cases[] = {
      {"GET", R"({"data":{"name":"x"}})", "zarn: invalid API response: missing preview revision"},
      {"GET", R"({"data":{"revision":null}})",
       "zarn: invalid API response: missing preview revision"},
      {"GET", R"({"data":{"revision":-1}})",
       "zarn: invalid API response: missing preview revision"},
      {"GET", R"({"data":{"Revision":0}})", ""},
      {"PATCH", R"({"data":{"revision":5}})",
       "zarn: invalid API response: preview revision did not advance"},
      {"PATCH", R"({"data":{}})", "zarn: invalid API response: missing preview revision"},
      {"PATCH", R"({"data":{"revision":6}})", ""},
  };
  PreviewPatch patch;
  patch.Revision = 5;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body);
    arm(c.method, path, 200, c.body);
    auto p = c.method == "GET" ? client().Preview(ctx_, r.crid)
                               : client().UpdatePreview(ctx_, r.crid, patch);
    if (c.error.empty()) {
      EXPECT_TRUE(p.has_value()) << p.error().Message();
      continue;
    }
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().Message(), c.error);
    // Even for the PATCH cases, a bad revision is reported as an invalid answer and not as a
    // request whose outcome is unknown.
    EXPECT_FALSE(base::Is(p.error(), ErrAPIRequestOutcomeUnknown));
  }
}

TEST_F(PreviewTest, UploadFormsAreChecked) {
  standin::Resource r = addResource();
  const std::string path = "/v1/resources/" + r.crid + "/preview/uploads";
  // The defaults make a form that passes, so a case spells out just what it changes. The request
  // below names revision 3, hence the default answer of 4 counts as an advance and the last case's
  // 3 does not.
  auto form = [](std::string url, std::string headers = R"({"Content-Type":"image/png"})",
                 std::string id = "upl_1", int revision = 4) {
    return base::Sprintf(
        R"({"data":{"preview":{"revision":%d},"upload_id":"%s","url":"%s","headers":%s}})",
        revision, id, url, headers);
  };
  const std::string invalid = "zarn: invalid API response: invalid preview upload form";
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {form("https://up.example/x"), ""},
      {form("http://up.example/x"), invalid},
      {form("https://u:p@up.example/x"), invalid},
      {form("https://up.example/x#frag"), invalid},
      {form("https:///x"), invalid},
      {form("https://up.example/x", "{}"), invalid},
      {form("https://up.example/x", R"({"Content-Type":"image/png"})", ""), invalid},
      {form("https://up.example/x", R"({"Content-Type":"image/png","aUTHORIZATION":"Bearer t"})"),
       "zarn: invalid API response: credential header in preview upload form"},
      {form("https://up.example/x", R"({"Cookie":"a=b"})"),
       "zarn: invalid API response: credential header in preview upload form"},
      // The revision is looked at before the address.
      {form("http://up.example/x", "{}", "", 3),
       "zarn: invalid API response: upload preview revision did not advance"},
  };
  // Credential headers are matched without regard to case, as the oddly cased Authorization key
  // shows, and they get an error of their own, distinct from the one for a malformed form.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    arm("POST", path, 200, c.body);
    auto f = client().CreatePreviewUpload(ctx_, r.crid, 3, "image/png", 10, "", std::nullopt);
    if (c.error.empty()) {
      EXPECT_TRUE(f.has_value()) << f.error().Message();
      continue;
    }
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().Message(), c.error);
  }
}

TEST_F(PreviewTest, PublisherNameAndItsRefusals) {
  auto p = client().Publisher(ctx_);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_EQ(p->Name, "");

  auto set = client().SetPublisherName(ctx_, "Ada Lovelace");
  ASSERT_TRUE(set.has_value()) << set.error().Message();
  EXPECT_EQ(set->Name, "Ada Lovelace");
  EXPECT_EQ(last().body, R"({"name":"Ada Lovelace"})");
  EXPECT_EQ(client().Publisher(ctx_)->Name, "Ada Lovelace");

  // 1,024 bytes are sent (and the stand-in refuses them as too long: a 400 is both an invalid
  // name and the service's answer).
  const size_t before = seen().size();
  auto tooLongForService = client().SetPublisherName(ctx_, std::string(1024, 'a'));
  ASSERT_FALSE(tooLongForService.has_value());
  EXPECT_EQ(seen().size(), before + 1);
  EXPECT_TRUE(base::Is(tooLongForService.error(), ErrInvalidPublisherName));
  const APIError* api = base::As<APIError>(tooLongForService.error());
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->Code, "invalid_publisher_name");

  // Both inputs are refused locally: the first is one byte over the 1,024 limit, and the second is
  // a lone 0xFF byte, which cannot occur in UTF-8.
  for (std::string bad : {std::string(1025, 'a'), std::string("\xff")}) {
    auto refused = client().SetPublisherName(ctx_, bad);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(base::Is(refused.error(), ErrInvalidPublisherName));
  }
  // The count is still the one from the 1,024-byte attempt, so neither refused name reached the
  // service.
  EXPECT_EQ(seen().size(), before + 1);
  EXPECT_EQ(client().SetPublisherName(ctx_, std::string(1025, 'a')).error().Message(),
            "zarn: invalid publisher name: name exceeds 1024 bytes");

  // A 409 is the service's answer but says nothing about the name, so the error must carry the
  // APIError without the invalid-name kind.
  arm("PATCH", "/v1/me/publisher", 409, R"({"code":"busy"})");
  auto conflict = client().SetPublisherName(ctx_, "x");
  ASSERT_FALSE(conflict.has_value());
  EXPECT_FALSE(base::Is(conflict.error(), ErrInvalidPublisherName));
  EXPECT_NE(base::As<APIError>(conflict.error()), nullptr);

  // An absent "data" and a null one count as the same failure, not as a publisher with an empty
  // name.
  for (std::string body : {R"({})", R"({"data":null})"}) {
    arm("GET", "/v1/me/publisher", 200, body);
    auto missing = client().Publisher(ctx_);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().Message(), "zarn: invalid API response: missing publisher data");
  }
}

}  // namespace
}  // namespace sdk::zarn
