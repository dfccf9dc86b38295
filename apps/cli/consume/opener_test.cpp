#include "apps/cli/consume/opener.h"

#include <gtest/gtest.h>

#include "apps/cli/consume/downloader.h"
#include "apps/cli/exitcode/exitcode.h"
#include "base/net/io.h"
#include "sdk/crid/crid.h"
#include "sdk/zarn/errors.h"
#include "sdk/zarn/knock.h"
#include "sdk/zarn/links/standin_world_testing.h"
#include "standin/deployment_writer.h"
#include "testsupport/temp_dir.h"

namespace cli::consume {
namespace {

namespace sz = sdk::zarn;
using sz::testworld::World;

// One stand-in for the whole suite: server, relay, content origin, a cell over UDP.
class OpenerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { world_ = new World(); }
  static void TearDownTestSuite() {
    delete world_;
    world_ = nullptr;
  }
  // Gives the cell its normal portal answers again after each test; GrantRefusals replaces them
  // with fixed refusals.
  void TearDown() override { world_->portal->Install(*world_->cell); }

  // The allow-list takes a host, with its port if there is one, so the scheme is cut from the base
  // URL.
  static std::string relayHost() { return world_->server->BaseURL().substr(std::string_view("https://").size()); }

  // The deployment that names the stand-in in full.
  static standin::DeploymentParams fullParams() {
    // Every part is filled in, so a test can remove or change one thing and blame the outcome on
    // that alone.
    standin::DeploymentParams p;
    p.issuers = {world_->issuer.get()};
    p.cells = {{std::string(sz::testworld::kCellID), std::string(sz::testworld::kCellHost), world_->cell->StaticPub()}};
    p.relay_allowlist = {relayHost()};
    p.crid_link_relay_url = world_->server->BaseURL();
    p.crid_link_origin = std::string(sz::testworld::kLinkOrigin);
    return p;
  }

  // Overwrites the same file each time. Openers read it again on every call, so one made earlier
  // follows the new content too.
  AccessOpener openerFor(const sz::Deployment& d) {
    EXPECT_FALSE(standin::WriteDeployment(path_, d));
    return openerAt(path_);
  }
  AccessOpener openerAt(const std::string& path) {
    // The variable lives in the fixture's env_, which every opener made here points to.
    env_.Set("ZARN_DEPLOYMENT", path);
    AccessOpener o;
    o.LookupEnv = &env_;
    o.CRIDLinkHTTPClient = world_->http;
    auto udp = std::make_shared<sdk::relayknock::nativeudp::Options>();
    udp->Resolver = &world_->resolver;
    udp->Dialer = &world_->dialer;
    udp->Timeout = base::kSecond * 5;
    o.NativeUDP = udp;
    return o;
  }

