#include <cstdint>

#include "apps/cli/cmd/commands.h"
#include "apps/cli/cmd/get.h"
#include "apps/cli/cridux/errors.h"
#include "apps/cli/exitcode/exitcode.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "sdk/zarn/errors.h"

namespace cli::cmd {
namespace {

constexpr std::string_view kMismatchMessage =
    "the service's answer did not match the CRID you asked for, so the link was discarded and nothing was printed. "
    "Try again; if it keeps happening, stop and contact whoever shared the CRID with you";
constexpr std::string_view kNoCRIDMessage =
    "the service's answer carried no CRID to verify against, so the link was discarded and nothing was printed. "
    "Try again; if it keeps happening, contact Zarn support";

base::Error invalidInput(std::string message) {
  return base::MakeError<exitcode::invalidInputError>(std::move(message),
                                                      base::Error(cridux::ErrNotResourceIdentifier));
}

// Equal lengths and no differing byte, without stopping at the first difference.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  uint8_t diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<uint8_t>(a[i] ^ b[i]);
  return diff == 0;
}

std::string publisherSentence(const output::Printer& p, const api::ShareLink& link) {
  const std::string& name = link.Publisher.Name;
  std::string s;
  if (link.Publisher.Verified) {
    s = name.empty() ? base::Sprintf("Publisher %s, %s.", "no name provided", "verified by Ombrix")
                     : base::Sprintf("Publisher %s (%s).", p.publisherName(name), "verified by Ombrix");
  } else if (name.empty()) {
    s = base::Sprintf("%s publisher, %s (%s).", p.unverifiedLabel(), "no name provided", "not confirmed by Ombrix");
  } else {
    s = base::Sprintf("%s publisher %s (%s).", p.unverifiedLabel(), p.publisherName(name),
                      "self-declared name, not confirmed by Ombrix");
  }
  std::string created = output::Printer::createdDate(link.ResourceCreatedAt);
  if (!created.empty()) s += base::Sprintf(" Created %s.", created);
  return s;
}

void writePublisher(base::json::Writer& w, const api::Publisher& pub) {
  w.Key("publisher").BeginObject();
  if (!pub.Name.empty()) {
    w.Key("name");
    output::escapedJSONString{pub.Name}.WriteTo(w);
  }
  w.Member("verified", pub.Verified);
  w.EndObject();
}

}  // namespace

base::Error requireCRID(const cridux::Assessment& a) {
  if (a.Kind == cridux::kValid) return {};
  if (a.Kind == cridux::kResourceIdentity) return invalidInput("public keys are verification data; use the resource's CRID");
  if (!a.Warnings.empty()) return invalidInput(base::Join(std::span<const std::string>(a.Warnings), " "));
  return invalidInput("a valid CRID is required; copy it from the resource listing");
}

base::Error applyCRIDGuards(const output::Printer& p, const cridux::Assessment& a, bool productionEndpoint, bool yes) {
  if (base::Error err = requireCRID(a)) return err;
  auto [warning, err] = cridux::EnvironmentGuard(a.CRID->Environment(), productionEndpoint, yes);
  if (err) return err;
  if (!warning.empty()) p.Warnf("%s", warning);
  return {};
}

base::Error verifyShareLink(const std::string& crid, const api::ShareLink* link, const base::Error& err) {
  if (base::Is(err, sdk::zarn::ErrNoCRIDToVerify)) {
    return base::MakeError<exitcode::verificationError>(std::string(kNoCRIDMessage), err);
  }
  if (base::Is(err, sdk::zarn::ErrResourceCRIDMismatch)) {
    return base::MakeError<exitcode::verificationError>(std::string(kMismatchMessage), err);
  }
  if (err) return err;
  if (link != nullptr && !link->CRID.empty()) {
    if (constantTimeEqual(link->CRID, crid)) return {};
    return base::MakeError<exitcode::verificationError>(std::string(kMismatchMessage),
                                                        base::Error(sdk::zarn::ErrResourceCRIDMismatch));
  }
  return base::MakeError<exitcode::verificationError>(std::string(kNoCRIDMessage),
                                                      base::Error(sdk::zarn::ErrNoCRIDToVerify));
}

