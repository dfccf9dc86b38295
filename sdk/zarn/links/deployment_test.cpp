/*
 * Checks the path from deployment text to opener configuration: choosing the document by
 * environment variable, reading it under a size cap, parsing it strictly and turning it into a
 * trust store, cell catalog, relay list and CRID settings. A fixture writes a generated document
 * into a temporary directory, and tests hand its path over in an in-memory environment, so the
 * real one is not involved. Refusals are compared by message text, so rewording an error means
 * changing the expectations here. Further tests build cell catalogs and portal sessions directly,
 * or install a provider. The provider is process-wide state, so the test that sets it must also
 * put it back.
 */
#include "sdk/zarn/links/deployment.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "base/encoding.h"
#include "sdk/relayknock/fingerprint.h"
#include "sdk/zarn/links/cell_catalog.h"
#include "sdk/zarn/links/opener_config.h"
#include "sdk/zarn/errors.h"
#include "standin/deployment_writer.h"
#include "standin/issuer.h"
#include "testsupport/temp_dir.h"

namespace sdk::zarn {
namespace {


// Keys differ by their fill, while the last byte stays 0x11. The last two bytes of Key(1), 0x01
// 0x11, therefore end its padded Base64 text in "ARE=", which leaves two spare bits in the "E" for
// the loose-key case further down.
std::array<uint8_t, 32> Key(uint8_t fill) {
  std::array<uint8_t, 32> k;
  k.fill(fill);
  k[31] = 0x11;
  return k;
}

class DeploymentTest : public ::testing::Test {
 protected:
  // params_ holds a pointer into issuer_, so issuer_ must be filled first and not replaced
  // afterwards; being declared earlier, it also outlives params_. The spaces around the cell host
  // are needed by the trimming check on the catalog.
  void SetUp() override {
    issuer_ = standin::Issuer::Generate("kid-1").value();
    params_.issuers = {&*issuer_};
    params_.cells = {{"cell-a", " cell-a.test ", Key(0x21)}};
    params_.hub = standin::DeploymentParams::Cell{"", "hub.test", Key(0x31)};
    params_.relay_allowlist = {"relay.test"};
    params_.crid_link_relay_url = "https://relay.test";
    params_.crid_link_origin = "https://link.test";
  }
  std::string Doc() const { return standin::DeploymentJSON(standin::NewDeployment(params_)); }

