#pragma once
// The package's supported-revision recipes: finding and reading the file, labels and options
// for the user, and deciding which recipe a user's game dump is.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_base/cancel.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_catalog/title.hpp"

namespace kelvo_catalog::inputs {
struct TitleInputs;
}

namespace kelvo_catalog::recipes {

struct RecipeOption {
  std::string id;
  std::string label;
};

// The most a supported-revision recipe file is read to. A recipe may carry its publisher's room
// catalog, a JSON text of up to 16 MiB stored as an escaped string (a quotation mark takes two
// bytes there), beside the other recipes: 64 MiB holds that with room to spare.
inline constexpr std::uint64_t kRecipesLimit = std::uint64_t{64} << 20;

// "recipes/dir3o.json" under the package root when that is a regular file, else
// "tools/ostrelin_release/supported_revisions.json" under the fallback root. Never fails.
std::filesystem::path default_recipes(const std::filesystem::path& package_root,
                                      const std::filesystem::path& fallback_root);

// The elements of "recipes" in file order, objects or not.
kelvo_base::Result<kelvo_base::JsonArray> load_recipes(const std::filesystem::path& path);

// The one recipe whose "id" is the text `id`.
kelvo_base::Result<kelvo_base::JsonObject> load_recipe(const std::filesystem::path& path, std::string_view id);

// "title (region)", or the title alone; `fallback` stands for a missing title.
std::string recipe_label(const kelvo_base::JsonObject& recipe, std::string_view fallback);

kelvo_base::Result<std::vector<RecipeOption>> load_recipe_options(const std::filesystem::path& path);

// The entry's "sha256" as text, lowercased.
std::string contract_digest(const kelvo_base::JsonObject& entry);

// The recipes a dump's code and ExHeader match: exactly, else by content family.
kelvo_base::Result<std::vector<kelvo_base::JsonObject>> recognize_recipes(
    std::uint64_t program_id, std::span<const std::uint8_t> code, std::span<const std::uint8_t> exheader,
    const std::filesystem::path& path, const title::KnownTitles& known = title::builtin_titles());

// The one recipe the three extracted inputs match: exactly, else by content family.
kelvo_base::Result<kelvo_base::JsonObject> match_extracted_recipe(
    const inputs::TitleInputs& inputs, const std::filesystem::path& path, const kelvo_base::CancelToken& cancel,
    const title::KnownTitles& known = title::builtin_titles());

// A program id as the messages and documents show it: 16 upper-case hexadecimal digits.
std::string program_id_text(std::uint64_t program_id);

// The refusal of a dump that no recipe matches; names the other known game when it is one.
kelvo_base::KelvoError unsupported_revision_for(std::uint64_t program_id, std::string_view code_sha256,
                                                const title::KnownTitles& known = title::builtin_titles());

}  // namespace kelvo_catalog::recipes