base::Result<api::ShareLink> shareResource(const base::Context& ctx, globalOpts& opts, const std::string& crid,
                                           int64_t ttlSeconds, int64_t sessionSeconds) {
  base::Result<requestClient> client = openRequestClient(ctx, opts);
  if (!client) return std::unexpected(base::Errorf("sharing needs this device's identity: %w", client.error()));
  base::Result<api::ShareLink> link = opts.neighbours.Share(ctx, client->client, crid, ttlSeconds, sessionSeconds);
  if (base::Error err = opts.neighbours.forgetTombstonedLinkLimits(crid, link ? base::Error() : link.error())) {
    opts.warnf(base::Sprintf("could not forget the saved link limits of %s: %s", crid, err.Message()));
  }
  if (client->close) (void)client->close();
  return link;
}

void printPublisherNotice(const output::Printer& p, const api::ShareLink* link) {
  if (link == nullptr || p.quiet || p.json()) return;
  std::string s = publisherSentence(p, *link);
  if (link->Publisher.Verified) {
    p.Notef("%s", s);
  } else {
    p.Warnf("%s", s);
  }
}

base::Error printShareLink(const output::Printer& p, const api::ShareLink& link) {
  if (p.json()) {
    return p.writeJSON([&](base::json::Writer& w) {
      w.BeginObject();
      if (!p.TermsNotice.empty()) w.Member("terms_notice", p.TermsNotice);
      w.Member("zarn", link.ZARN);
      if (!link.CRID.empty()) w.Member("crid", link.CRID);
      if (!link.Type.empty()) w.Member("type", link.Type);
      if (!link.ExpiresAt.IsZero()) w.Member("expires_at", link.ExpiresAt);
      if (link.ExpiresInSeconds != 0) w.Member("expires_in_seconds", link.ExpiresInSeconds);
      if (link.SingleUse) w.Member("single_use", true);
      if (link.ResourceCreatedAt) w.Member("resource_created_at", *link.ResourceCreatedAt);
      writePublisher(w, link.Publisher);
      w.EndObject();
    });
  }
  if (p.quiet || !p.outTTY) {
    if (base::Error err = p.out->Write(link.ZARN + "\n")) return err;
    printPublisherNotice(p, &link);
    return {};
  }
  output::errWriter w(p.out);
  w.printf("%s\n\n", link.ZARN);
  w.printf("  %s %s\n", p.bold("Publisher:"), p.publisherStatus(link.Publisher.Name, link.Publisher.Verified));
  std::string created = p.createdText(link.ResourceCreatedAt);
  if (!created.empty()) w.printf("  %s   %s\n", p.bold("Created:"), created);
  std::string detail;
  if (link.ExpiresInSeconds > 0) {
    detail = "Expires in " + output::Printer::formatDuration(base::kSecond * link.ExpiresInSeconds);
  } else if (!link.ExpiresAt.IsZero()) {
    detail = "Expires " + p.formatExpiry(link.ExpiresAt);
  }
  if (link.SingleUse) detail = detail.empty() ? "Single use" : detail + " (single use)";
  if (!detail.empty()) w.printf("%s\n", p.dim("  " + detail));
  return w.flush();
}

void printDownloaded(const output::Printer& p, const api::ShareLink& link, const std::string& path, uint64_t bytes) {
  if (p.json()) {
    (void)p.writeJSON([&](base::json::Writer& w) {
      w.BeginObject();
      if (!link.CRID.empty()) w.Member("crid", link.CRID);
      w.Member("file", path);
      w.Member("bytes", bytes);
      if (link.ResourceCreatedAt) w.Member("resource_created_at", *link.ResourceCreatedAt);
      writePublisher(w, link.Publisher);
      w.EndObject();
    });
    return;
  }
  if (p.quiet) {
    (void)p.out->Write(path + "\n");
    return;
  }
  if (p.err != nullptr) (void)p.err->Write(base::Sprintf("Saved to %s (%d bytes).\n", path, bytes));
}

}  // namespace cli::cmd
