#pragma once
// The diagnostics request ("ostrelin_kelvo_diagnostics_v1"): the inventory request's members
// and an optional bundle path.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo_base/error.hpp"
#include "kelvo_core/installation/inventory.hpp"

namespace kelvo_core::diagnostics {

inline constexpr std::string_view kRequestFormat = "ostrelin_kelvo_diagnostics_v1";

struct DiagnosticsRequest {
  inventory::InventoryRequest inventory;
  std::optional<std::string> bundle;  // the bundle path exactly as the request gave it
  std::filesystem::path bundle_path;  // the same as a path, when given
};

// Refusals are InvalidInput with the operation request_validation (unless the inventory
// request's parser set another).
kelvo_base::Result<DiagnosticsRequest> parse_request(std::string_view bytes);

}  // namespace kelvo_core::diagnostics