  static World* world_;
  testsupport::TempDir dir_;
  // Must stay below dir_, as members are initialised in the order of their declaration.
  std::string path_ = dir_.Join("deployment.json");
  base::env::MapEnv env_;
};

World* OpenerTest::world_ = nullptr;

// Written out in full and not taken from ErrNotSetUp, so that a change to the text users see fails
// the test.
constexpr std::string_view kNotSetUp =
    "this machine is not set up to verify Zarn links — set ZARN_DEPLOYMENT to your deployment settings file";

// Runs each operation on one deployment file per row, to show which settings each of them depends
// on.
TEST_F(OpenerTest, DeploymentMatrix) {
  standin::Resource r = world_->AddResource();
  std::string link = world_->LinkTo(r);
  struct Case {
    std::string name;
    std::function<void(sz::Deployment&)> edit;
    bool missing = false;  // point ZARN_DEPLOYMENT at a file that is not there
    std::string wantErr;   // of every method but LinkSite ("" for none)
    bool offered = false;
    // The word "same" stands for the row's wantErr; an empty string means that CRIDLinkOffered
    // gives a value.
    std::string offeredErr;
    std::string site;
    bool verifies = false;  // Verify reads only the issuers
  };
  const std::string missingEntries = std::string(kNotSetUp) + " (the deployment settings file is missing required entries)";
  // The rows separate failures that look alike. "not+base64url" fails at decoding because "+" is
  // outside the URL alphabet, while "AAAA" decodes and is refused as a key. With "other.test" as
  // the only allowed relay the file is still valid, thanks to its cell, but its CRID-link address
  // is not on the list, so only CRIDLinkOffered reports an error.
  std::vector<Case> cases = {
      {"complete", [](sz::Deployment&) {}, false, "", true, "", std::string(sz::testworld::kLinkOrigin)},
      {"missing file", [](sz::Deployment&) {}, true,
       std::string(kNotSetUp) + " (zarn: read deployment " + dir_.Join("absent.json") +
           ": open " + dir_.Join("absent.json") + ": no such file or directory)",
       false, "same", ""},
      {"unusable key", [](sz::Deployment& d) { d.Issuers[0].SPKIDERB64 = "not+base64url"; }, false,
       std::string(kNotSetUp) + " (deployment settings entry \"kid-test\" has an unusable key)", false, "same",
       std::string(sz::testworld::kLinkOrigin)},
      {"key that is no key", [](sz::Deployment& d) { d.Issuers[0].SPKIDERB64 = "AAAA"; }, false,
       std::string(kNotSetUp) + " (deployment settings list an unusable key)", false, "same",
       std::string(sz::testworld::kLinkOrigin)},
      {"no issuers", [](sz::Deployment& d) { d.Issuers.clear(); }, false, missingEntries, false, "same",
       std::string(sz::testworld::kLinkOrigin)},
      {"no crid_link", [](sz::Deployment& d) { d.CRIDLink.reset(); }, false, "", false, "", ""},
      {"relay not allowed", [](sz::Deployment& d) { d.RelayAllowlist = {"other.test"}; }, false, "", false,
       std::string(kNotSetUp) + " (the settings name a \"crid_link\" entry that cannot be used)",
       std::string(sz::testworld::kLinkOrigin)},
      {"blank allow-list, no cells",
       [](sz::Deployment& d) {
         // Both entries are blank after trimming, so with the cells gone no way to reach a portal
         // remains.
         d.RelayAllowlist = {" ", ""};
         d.Cells.clear();
       },
       false, missingEntries, false, "same", std::string(sz::testworld::kLinkOrigin), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each row, since the edit changes it in place.
    sz::Deployment d = standin::NewDeployment(fullParams());
    c.edit(d);
    AccessOpener o = c.missing ? openerAt(dir_.Join("absent.json")) : openerFor(d);
    // Does nothing on rows that expect no error, and otherwise checks text, kind and exit code 3
    // together.
    auto expectErr = [&](const base::Error& err) {
      if (c.wantErr.empty()) return;
      EXPECT_EQ(err.Message(), c.wantErr);
      EXPECT_TRUE(base::Is(err, ErrNotSetUp));
      EXPECT_EQ(exitcode::FromError(err), 3);
    };
    base::Error verr = o.Verify(base::Background(), link, r.crid);
    // The blank allow-list row passes here although its other operations fail, because Verify
    // needs no relay or cell.
    if (c.wantErr.empty() || c.verifies) {
      EXPECT_FALSE(verr) << verr.Message();
    } else {
      expectErr(verr);
    }
    // Only rows with an expected error are asserted; a grant that succeeds is covered by
    // GrantThroughTheCellThenDownload.
    base::Result<AccessGrant> g = o.Grant(base::Background(), link);
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(g);
      expectErr(g.error());
    }
    base::Result<sz::CRIDLink> cl = o.RequestCRIDLink(base::Background(), r.crid);
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(cl);
      expectErr(cl.error());
    }
    base::Result<bool> offered = o.CRIDLinkOffered();
    // Resolves "same" before comparing. The "no crid_link" row is the one that expects a plain
    // false without an error.
    std::string wantOfferedErr = c.offeredErr == "same" ? c.wantErr : c.offeredErr;
    if (wantOfferedErr.empty()) {
      ASSERT_TRUE(offered) << offered.error().Message();
      EXPECT_EQ(*offered, c.offered);
    } else {
      ASSERT_FALSE(offered);
      EXPECT_EQ(offered.error().Message(), wantOfferedErr);
      EXPECT_EQ(exitcode::FromError(offered.error()), 3);
    }
    // The site depends on the crid_link entry alone, so it is still reported when the issuers are
    // unusable.
    EXPECT_EQ(o.LinkSite(), c.site);
  }
}

