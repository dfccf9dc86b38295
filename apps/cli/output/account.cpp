// Who this device acts as, its enrolment and its link to an account.
#include "apps/cli/api/client.h"
#include "apps/cli/output/output.h"
#include "base/json_writer.h"
#include "base/strings.h"

namespace cli::output {

// Renders who the device acts as, its enrolment and linked account, and the state of payments,
// each as one JSON object or as text. JSON takes precedence over quiet. In quiet text, WhoAmI,
// Login and Account shrink to the bare owner ID on out, while the payment methods at most drop
// their fee note. Login and Account send their prose to err, so out stays empty in that mode.
// Write failures come back as base::Error. This predicate mirrors WhoAmI: quiet text returns
// before the device key is used, so a caller can tell beforehand whether the key will be shown.
bool Printer::WhoAmIRendersDeviceKey() const { return json() || !quiet; }

// The storage name goes only into JSON and the storage description only into text, so a caller
// that supports both modes must pass both. An empty value drops its member or row.
base::Error Printer::WhoAmI(const api::Identity& id, std::string_view devicePublicKey,
                            std::string_view keyStorageName, std::string_view keyStorageDescription) const {
  if (json()) {
    return writeJSON([&](base::json::Writer& w) {
      w.BeginObject();
      // The email goes through escapedJSONString here and escapedPublisherName in the text form,
      // unlike the IDs, which are written as they are.
      if (!id.AccountEmail.empty()) {
        w.Key("account_email");
        escapedJSONString{id.AccountEmail}.WriteTo(w);
      }
      w.MemberOmitEmpty("account_id", id.AccountID);
      w.Member("owner_id", id.OwnerID);
      w.Member("auth_type", id.AuthType);
      if (id.Key) {
        w.Key("api_key").BeginObject();
        w.Member("key_id", id.Key->KeyID);
        w.Member("kind", id.Key->Kind);
        w.Member("scopes", id.Key->Scopes);
        // An absent expiry and a zero time both mean no expiry: JSON omits the member, and the
        // text form prints "never".
        if (id.Key->ExpiresAt && !id.Key->ExpiresAt->IsZero()) {
          w.Key("expires_at");
          w.Time(*id.Key->ExpiresAt);
        }
        w.EndObject();
      }
      w.MemberOmitEmpty("device_public_key_b64", devicePublicKey);
      w.MemberOmitEmpty("key_storage", keyStorageName);
      w.EndObject();
    });
  }
  if (quiet) return out->Write(id.OwnerID + "\n");
  // Rows pass through the errWriter into the aligner, with a tab between label and value. The
  // printf results are not checked one by one, so the final flush must be returned to report a
  // failed write.
  aligner a(out);
  errWriter w(&a);
  w.printf("Owner:\t%s\n", id.OwnerID);
  // The email is preferred and the account ID is the fallback; with neither, the row is left out.
  if (!id.AccountID.empty() || !id.AccountEmail.empty()) {
    w.printf("Linked account:\t%s\n", id.AccountEmail.empty() ? id.AccountID : escapedPublisherName(id.AccountEmail));
  }
  w.printf("Auth:\t%s\n", id.AuthType);
  if (id.Key) {
    w.printf("Key:\t%s\n", id.Key->KeyID);
    w.printf("Kind:\t%s\n", id.Key->Kind);
    w.printf("Scopes:\t%s\n", base::Join(std::span<const std::string>(id.Key->Scopes), ", "));
    bool expires = id.Key->ExpiresAt && !id.Key->ExpiresAt->IsZero();
    w.printf("Expires:\t%s\n", expires ? formatExpiry(*id.Key->ExpiresAt) : std::string("never"));
  }
  if (!devicePublicKey.empty()) w.printf("Device public key:\t%s\n", devicePublicKey);
  if (!keyStorageDescription.empty()) w.printf("Key storage:\t%s\n", keyStorageDescription);
  return w.flush();
}

// Call this only after enrolment has succeeded: JSON states device_enrolled as a constant true,
// and the text says the credential was consumed.
base::Error Printer::Login(const api::Identity& id) const {
  if (json()) {
    return writeJSON([&](base::json::Writer& w) {
      w.BeginObject();
      w.Member("owner_id", id.OwnerID);
      w.Member("auth_type", id.AuthType);
      if (id.Key && !id.Key->KeyID.empty()) w.Member("device_key_id", id.Key->KeyID);
      w.Member("device_enrolled", true);
      w.EndObject();
    });
  }
  if (quiet) return out->Write(id.OwnerID + "\n");
  errWriter head(err);
  head.printf("Enrolled this device for %s.\n\n", bold(id.OwnerID));
  // The heading is flushed before the aligned rows start because both end up in err; this keeps it
  // first, and a failure here stops the rows.
  if (base::Error e = head.flush()) return e;
  aligner a(err);
  errWriter w(&a);
  w.printf("  Auth:\t%s\n", id.AuthType);
  w.printf("  Enrollment credential:\t%s\n", "consumed, not stored");
  return w.flush();
}

// The status appears only in JSON and the message only in text; quiet shows neither.
base::Error Printer::Account(std::string_view ownerID, std::string_view accountID, std::string_view status,
                             std::string_view message) const {
  if (json()) {
    return writeJSON([&](base::json::Writer& w) {
      w.BeginObject();
      w.MemberOmitEmpty("account_id", accountID);
      w.Member("owner_id", ownerID);
      w.Member("status", status);
      w.EndObject();
    });
  }
  if (quiet) return out->Write(std::string(ownerID) + "\n");
  std::string text(message);
  if (!accountID.empty()) text += "\nLinked account: " + std::string(accountID);
  // This method dereferences err itself, so a missing stream becomes an error rather than a null
  // dereference.
  if (err == nullptr) return base::NewError("write: no standard error");
  return err->Write(text + "\n");
}

namespace {

// Feeds the fee note and the PublisherPayments JSON. The ombrix_fee_percent member for a connected
// account comes from the API answer instead, so changing this constant does not change that one.
constexpr int64_t kOmbrixFeePercent = 3;

std::string feeNote() {
  return base::Sprintf("Ombrix collects %d%% of each CRID payment, including subscription renewals.", kOmbrixFeePercent);
}

}  // namespace

// Text output is one line, the link or, when that is empty, the CRID. Quiet changes nothing
// because there is no extra prose to drop.
base::Error Printer::PaidAccessReady(std::string_view crid, std::string_view link, int64_t version) const {
  if (json()) {
    return writeJSON([&](base::json::Writer& w) {
      w.BeginObject().Member("crid", crid).MemberOmitEmpty("link", link).Member("version", version).EndObject();
    });
  }
  return out->Write(std::string(link.empty() ? crid : link) + "\n");
}

base::Error Printer::PublisherPayments(std::string_view onboardingURL) const {
  if (json()) {
    return writeJSON([&](base::json::Writer& w) {
      w.BeginObject().Member("connect_url", onboardingURL).Member("ombrix_fee_percent", kOmbrixFeePercent).EndObject();
    });
  }
  // The URL goes out alone on its line, and the fee note follows only if that write succeeded.
  if (base::Error e = out->Write(std::string(onboardingURL) + "\n")) return e;
  if (!quiet) Notef("%s", feeNote());
  return {};
}

// JSON carries every flag side by side, while text picks one state by the order of the tests
// below. Only an account that passes them all gets the charges, payouts and renewal lines.
base::Error Printer::PublisherStripeAccount(const api::PublisherStripeAccount& a) const {
  if (json()) {
    return writeJSON([&](base::json::Writer& w) {
      w.BeginObject();
      w.Member("account_id", a.AccountID);
      w.MemberOmitEmpty("setup_url", a.SetupURL);
      w.Member("ombrix_fee_percent", a.OmbrixFeePercent);
      w.Member("renewing_subscriptions", a.RenewingSubscriptions);
      w.Member("charges_enabled", a.ChargesEnabled);
      w.Member("payouts_enabled", a.PayoutsEnabled);
      w.Member("disconnecting", a.Disconnecting);
      w.Member("revoked", a.Revoked);
      w.Member("status_unavailable", a.StatusUnavailable);
      w.EndObject();
    });
  }
  errWriter w(out);
  if (a.AccountID.empty()) {
    w.write("No Stripe account is connected. Run zarn payments connect.\n");
    return w.flush();
  }
  w.printf("%s\n", a.AccountID);
  // Tested before Disconnecting, so an account with both flags set gets only the advice about lost
  // access.
  if (a.Revoked) {
    w.write("Ombrix's access was removed in Stripe, so buyers lost access and Ombrix cannot stop their billing. "
            "Cancel or refund remaining subscriptions in Stripe, then run zarn payments disconnect, and zarn "
            "payments connect to use another account.\n");
    return w.flush();
  }
  if (a.Disconnecting) {
    w.write("New purchases are stopped. Run zarn payments disconnect to finish disconnecting.\n");
    return w.flush();
  }
  // Returning here keeps the charges and payouts lines from being printed when Stripe could not be
  // asked about them.
  if (a.StatusUnavailable) {
    w.write("Stripe could not be reached to check this account. Try again later.\n");
    return w.flush();
  }
  auto state = [](bool on) { return on ? "enabled" : "not enabled"; };
  w.printf("Charges: %s\n", state(a.ChargesEnabled));
  w.printf("Payouts: %s\n", state(a.PayoutsEnabled));
  w.printf("Renewing subscriptions: %d\n", a.RenewingSubscriptions);
  if (!a.SetupURL.empty()) w.printf("Finish setup in Stripe: %s\n", a.SetupURL);
  if (base::Error e = w.flush()) return e;
  if (!quiet) Notef("%s", feeNote());
  return {};
}

base::Error Printer::PublisherStripeDisconnected(api::StripeDisconnectOutcome outcome) const {
  // Indexed by the numeric value of the outcome, so the rows must stay in the enum's order and a
  // new outcome needs a row at its own position. The first string is the JSON outcome, the second
  // the text sentence; value 1 selects "disconnected".
  static constexpr std::pair<std::string_view, std::string_view> kOutcomes[] = {
      {"nothing_connected", "No Stripe account is connected."},
      {"disconnected",
       "Stripe is disconnected. Buyers keep access until their paid period ends and are not charged again. Run "
       "zarn payments connect to sell again."},
      {"released_revoked",
       "Ombrix is released from the Stripe account. Cancel or refund any remaining subscriptions in Stripe. Run "
       "zarn payments connect to sell again."},
      {"unread",
       "Nothing is connected to Ombrix any more. If Ombrix's access had been removed in Stripe, cancel or refund "
       "remaining subscriptions there. Run zarn payments connect to sell again."},
  };
  int n = static_cast<int>(outcome);
  // Guards the table lookup in both modes: with four rows, 4 or -1 returns an error before
  // anything is written.
  if (n < 0 || n >= static_cast<int>(std::size(kOutcomes))) {
    return base::Errorf("unknown Stripe disconnect outcome %d", n);
  }
  if (json()) {
    return writeJSON([&](base::json::Writer& w) {
      // Only row 0, "nothing_connected", reports false; "unread" at row 3 still counts as
      // disconnected.
      w.BeginObject().Member("disconnected", n != 0).Member("outcome", kOutcomes[n].first).EndObject();
    });
  }
  return out->Write(std::string(kOutcomes[n].second) + "\n");
}

}  // namespace cli::output