  std::optional<standin::Issuer> issuer_;
  standin::DeploymentParams params_;
  testsupport::TempDir dir_{"zarn-deployment"};
};

TEST_F(DeploymentTest, WrittenFileLoadsAndYieldsTheOpenerConfiguration) {
  std::string path = dir_.WriteFile("d.json", Doc());
  // The blanks and the new line around the path show that the variable's value is trimmed before
  // the file is opened.
  base::env::MapEnv env{{"ZARN_DEPLOYMENT", "  " + path + "\n"}};
  base::Result<Deployment> d = resolveDeployment(env);
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  EXPECT_EQ(d->Issuers.at(0).Kid, "kid-1");
  // SetUp names no port, so 443 is what the document writer puts in. It is also the one port the
  // cell catalog accepts.
  EXPECT_EQ(d->Cells.at(0).Port, 443);

  base::Result<HubBootstrap> hub = deploymentHub(env);
  ASSERT_TRUE(hub.has_value());
  EXPECT_EQ(hub->Host, "hub.test");
  // The hub key stays Base64 text here because the hub is handed out unchecked, whereas the cell
  // key below is looked up as raw bytes.
  EXPECT_EQ(hub->ServerPublicKeyB64, base::EncodeBase64(Key(0x31)));

  base::Result<Config> cfg = defaultDeploymentConfig(env);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  ASSERT_TRUE(cfg->Trust && cfg->Cells && cfg->Relays && cfg->CRIDLink);
  EXPECT_TRUE(cfg->Trust->publicKeyForKID("kid-1").has_value());
  EXPECT_TRUE(cfg->Relays->Contains("relay.test"));
  EXPECT_EQ(cfg->CRIDLink->RelayURL, "https://relay.test");
  EXPECT_EQ(cfg->CRIDLink->LinkOrigin, "https://link.test");
  EXPECT_EQ(cfg->CRIDLink->UserAgent, "");
  // A deployment fills the issuer keys, cells, relays and CRID settings. The remaining members
  // must stay unset, so that a caller can tell that nothing was chosen for them.
  EXPECT_FALSE(cfg->NativeCleanup || cfg->Session || cfg->HTTPClient || cfg->NativeUDP || !cfg->ExpectedCRID.empty());
  base::Result<CellLookup> cell = cfg->Cells->lookup(Key(0x21));
  ASSERT_TRUE(cell.has_value());
  EXPECT_TRUE(cell->Found);
  EXPECT_EQ(cell->CellID, "cell-a");
  // The parsed deployment keeps the host as written; the spaces are gone once the host has passed
  // into the catalog.
  EXPECT_EQ(cell->Host, "cell-a.test");  // trimmed
}

TEST_F(DeploymentTest, ShippedCopyIsSelectedWhenTheVariableIsUnsetOrBlank) {
  // Both environments must lead to the same document: one lacks the variable, the other holds
  // white space that trims to nothing and must not be taken for a file name.
  for (const base::env::MapEnv& env : {base::env::MapEnv{}, base::env::MapEnv{{"ZARN_DEPLOYMENT", "  \t"}}}) {
    base::Result<Deployment> d = resolveDeployment(env);
    ASSERT_TRUE(d.has_value()) << d.error().Message();
    ASSERT_EQ(d->Issuers.size(), 1u);
    EXPECT_EQ(d->Issuers[0].Kid, "zarn-issuer-prod-2026-08");
    // In unpadded base64url, 122 characters hold 91 bytes: 120 characters for the first 90 and two
    // for the last one.
    EXPECT_EQ(d->Issuers[0].SPKIDERB64.size(), 122u);
    ASSERT_EQ(d->Cells.size(), 1u);
    EXPECT_EQ(d->Cells[0].CellID, "cell0");
    // A 32-byte key takes 44 characters in padded Base64, the last of them being "=".
    EXPECT_EQ(d->Cells[0].ServerPublicKeyB64.size(), 44u);
    ASSERT_TRUE(d->Hub.has_value());
    EXPECT_EQ(d->Hub->Port, 443);
    EXPECT_NE(d->Hub->ServerPublicKeyB64, d->Cells[0].ServerPublicKeyB64);
    EXPECT_EQ(d->RelayAllowlist.size(), 1u);
    ASSERT_TRUE(d->CRIDLink.has_value());
    // The CRID relay has to be the one on the allow-list, so a change of relay in the shipped
    // document must touch both members.
    EXPECT_EQ(d->CRIDLink->RelayURL, "https://" + d->RelayAllowlist[0]);

    // This takes the deployment route because no provider is installed. One left behind by another
    // test would answer instead, and the sizes below would no longer describe the shipped copy.
    base::Result<Config> cfg = resolveDefaultConfig(base::Background(), env);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
    EXPECT_TRUE(cfg->Trust && cfg->Cells && cfg->Relays && cfg->CRIDLink);
    EXPECT_EQ(cfg->Cells->size(), 1u);
  }
}

// In each case want is a format whose %s becomes the path of the file just written. It is matched
// as a prefix, which lets the "empty" and "port-text" cases leave the decoder's own wording open.
TEST_F(DeploymentTest, RefusedFilesNameTheFileAndTheFault) {
  std::string good = Doc();
  struct Case {
    std::string name, text, want;
  } cases[] = {
      {"unknown-top", R"({"issuers":[],"extra":1})",
       R"(zarn: parse deployment %s: json: unknown member at "extra")"},
      {"unknown-cell", R"({"cells":[{"cell_id":"a","region":"x"}]})",
       R"(zarn: parse deployment %s: json: unknown member at "cells[0].region")"},
      {"trailing", good + "{}", "zarn: parse deployment %s: trailing data after JSON object"},
      {"trailing-word", good + " x", "zarn: parse deployment %s: trailing data after JSON object"},
      {"empty", "", "zarn: parse deployment %s: "},
      {"port-text", R"({"hub":{"port":"443"}})", "zarn: parse deployment %s: json: "},
  };
  for (const Case& tc : cases) {
    std::string path = dir_.WriteFile(tc.name, tc.text);
    base::Result<Deployment> d = LoadDeployment(path);
    ASSERT_FALSE(d.has_value()) << tc.name;
    std::string want = base::Sprintf(tc.want.c_str(), path);
    EXPECT_EQ(d.error().Message().substr(0, want.size()), want) << tc.name << ": " << d.error().Message();
  }
  // Empty input is the decoder's end-of-input error.
  EXPECT_TRUE(base::Is(LoadDeployment(dir_.WriteFile("e", "")).error(), base::ErrEOF));
  // New lines after the document are white space.
  EXPECT_TRUE(LoadDeployment(dir_.WriteFile("nl", good + "\n\n\r\n")).has_value());
  // Keys match in any case and a repeated member is decoded over the earlier one: objects merge,
  // arrays and values are replaced, null drops an object or array and leaves a value.
  base::Result<Deployment> dup = parseDeployment(
      R"({"relay_allowlist":["a"],"Relay_Allowlist":["b"],"hub":{"host":"h","PORT":443,"host":"h2"},)"
      R"("HUB":{"server_public_key_b64":"k","port":null},"crid_link":{"relay_url":"r"},"crid_link":null,)"
      R"("cells":[{"cell_id":"c"}],"cells":null})",
      "x");
  // The first hub object ends as host "h2" and port 443. The second one adds the key "k", and its
  // null port leaves 443 in place, so all three values survive although no single object holds
  // them.
  ASSERT_TRUE(dup.has_value()) << dup.error().Message();
  EXPECT_EQ(dup->RelayAllowlist, std::vector<std::string>{"b"});
  ASSERT_TRUE(dup->Hub.has_value());
  EXPECT_EQ(dup->Hub->Host, "h2");
  EXPECT_EQ(dup->Hub->Port, 443);
  EXPECT_EQ(dup->Hub->ServerPublicKeyB64, "k");
  EXPECT_FALSE(dup->CRIDLink.has_value());
  EXPECT_TRUE(dup->Cells.empty());
  // A member repeated with another type suits its record neither way.
  base::Result<Deployment> mixed = parseDeployment(R"({"hub":{"port":"x","port":443}})", "x");
  // The later 443 would fit the port, yet it does not repair the earlier "x". The label passed in
  // takes the place of the path in the message.
  ASSERT_FALSE(mixed.has_value());
  EXPECT_EQ(mixed.error().Message(), R"(zarn: parse deployment x: json: repeated with another type at "hub.port")");
}

TEST_F(DeploymentTest, ReadsAreCappedAndReadFailuresNamed) {
  // One byte over the cap, 1048577 spaces. Parsed, this file would give an end-of-input error, so
  // the message below proves that the size is refused before parsing starts.
  std::string big = dir_.WriteFile("big", std::string(kMaxDeploymentFileSize + 1, ' '));
  base::Result<Deployment> d = LoadDeployment(big);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().Message(), "zarn: read deployment " + big + ": file is larger than 1048576 bytes");
  // Exactly at the cap is read (and then parsed).
  std::string doc = Doc();
  // New lines pad the document to exactly 1048576 bytes. They are allowed after the object, so the
  // size is the one thing under test.
  std::string at = dir_.WriteFile("at", doc + std::string(kMaxDeploymentFileSize - doc.size(), '\n'));
  EXPECT_TRUE(LoadDeployment(at).has_value());

