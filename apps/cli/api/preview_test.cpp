// Preview files, their sniffing and transfer to the stand-in's upload store, the publisher
// member reader and the reason shown for a refused publisher name.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "apps/cli/api/client.h"
#include "apps/cli/api/preview.h"
#include "apps/cli/api/resource_fixture_testing.h"
#include "apps/cli/api/service_error.h"
#include "apps/cli/api/sniff.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/strings.h"
#include "sdk/zarn/errors.h"
#include "standin/families.h"
#include "standin/managed_resources.h"
#include "testsupport/temp_dir.h"

namespace cli::api {
namespace {

using ::testing::HasSubstr;

// Appending byte by byte keeps zero bytes, at which a string built from a plain literal would end.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// An MP4 header: a box of boxSize bytes of type "ftyp" with the major brand and further brands.
std::string mp4(uint32_t boxSize, std::string_view major, std::string_view rest = "") {
  // The size is written most significant byte first, 24 as 00 00 00 18. It is whatever the caller
  // claims and is not computed from the content, which lets a case declare a box that does not fit
  // its bytes.
  std::string s = bytes({static_cast<int>(boxSize >> 24), static_cast<int>((boxSize >> 16) & 0xff),
                         static_cast<int>((boxSize >> 8) & 0xff), static_cast<int>(boxSize & 0xff)});
  s += "ftyp";
  s += major;
  s += rest;
  return s;
}

std::string_view sniff(const std::string& s) {
  return sniffPreviewMediaType(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// Sets accepted heads beside near misses, such as a PNG signature one byte short or GIF88a, so
// that a looser comparison in the sniffer would show.
TEST(PreviewSniffTest, SixTypesAndNothingElse) {
  // Shared by three cases, so only what follows it decides: "webm" is accepted, "matroska" and the
  // cut-off "web" are not.
  const std::string webmHead = bytes({0x1A, 0x45, 0xDF, 0xA3, 0x9F, 0x42, 0x86, 0x81, 0x01, 0x42, 0x82, 0x84});
  struct Case {
    std::string data;
    std::string_view type;
  };
  // In the MP4 cases the claimed size and the real length matter together. mp4(16, "mp42", "isom")
  // is 4+4+4+4 = 16 bytes and fits; the same layout claiming 32 does not. The four zero bytes need
  // an explicit length of 4, because the literal alone would give an empty string.
  const std::vector<Case> cases = {
      {bytes({0xFF, 0xD8, 0xFF, 0xE0}), "image/jpeg"},
      {bytes({0xFF, 0xD8}), ""},
      {bytes({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}), "image/png"},
      {bytes({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A}), ""},
      {"GIF87a..", "image/gif"},
      {"GIF89a", "image/gif"},
      {"GIF88a", ""},
      {"RIFF\x10\x20\x30\x40WEBPVP8 ", "image/webp"},
      {"RIFF\x10\x20\x30\x40WEBPXX", ""},
      {"RIFF\x10\x20\x30\x40WAVEfmt ", ""},
      {mp4(16, "mp42", "isom"), "video/mp4"},
      {mp4(24, "isom", std::string("\0\0\0\0", 4) + "mp41" + "avc1"), "video/mp4"},  // a later brand
      {mp4(24, "isom", std::string("\0\0\0\0", 4) + "avc1" + "qt  "), ""},
      {mp4(32, "mp42", "...."), ""},  // box larger than the bytes
      {mp4(18, "mp42", "......"), ""},  // box size not a multiple of 4
      {mp4(8, "qt  "), ""},  // shorter than 12 bytes counts as too short only below 12
      {webmHead + "webm" + bytes({0x42, 0x87, 0x81, 0x04}), "video/webm"},
      {webmHead + "matroska", ""},
      {webmHead + "web", ""},
      {"<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>", ""},
      {"plain text\n", ""},
      {"", ""},
  };
  // A failure prints the input as hex, since many of the heads are not printable text.
  for (const Case& c : cases) EXPECT_EQ(sniff(c.data), c.type) << base::EncodeHex(base::BytesOf(c.data));
}

// Puts a file on each side of both limits: 25,000,000 and 25,000,001 bytes for a GIF, 10,000,000
// and 10,000,001 for a PNG. The GIF at the upper limit also proves that the still image limit does
// not apply to it.
TEST(PreviewFileTest, ChecksAtTheByteBoundsBeforeAnything) {
  testsupport::TempDir dir;
  const std::string png = bytes({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A});
  // Sparse files: a head, then holes up to the size.
  auto file = [&](const std::string& name, const std::string& head, int64_t size) {
    const std::string path = dir.path() + "/" + name;
    auto fd = base::fs::OpenAt(base::fs::kCwd, path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // EXPECT is used here because ASSERT returns without a value, which a lambda that returns a
    // path cannot do.
    EXPECT_TRUE(fd.has_value());
    EXPECT_FALSE(base::fs::WriteAll(fd->Get(), head));
    // Sets the exact size in either direction: max.gif grows from 6 bytes to 25,000,000, while the
    // 41-byte SVG text is cut to 40.
    EXPECT_EQ(::ftruncate(fd->Get(), size), 0);
    return path;
  };
  struct Case {
    std::string path;
    std::string_view refusal;  // empty: accepted
    std::string_view type;
  };
  // The files are made while this list is built, so they exist before the first check runs. The
  // directory gets the size message because that text also covers anything that is not a regular
  // file.
  const std::vector<Case> cases = {
      {file("empty.png", "", 0), kPreviewFileSizeMessage, ""},
      {dir.path(), kPreviewFileSizeMessage, ""},
      {file("big.gif", "GIF89a", 25000001), kPreviewFileSizeMessage, ""},
      {file("max.gif", "GIF89a", 25000000), "", "image/gif"},
      {file("max.mp4", mp4(16, "mp42", "isom"), 25000000), "", "video/mp4"},
      {file("big.png", png, 10000001), kPreviewStillSizeMessage, ""},
      {file("max.png", png, 10000000), "", "image/png"},
      {file("small.jpg", bytes({0xFF, 0xD8, 0xFF}), 3), "", "image/jpeg"},
      {file("image.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>", 40), kPreviewFileTypeMessage, ""},
      {file("notes.txt", "hello", 5), kPreviewFileTypeMessage, ""},
  };
  for (const Case& c : cases) {
    auto got = openPreviewFile(c.path);
    if (c.refusal.empty()) {
      ASSERT_TRUE(got.has_value()) << c.path << ": " << got.error().Message();
      EXPECT_EQ(got->contentType, c.type) << c.path;
      // Shows that the offset was put back after sniffing; a reader made from this descriptor
      // starts wherever it stands.
      EXPECT_EQ(::lseek(got->fd->Get(), 0, SEEK_CUR), 0) << c.path;
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.path;
    ASSERT_NE(base::As<PreviewFileError>(got.error()), nullptr) << c.path;
    EXPECT_EQ(got.error().Message(), c.refusal) << c.path;
  }
  // A missing file must keep its system error, so that callers can tell it from a file that was
  // refused.
  auto missing = openPreviewFile(dir.path() + "/none.png");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));
  EXPECT_EQ(base::As<PreviewFileError>(missing.error()), nullptr);

  const std::string fifo = dir.path() + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Nobody opens the pipe for writing, so a blocking open would hang the test here instead of
  // failing it.
  auto pipe = openPreviewFile(fifo);
  ASSERT_FALSE(pipe.has_value());
  EXPECT_EQ(pipe.error().Message(), kPreviewFileSizeMessage);
}

// Gives each test a fresh resource and a temporary directory. The base SetUp has to run before
// add(), which relies on the suite being ready.
class PreviewUploadTest : public testing::ResourceStandinSuite {
 protected:
  void SetUp() override {
    ResourceStandinSuite::SetUp();
    crid_ = add().crid;
  }

  std::string write(const std::string& name, const std::string& content) {
    const std::string path = dir_.path() + "/" + name;
    EXPECT_FALSE(base::fs::WriteFileAtomic(path, content, 0600));
    return path;
  }

  // Makes a body for direct calls of sendPreviewUpload. The size passed beside it has to match the
  // text, 6 for "GIF89a".
  static std::shared_ptr<base::net::Reader> reader(const std::string& text) {
    return std::make_shared<base::net::StringReader>(text);
  }

  testsupport::TempDir dir_;
  std::string crid_;
};

// Follows one upload from the local file to the store's own record, then checks which requests it
// took.
TEST_F(PreviewUploadTest, ArrivesByteForByteWithTheFormsHeadersOnly) {
  std::string content = "GIF89a";
  // Makes 6 + 70,000 = 70,006 bytes. Since 7 is odd, i * 7 runs through all 256 byte values, zeros
  // included, and the length goes far past the 512 bytes sniffed, so a body that did not start at
  // the beginning would change the hash.
  for (int i = 0; i < 70000; ++i) content.push_back(static_cast<char>(i * 7));
  const std::string path = write("clip.gif", content);
  auto before = client_->Preview({}, crid_);
  ASSERT_TRUE(before.has_value()) << before.error().Message();
  // Keeps the Preview call above out of the requests counted at the end.
  markSeen();

  auto got = client_->UploadPreview({}, crid_, path, "a clip", "");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // Registering the upload alone raises the revision, and the returned preview already lists it.
  EXPECT_GT(got->Revision, before->Revision);
  ASSERT_TRUE(got->Uploads.has_value());
  ASSERT_EQ(got->Uploads->size(), 1u);
  EXPECT_EQ((*got->Uploads)[0].Alt, "a clip");
  const std::string uploadID = (*got->Uploads)[0].ID;

  auto received = standin::RecordedUpload(srv_->backend(), uploadID);
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(received->length, static_cast<int64_t>(content.size()));
  EXPECT_EQ(received->sha256_hex, base::EncodeHex(base::Sha256(base::BytesOf(content))));
  std::vector<std::string> names;
  for (const auto& [k, v] : received->headers) names.push_back(base::ToLower(k));
  // An exact set: a credential or any other header added on the way to the store would fail here.
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("host", "content-type", "content-length", "accept-encoding"));

  // The registration named the sniffed type and the size; the upload was not read back.
  auto requests = seen();
  // In order: the read of the current revision, the registration, and the PUT. A fourth would mean
  // the preview was fetched again afterwards.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_THAT(requests[1].body, HasSubstr(R"("content_type":"image/gif","size":70006)"));
  EXPECT_EQ(requests[2].method, "PUT");
}

// Covers an empty file, a type that is not accepted, a directory and a missing path. The first
// request UploadPreview makes is the revision read, so an empty list proves that the file check
// runs ahead of it.
TEST_F(PreviewUploadTest, LocalRefusalsComeBeforeAnyRequest) {
  for (const std::string& path : {write("empty.gif", ""), write("page.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>"),
                                  dir_.path()}) {
    auto got = client_->UploadPreview({}, crid_, path, "", "");
    ASSERT_FALSE(got.has_value()) << path;
    EXPECT_NE(base::As<PreviewFileError>(got.error()), nullptr) << path;
  }
  auto missing = client_->UploadPreview({}, crid_, dir_.path() + "/none.png", "", "");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));
  EXPECT_TRUE(seen().empty());
}

TEST_F(PreviewUploadTest, StoreFailuresTellToCheckThePreview) {
  const std::string path = "/_standin/uploads/upl_failing";
  standin::Fault redirect = fault("PUT", path, 302);
  // The Location points at the same server, so a client that followed it would leave a third
  // request in the list checked below.
  redirect.headers = {{"Location", srv_->BaseURL() + "/elsewhere"}};
  srv_->Faults().Add(redirect);
  base::Error err = sendPreviewUpload({}, **doer_, srv_->BaseURL() + path, {}, reader("GIF89a"), 6);
  EXPECT_EQ(err.Message(), "preview upload failed (HTTP 302); check preview status before trying again");
  srv_->Faults().Add(fault("PUT", path, 500));
  err = sendPreviewUpload({}, **doer_, srv_->BaseURL() + path, {}, reader("GIF89a"), 6);
  EXPECT_EQ(err.Message(), "preview upload failed (HTTP 500); check preview status before trying again");
  EXPECT_EQ(seen().size(), 2u);  // the redirect was not followed
}

// Three times compete: the store stalls for 10 s, the transfer's own limit is 300 s and the caller
// allows 300 ms. The shortest has to win.
TEST_F(PreviewUploadTest, AStalledStoreEndsWithTheCallersTime) {
  const std::string url = srv_->BaseURL() + "/_standin/uploads/upl_stall";
  standin::Fault stall = fault("PUT", "/_standin/uploads/upl_stall", 200);
  stall.stall = base::kSecond * 10;
  srv_->Faults().Add(stall);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), base::kMillisecond * 300);
  base::Error err = sendPreviewUpload(ctx, **doer_, url, {}, reader("GIF89a"), 6);
  cancel();
  ASSERT_TRUE(err);
  // The cause must stay reachable through the added text, while the check below wants the URL
  // wrapper around it gone.
  EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded)) << err.Message();
  EXPECT_EQ(base::As<base::http::URLError>(err), nullptr) << err.Message();
  EXPECT_TRUE(err.Message().starts_with("preview upload failed; check preview status before trying again: "));
}

