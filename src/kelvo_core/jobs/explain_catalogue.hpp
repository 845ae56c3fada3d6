#pragma once
// The texts of every explanation in English, French, German, Spanish and Italian: title,
// cause and next action of each explanation id, the names of the public stages and the
// labels of the details lines. Constant data; English is the fallback of every lookup.
#include <array>
#include <optional>
#include <span>
#include <string_view>

namespace kelvo_core::explain {

struct CatalogueRow {
  std::string_view key;
  std::string_view text;
};

// A language as a two-letter code; none means English.
using Language = std::optional<std::string_view>;

inline constexpr std::array<std::string_view, 5> kLanguages = {"en", "fr", "de", "es", "it"};

// The whole table of a language, in catalogue order; a code outside kLanguages gives English.
std::span<const CatalogueRow> catalogue(std::string_view language);

// The explanation ids in catalogue order: the error kinds, the rule ids, the notices.
std::span<const std::string_view> explanation_ids();

// The text of a key in the language, else in English; none when English lacks it too.
std::optional<std::string_view> translated_text(Language language, std::string_view key);

// The language a locale text names ("fr_FR.UTF-8" gives "fr", "DE" gives "de"): its leading
// ASCII letters, lower-cased, when they are exactly fr, de, es or it; otherwise none.
Language normalize_language(std::string_view text);

}  // namespace kelvo_core::explain