  // This device never reaches an end and has no useful file size to ask for, so the cap must work
  // on the bytes actually read.
  d = LoadDeployment("/dev/zero");
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().Message(), "zarn: read deployment /dev/zero: file is larger than 1048576 bytes");

  std::string missing = dir_.path() + "/missing.json";
  d = LoadDeployment(missing);
  ASSERT_FALSE(d.has_value());
  // The path appears twice because the open error, which names it too, is wrapped whole. Wrapping
  // also keeps the not-exist cause findable for the check below.
  EXPECT_EQ(d.error().Message(),
            "zarn: read deployment " + missing + ": open " + missing + ": no such file or directory");
  EXPECT_TRUE(base::Is(d.error(), base::ErrNotExist));
}

TEST_F(DeploymentTest, ConfigurationRefusals) {
  // value() requires the text to parse, so a refusal seen through this helper comes from config()
  // and not from the parser.
  auto config = [](const std::string& json) { return parseDeployment(json, "t").value().config(); };
  // The issuer and cell pieces are bare members without outer braces, so that each case can join
  // those it needs into one object.
  std::string issuer = R"("issuers":[{"kid":"k","spki_der_b64":")" +
                       base::EncodeBase64(issuer_->PublicKeyDER(), base::Base64::kRawURL) + R"("}])";
  std::string cell = R"("cells":[{"cell_id":"c","host":"h","port":443,"server_public_key_b64":")" +
                     base::EncodeBase64(Key(1)) + R"("}])";

  base::Result<Config> cfg = config("{}");
  ASSERT_FALSE(cfg.has_value());
  // An empty document lacks cells and relays too, but the issuer check comes first and decides the
  // error.
  EXPECT_TRUE(cfg.error().SameAs(errNoIssuerKeys()));
  EXPECT_EQ(cfg.error().Message(),
            "zarn: not configured: selected deployment has no issuer keys (configure issuers in "
            "ZARN_DEPLOYMENT or the embedded deployment)");

  // Issuers and a hub only: the hub is served, the opener configuration is not.
  std::string hubOnly = "{" + issuer + R"(,"hub":{"host":"h","port":1,"server_public_key_b64":"x"}})";
  // Neither port 1 nor the key text "x" is complained about: the hub is not examined here, and it
  // does not count as a cell or a relay.
  EXPECT_EQ(config(hubOnly).error().Message(),
            "zarn: not configured: deployment has neither cells nor a relay allowlist");
  EXPECT_TRUE(base::Is(config(hubOnly).error(), ErrNotConfigured));

  // An allow-list that is present but blank is refused even though a usable cell exists. Leaving
  // the list out, as in the next case, is accepted and gives a null Relays.
  EXPECT_EQ(config("{" + issuer + "," + cell + R"(,"relay_allowlist":[" ",""]})").error().Message(),
            "zarn: not configured: relay_allowlist has only blank entries");
  base::Result<Config> cellsOnly = config("{" + issuer + "," + cell + "}");
  ASSERT_TRUE(cellsOnly.has_value());
  EXPECT_TRUE(cellsOnly->Cells && !cellsOnly->Relays && !cellsOnly->CRIDLink);

  // The issuer key and the cell key are read without checking the spare bits of their last
  // character: texts that differ there name the same keys.
  auto spareBitSet = [](std::string text, std::string_view alphabet) {
    // Padding is skipped to reach the last character that carries data. For Key(1) that is "E",
    // value 4, which becomes "F", value 5. This works only where the lowest bit is spare; with a
    // byte count divisible by three it would change the key itself.
    size_t last = text.find_last_not_of('=');
    text[last] = alphabet[alphabet.find(text[last]) | 1];
    return text;
  };
  const std::string url = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const std::string std64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string looseIssuer = R"("issuers":[{"kid":"k","spki_der_b64":")" +
                            spareBitSet(base::EncodeBase64(issuer_->PublicKeyDER(), base::Base64::kRawURL), url) + R"("}])";
  std::string looseCell = R"("cells":[{"cell_id":"c","host":"h","port":443,"server_public_key_b64":")" +
                          spareBitSet(base::EncodeBase64(Key(1)), std64) + R"("}])";
  // Guards the test itself: had the text not changed, the acceptance below would prove nothing.
  ASSERT_NE(looseCell, cell);
  base::Result<Config> loose = config("{" + looseIssuer + "," + looseCell + "}");
  ASSERT_TRUE(loose.has_value()) << loose.error().Message();
  EXPECT_TRUE(loose->Cells->lookup(Key(1))->Found);

  // The short key texts show the order of checks: a missing or repeated kid is reported although
  // the entry's key could not be a whole public key either. In "MFk=" the padding sits at index 3,
  // hence byte 3 in the message. "MFkw" is valid base64url, so its refusal must come from a later
  // step.
  struct Case {
    std::string issuers, want;
  } issuerCases[] = {
      {R"([{"kid":"","spki_der_b64":"AA"}])",
       "zarn: discovery manifest schema invalid: an issuer entry is missing its kid"},
      {R"([{"kid":"a","spki_der_b64":"MFk"},{"kid":"a","spki_der_b64":"MFk"}])",
       "zarn: discovery manifest schema invalid: duplicate issuer kid \"a\""},
      {R"([{"kid":"a","spki_der_b64":"MFk="}])",
       "zarn: discovery manifest schema invalid: issuer \"a\" spki_der_b64 is not valid base64url: "
       "illegal base64 data at input byte 3"},
      {R"([{"kid":"a","spki_der_b64":"MFkw"}])", "zarn: discovery manifest schema invalid: "},
  };
  for (const Case& tc : issuerCases) {
    // The relay "r" meets the need for cells or relays, which leaves the issuers as the only
    // fault.
    base::Result<Config> got = config(R"({"relay_allowlist":["r"],"issuers":)" + tc.issuers + "}");
    ASSERT_FALSE(got.has_value()) << tc.issuers;
    EXPECT_EQ(got.error().Message().substr(0, tc.want.size()), tc.want);
    EXPECT_TRUE(base::Is(got.error(), ErrDiscoveryManifestSchemaInvalid));
  }

  // Cell defects pass through from the catalog.
  std::string badCell = R"("cells":[{"cell_id":"c","host":"h","port":443,"server_public_key_b64":")" +
                        base::EncodeBase64(std::vector<uint8_t>(31, 7)) + R"("}])";
  // The catalog's message arrives without a prefix from config().
  EXPECT_EQ(config("{" + issuer + "," + badCell + "}").error().Message(),
            "zarn: cell c: server public key is 31 bytes, want 32");
}

