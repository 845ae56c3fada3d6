/*
 * Tests the journal that records a running update, from reading and creating it to advancing its
 * state and checking the paths in it. The cases put JSON text or a composed document at the
 * journal path of a temporary folder, load it through the real loader, then compare the answers
 * and, where the disk matters, the bytes of the file. Refusals go through one helper that pins the
 * whole error, so a case names just the message it expects. The journal file is the state shared
 * between steps: a helper that plants new text replaces what an earlier case left there.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kelvo_base/hashing.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_core/installation/update_gate.hpp"
#include "kelvo_core/update/update_journal.hpp"
#include "support/json_print.hpp"
#include "support/links.hpp"
#include "support/temp_dir.hpp"

namespace update_journal_test {

namespace fs = std::filesystem;
namespace journal = kelvo_core::update_journal;
using journal::Entry;
using journal::Journal;
using kelvo_base::ErrorKind;
using kelvo_base::ErrorOperation;
using kelvo_base::ErrorReason;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_base::KelvoError;
using kelvo_test::TempDir;

// Both have 64 lowercase hex digits, the length of a SHA-256 digest in text, and they differ, so a
// mix-up of old and new shows in a comparison.
const std::string kOld(64, 'a');
const std::string kNew(64, 'b');

// A journal document as the helper composes it, before the state advances.
JsonObject helper_document(const fs::path& root) {
  // The literal holds what does not depend on the folder; the three absolute paths are added
  // below. Its two changes cover a replaced file, with old digest and size, and an added one,
  // where both are null.
  JsonObject o = kelvo_test::object(R"({
    "format": "ostrelin_update_journal_v1", "id": "0123456789abcdef01234567",
    "previous_version": "1.0.0", "version": "1.1.0",
    "authenticity": {"status": "signed", "key_id": "k1"}, "installed_state": "ready",
    "installed_reason": null, "recipe": "dir3o-usa", "hud_layout": "standard", "allow_downgrade": false,
    "locally_modified": ["config/a.json"],
    "rebind": {"program": "OstrelinKelvo.exe", "arguments": ["rebind"]},
    "validate": {"program": "OstrelinKelvo.exe", "arguments": ["validate"]}, "relaunch": null,
    "state": "replacing", "helper": "",
    "root_runtime": {"path": "Morrowgleam.exe", "sha256": null},
    "changes": [{"path": "kelvo/dir3o_game_module.dll", "old_sha256": "OLD", "old_bytes": 3, "new_sha256": "NEW", "new_bytes": 4},
                {"path": "titles/new.dll", "old_sha256": null, "old_bytes": null, "new_sha256": "NEW", "new_bytes": 4}]
  })");
  // Paths go into JSON as UTF-8 text, not in the platform's native form, so the same conversion is
  // needed for each path a test puts in.
  const std::string root_text = kelvo_base::os::path_to_utf8(root);
  o.insert_or_assign("activation", JsonValue(root_text));
  o.insert_or_assign("data_root", JsonValue(kelvo_base::os::path_to_utf8(root / "data")));
  // The staging folder has to be a direct child of the root, or validate() refuses the document.
  o.insert_or_assign("staging", JsonValue(kelvo_base::os::path_to_utf8(root / ".update-1.1.0-4242")));
  return o;
}

// Writes the text as it is, without parsing it, so that broken or foreign content can be planted.
// A second call for the same root replaces the first text, which the loops over cases depend on.
void write_journal_text(const fs::path& root, const std::string& text) {
  fs::create_directories(kelvo_core::update_gate::update_directory(root));
  kelvo_test::write_file(kelvo_core::update_gate::journal_path(root), text);
}

// Every refusal of the journal module itself carries exactly these facts.
void expect_journal_error(const KelvoError& e, const std::string& message) {
  EXPECT_EQ(e.message, message);
  EXPECT_EQ(e.kind, ErrorKind::RecoveryRequired) << e.message;
  EXPECT_EQ(e.operation, ErrorOperation::Update) << e.message;
  EXPECT_EQ(e.reason, ErrorReason::RollbackFailure) << e.message;
  // The optional facts must be absent, not merely empty. The message is streamed into each check
  // because a failure here reports this helper's line, not the case that called it.
  EXPECT_FALSE(e.subject.has_value()) << e.message;
  EXPECT_FALSE(e.stage.has_value()) << e.message;
  EXPECT_FALSE(e.os_code.has_value()) << e.message;
  EXPECT_TRUE(e.paths.empty()) << e.message;
}

// Throws instead of using ASSERT, because a fatal GoogleTest assertion can stand only in a
// function that returns void. The thrown error still fails the running test.
Journal loaded(const fs::path& root, const std::string& text) {
  write_journal_text(root, text);
  auto j = Journal::load(root);
  // Two failures are told apart: "none" means that load() succeeded but found no file, while
  // otherwise its own message is shown.
  if (!j || !*j) throw std::runtime_error("the journal did not load: " + (j ? "none" : j.error().message));
  return std::move(**j);
}

// load() has three outcomes: no file gives a success holding nothing, a usable file gives a
// journal, and everything else gives an error. Callers must therefore check twice before they
// dereference.
TEST(UpdateJournal, LoadAnswersNoneWithoutAFileAndRefusesWhatIsNoJournal) {
  TempDir tmp;
  auto none = Journal::load(tmp.path());
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  struct Case {
    std::string text;
    std::string message;
  };
  // The first four texts do not yield a JSON object: empty, cut short, an array, and bytes that
  // are not UTF-8. The others are objects whose format member is missing, of the wrong type, a
  // different version or in different case, which shows that the format is compared exactly.
  const std::vector<Case> cases = {
      {"", std::string(journal::kUnreadable)},
      {"{\"format\": ", std::string(journal::kUnreadable)},
      {"[\"ostrelin_update_journal_v1\"]", std::string(journal::kUnreadable)},
      {"\xff\xfe{}", std::string(journal::kUnreadable)},
      {"{}", std::string(journal::kUnsupportedFormat)},
      {R"({"format": 1})", std::string(journal::kUnsupportedFormat)},
      {R"({"format": "ostrelin_update_journal_v2", "state": "replacing"})", std::string(journal::kUnsupportedFormat)},
      {R"({"format": "OSTRELIN_UPDATE_JOURNAL_V1"})", std::string(journal::kUnsupportedFormat)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write_journal_text(tmp.path(), c.text);
    auto j = Journal::load(tmp.path());
    ASSERT_FALSE(j.has_value());
    expect_journal_error(j.error(), c.message);
  }

  // A folder where the journal belongs is something pending that cannot be read.
  fs::remove(kelvo_core::update_gate::journal_path(tmp.path()));
  // The file of the last case had to go first, since a directory cannot be created under a name
  // that a file holds. The parent folder is still there from the earlier writes.
  fs::create_directory(kelvo_core::update_gate::journal_path(tmp.path()));
  auto folder = Journal::load(tmp.path());
  ASSERT_FALSE(folder.has_value());
  expect_journal_error(folder.error(), std::string(journal::kUnreadable));
}

TEST(UpdateJournal, LoadTakesAJournalWithoutStateAndReadsItsTexts) {
  TempDir tmp;
  // The text starts with a UTF-8 byte order mark, which load() accepts. The id is a number on
  // purpose: the text accessors answer it with an empty string, just as they do for a member that
  // is missing, so a caller cannot tell the two apart.
  Journal j = loaded(tmp.path(), "\xef\xbb\xbf{\"format\": \"ostrelin_update_journal_v1\", \"id\": 7, \"helper\": \"h\"}");
  EXPECT_EQ(j.state(), "");
  EXPECT_EQ(j.id(), "");
  EXPECT_EQ(j.text("helper"), "h");
  EXPECT_EQ(j.text("missing"), "");
  EXPECT_EQ(j.path(), kelvo_core::update_gate::journal_path(tmp.path()));
}

// These documents all pass load(), as loaded() would throw otherwise; it is entries() that checks
// the list. One bad change refuses the whole list, whether it comes before or after a good one.
TEST(UpdateJournal, EntriesRefuseAMissingListAndAnyUnsafeOrMalformedChange) {
  TempDir tmp;
  const std::string head = R"({"format": "ostrelin_update_journal_v1", )";
  struct Case {
    std::string changes;  // the rest of the document
    std::string message;  // empty: accepted
  };
  // Has no old digest or size, and is still accepted.
  const std::string good = R"({"path": "kelvo/a.dll", "new_sha256": "x", "new_bytes": 1})";
  // A list that is missing or not an array gives one message, a bad element another. An empty
  // array is a valid list.
  const std::vector<Case> cases = {
      {R"("state": "replacing"})", std::string(journal::kNoChanges)},
      {R"("changes": {}})", std::string(journal::kNoChanges)},
      {R"("changes": "a"})", std::string(journal::kNoChanges)},
      {R"("changes": null})", std::string(journal::kNoChanges)},
      {R"("changes": []})", ""},
      {R"("changes": [)" + good + "]}", ""},
      {R"("changes": [5]})", std::string(journal::kInvalidChange)},
      {R"("changes": [{}]})", std::string(journal::kInvalidChange)},
      {R"("changes": [{"old_sha256": "x"}]})", std::string(journal::kInvalidChange)},
      {R"("changes": [{"path": 5}]})", std::string(journal::kInvalidChange)},
      {R"("changes": [{"path": ""}]})", std::string(journal::kInvalidChange)},
      // Paths that would lead outside the activation root, however the journal got them.
      {R"("changes": [)" + good + R"(, {"path": "../outside.dll"}]})", std::string(journal::kInvalidChange)},
      {R"("changes": [{"path": "kelvo/../../outside.dll"}, )" + good + "]}", std::string(journal::kInvalidChange)},
      {R"("changes": [{"path": "C:/Windows/x.dll"}]})", std::string(journal::kInvalidChange)},
      {R"("changes": [{"path": "/etc/passwd"}]})", std::string(journal::kInvalidChange)},
      {R"("changes": [{"path": "kelvo\\..\\..\\x.dll"}]})", std::string(journal::kInvalidChange)},
      {R"("changes": [{"path": "kelvo/./a.dll"}]})", std::string(journal::kInvalidChange)},
      {R"("changes": [{"path": "kelvo/NUL.dll"}]})", std::string(journal::kInvalidChange)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.changes);
    // The head opens the object and each case closes it, so a new case must bring its own final
    // brace.
    Journal j = loaded(tmp.path(), head + c.changes);
    auto entries = j.entries();
    if (c.message.empty()) {
      ASSERT_TRUE(entries.has_value()) << entries.error().message;
    } else {
      ASSERT_FALSE(entries.has_value());
      expect_journal_error(entries.error(), c.message);
    }
  }
}

// Only the path decides whether a change parses. Other members of the wrong type become absent
// without an error, and unknown members are ignored.
TEST(UpdateJournal, EntryParsesMistypedOptionalMembersAsAbsentAndRoundTrips) {
  auto parsed = Entry::parse(kelvo_test::json(
      R"({"path": "a/b.bin", "old_sha256": 5, "old_bytes": -1, "new_sha256": "NEW", "new_bytes": 12.0, "extra": 1})"));
  ASSERT_TRUE(parsed.has_value());
  // The number 5 is no digest, -1 is no size, and 12.0 is dropped too because it is written as a
  // fraction, though its value is whole.
  EXPECT_EQ(*parsed, (Entry{"a/b.bin", std::nullopt, std::nullopt, "NEW", std::nullopt}));
  auto big = Entry::parse(kelvo_test::json(R"({"path": "a", "old_bytes": 18446744073709551615, "new_bytes": "4"})"));
  ASSERT_TRUE(big.has_value());
  // This is 2^64 - 1, the largest value of the unsigned 64-bit type, so sizes must not pass
  // through a double or a signed integer on the way in.
  EXPECT_EQ(big->old_bytes, 18446744073709551615ULL);
  EXPECT_FALSE(big->new_bytes.has_value());

  // The sizes of 0 matter here: an empty file must stay distinct from an absent one, so zero may
  // not be written or read as null.
  const std::vector<Entry> entries = {
      {"kelvo/dir3o_game_module.dll", kOld, 3, kNew, 0},  // replaced
      {"titles/x/\xc3\xa4.dll", std::nullopt, std::nullopt, kNew, 18446744073709551615ULL},  // added
      {"docs/old.txt", kOld, 0, std::nullopt, std::nullopt},  // removed
  };
  for (const Entry& e : entries) {
    const JsonValue v = e.to_value();
    std::vector<std::string> keys;
    for (const auto& [key, value] : *v.as_object()) keys.push_back(key);
    // The members come out in this fixed order, which is not alphabetical. Sorting happens later,
    // when the journal is written to disk.
    EXPECT_EQ(keys, (std::vector<std::string>{"path", "old_sha256", "old_bytes", "new_sha256", "new_bytes"}));
    EXPECT_EQ(Entry::parse(v), e);
  }
  // Absent values are written as null rather than left out, so a removed file still has all five
  // members.
  EXPECT_EQ(entries[2].to_value(), kelvo_test::json(R"({"path": "docs/old.txt", "old_sha256": ")" + kOld +
                                                    R"(", "old_bytes": 0, "new_sha256": null, "new_bytes": null})"));
}

TEST(UpdateJournal, CreateWritesTheFileFormAndRefusesOverAnyExistingFile) {
  TempDir tmp;
  fs::create_directories(kelvo_core::update_gate::update_directory(tmp.path()));
  const JsonObject document = helper_document(tmp.path());
  auto created = Journal::create(tmp.path(), document);
  ASSERT_TRUE(created.has_value()) << created.error().message;
  const fs::path path = kelvo_core::update_gate::journal_path(tmp.path());
  // The file must hold exactly the bytes of the shared pretty form, so that a rewrite by another
  // user of that form changes no layout.
  EXPECT_EQ(kelvo_test::read_file(path), kelvo_base::legacy_json::pretty_file_bytes(JsonValue(document)));
  // The gate sees the same file as the pending update.
  EXPECT_TRUE(kelvo_core::update_gate::pending(tmp.path()));
  auto back = Journal::load(tmp.path());
  ASSERT_TRUE(back.has_value() && back->has_value());
  EXPECT_EQ(JsonValue((*back)->document()), kelvo_test::json(kelvo_test::read_file(path)));
  EXPECT_EQ((*back)->state(), "replacing");
  EXPECT_EQ((*back)->id(), "0123456789abcdef01234567");

  // create() refuses because a file exists, whatever is in it: empty, not JSON, or a valid
  // journal. The third text is read while the list is built, before the loop overwrites the file,
  // so it is still the journal created above. Each time the old bytes must survive the refusal.
  for (const std::string& existing : {std::string(), std::string("not json"), kelvo_test::read_file(path)}) {
    kelvo_test::write_file(path, existing);
    auto again = Journal::create(tmp.path(), document);
    ASSERT_FALSE(again.has_value());
    expect_journal_error(again.error(), std::string(journal::kPending));
    EXPECT_EQ(kelvo_test::read_file(path), existing);
  }
}

TEST(UpdateJournal, AdvanceRewritesSortedWithOnlyTheStateChanged) {
  TempDir tmp;
  Journal j = loaded(tmp.path(), R"({"state": "replacing", "zeta": [1, 2.5, {"b": 1, "a": null}], "changes": [],
                                     "format": "ostrelin_update_journal_v1", "id": "x\u00e9"})");
  ASSERT_TRUE(j.advance("replaced").has_value());
  // Keys are sorted at every depth, so the inner object turns from b, a into a, b, while array
  // elements keep their order. The number 2.5 is unchanged, and the file ends with a newline.
  EXPECT_EQ(kelvo_test::read_file(j.path()),
            "{\n  \"changes\": [],\n  \"format\": \"ostrelin_update_journal_v1\",\n  \"id\": \"x\\u00e9\",\n"
            "  \"state\": \"replaced\",\n  \"zeta\": [\n    1,\n    2.5,\n    {\n      \"a\": null,\n"
            "      \"b\": 1\n    }\n  ]\n}\n");

  // Members set alone reach the disk with the next advance.
  j.set("activation_targets", kelvo_test::json(R"([{"target": "data/a.json", "sha256": null}])"));
  // set() changes the journal in memory alone. A process that ends before the next advance() loses
  // the member, so anything recovery needs must be set before the state that relies on it is
  // written.
  EXPECT_EQ(kelvo_test::read_file(j.path()).find("activation_targets"), std::string::npos);
  ASSERT_TRUE(j.advance("rebinding").has_value());
  auto back = Journal::load(tmp.path());
  ASSERT_TRUE(back.has_value() && back->has_value());
  EXPECT_EQ((*back)->state(), "rebinding");
  EXPECT_NE((*back)->document().find("activation_targets"), nullptr);
}

// The order is replacing, replaced, rebinding, validating, committed. Steps may be skipped or
// repeated but not taken back. recovery_failed can be entered from any state but committed, even
// from a missing or unknown one, and then cannot be left. A target outside these names is refused.
TEST(UpdateJournal, AdvanceOnlyGoesForward) {
  struct Case {
    std::string from;
    std::string to;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"replacing", "replaced", true},        {"replaced", "rebinding", true},
      {"rebinding", "validating", true},      {"validating", "committed", true},
      {"replacing", "committed", true},       {"replaced", "replaced", true},
      {"validating", "recovery_failed", true}, {"replacing", "recovery_failed", true},
      {"recovery_failed", "recovery_failed", true}, {"", "recovery_failed", true},
      {"surprise", "recovery_failed", true},  {"replaced", "replacing", false},
      {"validating", "rebinding", false},     {"committed", "replacing", false},
      {"committed", "recovery_failed", false}, {"recovery_failed", "replaced", false},
      {"recovery_failed", "committed", false}, {"", "replaced", false},
      {"replacing", "done", false},           {"replacing", "", false},
  };
  TempDir tmp;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    // An empty from stands for a document with no state member at all, which state() reports as an
    // empty string.
    const std::string text = c.from.empty()
                                 ? std::string(R"({"format": "ostrelin_update_journal_v1"})")
                                 : R"({"format": "ostrelin_update_journal_v1", "state": ")" + c.from + "\"}";
    Journal j = loaded(tmp.path(), text);
    auto step = j.advance(c.to);
    EXPECT_EQ(step.has_value(), c.taken);
    if (c.taken) {
      EXPECT_EQ(j.state(), c.to);
      // Memory and disk are both checked, since an advance counts only when the file carries the
      // new state.
      EXPECT_EQ(*kelvo_test::json(kelvo_test::read_file(j.path())).as_object()->find("state")->as_string(), c.to);
    } else {
      expect_journal_error(step.error(), "The update journal cannot go from state \"" + c.from + "\" to \"" + c.to + "\"");
      // A refused step has no effect: the state in memory is as before, and the file keeps its
      // exact bytes, not even reformatted.
      EXPECT_EQ(j.state(), c.from);
      EXPECT_EQ(kelvo_test::read_file(j.path()), text);
    }
  }
}

// root_runtime() has three outcomes. A member without a usable path, or no member at all, is a
// success holding nothing; a path that leads outside the root is an error; otherwise the path
// comes back with its digest, if that is a string.
TEST(UpdateJournal, RootRuntimeIsReadOnlyWhenItNamesASafePath) {
  TempDir tmp;
  struct Case {
    std::string member;
    std::optional<journal::RootRuntime> runtime;
    // Defaults to false, so that only the refused cases need to spell it out.
    bool refused = false;
  };
  const std::vector<Case> cases = {
      {R"({"path": "Morrowgleam.exe", "sha256": null})", journal::RootRuntime{"Morrowgleam.exe", std::nullopt}},
      {R"({"path": "Morrowgleam.exe", "sha256": "ab"})", journal::RootRuntime{"Morrowgleam.exe", "ab"}},
      {R"({"path": "Morrowgleam.exe", "sha256": 1})", journal::RootRuntime{"Morrowgleam.exe", std::nullopt}},
      {R"({"sha256": "ab"})", std::nullopt},
      {R"({"path": null})", std::nullopt},
      {R"("Morrowgleam.exe")", std::nullopt},
      {R"({"path": "../Morrowgleam.exe"})", std::nullopt, true},
      {R"({"path": "/usr/bin/Morrowgleam"})", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    Journal j = loaded(tmp.path(), R"({"format": "ostrelin_update_journal_v1", "root_runtime": )" + c.member + "}");
    auto runtime = j.root_runtime();
    if (c.refused) {
      ASSERT_FALSE(runtime.has_value());
      expect_journal_error(runtime.error(), std::string(journal::kInvalidRootRuntime));
    } else {
      ASSERT_TRUE(runtime.has_value());
      EXPECT_EQ(*runtime, c.runtime);
    }
  }
  Journal without = loaded(tmp.path(), R"({"format": "ostrelin_update_journal_v1"})");
  ASSERT_TRUE(without.root_runtime().has_value());
  EXPECT_FALSE(without.root_runtime()->has_value());
}

TEST(UpdateJournal, ValidateRefusesEveryPathOutsideTheActivationRoot) {
  TempDir tmp;
  // The root is one level below the temporary folder, which leaves room for paths beside it that
  // are still cleaned up with the test.
  const fs::path root = tmp / "Ostrelin";
  const JsonObject good = helper_document(root);
  auto check = [&](JsonObject document) -> std::string {
    // Called for its effect: it writes the document and throws unless it loads. That makes the
    // unchecked dereference of the second load below sound.
    loaded(root, kelvo_base::legacy_json::pretty_file_bytes(JsonValue(std::move(document))));
    auto j = Journal::load(root);
    auto valid = (**j).validate(root);
    if (valid) return "";
    // The error's own message is passed as the expected one, so this checks the other facts; the
    // wording is returned for the caller to compare. An empty return means that the document is
    // valid.
    expect_journal_error(valid.error(), valid.error().message);
    return valid.error().message;
  };
  EXPECT_EQ(check(good), "");
  // The root as the caller spells it with a final separator is the same folder.
  loaded(root, kelvo_base::legacy_json::pretty_file_bytes(JsonValue(good)));
  // Appending an empty path adds the final separator.
  EXPECT_TRUE((**Journal::load(root)).validate(root / "").has_value());

  // Each call starts from a copy of the valid document and changes one member, so a refusal can
  // come from that member alone.
  auto with = [&](std::string_view key, JsonValue value) {
    JsonObject o = good;
    o.insert_or_assign(std::string(key), std::move(value));
    return o;
  };
  auto text = [](const fs::path& p) { return JsonValue(kelvo_base::os::path_to_utf8(p)); };
  // validate() goes through the whole change list and gives the same messages as entries() and
  // root_runtime() do.
  EXPECT_EQ(check(with("changes", kelvo_test::json(R"([{"path": "a.dll"}, {"path": "../b.dll"}])"))),
            journal::kInvalidChange);
  EXPECT_EQ(check(with("changes", JsonValue(nullptr))), journal::kNoChanges);
  EXPECT_EQ(check(with("root_runtime", kelvo_test::json(R"({"path": "../../x.exe", "sha256": null})"))),
            journal::kInvalidRootRuntime);
  // Staging must be an absolute path straight to an update folder inside the root. Values of the
  // wrong type or empty get the same message as paths that lead elsewhere.
  const std::vector<JsonValue> outside = {
      JsonValue(nullptr),
      JsonValue(""),
      JsonValue(5),
      text(tmp / ".update-1.1.0-4242"),                  // beside the root, not in it
      text(root / "kelvo"),                               // a package folder
      text(root / ".update-1.0-1" / ".update-1.1.0-4242"),  // nested
      text(root / ".update-1.0-1" / ".."),                // the root itself
      text(root / ".." / ".update-1.1.0-4242"),
      text(fs::path(".update-1.1.0-4242")),               // relative to wherever the program runs
      text(root),
  };
  for (const JsonValue& staging : outside) {
    SCOPED_TRACE(kelvo_base::legacy_json::compact_line_bytes(staging));
    EXPECT_EQ(check(with("staging", staging)), journal::kStagingOutside);
  }
  // Resolved, this would be a direct child of the root with an accepted name, yet it is refused
  // for going through "..". A rewrite that normalizes the path before checking it would let it in.
  EXPECT_EQ(check(with("staging", text(root / "sub" / ".." / ".update-2.0.0-1"))), journal::kStagingOutside);
  // A final separator does no harm, and the version in the folder name need not match the
  // document's, which is 1.1.0 here.
  EXPECT_EQ(check(with("staging", text(root / ".update-2.0.0-1" / ""))), "");
}

TEST(UpdateJournal, FolderPaths) {
  // No such folder is created; these functions are tested purely on the paths they compose.
  const fs::path root = kelvo_base::os::path_from_utf8("/inst/Ostrelin");
  EXPECT_EQ(journal::result_path(root), root / ".kelvo-update" / "result.json");
  // The kept copy has the same relative path under the old folder as under the root, so files of
  // the same name in different folders do not collide.
  auto old = journal::old_path(root, "a/b/c.bin");
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(*old, root / ".kelvo-update" / "old" / "a" / "b" / "c.bin");
  EXPECT_EQ(*journal::old_path(root, "Morrowgleam.exe"), root / ".kelvo-update" / "old" / "Morrowgleam.exe");
  // The relative path is checked before it is joined, because joining an absolute one would
  // discard the root. A backslash is refused on every platform, also where it is an ordinary
  // character in a name.
  for (const char* unsafe : {"../x", "a/../../x", "/x", "C:/x", "a\\b", ""}) {
    SCOPED_TRACE(unsafe);
    EXPECT_FALSE(journal::old_path(root, unsafe).has_value());
  }
}

TEST(UpdateJournal, MatchesOnlyARegularFileOfThatSizeAndDigest) {
  TempDir tmp;
  const fs::path file = tmp / "member.bin";
  kelvo_test::write_file(file, "payload");
  const std::string sha = kelvo_base::hashing::sha256_hex(std::string_view("payload"));
  auto d = journal::digest(file);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*d, sha);

  // The content "payload" is 7 bytes long. With no size given, as in the next check, the digest
  // alone decides.
  EXPECT_TRUE(journal::matches(file, sha, 7));
  EXPECT_TRUE(journal::matches(file, sha, std::nullopt));
  EXPECT_FALSE(journal::matches(file, kOld, 7));
  EXPECT_FALSE(journal::matches(file, std::string(64, 'A'), std::nullopt));
  // A wrong size answers without reading the file.
  const std::uint64_t read_before = kelvo_base::os::bytes_read_total();
  // 8 against the real 7: the byte counter taken before must not have moved, so the cheap size
  // check has to come ahead of hashing.
  EXPECT_FALSE(journal::matches(file, sha, 8));
  EXPECT_EQ(kelvo_base::os::bytes_read_total(), read_before);
  // A missing file or a folder is a plain false, not an error, so a caller cannot learn from the
  // answer why there was no match.
  EXPECT_FALSE(journal::matches(tmp / "missing.bin", sha, std::nullopt));
  fs::create_directory(tmp / "folder");
  EXPECT_FALSE(journal::matches(tmp / "folder", sha, std::nullopt));

  // Links come last because the skip ends the test where they cannot be made, and the checks above
  // have run by then. The target has the right size and digest, so the false below is due to the
  // link itself.
  const std::string why = kelvo_test::make_symlink(file, tmp / "link.bin");
  if (!why.empty()) GTEST_SKIP() << "no symbolic link here: " << why;
  EXPECT_FALSE(journal::matches(tmp / "link.bin", sha, 7));
}

TEST(UpdateJournal, DigestAndCreateParentWordTheirFailures) {
  TempDir tmp;
  auto missing = journal::digest(tmp / "missing.bin");
  ASSERT_FALSE(missing.has_value());
  // Only the start is compared; the cause after the colon is left open.
  EXPECT_TRUE(missing.error().message.starts_with("Cannot read " + kelvo_base::os::path_to_utf8(tmp / "missing.bin") + ": "))
      << missing.error().message;

  // Makes all missing folders above the file, here a and a/b, but not the file.
  ASSERT_TRUE(journal::create_parent(tmp / "a" / "b" / "c.bin").has_value());
  EXPECT_TRUE(fs::is_directory(tmp / "a" / "b"));
  // A bare file name has no parent to create, which counts as success.
  EXPECT_TRUE(journal::create_parent(fs::path("c.bin")).has_value());
  // A regular file stands where a folder is needed. The message names the parent that was asked
  // for, blocker/d, and neither the file e.bin nor the blocker itself.
  kelvo_test::write_file(tmp / "blocker", "x");
  auto blocked = journal::create_parent(tmp / "blocker" / "d" / "e.bin");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().message.starts_with("Cannot create " + kelvo_base::os::path_to_utf8(tmp / "blocker" / "d") + ": "))
      << blocked.error().message;
}

}  // namespace update_journal_test
