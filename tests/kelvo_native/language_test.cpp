// The game-language document: validation, discovery, the merge with the stored choice and
// the user's selection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_base/pyvalue.hpp"
#include "kelvo_native/desktop.hpp"
#include "kelvo_native/language.hpp"
#include "scripted_services.hpp"
#include "support/fake_program.hpp"
#include "support/temp_dir.hpp"

namespace lang = kelvo_native::language;
namespace os = kelvo_base::os;
using kelvo_base::ErrorKind;
using kelvo_base::JsonValue;
using kelvo_test::ScriptedServices;
using kelvo_test::TempDir;

namespace {

JsonValue parse(const std::string& text) {
  auto p = kelvo_base::legacy_json::parse(text);
  EXPECT_TRUE(p.has_value()) << text;
  return p->value;
}

// A runtime answer with entries en, fr and de (in that order) and the given selection.
std::string answer(const std::string& selected = "en", const std::string& extra_entry = "") {
  return R"({"format": "ostrelin_game_language_v1", "available": [)"
         R"({"code": "en", "label": "English", "system_id": 1, "region": "EUR"}, )"
         R"({"code": "fr", "label": "Fran\u00e7ais", "system_id": 2}, )"
         R"({"code": "de", "label": "Deutsch", "system_id": 3})" +
         extra_entry + R"(], "selected": ")" + selected + R"(", "runtime_version": 7})";
}

// Only for a document whose "selected" is present and a string; the result of find() is
// dereferenced unchecked, so callers first assert that the call which made the document succeeded.
std::string selected_of(const kelvo_base::JsonObject& o) { return *o.find("selected")->as_string(); }

}  // namespace

TEST(GameLanguage, Validation) {
  struct Case {
    std::string document;
    std::optional<std::string> error;
  };
  // The entry text is pasted between the array brackets as it is, so a case can pass two objects
  // joined by a comma to get duplicates, or an array where an object belongs.
  auto one = [](const std::string& entry, const std::string& selected = "x") {
    return R"({"format": "ostrelin_game_language_v1", "available": [)" + entry + R"(], "selected": ")" + selected +
           "\"}";
  };
  // No error means the document must be accepted. The accepted system_id range is 0 to 11, so 0
  // and 11 pass while -1 and 12 fail, and 3.0 and "3" fail because the type must be integer. An
  // empty code is allowed when the selection is empty too, but an empty label is not. Codes must
  // be unique, even when label and system_id differ. The v2 document also lacks "selected" yet
  // expects the information error, which pins the format check ahead of the selection check.
  const std::vector<Case> cases = {
      {answer(), std::nullopt},
      {one(R"({"code": "x", "label": "X", "system_id": 0})"), std::nullopt},
      {one(R"({"code": "x", "label": "X", "system_id": 11})"), std::nullopt},
      {one(R"({"code": "", "label": "None", "system_id": 0})", ""), std::nullopt},
      {"[]", "Invalid game language document"},
      {"\"text\"", "Invalid game language document"},
      {R"({"available": [], "selected": "x"})", "Invalid game language information"},
      {R"({"format": 1, "available": [{"code": "x", "label": "X", "system_id": 0}], "selected": "x"})",
       "Invalid game language information"},
      {R"({"format": "ostrelin_game_language_v2", "available": [{"code": "x", "label": "X", "system_id": 0}]})",
       "Invalid game language information"},
      {R"({"format": "ostrelin_game_language_v1", "available": [], "selected": "x"})",
       "Invalid game language information"},
      {R"({"format": "ostrelin_game_language_v1", "available": {}, "selected": "x"})",
       "Invalid game language information"},
      {one(R"({"code": "x", "label": "X", "system_id": 12})"), "Invalid game language entry"},
      {one(R"({"code": "x", "label": "X", "system_id": -1})"), "Invalid game language entry"},
      {one(R"({"code": "x", "label": "X", "system_id": 3.0})"), "Invalid game language entry"},
      {one(R"({"code": "x", "label": "X", "system_id": "3"})"), "Invalid game language entry"},
      {one(R"({"code": "x", "label": "X"})"), "Invalid game language entry"},
      {one(R"({"code": "x", "label": "", "system_id": 1})"), "Invalid game language entry"},
      {one(R"({"code": 5, "label": "X", "system_id": 1})"), "Invalid game language entry"},
      {one(R"(["x"])"), "Invalid game language entry"},
      {one(R"({"code": "x", "label": "X", "system_id": 1}, {"code": "x", "label": "Other", "system_id": 2})"),
       "Invalid game language entry"},
      {one(R"({"code": "", "label": "A", "system_id": 1}, {"code": "", "label": "B", "system_id": 2})", ""),
       "Invalid game language entry"},
      {one(R"({"code": "x", "label": "X", "system_id": 1})", "y"), "Selected game language is unavailable"},
      {R"({"format": "ostrelin_game_language_v1", "available": [{"code": "x", "label": "X", "system_id": 1}]})",
       "Selected game language is unavailable"},
      {R"({"format": "ostrelin_game_language_v1", "available": [{"code": "x", "label": "X", "system_id": 1}],
           "selected": null})",
       "Selected game language is unavailable"},
  };
  for (const auto& c : cases) {
    const auto r = lang::validate(parse(c.document));
    if (!c.error) {
      ASSERT_TRUE(r.has_value()) << c.document << ": " << r.error().message;
      continue;
    }
    // Fatal, because error() may not be read from a result that holds a value.
    ASSERT_FALSE(r.has_value()) << c.document;
    EXPECT_EQ(r.error().message, *c.error);
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidSettings);
    // A validation error carries a message and a kind alone; the fields for a failed system
    // operation stay empty.
    EXPECT_FALSE(r.error().operation || r.error().reason || r.error().os_code);
  }
  // Every member travels, in its order.
  const auto kept = lang::validate(parse(answer()));
  // runtime_version plays no part in the validation cases above, so finding it here shows that
  // members beyond the checked ones are kept instead of dropped.
  EXPECT_EQ(kelvo_base::pyvalue::get(*kept, "runtime_version"), JsonValue(7));
  EXPECT_EQ(kept->begin()->first, "format");
}

