/*
 * Checks the tables of explanation texts: each language must have the same keys in the same order,
 * with readable and really translated texts. The expected key order is rebuilt here by hand and
 * serves both the table test and the id test. The later tests look up single texts, including the
 * fallback to English, and turn locale strings into language codes. Adding a key means changing
 * the list, the fixed counts and the table of each language together.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "kelvo_base/error.hpp"
#include "kelvo_core/jobs/explain_catalogue.hpp"
#include "kelvo_core/jobs/unicode_case.hpp"

namespace ex = kelvo_core::explain;

namespace {

// The catalogue's key order, built independently of the tables: the error kinds, the rule
// ids, the notices (three texts each), then the stage names and the detail labels.
std::vector<std::string> expected_keys() {
  std::vector<std::string> ids;
  // Error kinds are numbered from 1 up to and including kErrorKindCount, so a new kind lengthens
  // this list by itself and the fixed counts in the tests then fail until they are updated.
  for (int k = 1; k <= kelvo_base::kErrorKindCount; ++k)
    ids.emplace_back(kelvo_base::code(static_cast<kelvo_base::ErrorKind>(k)));
  for (const char* id :
       {"settings_save.after_activation", "request.invalid", "lock.legacy", "storage.insufficient_space",
        "path.too_long", "settings_load.malformed", "settings_load.newer", "package.component_missing",
        "source.needed", "revision.identity_mismatch", "provider.grant_lost", "package_replace.file_holder",
        "destination.read_only", "runtime.missing_dependency", "device.unsupported", "preparation.required_step",
        "enhancement.not_ready", "recovery.rollback_failure", "session.game_running", "session.kelvo_running",
        "backup.other_game", "backup.refused", "restore.interrupted", "update.unsigned", "update.bad_signature",
        "update.in_progress", "update.interrupted", "outcome.graphics_preparation_incomplete",
        "outcome.languages_unreadable", "outcome.display_settings_reset", "outcome.game_exited_with_error"})
    ids.emplace_back(id);
  std::vector<std::string> keys;
  for (const auto& id : ids)
    for (const char* field : {".title", ".cause", ".next_action"}) keys.push_back(id + field);
  for (const char* stage : {"preflight", "extract", "verify", "adapt", "prepare", "assets", "shaders", "activate",
                            "ready", "spool", "identify", "languages"})
    keys.push_back(std::string("stage.") + stage);
  for (const char* label : {"details.stage", "details.operation", "details.os_code"}) keys.emplace_back(label);
  return keys;
}

TEST(ExplanationCatalogue, EveryTableHasTheSame156KeysInTheSameOrder) {
  const auto expected = expected_keys();
  // Guards the hand-built list itself, so a slip in it shows up here and not as a mismatch in each
  // language.
  ASSERT_EQ(expected.size(), 156u);
  for (std::string_view lang : ex::kLanguages) {
    auto table = ex::catalogue(lang);
    // Must stop the test on a mismatch, since the loop below indexes expected by the table's row
    // number.
    ASSERT_EQ(table.size(), expected.size()) << lang;
    for (std::size_t i = 0; i < table.size(); ++i) EXPECT_EQ(table[i].key, expected[i]) << lang << " row " << i;
  }
}

TEST(ExplanationCatalogue, IdsAreListedInCatalogueOrder) {
  const auto keys = expected_keys();
  auto ids = ex::explanation_ids();
  ASSERT_EQ(ids.size(), 47u);
  // Each id owns three keys in a row, title first, so id i has its title at 3 * i: id 0 at key 0,
  // id 46 at key 138.
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(std::string(ids[i]) + ".title", keys[3 * i]);
}

// Row i of a translation is compared with row i of the English table, which is valid only while
// the tables share one order, as the first test requires.
TEST(ExplanationCatalogue, TextsAreNonEmptyUtf8AndTranslated) {
  auto english = ex::catalogue("en");
  for (std::string_view lang : ex::kLanguages) {
    auto table = ex::catalogue(lang);
    for (std::size_t i = 0; i < table.size(); ++i) {
      const auto& row = table[i];
      EXPECT_FALSE(row.text.empty()) << lang << " " << row.key;
      // U+FFFD is the usual replacement for bytes that cannot be decoded, so finding none is taken
      // as proof of valid UTF-8.
      for (const auto& c : kelvo_core::unicode_case::decode(row.text))
        EXPECT_NE(c.cp, U'\uFFFD') << lang << " " << row.key;
      // English would be compared with itself and fail the next check.
      if (lang == "en") continue;
      // Holds for every row, so a translation that happens to be spelled like the English text
      // fails too and needs another wording.
      EXPECT_NE(row.text, english[i].text) << lang << " " << row.key << " is not translated";
      // Product names and file kinds stay as they are.
      for (std::string_view word : {"Kelvo", "Ostrelin", "ROM", ".3ds", ".cci", "ZIP"}) {
        auto count = [&](std::string_view text) {
          std::size_t n = 0;
          for (auto pos = text.find(word); pos != std::string_view::npos; pos = text.find(word, pos + 1)) ++n;
          return n;
        };
        // A translation may repeat a word more often than the English text but not drop it.
        // Matches are substrings, so "Ostrelin-Dateien" counts as one "Ostrelin".
        EXPECT_GE(count(row.text), count(english[i].text)) << lang << " " << row.key << " lost " << word;
      }
    }
  }
}

// The structural tests would not notice two languages swapped or a text attached to the wrong key,
// so a few rows per language are compared word for word.
TEST(ExplanationCatalogue, KnownRows) {
  struct Row {
    const char* lang;
    const char* key;
    const char* text;
  };
  const Row rows[] = {
      {"en", "busy.title", "Ostrelin files are in use"},
      {"en", "stage.verify", "Verifying the game revision"},
      {"en", "details.os_code", "System error code"},
      {"en", "restore.interrupted.next_action",
       "Open Data & backups to finish the recovery; Play stays blocked until then."},
      {"fr", "busy.title", "Des fichiers Ostrelin sont en cours d'utilisation"},
      {"fr", "stage.verify", "Vérification de la révision du jeu"},
      {"fr", "details.os_code", "Code d'erreur système"},
      {"de", "busy.title", "Ostrelin-Dateien werden verwendet"},
      {"de", "stage.verify", "Spielrevision wird geprüft"},
      {"de", "details.os_code", "Systemfehlercode"},
      {"es", "busy.title", "Los archivos de Ostrelin están en uso"},
      {"es", "stage.verify", "Verificando la revisión del juego"},
      {"es", "details.os_code", "Código de error del sistema"},
      {"it", "busy.title", "I file di Ostrelin sono in uso"},
      {"it", "stage.verify", "Verifica della revisione del gioco"},
      {"it", "details.os_code", "Codice di errore del sistema"},
  };
  for (const auto& r : rows) EXPECT_EQ(ex::translated_text(std::string_view(r.lang), r.key), r.text) << r.key;
}

TEST(ExplanationCatalogue, EnglishTextsUseTheRightArticle) {
  EXPECT_EQ(ex::translated_text(std::nullopt, "backup.refused.cause"),
            "The file is not an Ostrelin backup, or its contents do not match its list of files, or it names "
            "files outside its folders. Nothing was changed.");
}

// The fallback concerns the language only: no language or an unsupported one such as "pt" gives
// the English text. An unknown key gives nullopt in each language, and keys must match whole:
// "busy" finds nothing although "busy.title" exists.
TEST(TranslatedText, FallsBackToEnglishAndFindsNoUnknownKey) {
  EXPECT_EQ(ex::translated_text(std::string_view("it"), "stage.spool"), "Copia del file selezionato");
  EXPECT_EQ(ex::translated_text(std::nullopt, "stage.spool"), "Copying the selected file");
  EXPECT_EQ(ex::translated_text(std::string_view("pt"), "stage.spool"), "Copying the selected file");
  EXPECT_EQ(ex::translated_text(std::string_view("en"), "stage.spool"), "Copying the selected file");
  for (std::string_view lang : ex::kLanguages) {
    EXPECT_EQ(ex::translated_text(lang, "stage.unpack"), std::nullopt) << lang;
    EXPECT_EQ(ex::translated_text(lang, "stage."), std::nullopt) << lang;
    EXPECT_EQ(ex::translated_text(lang, "busy"), std::nullopt) << lang;
  }
}

// The run of letters at the start is lower-cased and must then be exactly fr, de, es or it.
// "fr_FR.UTF-8" gives the run "fr" and matches, "french" is a longer run and does not, and " fr"
// or "1de" start with no letter at all. English also yields nullopt, which translated_text()
// answers with the English text.
TEST(NormalizeLanguage, LeadingLettersLowerCasedNameOneOfFour) {
  struct Case {
    const char* text;
    std::optional<std::string_view> expected;
  };
  const Case cases[] = {
      {"fr_FR.UTF-8", "fr"}, {"DE", "de"},    {"de_DE", "de"},   {"es", "es"},       {"It-it", "it"},
      {"de@euro", "de"},     {"en_US", {}},   {"en", {}},        {"french", {}},     {"fra", {}},
      {"pt", {}},            {"f", {}},       {"", {}},          {"1de", {}},        {"C", {}},
      {"ja_JP.UTF-8", {}},   {" fr", {}},     {"fr.UTF-8", "fr"}, {"DE_de", "de"},
  };
  for (const auto& c : cases) EXPECT_EQ(ex::normalize_language(c.text), c.expected) << '"' << c.text << '"';
}

}  // namespace
