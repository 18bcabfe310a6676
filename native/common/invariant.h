// InvariantFailure: thrown only when an internal invariant is broken and the operation
// must end. Job wrappers turn it into a join failure; the Python frame into InternalError.
#pragma once

#include <stdexcept>
#include <string>

namespace quorvel {

class InvariantFailure : public std::logic_error {
 public:
  explicit InvariantFailure(const std::string& what) : std::logic_error(what) {}
};

}  // namespace quorvel