TEST(CellCatalog, BuildRules) {
  std::string std64 = base::EncodeBase64(Key(1));
  std::string raw = base::EncodeBase64(Key(2), base::Base64::kRawStd);
  std::string url = base::EncodeBase64(Key(3), base::Base64::kRawURL);
  // Keys are accepted as padded Base64, as unpadded Base64 with blanks around it, and as unpadded
  // base64url. An entry lists key, cell id, host and port in that order.
  base::Result<CellCatalog> cat = NewCellCatalog({
      {std64, "a", "h1", 443}, {" " + raw + " ", "b", "h2", 443}, {url, "c", "h3", 443}});
  ASSERT_TRUE(cat.has_value()) << cat.error().Message();
  EXPECT_EQ(cat->size(), 3u);
  EXPECT_EQ(cat->lookup(Key(2))->CellID, "b");
  // An unknown key is a successful lookup with Found unset, not an error, and a null catalog
  // answers the same way. Callers therefore have to test Found.
  EXPECT_FALSE(cat->lookup(Key(9))->Found);
  EXPECT_FALSE(cat->lookup({})->Found);
  EXPECT_FALSE(lookup(nullptr, Key(1))->Found);
  // The first half of the pair is the number of cells. The key half is checked just for the
  // one-cell catalog below, where the count is 1.
  EXPECT_EQ(cat->soleServerPublicKey().first, 3u);
  EXPECT_EQ(soleServerPublicKey(nullptr).first, 0u);

  auto one = NewCellCatalog({{std64, "a", "h", 443}});
  EXPECT_EQ(one->soleServerPublicKey(), std::make_pair(size_t{1}, Key(1)));

  // Each entry list must fail with exactly this text. A blank cell id is shown as "(unlabelled
  // cell)". The 31-byte key also encodes to 44 characters, as a 32-byte one does, so text length
  // cannot tell them apart; the decoded length must.
  struct Case {
    std::vector<CellEntry> entries;
    std::string want;
  } cases[] = {
      {{}, "zarn: cell catalog has no endpoints"},
      {{{std64, "a", "h", 443}, {std64, " ", "h2", 443}},
       "zarn: cells a and (unlabelled cell) share a server public key"},
      {{{std64, "a", "h", 4443}}, "zarn: cell a has unsupported UDP port 4443 (want 443)"},
      {{{std64, "a", " ", 443}}, "zarn: cell a has no host"},
      {{{" ", "a", "h", 443}}, "zarn: cell a: has no server public key"},
      {{{"not base64!", "a", "h", 443}}, "zarn: cell a: server public key is not valid base64"},
      // 31 bytes in padded Base64: decided by the first alphabet that decodes.
      {{{base::EncodeBase64(std::vector<uint8_t>(31, 0xfb)), "a", "h", 443}},
       "zarn: cell a: server public key is 31 bytes, want 32"},
  };
  for (const Case& tc : cases) {
    base::Result<CellCatalog> got = NewCellCatalog(tc.entries);
    ASSERT_FALSE(got.has_value()) << tc.want;
    EXPECT_EQ(got.error().Message(), tc.want);
  }
  EXPECT_TRUE(base::Is(NewCellCatalog({}).error(), ErrCellCatalogNoEndpoints));
}

