#pragma once
// Staging of an accepted update: a private ".update-" folder in the activation root holding
// every member of the new release, each checked against the new manifest while it is copied,
// the manifest and its signature, and a copy of the new update helper; and the update
// proposal that tells the helper what to change and which programs to run afterwards.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo_base/cancel.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_core/update/plan.hpp"
#include "kelvo_core/update/proposal.hpp"

namespace kelvo_core::update {

// The programs the helper runs once the files are in place.
struct Commands {
  Program rebind;
  Program validate;
  std::optional<Program> relaunch;

  static Commands for_plan(const Plan& plan);
};

struct Staged {
  std::filesystem::path folder;
  kelvo_base::JsonObject proposal;
};

// ".update-" + the version text (the first 40 characters; ASCII letters, digits and "." kept,
// anything else "-"; "unknown" without a version) + "-" + the process id.
std::string staging_folder_name(const std::optional<std::string>& version, std::uint32_t pid);

// The first 24 lowercase hex digits of the SHA-256 of "{pid}-{nanoseconds since 1970}".
std::string update_id(std::uint32_t pid, std::uint64_t unix_nanoseconds);

// Creates the staging folder (it must not exist yet), fills it with stage_into and removes it
// again when that fails.
kelvo_base::Result<Staged> stage(Plan& plan, const Commands& commands, const kelvo_base::CancelToken& cancel);

// Fills an existing, empty staging folder and builds the proposal.
kelvo_base::Result<Staged> stage_into(Plan& plan, const Commands& commands, const std::filesystem::path& folder,
                                      const kelvo_base::CancelToken& cancel);

}  // namespace kelvo_core::update
