#pragma once
// Revision input adapter descriptions: how the inputs of another revision of the game become
// the inputs of a recipe's own revision, and which inputs a recipe accepts from the user.
#include <filesystem>
#include <optional>

#include "kelvo_base/cancel.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_catalog/inputs.hpp"

namespace kelvo_catalog::adapters {

// The input identities the recipe accepts from the user: its adapter's "source_inputs" when it
// has an adapter, else its own "inputs" (an empty object when absent).
kelvo_base::Result<kelvo_base::JsonValue> import_contract(const kelvo_base::JsonObject& recipe);

// Checks the recipe's adapter description against the recipe and the package, and gives its
// checked COPY program; none when the recipe has no adapter.
kelvo_base::Result<std::optional<kelvo_base::JsonObject>> validate_adapter(const std::filesystem::path& root,
                                                                           const kelvo_base::JsonObject& recipe,
                                                                           const kelvo_base::CancelToken& cancel);

// One finished adaptation: the adapted inputs, the receipt written beside them and the time it
// took.
struct Adaptation {
  inputs::TitleInputs inputs;
  kelvo_base::JsonValue receipt;  // always an object
  double wall_seconds = 0;

  // The receipt with "wall_seconds" set (null when the time is not finite).
  kelvo_base::JsonValue to_value() const;
};

// Turns the user's inputs of the adapter's source revision into the recipe's own inputs in the
// new folder `output` ("code.bin", "exheader.bin", "romfs.bin" and the receipt
// "input-adaptation.json"). None, with nothing read or created, when the recipe has no adapter.
// On failure the folder is removed again; a folder that already existed is never touched.
kelvo_base::Result<std::optional<Adaptation>> adapt_extracted_inputs(const inputs::TitleInputs& user,
                                                                     const kelvo_base::JsonObject& recipe,
                                                                     const std::filesystem::path& root,
                                                                     const std::filesystem::path& output,
                                                                     const kelvo_base::CancelToken& cancel);

// The writing half of adapt_extracted_inputs, into the folder it created: the three adapted
// files, their check against the recipe and the receipt. `measured` holds the identities of the
// user's files. The time is left at 0.
kelvo_base::Result<Adaptation> write_adapted(const inputs::TitleInputs& user, const kelvo_base::JsonObject& recipe,
                                             const kelvo_base::JsonObject& program,
                                             const kelvo_base::JsonObject& measured,
                                             const std::filesystem::path& folder,
                                             const kelvo_base::CancelToken& cancel);

// Checks adapted inputs against the recipe they were adapted for: their identities must be the
// recipe's "inputs", or, for a recipe with a content-family contract, their content that of its
// "execution" family. Fails with "Normalized input identity mismatch; title was not activated"
// (or the family check's error).
kelvo_base::Status check_adapted(const inputs::TitleInputs& adapted, const kelvo_base::JsonObject& recipe,
                                 const kelvo_base::CancelToken& cancel);

// The receipt "input-adaptation.json" of a folder that an adaptation wrote (the kept game data
// of an install that adapted the user's inputs): none when the folder holds none, or a file
// that is no such receipt naming its recipe by a text "recipe".
std::optional<kelvo_base::JsonObject> folder_receipt(const std::filesystem::path& folder);

}  // namespace kelvo_catalog::adapters