TEST(PortalSession, BindsToTheFirstLink) {
  PortalSession session;
  // The two links differ in their signature alone, so the session must include it when telling
  // links apart. The parsed claims and secret are left empty because the session does not need
  // them.
  Fragment a{"claimsA", "secret", "sigA", {}, {}};
  Fragment b{"claimsA", "secret", "sigB", {}, {}};
  base::Result<std::string> first = session.secretFor(a);
  ASSERT_TRUE(first.has_value());
  // 43 unpadded base64url characters carry 258 bits: 32 bytes and two spare bits.
  EXPECT_EQ(first->size(), 43u);
  EXPECT_TRUE(base::DecodeBase64(*first, base::Base64::kRawURL).has_value());
  EXPECT_EQ(session.secretFor(a).value(), *first);
  base::Result<std::string> other = session.secretFor(b);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().Message(), "zarn: portal session belongs to another link");
  EXPECT_TRUE(base::Is(other.error(), ErrPortalSessionOtherLink));
  // The refused link must neither rebind the session nor replace its secret.
  EXPECT_EQ(session.secretFor(a).value(), *first);
  PortalSession fresh;
  // Another session given the same link gets another secret, so the secret cannot be derived from
  // the link alone.
  EXPECT_NE(fresh.secretFor(a).value(), *first);
}

