/*
 * Registers every family declared in families.h on one router, so a single call sets up all their
 * routes.
 */
#include "standin/families.h"

namespace standin {

void RegisterFamilies(Router& r) {
  RegisterAdminRoutes(r);
  RegisterAccountRoutes(r);
  RegisterAccessRuleRoutes(r);
  RegisterEchoRoutes(r);
  RegisterItemRoutes(r);
  RegisterShareRoutes(r);
  RegisterPreviewRoutes(r);
  RegisterResourceRoutes(r);
  RegisterConsumerRoutes(r);
  RegisterPaymentRoutes(r);
}

}  // namespace standin
