// A platform layer whose answers tests set: the test host module and the selection tests use it
// in place of the desktop platform.
#pragma once

#include <string>

#include "addons/pickbridge/platform.h"

namespace pickbridge::scripted {

struct Platform {
  bool mainThread = true;
  bool application = true;
  std::string frontmost;   // the frontmost application's bundle ID; empty: none
  long bookmarkSize = -1;  // size of the bookmark data made; negative: creation fails
  bool accessGranted = true;
  // What the platform saw.
  int accessStarted = 0;
  int accessStopped = 0;
  int servicesUpdates = 0;
};

// The provider object as the application holds it.
struct Provider {
  napi_threadsafe_function callback = nullptr;
  bool sandboxed = false;
};

// The script; tests set it before they act and read it after.
Platform& platform();
// The application's services provider; null when none is installed.
Provider* servicesProvider();
// Providers made and not yet released.
int liveProviders();

}  // namespace pickbridge::scripted
