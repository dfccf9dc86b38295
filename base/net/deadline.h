// Deadlines of connections, which are instants of the real clock.
#pragma once

#include "base/time.h"

namespace base::net {

// The deadline d from now. A connection measures its deadlines on the real clock (its waits are
// the kernel's), so this reads that clock whatever clock the caller keeps for its own timers.
inline Time DeadlineIn(Duration d) { return RealClock().Now().Add(d); }

}  // namespace base::net
