#pragma once
// Sets or clears an environment variable for the life of a test scope, then restores it.
#include <optional>
#include <string>

namespace kelvo_test {

class ScopedEnv {
 public:
  // `value` none clears the variable. Values are UTF-8.
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

}  // namespace kelvo_test