TEST_F(OpenerTest, BlankVariableMeansTheBuiltInDeployment) {
  standin::Resource r = world_->AddResource();
  // White space is trimmed away, which leaves an empty path and so no file.
  AccessOpener o = openerAt("  \t");
  o.CRIDLinkHTTPClient = nullptr;
  // The stand-in's issuer is not one of the built-in deployment's.
  base::Error err = o.Verify(base::Background(), world_->LinkTo(r), r.crid);
  EXPECT_TRUE(base::Is(err, ErrDeploymentRefuses)) << err.Message();
  // A client for CRID-link requests needs a settings file.
  o.CRIDLinkHTTPClient = world_->http;
  // Refused before anything is sent, since the client belongs to requests made under a settings
  // file.
  base::Result<sz::CRIDLink> cl = o.RequestCRIDLink(base::Background(), r.crid);
  ASSERT_FALSE(cl);
  // Compares identity and not only kind, as other errors match ErrNotSetUp too.
  EXPECT_TRUE(cl.error().SameAs(errCRIDAloneClientNeedsFile()));
}

TEST_F(OpenerTest, VerifyChecksTheCRIDAndTheIssuer) {
  standin::Resource r = world_->AddResource();
  standin::Resource other = world_->AddResource();
  std::string link = world_->LinkTo(r);
  AccessOpener o = openerFor(standin::NewDeployment(fullParams()));
  EXPECT_FALSE(o.Verify(base::Background(), link, r.crid));
  // The signature is good but the link names another resource, so the mismatch alone must fail it.
  base::Error wrong = o.Verify(base::Background(), link, other.crid);
  EXPECT_TRUE(base::Is(wrong, ErrAccessLinkFailed)) << wrong.Message();
  EXPECT_EQ(exitcode::FromError(wrong), 12);

  standin::Issuer stranger = standin::Issuer::Generate("kid-other").value();
  standin::DeploymentParams p = fullParams();
  p.issuers = {&stranger};
  AccessOpener o2 = openerFor(standin::NewDeployment(p));
  base::Error refused = o2.Verify(base::Background(), link, r.crid);
  EXPECT_TRUE(base::Is(refused, ErrDeploymentRefuses)) << refused.Message();
}

// Follows the whole path: knock at the cell, receive a grant, then fetch the content with the
// grant's credential.
TEST_F(OpenerTest, GrantThroughTheCellThenDownload) {
  standin::Resource r = world_->AddResource(sz::testworld::Spec("granted bytes"));
  AccessOpener o = openerFor(standin::NewDeployment(fullParams()));
  base::Result<AccessGrant> g = o.Grant(base::Background(), world_->LinkTo(r));
  ASSERT_TRUE(g) << g.error().Message();
  EXPECT_EQ(g->ContentURL, world_->server->ContentURL() + "/r/" + r.id);
  EXPECT_EQ(g->OpenSeconds, standin::kPortalOpenSeconds);

  auto client = NewHTTPClient();
  client->CAFile = world_->server->CAFile();
  Downloader dl;
  dl.Doer = client;
  // Hands the downloader the grant's address and its authorizing function, with an expiry one
  // minute ahead.
  dl.MintTarget = [&](const base::Context&) -> base::Result<DownloadTarget> {
    return DownloadTarget{g->ContentURL, base::RealClock().Now().Add(base::kMinute), g->AuthorizeContentRequest};
  };
  base::net::StringWriter out;
  auto [n, err] = dl.StreamTo(base::Background(), out);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(out.text, "granted bytes");
  // "granted bytes" is 13 bytes long.
  EXPECT_EQ(n, 13u);
}