TEST(GameLanguage, DiscoveryJudgesTheRuntimesAnswer) {
  const std::filesystem::path runtime = "/pkg/Ostrelin.exe";
  kelvo_native::services::LanguageQuery q;
  q.path = "/roms/game.3ds";
  struct Case {
    ScriptedServices::Output output;
    std::optional<std::string> error;
    ErrorKind kind;
  };
  const std::vector<Case> cases = {
      {ScriptedServices::output(answer() + "\n"), std::nullopt, ErrorKind::Internal},
      {ScriptedServices::output(answer(), std::string(2100, 'w') + "tail", 1),
       "Cannot inspect ROM languages: " + std::string(1996, 'w') + "tail", ErrorKind::NativePreflight},
      {ScriptedServices::output(answer() + "\nlog line\n"),
       "Extra data: line 2 column 1 (char " + std::to_string(answer().size() + 1) + ")", ErrorKind::NativePreflight},
      {ScriptedServices::output(""), "Expecting value: line 1 column 1 (char 0)", ErrorKind::NativePreflight},
      {ScriptedServices::output(answer("zz")), "Selected game language is unavailable", ErrorKind::InvalidSettings},
  };
  for (const auto& c : cases) {
    // Fresh for each case, so that the call count below belongs to this case alone.
    ScriptedServices services;
    services.answer = c.output;
    const auto r = lang::discover_query(services, runtime, q);
    // Exactly one call, also in the failing cases: a bad answer is not asked for again.
    ASSERT_EQ(services.language_calls.size(), 1u);
    if (!c.error) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, *c.error);
    EXPECT_EQ(r.error().kind, c.kind);
  }
  ScriptedServices failing;
  // Here the call itself fails, so there is no output to judge, and its message must come through
  // without the "Cannot inspect ROM languages" prefix.
  failing.answer = kelvo_base::fail(kelvo_base::KelvoError::make(ErrorKind::PreparationFailed, "timed out"));
  EXPECT_EQ(lang::discover_query(failing, runtime, q).error().message, "timed out");
}

TEST(GameLanguage, DiscoveryThroughTheFakeRuntime) {
  TempDir tmp;
  kelvo_test::FakeProgram runtime(tmp.path(), "Ostrelin");
  std::string escaped;
  for (char c : answer("fr")) {
    if (c == '"' || c == '\\') escaped.push_back('\\');
    escaped.push_back(c);
  }
  // The escaped \r\n is part of what the program prints, so the answer ends as a Windows console
  // line would; the last, real newline ends the scenario line.
  runtime.scenario("out " + escaped + "\\r\\n\n");
  kelvo_native::services::LanguageQuery q;
  q.path = tmp / "romfs.bin";
  // 64 characters, the length of a SHA-256 in hex.
  q = std::move(q).with_code_sha256(std::string(64, '1'));
  const auto r = lang::discover_query(kelvo_native::desktop::DesktopServices(), runtime.path(), q);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(selected_of(*r), "fr");
  const auto rec = runtime.record();
  ASSERT_TRUE(rec.has_value());
  // The recorded arguments start with the program's own path. The digest follows the ROM path as a
  // bare last argument, without a flag.
  EXPECT_EQ(rec->args, (std::vector<std::string>{os::path_to_utf8(runtime.path()), "--game-language-info",
                                                  os::path_to_utf8(tmp / "romfs.bin"), std::string(64, '1')}));
}

