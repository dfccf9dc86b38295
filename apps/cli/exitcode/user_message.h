// The interface of errors that carry the sentence meant for the user. The error renderer shows
// that sentence as the headline of the first error in the chain that offers one; the technical
// text stays in the chain. Header only, so that any module's typed errors can implement it.
#pragma once

#include <string>

namespace cli::exitcode {

class UserMessenger {
 public:
  virtual ~UserMessenger() = default;
  virtual std::string UserMessage() const = 0;
};

}  // namespace cli::exitcode
