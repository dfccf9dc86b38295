#include "standin/families.h"

namespace standin {

void RegisterResourceRoutes(Router&) {}

}  // namespace standin