// Refusals come from the cell itself, so code parsing in the SDK and the mapping in
// classifyAccessError are tested together.
TEST_F(OpenerTest, GrantRefusals) {
  standin::Resource r = world_->AddResource();
  std::string link = world_->LinkTo(r);
  AccessOpener o = openerFor(standin::NewDeployment(fullParams()));
  struct Case {
    std::string code;
    const base::Kind* kind;
    int exit;
  };
  // The first two codes mean busy and exit with 11. Any other code, even "403", is a declined
  // access and exits with 6.
  for (const Case& c : std::vector<Case>{{"52005", &ErrServiceBusy, 11},
                                         {"52028", &ErrServiceBusy, 11},
                                         {"52001", &ErrAccessDeclined, 6},
                                         {"403", &ErrAccessDeclined, 6}}) {
    SCOPED_TRACE(c.code);
    // The code is copied into the callback, because the cell keeps the callback after this row's c
    // is gone.
    world_->cell->SetAnswerBody([code = c.code](const standin::NHPRequest&) {
      return R"({"errCode":")" + code + R"(","opnTime":0})";
    });
    base::Result<AccessGrant> g = o.Grant(base::Background(), link);
    ASSERT_FALSE(g);
    // AsKind is compared by address, so the error must be the plain kind itself.
    EXPECT_EQ(g.error().AsKind(), c.kind) << g.error().Message();
    EXPECT_EQ(exitcode::FromError(g.error()), c.exit);
  }
}

TEST_F(OpenerTest, CRIDLinkRequestsAgainstTheStandIn) {
  standin::Resource r = world_->AddResource();
  AccessOpener o = openerFor(standin::NewDeployment(fullParams()));
  base::Result<sz::CRIDLink> cl = o.RequestCRIDLink(base::Background(), r.crid);
  ASSERT_TRUE(cl) << cl.error().Message();
  // A link just issued must verify for the CRID it was asked for and need a grant to open.
  EXPECT_FALSE(o.Verify(base::Background(), cl->Link, r.crid));
  EXPECT_TRUE(NeedsAccessGrant(cl->Link));

  struct Case {
    std::string code;
    const base::Kind* kind;
    int exit;
  };
  // One row for each refusal code that has its own meaning, with the exit code users get.
  for (const Case& c : std::vector<Case>{{"52601", &ErrLinkUnavailable, 11},
                                         {"52602", &ErrCRIDNotFound, 5},
                                         {"52603", &ErrTooManyRequests, 9},
                                         {"52604", &ErrPublisherOffline, 11},
                                         {"52605", &ErrResourceClosed, 5},
                                         {"52606", &ErrRequestNotAccepted, 8}}) {
    SCOPED_TRACE(c.code);
    ASSERT_TRUE(world_->resources->ForceCode(r.crid, c.code));
    base::Result<sz::CRIDLink> refused = o.RequestCRIDLink(base::Background(), r.crid);
    ASSERT_FALSE(refused);
    // Passing true matters for "52602": an anonymous request would give the no-identity variant
    // instead.
    base::Error shown = ClassifyCRIDLinkError(refused.error(), true);
    EXPECT_EQ(shown.AsKind(), c.kind) << shown.Message();
    EXPECT_EQ(exitcode::FromError(shown), c.exit);
    // Read from the error as the request returned it, since classification replaces it with a
    // plain kind.
    EXPECT_EQ(CRIDLinkRefusalCode(refused.error()), std::make_pair(c.code, true));
  }
  // Clears the forced code, as the world outlives this test.
  ASSERT_TRUE(world_->resources->ForceCode(r.crid, std::nullopt));

  // As this device: the anonymous attempt is refused as not found, then the key is asked for.
  standin::Resource priv = world_->AddResource(sz::testworld::Spec("private", true));
  // Counts calls to the key source; the key is to be asked for exactly once in the request.
  int asked = 0;
  sz::DeviceKeySource source = [&](const base::Context&) -> base::Result<base::SecretBytes> {
    ++asked;
    // A fresh random key, with which the request still ends as not found.
    return base::SecretBytes(base::RandomBytes(32).value());
  };
  base::Result<sz::CRIDLink> dev = o.RequestCRIDLinkAsDevice(base::Background(), source, priv.crid);
  ASSERT_FALSE(dev);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(ClassifyCRIDLinkError(dev.error(), true).AsKind(), &ErrCRIDNotFound);
}

