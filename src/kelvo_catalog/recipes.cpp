/*
 * Reads the supported-revision recipes of a package and decides which of them a game dump fits.
 * Each loading or matching function goes through load_recipes, which checks the format and yields
 * the raw list; elements that are not objects are then skipped. Matching runs in two passes: first
 * the exact sizes and digests of a recipe's import contract, and only when none fits, the content
 * family. A dump that fits neither way ends in unsupported_revision_for, which words the refusal.
 */
#include "kelvo_catalog/recipes.hpp"

#include <cstdio>
#include <optional>
#include <system_error>

#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/pyvalue.hpp"
#include "kelvo_catalog/adapters.hpp"
#include "kelvo_catalog/family.hpp"
#include "kelvo_catalog/inputs.hpp"
#include "kelvo_catalog/paths.hpp"
#include "kelvo_base/unicode_case.hpp"

namespace kelvo_catalog::recipes {

using kelvo_base::CancelToken;
using kelvo_base::ErrorKind;
using kelvo_base::fail;
using kelvo_base::JsonArray;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_base::KelvoError;
using kelvo_base::Result;
namespace fs = std::filesystem;
namespace pyvalue = kelvo_base::pyvalue;

namespace {

// load_recipes accepts this exact text alone, so a changed file layout needs a new value here and
// in the files.
constexpr std::string_view kFormat = "ostrelin_supported_revisions_v1";

KelvoError integrity(std::string message) { return KelvoError::make(ErrorKind::ArtifactIntegrity, std::move(message)); }

// Legacy white space: the ASCII separators U+001C-U+001F besides every White_Space character.
bool is_legacy_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point that starts at `i` and its length; none for bytes that are not UTF-8.
std::optional<std::pair<char32_t, std::size_t>> decode_at(std::string_view s, std::size_t i) {
  // The lead byte gives the length and the first bits, and each following byte adds six. E3 80 80
  // has length 3 and starts with 3, which becomes 0xC0 and then 0x3000, the ideographic space. A
  // continuation byte in the lead position gets length 0 and gives none.
  const auto b = static_cast<unsigned char>(s[i]);
  const std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) return std::nullopt;
  char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (c & 0x3F);
  }
  return std::pair{cp, n};
}

std::string trim_legacy_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    // A byte that cannot be decoded ends the trimming and stays in the text.
    auto d = decode_at(s, begin);
    if (!d || !is_legacy_space(d->first)) break;
    begin += d->second;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    // The decoded length must end exactly at `end`. Otherwise the bytes stepped over were not one
    // whole character, and cutting at `start` would remove more than white space.
    auto d = decode_at(s, start);
    if (!d || start + d->second != end || !is_legacy_space(d->first)) break;
    end = start;
  }
  return std::string(s.substr(begin, end - begin));
}

// A contract entry matches an input of this size and digest.
bool entry_matches(const JsonValue& entry, std::uint64_t size, std::string_view sha256) {
  // The recipe's digest is lowercased by contract_digest but the argument is not, so callers must
  // pass lower-case hexadecimal.
  const auto* o = entry.as_object();
  return o != nullptr && pyvalue::py_eq(pyvalue::get(*o, "bytes"), JsonValue(static_cast<unsigned long long>(size))) &&
         contract_digest(*o) == sha256;
}

bool entry_matches(const JsonValue& contract, std::string_view name, std::uint64_t size, std::string_view sha256) {
  // The contract must be an object; both matching functions skip other kinds before they get here.
  return entry_matches(pyvalue::get(*contract.as_object(), name), size, sha256);
}

// Has the two members that a family's expected "code" is compared with, so that py_eq can compare
// the whole object at once.
JsonObject code_identity(std::uint64_t size, const std::string& sha256) {
  JsonObject o;
  o.insert_or_assign("bytes", JsonValue(static_cast<unsigned long long>(size)));
  o.insert_or_assign("sha256", JsonValue(sha256));
  return o;
}

}  // namespace

fs::path default_recipes(const fs::path& package_root, const fs::path& fallback_root) {
  const auto& title = title::current_title();
  // A refused join and a path that is not a regular file are treated alike: both lead to the
  // fallback.
  if (auto primary = paths::join_posix(package_root, title.recipe_path)) {
    std::error_code ec;
    if (fs::is_regular_file(*primary, ec)) return *primary;
  }
  // The fallback is a fixed relative text, so the join cannot be refused.
  auto fallback = paths::join_posix(fallback_root, title.fallback_recipe_path);
  return fallback ? *fallback : fallback_root;
}

