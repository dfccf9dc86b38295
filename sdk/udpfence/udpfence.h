// A veto over every UDP step of the native exchanges, carried in the context.
//
// A caller that must stop UDP traffic at some point (the device agent runtime does, when its
// state changes under it) attaches a guard with With; the exchanges call Check before each
// step and stop with the guard's error, unchanged.
#pragma once

#include <functional>

#include "base/context.h"
#include "base/error.h"

namespace sdk::udpfence {

// Returns nothing to let the step go ahead, or the error that stops it.
using Guard = std::function<base::Error()>;

// The guard's result; nothing when the context carries no guard.
base::Error Check(const base::Context& ctx);

// A child of ctx that carries guard. An empty guard is a programming error: the program stops
// with "udpfence: nil guard".
base::Context With(const base::Context& ctx, Guard guard);

}  // namespace sdk::udpfence