// Feeds one error to each branch of the classifier, including errors that match two branches.
TEST(ClassifyCRIDLinkErrorTest, Table) {
  base::Error notSetUp = base::Errorf("%w (x)", ErrNotSetUp);
  base::Error canceled = base::Errorf("knock: %w", base::ErrCanceled);
  // Builds an error that matches both a kind and ServerDenyError, which proves that the specific
  // kind wins over the general refusal.
  auto deny = [](const base::Kind& k, std::string code) {
    return base::Errorf("%w: %w", k, sz::NewServerDenyError(std::move(code)));
  };
  struct Case {
    std::string name;
    base::Error in;
    bool device;
    base::Error want;  // compared by identity, or by kind when it is one
  };
  // "other refusal" has a code without a kind and falls to link unavailable, whereas "anything
  // else" is no refusal at all and ends as link refused.
  std::vector<Case> cases = {
      {"none", {}, true, {}},
      {"canceled", canceled, true, canceled},
      {"not set up", notSetUp, true, notSetUp},
      {"unusable entry", sz::errUnusableCRIDLinkEndpoint(), true, errCRIDLinkEntryUnusable()},
      {"no endpoint", sz::errNoUsableCRIDLinkEndpoint(), true, ErrNotSetUp},
      {"issued link rejected", base::Errorf("%w: origin", sz::ErrIssuedCRIDLinkRejected), true, ErrLinkRefused},
      {"not an answer", sz::errNotCRIDLinkAnswer(), true, ErrLinkRefused},
      {"not found as device", deny(sz::ErrCRIDNotFound, "52602"), true, ErrCRIDNotFound},
      {"not found anonymously", deny(sz::ErrCRIDNotFound, "52602"), false, ErrCRIDNotFoundNoIdentity()},
      {"unavailable", deny(sz::ErrCRIDLinkUnavailable, "52601"), true, ErrLinkUnavailable},
      {"rate limited", deny(sz::ErrCRIDLinkRateLimited, "52603"), true, ErrTooManyRequests},
      {"publisher offline", deny(sz::ErrCRIDPublisherOffline, "52604"), true, ErrPublisherOffline},
      {"closed", deny(sz::ErrCRIDResourceClosed, "52605"), true, ErrResourceClosed},
      {"invalid request", deny(sz::ErrCRIDLinkRequestInvalid, "52606"), true, ErrRequestNotAccepted},
      {"platform busy", base::Error(sz::ErrPlatformBusy), true, ErrServiceBusy},
      {"other refusal", sz::NewServerDenyError("52999"), true, ErrLinkUnavailable},
      {"deadline", base::Errorf("relay: %w", base::ErrDeadlineExceeded), true, ErrNoAnswer},
      {"relay failure", base::MakeError<sz::RelayError>(502, "bad gateway"), true, ErrNoAnswer},
      {"not configured", base::Error(sz::ErrNotConfigured), true, ErrNotSetUp},
      {"anything else", base::NewError("odd"), true, ErrLinkRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error got = ClassifyCRIDLinkError(c.in, c.device);
    // A plain kind is compared by its address. Wrapped errors such as the canceled one have no
    // kind of their own, so the very same error must come back.
    if (c.want.AsKind() != nullptr) {
      EXPECT_EQ(got.AsKind(), c.want.AsKind()) << got.Message();
    } else {
      EXPECT_TRUE(got.SameAs(c.want)) << got.Message();
    }
  }
  // The identity-less variant reads and exits like ErrCRIDNotFound, yet is told apart.
  base::Error noID = ErrCRIDNotFoundNoIdentity();
  // The match goes one way: the variant is an ErrCRIDNotFound, but a plain ErrCRIDNotFound is not
  // the variant.
  EXPECT_EQ(noID.Message(), ErrCRIDNotFound.Text());
  EXPECT_TRUE(base::Is(noID, ErrCRIDNotFound));
  EXPECT_FALSE(base::Is(base::Error(ErrCRIDNotFound), noID));
  EXPECT_EQ(exitcode::FromError(noID), 5);
}

// The counterpart for Verify and Grant. Its last row differs from the CRID-link table: an unknown
// error comes back as it went in.
TEST(ClassifyAccessErrorTest, Table) {
  base::Error notSetUp = base::Errorf("%w (x)", ErrNotSetUp);
  base::Error other = base::NewError("odd");
  struct Case {
    std::string name;
    base::Error in;
    base::Error want;
  };
  // The "signature" row uses a more specific error than those the classifier lists, and must still
  // be matched through what it wraps.
  std::vector<Case> cases = {
      {"not set up", notSetUp, notSetUp},
      {"not configured", base::Error(sz::ErrNotConfigured), ErrNotSetUp},
      {"unknown kid", base::Error(sz::ErrUnknownIssuerKID), ErrDeploymentRefuses},
      {"relay rejected", base::Errorf("%w: host", sz::ErrRelayURLRejected), ErrDeploymentRefuses},
      {"newer crid", base::Error(sz::ErrUnsupportedCRIDVersion), ErrNeedsNewerClient},
      {"mismatch", base::Error(sz::ErrResourceCRIDMismatch), ErrAccessLinkFailed},
      {"no crid", base::Error(sz::ErrNoCRIDToVerify), ErrAccessLinkFailed},
      {"signature", sz::errSignatureNotLowS(), ErrAccessLinkFailed},
      {"strict parse", base::Error(sz::ErrStrictParse), ErrAccessLinkFailed},
      {"fragment", base::Error(sz::ErrInvalidFragment), ErrAccessLinkFailed},
      {"base64url", base::Error(sz::ErrInvalidBase64URL), ErrAccessLinkFailed},
      {"key length", base::Error(sz::ErrKeyFieldLength), ErrAccessLinkFailed},
      {"busy 52005", sz::NewServerDenyError("52005"), ErrServiceBusy},
      {"busy 52028", sz::NewServerDenyError("52028"), ErrServiceBusy},
      {"declined", sz::NewServerDenyError("52001"), ErrAccessDeclined},
      {"platform busy", base::Error(sz::ErrPlatformBusy), ErrServiceBusy},
      {"anything else", other, other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error got = classifyAccessError(c.in);
    // Same comparison as above: by kind where one is expected, by identity where the input must
    // pass through.
    if (c.want.AsKind() != nullptr) {
      EXPECT_EQ(got.AsKind(), c.want.AsKind()) << got.Message();
    } else {
      EXPECT_TRUE(got.SameAs(c.want)) << got.Message();
    }
  }
}

TEST(CRIDErrorsTest, NotRequestableClassAndRefusalCode) {
  struct ClassCase {
    base::Error in;
    std::string want;
  };
  // The "charset" row is wrapped in a message to show that the class is found through the chain.
  // The two version errors have separate classes.
  for (const ClassCase& c : std::vector<ClassCase>{
           {base::Error(sz::ErrUnsupportedCRIDVersion), "unsupported_version"},
           {base::Errorf("parse: %w", sdk::crid::ErrInvalidByte), "charset"},
           {base::Error(sdk::crid::ErrInvalidLength), "length"},
           {base::Error(sdk::crid::ErrChecksumMismatch), "checksum"},
           {base::Error(sdk::crid::ErrNonCanonical), "non_canonical"},
           {base::Error(sdk::crid::ErrForbiddenVersion), "version"},
           {base::NewError("odd"), "other"},
       }) {
    EXPECT_EQ(CRIDNotRequestableClass(c.in), c.want) << c.in.Message();
  }
  struct CodeCase {
    base::Error in;
    std::pair<std::string, bool> want;
  };
  // Sixteen digits are accepted, and seventeen or a letter are not. The last row has the right
  // text but is no refusal, so its message is not mistaken for a code.
  for (const CodeCase& c : std::vector<CodeCase>{
           {base::Errorf("%w: %w", sz::ErrCRIDNotFound, sz::NewServerDenyError("52602")), {"52602", true}},
           {sz::NewServerDenyError("1234567890123456"), {"1234567890123456", true}},
           {sz::NewServerDenyError("12345678901234567"), {"", false}},
           {sz::NewServerDenyError("5260a"), {"", false}},
           {base::NewError("52602"), {"", false}},
       }) {
    EXPECT_EQ(CRIDLinkRefusalCode(c.in), c.want) << c.in.Message();
  }
}

TEST(NeedsAccessGrantTest, Table) {
  struct Case {
    std::string link;
    bool want;
  };
  // "zv2t1.abc" does not begin with "zv2.", so it is recognised as a credential link. The marker
  // counts only after "#": in the path it means nothing, while text that is no URL still
  // qualifies.
  for (const Case& c : std::vector<Case>{{"https://open.test/l#zv2t1.abc", true},
                                         {"https://open.test/l#zv2.abc", true},
                                         {"not a url at all#zv2.abc", true},
                                         {"https://open.test/l#zv3.abc", false},
                                         {"https://open.test/l", false},
                                         {"https://open.test/zv2.abc", false}}) {
    EXPECT_EQ(NeedsAccessGrant(c.link), c.want) << c.link;
  }
}

// Checks that a grant is given only for an address the downloader can use, whatever else the
// handle says.
TEST(AccessGrantFromHandleTest, ContentAddressRule) {
  const std::string cant = std::string(ErrUnusableLink.Text()) + " — it can't be downloaded";
  struct Case {
    std::string url;
    std::string wantErr;
  };
  for (const Case& c : std::vector<Case>{{"https://content.test/r/1", ""},
                                         {"https://content.test:8443/r/1", ""},
                                         {"http://content.test/r/1", cant},
                                         {"https://user@content.test/r/1", cant},
                                         {"https:///r/1", cant},
                                         {"https://content.test:0/r/1", cant},
                                         {"https://content.test:65536/r/1", cant},
                                         {"ftp://content.test/r/1", cant},
                                         {"://", cant}}) {
    SCOPED_TRACE(c.url);
    sz::ResourceHandle h;
    h.ResourceURL = c.url;
    h.OpenSeconds = 60;
    base::Result<AccessGrant> g = accessGrantFromHandle(&h);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(g) << g.error().Message();
      EXPECT_EQ(g->ContentURL, c.url);
      EXPECT_EQ(g->OpenSeconds, 60u);
    } else {
      ASSERT_FALSE(g);
      EXPECT_EQ(g.error().Message(), c.wantErr);
      // Exit code 10 is also what the launcher gives for an address that is no web URL, as both
      // are ErrUnusableLink.
      EXPECT_EQ(exitcode::FromError(g.error()), 10);
    }
  }
  // A null handle gets its own message, so it can be told from a handle with a bad address.
  base::Result<AccessGrant> none = accessGrantFromHandle(nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), std::string(ErrUnusableLink.Text()) + " — the access grant was empty");
}

TEST_F(OpenerTest, LinkSite) {
  struct Case {
    std::string origin;
    std::string want;
  };
  // Surrounding white space is trimmed and a port is kept. Anything after the host makes the site
  // empty, even a lone "/", "?" or "#".
  for (const Case& c : std::vector<Case>{{"https://link.test", "https://link.test"},
                                         {"  https://link.test\t", "https://link.test"},
                                         {"https://link.test:8443", "https://link.test:8443"},
                                         {"https://link.test/", ""},
                                         {"https://link.test/l", ""},
                                         {"https://link.test?", ""},
                                         {"https://link.test#", ""},
                                         {"http://link.test", ""},
                                         {"https://u@link.test", ""},
                                         {"https://", ""},
                                         {"", ""}}) {
    SCOPED_TRACE(c.origin);
    standin::DeploymentParams p = fullParams();
    p.crid_link_origin = c.origin;
    // For the empty origin the relay address is emptied too, so neither half of the entry is set.
    if (c.origin.empty()) p.crid_link_relay_url.clear();
    EXPECT_EQ(openerFor(standin::NewDeployment(p)).LinkSite(), c.want);
  }
}

}  // namespace
}  // namespace cli::consume