Result<JsonArray> load_recipes(const fs::path& path) {
  JsonObject document = KELVO_TRY(kelvo_base::fsutil::load_json_object(path, kRecipesLimit));
  const JsonValue* format = document.find("format");
  if (format == nullptr || format->as_string() == nullptr || *format->as_string() != kFormat)
    return fail(integrity("unsupported supported-revision recipe format"));
  JsonValue* list = document.find("recipes");
  if (list == nullptr || !list->is_array()) return fail(integrity("supported-revision recipe list is malformed"));
  // The list is moved out, not copied, since the rest of the document is dropped here and a recipe
  // can be large.
  return std::move(*list->as_array());
}

Result<JsonObject> load_recipe(const fs::path& path, std::string_view id) {
  JsonArray recipes = KELVO_TRY(load_recipes(path));
  JsonObject* found = nullptr;
  std::size_t count = 0;
  for (auto& r : recipes) {
    auto* o = r.as_object();
    if (o == nullptr) continue;
    const JsonValue* rid = o->find("id");
    if (rid != nullptr && rid->as_string() != nullptr && *rid->as_string() == id) {
      // Points into `recipes`, which must stay alive and unchanged until the recipe is moved out
      // at the end.
      found = o;
      ++count;
    }
  }
  // Two recipes with the same id give a count of 2 and are refused just like none, because nothing
  // says which one is meant.
  if (count != 1)
    return fail(KelvoError::make(ErrorKind::UnsupportedRevision, "unknown or duplicate revision recipe: " + std::string(id)));
  return std::move(*found);
}

std::string recipe_label(const JsonObject& recipe, std::string_view fallback) {
  // A value that is not truthy, such as null or an empty text, counts as absent; other kinds are
  // turned into text by py_str.
  const auto text_of = [&](std::string_view key) -> std::optional<std::string> {
    const JsonValue& v = pyvalue::get(recipe, key);
    if (!pyvalue::truthy(v)) return std::nullopt;
    return pyvalue::py_str(v);
  };
  const std::string title = text_of("title").value_or(std::string(fallback));
  const std::string region = trim_legacy_space(text_of("region").value_or(std::string()));
  // Title "Game" with region " EU " gives "Game (EU)"; a region of white space alone gives "Game",
  // without empty brackets.
  if (region.empty()) return title;
  return title + " (" + region + ")";
}

Result<std::vector<RecipeOption>> load_recipe_options(const fs::path& path) {
  JsonArray recipes = KELVO_TRY(load_recipes(path));
  std::vector<RecipeOption> options;
  for (const auto& r : recipes) {
    const auto* o = r.as_object();
    const JsonValue* id = o != nullptr ? o->find("id") : nullptr;
    if (id == nullptr || id->as_string() == nullptr) continue;
    // The id doubles as the label when the recipe has no title, so no option is shown without a
    // name.
    options.push_back(RecipeOption{*id->as_string(), recipe_label(*o, *id->as_string())});
  }
  if (options.empty()) return fail(integrity("no supported title revisions are available"));
  return options;
}

std::string contract_digest(const JsonObject& entry) {
  // A digest of another kind is turned into text and not refused. Lowercasing lets a recipe write
  // its digest in upper case.
  const JsonValue* sha = entry.find("sha256");
  if (sha == nullptr) return std::string();
  return kelvo_base::unicode::lowercase(pyvalue::py_str(*sha));
}

Result<std::vector<JsonObject>> recognize_recipes(std::uint64_t program_id, std::span<const std::uint8_t> code,
                                                  std::span<const std::uint8_t> exheader, const fs::path& path,
                                                  const title::KnownTitles& known) {
  const JsonArray recipes = KELVO_TRY(load_recipes(path));
  const std::string code_sha = kelvo_base::hashing::sha256_hex(code);
  const std::string exheader_sha = kelvo_base::hashing::sha256_hex(exheader);

  // Several recipes may fit, since code and ExHeader do not tell apart recipes that differ only in
  // RomFS; all of them are returned in file order.
  std::vector<JsonObject> matches;
  for (const auto& r : recipes) {
    const auto* recipe = r.as_object();
    if (recipe == nullptr) continue;
    // An error from a recipe's contract ends the whole recognition, while a contract that is
    // merely not an object skips that recipe.
    const JsonValue contract = KELVO_TRY(adapters::import_contract(*recipe));
    if (!contract.is_object()) continue;
    // Recognition has no RomFS: code and ExHeader decide.
    if (entry_matches(contract, "code", code.size(), code_sha) &&
        entry_matches(contract, "exheader", exheader.size(), exheader_sha))
      matches.push_back(*recipe);
  }
  if (!matches.empty()) return matches;

  // No exact match, so the family decides: the code must still agree in size and digest, but the
  // ExHeader is compared by its normalized digest.
  const JsonValue code_id(code_identity(code.size(), code_sha));
  auto normalized = family::normalized_exheader_digest(exheader);
  for (const auto& r : recipes) {
    const auto* recipe = r.as_object();
    if (recipe == nullptr) continue;
    auto expected = KELVO_TRY(family::expected(*recipe, "source"));
    if (!expected || !normalized) continue;
    const JsonValue& exheader_digest = pyvalue::get(*expected, "exheader");
    if (pyvalue::py_eq(pyvalue::get(*expected, "code"), code_id) && exheader_digest.as_string() != nullptr &&
        *exheader_digest.as_string() == *normalized)
      matches.push_back(*recipe);
  }
  if (!matches.empty()) return matches;
  return fail(unsupported_revision_for(program_id, code_sha, known));
}