// A provider that returns whatever its public fields hold at the time of the call, so a test can
// change the answer after installing it. A set cellsErr wins over cells.
class FixedProvider : public CellProvider {
 public:
  base::Result<TrustMaterial> Resolve(const base::Context&) override { return material; }
  base::Result<std::shared_ptr<const CellCatalog>> ResolveCells(const base::Context&) override {
    if (cellsErr) return std::unexpected(cellsErr);
    return cells;
  }
  TrustMaterial material;
  std::shared_ptr<const CellCatalog> cells;
  base::Error cellsErr;
};

TEST(DefaultConfig, AnInstalledProviderTakesPrecedence) {
  auto provider = std::make_shared<FixedProvider>();
  // An empty trust store is enough, since the test compares pointers and looks up no issuer.
  provider->material.Trust = std::make_shared<const TrustStore>();
  provider->cells = std::make_shared<const CellCatalog>(
      NewCellCatalog({{base::EncodeBase64(Key(5)), "p", "h", 443}}).value());
  // The setter returns the provider it replaces; null confirms that no earlier test left one
  // installed.
  ASSERT_EQ(SetDefaultProvider(provider), nullptr);
  base::Result<Config> cfg = resolveDefaultConfig(base::Background(), base::env::MapEnv{});
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->Trust, provider->material.Trust);
  EXPECT_EQ(cfg->Cells, provider->cells);
  // With this empty environment the shipped deployment would supply relays and CRID settings.
  // Their absence shows that provider and deployment are not merged.
  EXPECT_FALSE(cfg->Relays || cfg->CRIDLink);

  provider->cellsErr = base::NewError("provider down");
  // A failing provider is reported with its own error object, and the shipped deployment does not
  // step in.
  EXPECT_TRUE(resolveDefaultConfig(base::Background(), base::env::MapEnv{}).error().SameAs(provider->cellsErr));
  // Must be undone here, or later tests in this process would be answered by this provider.
  EXPECT_EQ(SetDefaultProvider(nullptr), provider);
  EXPECT_EQ(DefaultProvider(), nullptr);
}

TEST(DeploymentHub, MissingHubIsTheNotConfiguredError) {
  testsupport::TempDir dir("zarn-deployment");
  // The empty issuer list does not matter: asking for the hub neither builds nor checks the trust
  // material.
  std::string path = dir.WriteFile("d.json", R"({"issuers":[]})");
  base::Result<HubBootstrap> hub = deploymentHub(base::env::MapEnv{{"ZARN_DEPLOYMENT", path}});
  ASSERT_FALSE(hub.has_value());
  EXPECT_TRUE(hub.error().SameAs(errNoHubTrustRoot()));
  EXPECT_TRUE(base::Is(hub.error(), ErrNotConfigured));
}

}  // namespace
}  // namespace sdk::zarn
