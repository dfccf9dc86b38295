// The stand-in's resource families: one file each, one Register...Routes function each, all
// called by RegisterFamilies. A new family adds its file, its declaration here and one line in
// families.cpp.
#pragma once

#include "standin/rest.h"

namespace standin {

void RegisterAdminRoutes(Router& r);    // admin_routes.cpp: fault switches
void RegisterAccountRoutes(Router& r);     // account_routes.cpp: the account (account.h)
void RegisterAccessRuleRoutes(Router& r);  // access_rule_routes.cpp: the access-rule library
void RegisterEchoRoutes(Router& r);     // echo_routes.cpp: what a client sent
void RegisterItemRoutes(Router& r);     // item_routes.cpp: a generic resource (paging, versions)
void RegisterConsumerRoutes(Router& r);        // consumer_routes.cpp: invitations and consumer grants
void RegisterPaymentRoutes(Router& r);         // payment_routes.cpp: publisher payments

void RegisterShareRoutes(Router& r);      // share_routes.cpp: share links
void RegisterPreviewRoutes(Router& r);    // preview_routes.cpp: previews, uploads, the publisher
// The bytes each finished preview upload sent, by upload id (preview_routes.cpp).
std::map<std::string, std::string> RecordedUploads(Backend& b);
// What arrived for one finished upload: its headers, length and SHA-256 (hex).
struct ReceivedUpload {
  HeaderList headers;
  int64_t length = 0;
  std::string sha256_hex;
};
std::optional<ReceivedUpload> RecordedUpload(Backend& b, std::string_view upload_id);
void RegisterResourceRoutes(Router& r);   // resource_routes.cpp: resources, portals, sessions
// resource_routes.cpp: resources, portals, sessions; the requests about tunnel resources go to
// tunnel_resource_routes.cpp (Connector resources, tunnel_resources.h)
void RegisterResourceRoutes(Router& r);

// Gives a backend its resource store, an issuer and the default link minting (share_routes.cpp).
base::Error InitResourceBackend(Backend& b);

// Every family above.
void RegisterFamilies(Router& r);

}  // namespace standin
