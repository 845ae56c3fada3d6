/*
 * Each change first records the variable's earlier value, or its absence, and the destructor
 * undoes the records newest first, so a variable set twice ends with its oldest value.
 */
#include "support/scoped_env.hpp"

#include <cstdlib>
#include <stdexcept>

#include "kelvo_base/os/environment.hpp"

namespace kelvo_test {

ScopedEnv::~ScopedEnv() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) kelvo_base::os::set_environment_variable(it->first, it->second);
}

ScopedEnv& ScopedEnv::set(const std::string& name, const std::optional<std::string>& value) {
  saved_.emplace_back(name, kelvo_base::os::environment_variable(name));
  if (!kelvo_base::os::set_environment_variable(name, value)) throw std::runtime_error("cannot set " + name);
  return *this;
}

}  // namespace kelvo_test