Result<JsonObject> match_extracted_recipe(const inputs::TitleInputs& inputs, const fs::path& path,
                                          const CancelToken& cancel, const title::KnownTitles& known) {
  const JsonArray recipes = KELVO_TRY(load_recipes(path));
  // The pointers refer to elements of `recipes`, which is const and lives to the end of the
  // function; the chosen recipe is copied out on return.
  std::vector<const JsonObject*> matches;
  for (const auto& r : recipes) {
    const auto* recipe = r.as_object();
    if (recipe == nullptr) continue;
    const JsonValue contract = KELVO_TRY(adapters::import_contract(*recipe));
    if (!contract.is_object()) continue;
    if (entry_matches(contract, "code", inputs.code.bytes, inputs.code.sha256) &&
        entry_matches(contract, "exheader", inputs.exheader.bytes, inputs.exheader.sha256) &&
        entry_matches(contract, "romfs", inputs.romfs.bytes, inputs.romfs.sha256))
      matches.push_back(recipe);
  }

  if (matches.empty()) {
    const JsonValue code_id(inputs.code.identity());
    std::vector<std::pair<const JsonObject*, JsonObject>> candidates;
    for (const auto& r : recipes) {
      const auto* recipe = r.as_object();
      if (recipe == nullptr) continue;
      auto expected = KELVO_TRY(family::expected(*recipe, "source"));
      if (!expected) continue;
      // Expected identities are kept together with their recipes so that the comparison below need
      // not compute them again.
      if (pyvalue::py_eq(pyvalue::get(*expected, "code"), code_id)) candidates.emplace_back(recipe, std::move(*expected));
    }
    // The whole RomFS is read only when some recipe already expects this very code.
    if (!candidates.empty()) {
      const family::InputPaths paths{inputs.code.path, inputs.exheader.path, inputs.romfs.path};
      const JsonValue actual(KELVO_TRY(family::identity(paths, cancel)));
      // The identity of the three files is computed once and compared as a whole with each
      // candidate.
      for (const auto& [recipe, expected] : candidates)
        if (pyvalue::py_eq(JsonValue(expected), actual)) matches.push_back(recipe);
    }
  }

  // Unlike recognize_recipes, this must settle on one recipe. Several matches mean that the
  // package contradicts itself, so that is an integrity error and not an unsupported revision.
  if (matches.size() == 1) return *matches.front();
  if (matches.empty()) return fail(unsupported_revision_for(inputs.program_id, inputs.code.sha256, known));
  return fail(integrity("the decrypted ROM matches multiple revision recipes"));
}

KelvoError unsupported_revision_for(std::uint64_t program_id, std::string_view code_sha256,
                                    const title::KnownTitles& known) {
  const title::TitleInfo& current = known.dir3o;
  std::string message;
  // When the code digest belongs to another known title, the message names that game; otherwise it
  // shows the program id, which is used in that case alone.
  if (const title::TitleInfo* other = title::foreign_title(current, code_sha256, known)) {
    message = "this is a dump of " + other->display_name + " (" + other->id + "); this " + current.tool_name +
              " prepares only " + current.display_name + " (" + current.id + "). Use the Kelvo for " +
              other->display_name + ".";
  } else {
    message = "the decrypted ROM does not match any supported game revision (program ID " + program_id_text(program_id) + ")";
  }
  return KelvoError::make(ErrorKind::UnsupportedRevision, std::move(message))
      .with_reason(kelvo_base::ErrorReason::IdentityMismatch);
}

std::string program_id_text(std::uint64_t program_id) {
  // Sixteen digits and the terminating zero. A 64-bit value never needs more, and smaller ones are
  // padded: 0x1A gives "000000000000001A".
  char text[17];
  std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(program_id));
  return text;
}

}  // namespace kelvo_catalog::recipes
