/*
 * Holds the built-in records of the two titles and answers two questions with such records.
 * foreign_title compares a code digest with the identities of the title that is not current, and
 * runtime_title_error looks for a title's id in a runtime's JSON list. The built-in records are
 * made once, on first use, and live until the program ends.
 */
#include "kelvo_catalog/title.hpp"

#include "kelvo_base/json.hpp"

#ifndef KELVO_DIR3O_CODE_SHA256
#define KELVO_DIR3O_CODE_SHA256 ""
#endif
#ifndef KELVO_MM3D_CODE_SHA256
#define KELVO_MM3D_CODE_SHA256 ""
#endif

namespace kelvo_catalog::title {

namespace {

// An empty setting gives an empty list, not a list holding an empty text, so has_code has nothing
// to match against.
std::vector<std::string> identities(std::string_view setting) {
  if (setting.empty()) return {};
  return {std::string(setting)};
}

KnownTitles make_builtin() {
  KnownTitles t;
  t.dir3o.id = "dir3o";
  t.dir3o.display_name = "The Legend of Zelda: Ocarina of Time 3D";
  t.dir3o.recipe_path = "recipes/dir3o.json";
  t.dir3o.fallback_recipe_path = "tools/ostrelin_release/supported_revisions.json";
  t.dir3o.runtime_product_name = "Ostrelin";
  t.dir3o.tool_name = "Ostrelin Kelvo";
  t.dir3o.code_identities = identities(KELVO_DIR3O_CODE_SHA256);
  t.dir3o.default_language = "auto";
  t.dir3o.first_flag = true;
  t.dir3o.second_flag = true;

  t.mm3d.id = "mm3d";
  t.mm3d.display_name = "The Legend of Zelda: Majora's Mask 3D";
  t.mm3d.recipe_path = "recipes/mm3d.json";
  t.mm3d.fallback_recipe_path = "titles/mm3d/kelvo/supported_revisions.json";
  t.mm3d.runtime_product_name = "Ostrelin-MM3D";
  t.mm3d.tool_name = "Ostrelin Kelvo for Majora's Mask 3D";
  t.mm3d.code_identities = identities(KELVO_MM3D_CODE_SHA256);
  t.mm3d.further_title = "mm3d";
  t.mm3d.default_language = "auto";
  // The application ids are carried for completeness; nothing reads them, and the releases
  // that need them fill them in.
  return t;
}

// The comparison is exact, so the caller must pass the digest in lowercase, as foreign_title does.
bool has_code(const TitleInfo& title, std::string_view digest) {
  for (const auto& id : title.code_identities)
    if (id == digest) return true;
  return false;
}

std::string missing_title(const TitleInfo& title) {
  return "This Ostrelin runtime does not contain " + title.display_name + " (" + title.id +
         "); " + title.tool_name + " needs a runtime built with that title.";
}

}  // namespace

const KnownTitles& builtin_titles() {
  // A local static is initialised once even when threads race here, and references to it stay
  // valid for the rest of the run.
  static const KnownTitles titles = make_builtin();
  return titles;
}

const TitleInfo& current_title() { return builtin_titles().dir3o; }

// The result points into `known`, so a caller that passes its own records must keep them alive as
// long as it uses the pointer.
const TitleInfo* foreign_title(const TitleInfo& current, std::string_view code_sha256,
                               const KnownTitles& known) {
  // Only a whole digest can name a game; anything shorter or longer matches nothing.
  if (code_sha256.size() != 64) return nullptr;
  std::string digest(code_sha256);
  for (char& c : digest)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // With dir3o as the current title this record is skipped and just the mm3d identities are
  // searched.
  if (current.id != known.dir3o.id && has_code(known.dir3o, digest)) return &known.dir3o;
  if (current.id != known.mm3d.id && has_code(known.mm3d, digest)) return &known.mm3d;
  return nullptr;
}

std::optional<std::string> runtime_title_error(const TitleInfo& title,
                                               const kelvo_base::JsonValue* titles) {
  // A runtime that does not list its titles is one of the first title.
  if (titles == nullptr) {
    if (title.id == "dir3o") return std::nullopt;
    return missing_title(title);
  }
  const auto* array = titles->as_array();
  if (array == nullptr) return std::string("Runtime product information lists its titles incorrectly");
  for (const auto& element : *array) {
    // Elements that are not strings are passed over, so [1, "mm3d"] still contains mm3d; an empty
    // array contains no title and ends in the message below.
    const auto* text = element.as_string();
    if (text != nullptr && *text == title.id) return std::nullopt;
  }
  return missing_title(title);
}

}  // namespace kelvo_catalog::title
