#pragma once
// The process environment as UTF-8 text. Windows keeps it in UTF-16 (read with
// GetEnvironmentVariableW); POSIX keeps bytes, which are accepted only when they are UTF-8.
#include <optional>
#include <string>
#include <string_view>

namespace kelvo_base::os {

// The variable's value; none when it is unset or its value is not valid Unicode (a
// lone surrogate on Windows, bytes that are not UTF-8 elsewhere). An empty value is
// returned as an empty text.
std::optional<std::string> get_env(std::string_view name);

// Sets the variable for this process and the children it starts afterwards, or removes it
// when no value is given. False when the system refuses (for instance a name with "=").
bool set_env(std::string_view name, const std::optional<std::string>& value);

}  // namespace kelvo_base::os
