#pragma once
// Revision input adapter descriptions: how the inputs of another revision of the game become
// the inputs of a recipe's own revision, and which inputs a recipe accepts from the user.
#include <filesystem>
#include <optional>

#include "kelvo_base/cancel.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"

namespace kelvo_catalog::adapters {

// The input identities the recipe accepts from the user: its adapter's "source_inputs" when it
// has an adapter, else its own "inputs" (an empty object when absent).
kelvo_base::Result<kelvo_base::JsonValue> import_contract(const kelvo_base::JsonObject& recipe);

// Checks the recipe's adapter description against the recipe and the package, and gives its
// checked COPY program; none when the recipe has no adapter.
kelvo_base::Result<std::optional<kelvo_base::JsonObject>> validate_adapter(const std::filesystem::path& root,
                                                                           const kelvo_base::JsonObject& recipe,
                                                                           const kelvo_base::CancelToken& cancel);

}  // namespace kelvo_catalog::adapters
