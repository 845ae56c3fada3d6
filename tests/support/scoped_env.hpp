#pragma once
// Sets environment variables for one test and puts the previous values back afterwards.
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvo_test {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // Sets the variable, or removes it when no value is given.
  ScopedEnv& set(const std::string& name, const std::optional<std::string>& value);
  ScopedEnv& unset(const std::string& name) { return set(name, std::nullopt); }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace kelvo_test