TEST_F(PreviewUploadTest, PreviewsAndThePublisherThroughTheClient) {
  auto p = client_->Preview({}, crid_);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  // The new resource has no media, and mapPreview turns the empty list into an absent one.
  EXPECT_FALSE(p->Media.has_value());
  PreviewPatch patch;
  patch.Revision = p->Revision;
  patch.Name = "Field notes";
  auto changed = client_->UpdatePreview({}, crid_, patch);
  ASSERT_TRUE(changed.has_value()) << changed.error().Message();
  EXPECT_EQ(changed->Name, "Field notes");
  EXPECT_GT(changed->Revision, p->Revision);
  // The same patch again still carries the revision from before the first change, so the service
  // answers with a conflict, 409.
  auto stale = client_->UpdatePreview({}, crid_, patch);
  ASSERT_FALSE(stale.has_value());
  ASSERT_NE(base::As<Error>(stale.error()), nullptr);
  EXPECT_EQ(base::As<Error>(stale.error())->StatusCode, 409);

  auto named = client_->SetPublisherName({}, "Ada's Maps");
  ASSERT_TRUE(named.has_value()) << named.error().Message();
  EXPECT_EQ(named->Name, "Ada's Maps");
  auto read = client_->Publisher({});
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->Name, "Ada's Maps");

  auto refused = client_->SetPublisherName({}, "bad\x01name");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(PublisherNameReason(refused.error()), "a publisher name has at most 100 characters and no control characters");
  // One byte over the limit of 1,024. The reason is what follows the sentinel's text, without the
  // prefix itself.
  auto local = client_->SetPublisherName({}, std::string(1025, 'n'));
  ASSERT_FALSE(local.has_value());
  EXPECT_EQ(PublisherNameReason(local.error()), "name exceeds 1024 bytes");
}

