// What the share engine's tests have in common: numbered routes and waits for other threads.
#pragma once

#include <chrono>
#include <thread>
#include <vector>

#include "base/format.h"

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

// Whether pred comes to hold within 10 s, asked every millisecond (for work on other threads).
template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 10000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

}  // namespace connector::share
