#pragma once
// The read-only inspection of one installation: ordered checks whose first finding is the
// state. It writes, creates and locks nothing and never waits: a lock held by a running
// operation is reported as "preparing".
#include <filesystem>
#include <functional>

#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_core/install/repair.hpp"
#include "kelvo_core/installation/state.hpp"

namespace kelvo_core::state {

// Checks an installed runtime against the receipt of the active title (the runtime, the
// prepared title folder, the data root, the receipt, whether the title has the TopScreen UI);
// the launch profile's path, or why the runtime does not belong to the title. Kind
// IncompatibleTarget means it was built for another platform.
using RuntimeValidator = std::function<Result<std::filesystem::path>(
    const std::filesystem::path& runtime, const std::filesystem::path& title_folder,
    const std::filesystem::path& data_root, const JsonObject& receipt, bool has_topscreen_ui)>;

// The validator of this build: the installed runtime validation with the interface layer check.
RuntimeValidator installed_runtime_validator();

InstallationState inspect(const repair::RepairRequest& request);
InstallationState inspect(const repair::RepairRequest& request, const RuntimeValidator& validate);

// Whether both targets are Windows targets and differ.
bool other_windows_target(std::string_view a, std::string_view b);

}  // namespace kelvo_core::state
