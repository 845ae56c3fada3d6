#pragma once
// Records that the install and activation leave behind and that other parts read without
// changing them: the activation journal's place and the installed-package record.
#include <filesystem>
#include <string>
#include <string_view>

#include "kelvo_base/json.hpp"
#include "kelvo_core/installation/layout.hpp"
#include "kelvo_core/installation/state.hpp"

namespace kelvo_core::transaction {

// ".kelvo-activation/journal.json" in the installation state folder of the root
// (layout::state_folder); it exists only while an activation is unfinished.
std::filesystem::path journal_path(const std::filesystem::path& root);

}  // namespace kelvo_core::transaction

namespace kelvo_core::refresh {

// The member's text, or "" when it is missing or no text.
std::string text(const kelvo_base::JsonObject& object, std::string_view key);

// The identity of the installed package: the receipt's runtime digest, with the version of
// "installed-package.json" in the folder when that record agrees with the receipt.
state::PackageIdentity installed_package(const std::filesystem::path& folder, const kelvo_base::JsonObject& receipt);

// Writes "installed-package.json" ("ostrelin_installed_package_v1") into the prepared title
// folder: the package's version and the runtime and plugin digests of the title's runtime
// receipt, so that the version is trusted only while those digests still hold. Best effort:
// a title that does not load, a title state without a receipt and a failed write leave the
// previous record as it was and report nothing.
void record_installed_package(const std::filesystem::path& package_root, const std::filesystem::path& prepared_title);

}  // namespace kelvo_core::refresh
