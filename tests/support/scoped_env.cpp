/*
 * Remembers whether the variable existed and its old value, then sets it; destruction restores
 * that value or removes the variable.
 */
#include "support/scoped_env.h"

#include <cstdlib>

#include "support/system.h"

namespace maro::testing {

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) previous_ = old;
  SetEnv(name_, value);
}

ScopedEnv::~ScopedEnv() {
  if (previous_) {
    SetEnv(name_, *previous_);
  } else {
    UnsetEnv(name_);
  }
}

}  // namespace maro::testing
