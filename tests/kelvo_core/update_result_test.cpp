/*
 * Checks the JSON result document of an update: how it is built from a journal or from a refused
 * proposal, how it is stored and how it is read. journal_from puts journal text where the loader
 * looks and returns the loaded journal, which result_value turns into a document; refused_result
 * makes a document from a proposal and an error instead. write_result stores a document as
 * result.json and read_result takes it back, so the tests compare values, member order and exact
 * bytes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kelvo_base/json.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_core/installation/update_gate.hpp"
#include "kelvo_core/jobs/explain.hpp"
#include "kelvo_core/update/update_helper.hpp"
#include "kelvo_core/update/update_journal.hpp"
#include "kelvo_core/update/update_result.hpp"
#include "support/json_print.hpp"
#include "support/temp_dir.hpp"

namespace update_result_test {

namespace fs = std::filesystem;
namespace journal = kelvo_core::update_journal;
namespace update = kelvo_core::update;
using kelvo_base::ErrorKind;
using kelvo_base::ErrorOperation;
using kelvo_base::ErrorReason;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_base::KelvoError;
using kelvo_test::TempDir;

// Goes through the real loader, so the text must be a journal it accepts. It throws instead of
// asserting because gtest's fatal assertions need a void function. A second call with the same
// root replaces the journal there.
journal::Journal journal_from(const fs::path& root, const std::string& text) {
  fs::create_directories(kelvo_core::update_gate::update_directory(root));
  kelvo_test::write_file(kelvo_core::update_gate::journal_path(root), text);
  auto j = journal::Journal::load(root);
  // Two ways to come back without a journal: the load failed, or it succeeded and found none.
  if (!j || !*j) throw std::runtime_error("the journal did not load");
  return std::move(**j);
}

// Gives the names in the order the object holds them, which the tests rely on to check member
// order. The value must be an object, as the pointer is used unchecked.
std::vector<std::string> keys_of(const JsonValue& v) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : *v.as_object()) keys.push_back(key);
  return keys;
}

// Has a value for each member a result copies, and also "state" and "changes", which must not turn
// up in one. The mix of 1 and 2.5 shows nested numbers pass through as they are.
const std::string kFullJournal = R"({"format": "ostrelin_update_journal_v1", "id": "0123456789abcdef01234567",
  "state": "validating", "previous_version": "1.0.0", "version": "1.1.0", "hud_layout": "keep",
  "authenticity": {"status": "unsigned_developer_override", "reason": "unknown_key"},
  "locally_modified": ["config/a.json", "recipes/x.json"],
  "config_changes": [{"key": "scale", "from": 1, "to": 2.5}], "changes": []})";

TEST(UpdateResult, JournalBuiltDocumentCopiesWholeValuesAndNullsWhatIsAbsent) {
  TempDir tmp;
  const JsonValue full = journal::result_value(journal_from(tmp.path(), kFullJournal), "updated", std::nullopt);
  EXPECT_EQ(keys_of(full), (std::vector<std::string>{"format", "id", "status", "previous_version", "version",
                                                     "hud_layout", "authenticity", "locally_modified",
                                                     "config_changes", "error"}));
  // The status and the error come from the arguments and the rest from the journal; an error of
  // nullopt becomes a JSON null.
  EXPECT_EQ(full, kelvo_test::json(R"({"format": "ostrelin_update_result_v1", "id": "0123456789abcdef01234567",
    "status": "updated", "previous_version": "1.0.0", "version": "1.1.0", "hud_layout": "keep",
    "authenticity": {"status": "unsigned_developer_override", "reason": "unknown_key"},
    "locally_modified": ["config/a.json", "recipes/x.json"],
    "config_changes": [{"key": "scale", "from": 1, "to": 2.5}], "error": null})"));

  // A journal without its members, or with an id that is no text.
  for (const std::string& text : {std::string(R"({"format": "ostrelin_update_journal_v1"})"),
                                   std::string(R"({"format": "ostrelin_update_journal_v1", "id": 5})")}) {
    SCOPED_TRACE(text);
    // The id is the exception among absent members: missing or not text, it becomes an empty
    // string, while the others become null.
    const JsonValue bare = journal::result_value(journal_from(tmp.path(), text), "rolled_back",
                                                 "The update was interrupted; the previous version was restored");
    EXPECT_EQ(bare, kelvo_test::json(R"({"format": "ostrelin_update_result_v1", "id": "", "status": "rolled_back",
      "previous_version": null, "version": null, "hud_layout": null, "authenticity": null,
      "locally_modified": null, "config_changes": null,
      "error": "The update was interrupted; the previous version was restored"})"));
  }
}

// A refusal comes before there is a journal to copy from, so the document takes its values from
// the proposal and adds an explanation of the error.
TEST(UpdateResult, RefusedDocumentCopiesTheProposalAndExplainsTheRefusal) {
  const KelvoError refusal = KelvoError::make(ErrorKind::Busy, "Another Kelvo is using this installation")
                                 .with_operation(ErrorOperation::Update)
                                 .with_reason(ErrorReason::KelvoRunning);
  const JsonValue refused = kelvo_core::update_helper::refused_result(
      kelvo_test::object(R"({"format": "ostrelin_update_proposal_v1", "id": 42, "version": "2.0",
                              "hud_layout": "standard", "locally_modified": ["a"], "config_changes": []})"),
      refusal);
  // The proposal has "locally_modified" and "config_changes", but a refused result leaves both
  // out. What it lacks, such as "previous_version", appears as null.
  EXPECT_EQ(keys_of(refused), (std::vector<std::string>{"format", "id", "status", "previous_version", "version",
                                                        "hud_layout", "authenticity", "error", "explanation"}));
  const JsonObject& o = *refused.as_object();
  EXPECT_EQ(*o.find("format"), JsonValue("ostrelin_update_result_v1"));
  EXPECT_EQ(*o.find("id"), JsonValue(42));  // the proposal's value as it is
  EXPECT_EQ(*o.find("status"), JsonValue("refused"));
  EXPECT_EQ(*o.find("previous_version"), JsonValue(nullptr));
  EXPECT_EQ(*o.find("version"), JsonValue("2.0"));
  EXPECT_EQ(*o.find("authenticity"), JsonValue(nullptr));
  EXPECT_EQ(*o.find("error"), JsonValue("Another Kelvo is using this installation"));
  EXPECT_EQ(*o.find("explanation"), kelvo_core::explain::explain(refusal).to_value());
  EXPECT_EQ(*o.find("explanation")->as_object()->find("format"), JsonValue("ostrelin_explanation_v1"));

  // With an empty proposal the id is null, unlike the empty string a result built from a journal
  // would have.
  const JsonValue no_id = kelvo_core::update_helper::refused_result(JsonObject{}, refusal);
  EXPECT_EQ(*no_id.as_object()->find("id"), JsonValue(nullptr));
}

// Builds one document of each kind, then sends them all through the same write and read.
TEST(UpdateResult, EveryKindOfResultIsWrittenInFileFormAndReadsBack) {
  TempDir tmp;
  const fs::path root = tmp / "Ostrelin";
  const journal::Journal j = journal_from(root, kFullJournal);
  const KelvoError failure = KelvoError::make(ErrorKind::PreparationFailed, "The rebind run failed");

  JsonValue updated = journal::result_value(j, journal::kStatusUpdated, std::nullopt);
  // The variants build on copies, so each adds one member to the one before: cleanup extends
  // updated, explained extends rolled_back and relaunch extends explained.
  JsonValue cleanup = updated;
  cleanup.as_object()->insert_or_assign("cleanup_pending", JsonValue("Cannot remove old: busy"));
  JsonValue rolled_back = journal::result_value(j, journal::kStatusRolledBack, failure.message);
  JsonValue explained = rolled_back;
  explained.as_object()->insert_or_assign("explanation", kelvo_core::explain::explain(failure).to_value());
  JsonValue relaunch = explained;
  relaunch.as_object()->insert_or_assign("relaunch_error", JsonValue("C:\\Ostrelin\\OstrelinKelvo.exe: not found"));
  const JsonValue recovery = journal::result_value(j, journal::kStatusRecoveryRequired, "Cannot replace a.dll");
  // The escaped letter in "key_id" puts a character outside ASCII into the document, so the byte
  // comparison below covers how such text is written.
  const JsonValue refused = kelvo_core::update_helper::refused_result(
      kelvo_test::object(R"({"id": "0123456789abcdef01234567", "authenticity": {"status": "signed", "key_id": "\u00e9"}})"),
      failure);

  for (const JsonValue& document : {updated, cleanup, rolled_back, explained, relaunch, recovery, refused}) {
    SCOPED_TRACE(kelvo_base::legacy_json::compact_line_bytes(document));
    // From the second round on a result.json is already there, so this also shows that a write
    // replaces the earlier one.
    ASSERT_TRUE(update::write_result(root, document).has_value());
    const std::string bytes = kelvo_test::read_file(journal::result_path(root));
    EXPECT_EQ(bytes, kelvo_base::legacy_json::pretty_file_bytes(document));
    auto back = update::read_result(journal::result_path(root));
    ASSERT_TRUE(back.has_value());
    // Read back with its members in the file's sorted order, equal to what was written.
    EXPECT_EQ(kelvo_base::legacy_json::pretty_file_bytes(JsonValue(*back)), bytes);
    const std::vector<std::string> keys = keys_of(JsonValue(*back));
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  }
  // Nothing else was left in the update folder by the writes.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(kelvo_core::update_gate::update_directory(root)))
    names.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before they are compared. A
  // temporary file left by one of the writes would show up as a third name.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"journal.json", "result.json"}));
}

TEST(UpdateResult, WriteCreatesAMissingUpdateFolderAndReportsAFailedWrite) {
  TempDir tmp;
  const fs::path root = tmp / "fresh";
  const JsonValue doc = kelvo_test::json(R"({"format": "ostrelin_update_result_v1", "status": "updated"})");
  // Neither the update folder nor the root exists yet; the write has to create both levels.
  ASSERT_TRUE(update::write_result(root, doc).has_value());
  // Spells out the file form once in full: two spaces of indent, one member a line and a line end
  // after the last brace.
  EXPECT_EQ(kelvo_test::read_file(root / ".kelvo-update" / "result.json"),
            "{\n  \"format\": \"ostrelin_update_result_v1\",\n  \"status\": \"updated\"\n}\n");

  // A file where the update folder belongs: the write fails and says so.
  const fs::path blocked = tmp / "blocked";
  fs::create_directories(blocked);
  kelvo_test::write_file(blocked / ".kelvo-update", "x");
  auto failed = update::write_result(blocked, doc);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().message.starts_with("Cannot create ")) << failed.error().message;
  // The failed write must leave the file that stands in its way untouched.
  EXPECT_EQ(kelvo_test::read_file(blocked / ".kelvo-update"), "x");
}

TEST(UpdateResult, ReaderTakesOnlyAResultDocument) {
  TempDir tmp;
  const fs::path file = tmp / "result.json";
  EXPECT_FALSE(update::read_result(file).has_value());  // missing
  // Each text fails at another point: not JSON, JSON but no object, the right name as a bare
  // string, the format absent or not text, the name of another document, another format version,
  // and a byte that is no UTF-8 before a good document.
  const std::vector<std::string> refused = {
      "",
      "not json",
      "[1, 2]",
      "\"ostrelin_update_result_v1\"",
      "{}",
      R"({"status": "updated"})",
      R"({"format": null, "status": "updated"})",
      R"({"format": ["ostrelin_update_result_v1"]})",
      R"({"format": "ostrelin_update_journal_v1", "status": "updated"})",
      R"({"format": "ostrelin_update_result_v2"})",
      "\xff{\"format\": \"ostrelin_update_result_v1\"}",
  };
  for (const std::string& text : refused) {
    SCOPED_TRACE(text);
    kelvo_test::write_file(file, text);
    EXPECT_FALSE(update::read_result(file).has_value());
  }
  fs::remove(file);
  // A folder at the path has to end in an error like any other unreadable file.
  fs::create_directory(file);
  EXPECT_FALSE(update::read_result(file).has_value());

  // Only the format is checked: the rest comes back as it stands, in the file's order.
  const fs::path other = tmp / "other.json";
  kelvo_test::write_file(other, "\xef\xbb\xbf{\"z\": 1, \"format\": \"ostrelin_update_result_v1\", \"status\": 5}");
  auto back = update::read_result(other);
  ASSERT_TRUE(back.has_value());
  // "z" stays first and the number 5 is kept as the status, although a real status is text; the
  // byte order mark before the brace is skipped.
  EXPECT_EQ(*back, kelvo_test::object(R"({"z": 1, "format": "ostrelin_update_result_v1", "status": 5})"));
}

}  // namespace update_result_test