// Each address breaks a rule: plain http, user information, a fragment, an empty host, and text
// that is no https address at all. The first three differ from a usable address in that one point
// only.
TEST_F(PreviewUploadTest, RefusedAddressesSendNothing) {
  // Leaves the host and port, so the variants can be built around the real server; a request that
  // did go out would then be seen.
  const std::string host = srv_->BaseURL().substr(std::string_view("https://").size());
  for (const std::string& url : std::vector<std::string>{"http://" + host + "/_standin/uploads/x", "https://user@" + host + "/_standin/uploads/x",
                                 "https://" + host + "/_standin/uploads/x#part", "https:///_standin/uploads/x", "::"}) {
    base::Error err = sendPreviewUpload({}, **doer_, url, {}, reader("GIF89a"), 6);
    EXPECT_EQ(err.Message(), "invalid preview upload address") << url;
  }
  EXPECT_TRUE(seen().empty());
}

// Stands for a file cut after its size was taken: the reader is promised 10 bytes and finds 6.
// ReadAll must fail and not hand back the 6 bytes as a whole body.
TEST(PreviewFileReaderTest, AFileThatShrankEndsTheBodyAsAnError) {
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/a.gif";
  ASSERT_FALSE(base::fs::WriteFileAtomic(path, "GIF89a", 0600));
  auto fd = base::fs::OpenAt(base::fs::kCwd, path, O_RDONLY);
  ASSERT_TRUE(fd.has_value());
  auto r = limitedFileReader(std::make_shared<base::fs::Fd>(std::move(*fd)), 10);
  auto all = base::net::ReadAll(*r);
  ASSERT_FALSE(all.has_value());
  EXPECT_TRUE(base::Is(all.error(), base::ErrUnexpectedEOF));
}

