#pragma once
// The checks the update helper makes of an update proposal before it acknowledges it. Beyond
// its format, the proposal may only name paths of its own installation: a ".update-" staging
// folder directly inside the activation root, the package's own tool there
// ("kelvo/ostrelin-kelvo.exe") for the rebind and validation runs, and the front end beside it
// for the relaunch. A proposal written by anyone else must not make the helper run another
// program or remove another folder.
#include <filesystem>
#include <string_view>

#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"

namespace kelvo_core::update_helper {

inline constexpr std::string_view kProposalNotValid = "The update proposal is not valid";
inline constexpr std::string_view kProposalNoChanges = "The update proposal lists no changes";
inline constexpr std::string_view kEngineRelative = "kelvo/ostrelin-kelvo.exe";
inline constexpr std::string_view kDefaultFrontEnd = "OstrelinKelvo.exe";

// The front end's file name of the Windows release ("OstrelinKelvo.exe").
std::string front_end_name();

// Kind InvalidInput, operation Update, one of the two messages above.
kelvo_base::Status check_proposal(const kelvo_base::JsonObject& proposal);

}  // namespace kelvo_core::update_helper
