#pragma once
// Keeps user account names out of texts that leave the tool (the job log, explanations,
// state documents, diagnostics): path components that are the user's name, or that sit
// directly below a "home" or "users" folder, become "<user>".
#include <optional>
#include <string>
#include <string_view>

namespace kelvo_base::os {
class EnvLookup;
}

namespace kelvo_core::redact {

inline constexpr std::string_view kUserPlaceholder = "<user>";

// The current account name from USERNAME, USER or LOGNAME, else the last component of
// USERPROFILE or HOME; none when that name has fewer than two characters. Read anew on
// every call.
std::optional<std::string> current_user();
std::optional<std::string> current_user(const kelvo_base::os::EnvLookup& env);

// The text with every path component after "/" or "\" replaced by "<user>" when it equals
// the user name ignoring case, or lies directly below "home" or "users" (any case).
std::string redact_with(std::string_view text, const std::optional<std::string>& user);

// redact_with the current user.
std::string redact(std::string_view text);

}  // namespace kelvo_core::redact
