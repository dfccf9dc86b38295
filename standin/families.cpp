#include "standin/families.h"

namespace standin {

void RegisterFamilies(Router& r) {
  RegisterAdminRoutes(r);
  RegisterAccountRoutes(r);
  RegisterAccessRuleRoutes(r);
  RegisterEchoRoutes(r);
  RegisterItemRoutes(r);
  RegisterTunnelResourceRoutes(r);
  RegisterConsumerRoutes(r);
  RegisterPaymentRoutes(r);
  RegisterShareRoutes(r);
  RegisterPreviewRoutes(r);
  RegisterResourceRoutes(r);
}

}  // namespace standin