TEST(GameLanguage, MergeWithTheStoredChoice) {
  struct Case {
    std::string name;
    std::optional<std::string> stored;  // a stored document's selection, or none for no file
    std::optional<std::string> preferred;
    std::string runtime_selected;
    std::string selected;
  };
  // The first choice that the runtime's own list offers wins, in the order preferred, stored,
  // runtime's selection. In the second row "it" is not among en, fr and de, so the stored "de" is
  // taken; in the third both "es" and "it" drop out and the runtime's "en" stays.
  const std::vector<Case> cases = {
      {"preferred available wins over the stored choice", "de", "fr", "en", "fr"},
      {"preferred unavailable, stored available", "de", "it", "en", "de"},
      {"neither available", "it", "es", "en", "en"},
      {"nothing stored, no preference", std::nullopt, std::nullopt, "de", "de"},
      {"nothing stored, preferred available", std::nullopt, "fr", "en", "fr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    // Without a stored choice no file is written at all, which makes the last two rows check that
    // a missing file is no error for the merge.
    if (c.stored) {
      // A stored document of its own, with "it" too, so that an "it" selection is valid there.
      const std::string doc =
          answer(*c.stored, R"(, {"code": "it", "label": "Italiano", "system_id": 4})");
      std::filesystem::create_directories(tmp / "config");
      kelvo_test::write_file(lang::config_path(tmp.path()), doc);
    }
    const auto r = lang::merged(tmp.path(), parse(answer(c.runtime_selected)), c.preferred);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(selected_of(*r), c.selected);
    // "selected" keeps its place among the members.
    std::vector<std::string> keys;
    for (const auto& [k, v] : *r) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"format", "available", "selected", "runtime_version"}));
  }
}

// A stored document is validated even when its choice would not be needed: "fr" is available and
// would win, but the stored "xx" matches no entry and fails the merge.
TEST(GameLanguage, AnInvalidStoredDocumentFailsTheMerge) {
  TempDir tmp;
  std::filesystem::create_directories(tmp / "config");
  kelvo_test::write_file(lang::config_path(tmp.path()), answer("xx"));
  const auto r = lang::merged(tmp.path(), parse(answer()), std::string("fr"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "Selected game language is unavailable");

  // The same file is overwritten with valid JSON of the wrong type. This error names the file,
  // unlike the "Invalid game language document" that validate gives for an array.
  kelvo_test::write_file(lang::config_path(tmp.path()), "[1]");
  const auto not_object = lang::merged(tmp.path(), parse(answer()), std::nullopt);
  ASSERT_FALSE(not_object.has_value());
  EXPECT_EQ(not_object.error().message, os::path_to_utf8(lang::config_path(tmp.path())) + " does not contain a JSON object");
}

TEST(GameLanguage, InstallThenSelect) {
  TempDir tmp;
  const auto config = lang::config_path(tmp.path());
  // Before any install there is nothing to select in, and nothing is created.
  const auto early = lang::select(tmp.path(), "fr");
  ASSERT_FALSE(early.has_value());
  // The message has the form of a Python OSError: the error number, its text, then the path as
  // repr() would quote it.
  EXPECT_EQ(early.error().message,
            "[Errno 2] No such file or directory: " + kelvo_base::pyvalue::repr_str(os::path_to_utf8(config)));
  EXPECT_FALSE(std::filesystem::exists(tmp / "config"));

  ASSERT_TRUE(lang::install_preferring(tmp.path(), parse(answer()), std::string("de")).has_value());
  const std::string written = kelvo_test::read_file(config);
  // Merging again after the install gives the same document, since the preferred "de" still wins
  // over the "de" now stored; the file must be its pretty form byte for byte.
  EXPECT_EQ(written, kelvo_base::legacy_json::pretty_file_bytes(JsonValue(*lang::merged(tmp.path(), parse(answer()),
                                                                                        std::string("de")))));
  EXPECT_NE(written.find("\"selected\": \"de\""), std::string::npos);
  // The parser decoded the label, so this escape was produced anew by the writer, which keeps the
  // file ASCII here.
  EXPECT_NE(written.find("Fran\\u00e7ais"), std::string::npos);

  const auto unavailable = lang::select(tmp.path(), "it");
  ASSERT_FALSE(unavailable.has_value());
  EXPECT_EQ(unavailable.error().message, "Selected game language is unavailable");
  // A refused selection must leave the installed file untouched to the byte.
  EXPECT_EQ(kelvo_test::read_file(config), written);

  ASSERT_TRUE(lang::select(tmp.path(), "fr").has_value());
  const auto now = kelvo_base::legacy_json::parse(kelvo_test::read_file(config));
  EXPECT_EQ(selected_of(*now->value.as_object()), "fr");
  EXPECT_EQ(lang::settings().kind, ErrorKind::InvalidSettings);
}