// Pairs each raw text with the name and flag that must survive, first for the member alone and
// then for whole rows.
TEST(PublisherMemberTest, LenientReading) {
  struct Case {
    std::string raw;
    std::string name;
    bool verified;
  };
  // A repeated key costs only itself: two names leave verified true, and two verified leave the
  // name. The name inside "other" is nested and must not count as a second one. Text after the
  // object voids everything, although "Ada" had already been visited by then.
  const std::vector<Case> cases = {
      {R"({"name":"Ada","verified":true})", "Ada", true},
      {R"( {"verified" : true , "other":[1,{"name":2}], "name":"Ada"} )", "Ada", true},
      {R"({"name":"Ada","name":"Bob","verified":true})", "", true},
      {R"({"name":"Ada","verified":"true"})", "Ada", false},
      {R"({"name":"Ada","verified":true,"verified":true})", "Ada", false},
      {R"({"name":5,"verified":false})", "", false},
      {R"({"name":"Ada"} x)", "", false},
      {R"({"name":"Ada"}{})", "", false},
      {R"(["Ada"])", "", false},
      {R"("Ada")", "", false},
      {R"({"name":"Ada")", "", false},
  };
  for (const Case& c : cases) {
    publisherWire p = parsePublisherWire(c.raw);
    EXPECT_EQ(p.name, c.name) << c.raw;
    EXPECT_EQ(p.verified, c.verified) << c.raw;
  }
  EXPECT_EQ(publisherMember(R"({"crid":"x","publisher":{"name":"Ada","verified":true}})").name, "Ada");
  // Two publishers void each other even when they are identical, because the count is what
  // decides, not the values.
  EXPECT_EQ(publisherMember(R"({"publisher":{"name":"Ada"},"publisher":{"name":"Ada"}})").name, "");
  EXPECT_EQ(publisherMember(R"({"publisher":"Ada"})").name, "");
  // The row is followed by more text, so its single, well-formed publisher is dropped too.
  EXPECT_EQ(publisherMember(R"({"publisher":{"name":"Ada"}} [])").name, "");
}

