#pragma once
// The process's environment as UTF-8, its running executable, and the final spelling of an
// existing path.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "kelvo_base/os/files.hpp"

namespace kelvo_base::os {

// The value of an environment variable; none when it is unset or its value is not valid
// Unicode (such a value cannot name anything the tool would use).
std::optional<std::string> environment_variable(std::string_view name);

// Sets the variable for this process and the children it starts afterwards, or removes it when
// no value is given; false when the system refuses (a name with "=", a text that is not UTF-8).
bool set_environment_variable(std::string_view name, const std::optional<std::string>& value);

// A borrowed lookup of environment variables: the process's own, or a table that a caller
// (a test) supplies. It does not own the callable it refers to, which must outlive it.
class EnvLookup {
 public:
  using Fn = std::optional<std::string> (*)(const void* context, std::string_view name);
  constexpr EnvLookup(Fn fn, const void* context) : fn_(fn), context_(context) {}
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, EnvLookup> &&
             std::is_invocable_r_v<std::optional<std::string>, const F&, std::string_view>)
  EnvLookup(const F& f)  // NOLINT: implicit on purpose, as a function reference
      : fn_([](const void* c, std::string_view n) -> std::optional<std::string> {
          return (*static_cast<const F*>(c))(n);
        }),
        context_(&f) {}

  std::optional<std::string> operator()(std::string_view name) const { return fn_(context_, name); }

  // The process environment, read at each call.
  static EnvLookup process();

 private:
  Fn fn_;
  const void* context_;
};

// The path of the running program's executable file.
OsResult<std::filesystem::path> executable_path();

// The final path of an existing file or folder with every link followed, as the file system
// spells it. Windows: the text of GetFinalPathNameByHandleW with DOS volume names (it keeps
// its "\\?\" prefix; callers strip it). Linux: realpath.
OsResult<std::filesystem::path> final_path(const std::filesystem::path& p);

}  // namespace kelvo_base::os
