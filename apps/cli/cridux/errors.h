// Error kinds of the typed-CRID assessment, declared apart so that the exit-code table can
// name them without linking the assessment.
#pragma once

#include "base/error.h"

namespace cli::cridux {

// Every refusal of a text that cannot be a CRID wraps this.
inline constexpr base::Kind ErrNotResourceIdentifier{"cli: input cannot be a resource identifier"};
// A test CRID was about to go to the production service without --yes.
inline constexpr base::Kind ErrTestCRIDOnProduction{"cli: test CRID sent to the production endpoint without --yes"};

}  // namespace cli::cridux