// Builds the errors by hand, to reach forms that the client test above does not produce.
TEST(PublisherNameReasonTest, ServiceAndLocalRefusals) {
  Error withDetail = problemError(400, "", R"({"error":{"code":"invalid_publisher_name","title":"Bad name","detail":"too fancy"}})");
  Error titleOnly = problemError(400, "", R"({"error":{"title":"Bad name"}})");
  // Wraps two errors at once, so the sentinel is found by Is and the service error by As, both of
  // which PublisherNameReason needs.
  auto refused = [](const Error& e) {
    return base::Errorf("%w: %w", sdk::zarn::ErrInvalidPublisherName, base::MakeError<Error>(e));
  };
  EXPECT_EQ(PublisherNameReason(refused(withDetail)), "too fancy");
  EXPECT_EQ(PublisherNameReason(refused(titleOnly)), "Bad name");
  EXPECT_EQ(PublisherNameReason(base::Errorf("%w: name exceeds %d bytes", sdk::zarn::ErrInvalidPublisherName, 1024)),
            "name exceeds 1024 bytes");
  // Text in front of the sentinel must not stop the reason from being found.
  EXPECT_EQ(PublisherNameReason(base::Errorf("publisher: %w: name is not valid UTF-8", sdk::zarn::ErrInvalidPublisherName)),
            "name is not valid UTF-8");
  EXPECT_EQ(PublisherNameReason(base::Error(sdk::zarn::ErrInvalidPublisherName)), "");
  // The detail "too fancy" is present, but without the sentinel this is no name refusal and
  // nothing is shown.
  EXPECT_EQ(PublisherNameReason(base::MakeError<Error>(withDetail)), "");
  EXPECT_EQ(PublisherNameReason(base::Error()), "");
}

}  // namespace
}  // namespace cli::api
