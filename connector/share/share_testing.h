// What the share engine's tests have in common: numbered routes.
#pragma once

#include <vector>

#include "base/format.h"
#include "testsupport/eventually.h"

namespace connector::share {

// Route i of a test group: its own ID, port, resource and routing ID.
template <class Route>
Route numberedRoute(int i) {
  Route r;
  r.RouteID = base::Sprintf("r%02d", i);
  r.LocalIP = "127.0.0.1";
  r.LocalPort = 8000 + i;
  r.ResourcePublicKey = base::Sprintf("res-%02d", i);
  r.ConnectorRoutingID = base::Sprintf("route-%02d", i);
  return r;
}

template <class Route>
std::vector<Route> numberedRoutes(int n) {
  std::vector<Route> out;
  for (int i = 0; i < n; ++i) out.push_back(numberedRoute<Route>(i));
  return out;
}

using testsupport::Eventually;

}  // namespace connector::share
