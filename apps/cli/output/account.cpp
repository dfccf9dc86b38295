// Who this device acts as, its enrolment and its link to an account.
#include "apps/cli/api/client.h"
#include "apps/cli/output/output.h"
#include "base/json.h"
#include "base/strings.h"

namespace cli::output {

bool Printer::WhoAmIRendersDeviceKey() const { return json() || !quiet; }

base::Error Printer::WhoAmI(const api::Identity& id, std::string_view devicePublicKey,
                            std::string_view keyStorageName, std::string_view keyStorageDescription) const {
  if (json()) {
    return writeJSON([&](base::json::Writer& w) {
      w.BeginObject();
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
  aligner a(out);
  errWriter w(&a);
  w.printf("Owner:\t%s\n", id.OwnerID);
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
  if (base::Error e = head.flush()) return e;
  aligner a(err);
  errWriter w(&a);
  w.printf("  Auth:\t%s\n", id.AuthType);
  w.printf("  Enrollment credential:\t%s\n", "consumed, not stored");
  return w.flush();
}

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
  if (err == nullptr) return base::NewError("write: no standard error");
  return err->Write(text + "\n");
}

}  // namespace cli::output
