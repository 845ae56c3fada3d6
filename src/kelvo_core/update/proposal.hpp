#pragma once
// The update proposal: the one document the tool hands the update helper. It names the
// installation, the staged package, every change with its old and new content, and the
// programs the helper runs once the files are in place. The tool writes it into the staging
// folder as "proposal.json"; the helper reads it, acknowledges it with "ready <id>" on its
// standard output, and applies it. Both programs use these names.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_base/json.hpp"

namespace kelvo_core::update {

inline constexpr std::string_view kProposalFormat = "ostrelin_update_proposal_v1";
inline constexpr std::string_view kProposalFileName = "proposal.json";
// The helper's copy beside the staged package, started from the staging folder.
inline constexpr std::string_view kStagedHelperName = "ostrelin-update-helper.exe";
inline constexpr std::string_view kStagedPackageFolder = "package";
// Every staging folder's name begins with it.
inline constexpr std::string_view kStagingPrefix = ".update-";
// The acknowledgement line the helper prints: this word, then the proposal's "id".
inline constexpr std::string_view kReadyWord = "ready ";
// The helper's environment: the proposal's path, and "{handle}:{pid}" of the tool.
inline constexpr std::string_view kProposalVariable = "OSTRELIN_UPDATE_PROPOSAL";
inline constexpr std::string_view kParentVariable = "OSTRELIN_UPDATE_PARENT";
// Removed from the helper's environment.
inline constexpr std::string_view kJournalVariable = "OSTRELIN_KELVO_UPDATE_JOURNAL";
// Length of the update id in lowercase hexadecimal digits.
inline constexpr std::size_t kUpdateIdLength = 24;

// Keys of the proposal object, in the order the tool assembles it.
namespace proposal_key {
inline constexpr std::string_view kFormat = "format";
inline constexpr std::string_view kId = "id";
inline constexpr std::string_view kActivation = "activation";
inline constexpr std::string_view kDataRoot = "data_root";
inline constexpr std::string_view kStaging = "staging";
inline constexpr std::string_view kPreviousVersion = "previous_version";
inline constexpr std::string_view kVersion = "version";
inline constexpr std::string_view kOldManifestSha256 = "old_manifest_sha256";
inline constexpr std::string_view kNewManifestSha256 = "new_manifest_sha256";
inline constexpr std::string_view kAuthenticity = "authenticity";
inline constexpr std::string_view kInstalledState = "installed_state";
inline constexpr std::string_view kInstalledReason = "installed_reason";
inline constexpr std::string_view kRecipe = "recipe";
inline constexpr std::string_view kHudLayout = "hud_layout";
inline constexpr std::string_view kAllowDowngrade = "allow_downgrade";
inline constexpr std::string_view kLocallyModified = "locally_modified";
inline constexpr std::string_view kChanges = "changes";
inline constexpr std::string_view kRebind = "rebind";
inline constexpr std::string_view kValidate = "validate";
inline constexpr std::string_view kRelaunch = "relaunch";
}  // namespace proposal_key

// Keys of one element of "changes", in order. The old values are null for "add", the new ones
// for "remove".
namespace change_key {
inline constexpr std::string_view kPath = "path";
inline constexpr std::string_view kAction = "action";
inline constexpr std::string_view kOldSha256 = "old_sha256";
inline constexpr std::string_view kOldBytes = "old_bytes";
inline constexpr std::string_view kNewSha256 = "new_sha256";
inline constexpr std::string_view kNewBytes = "new_bytes";
}  // namespace change_key

// "hud_layout" values.
inline constexpr std::string_view kHudLayoutStandard = "standard";
inline constexpr std::string_view kHudLayoutKeep = "keep";

// A program the helper runs: {"program": text, "arguments": [text, ...]}.
struct Program {
  std::filesystem::path program;
  std::vector<std::string> arguments;

  // Texts that are not valid Unicode are written with U+FFFD for each ill-formed sequence.
  kelvo_base::JsonValue to_value() const;
  // Only an object whose "program" is text and whose "arguments" is an array of texts only.
  static std::optional<Program> parse(const kelvo_base::JsonValue& value);

  friend bool operator==(const Program&, const Program&) = default;
};

}  // namespace kelvo_core::update
