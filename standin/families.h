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
void RegisterTunnelResourceRoutes(Router& r);  // tunnel_resource_routes.cpp: Connector resources
void RegisterConsumerRoutes(Router& r);        // consumer_routes.cpp: invitations and consumer grants
void RegisterPaymentRoutes(Router& r);         // payment_routes.cpp: publisher payments
void RegisterResourceRowRoutes(Router& r);  // resource_row_routes.cpp: resource rows and sharing
void RegisterUploadStoreRoutes(Router& r);
void RegisterResourceSettingRoutes(Router& r);  // resource_settings_routes.cpp: row changes, access requests  // upload_store.cpp: preview media uploads

// Every family above.
void RegisterFamilies(Router& r);

}  // namespace standin
