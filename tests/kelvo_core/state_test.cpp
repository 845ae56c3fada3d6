/*
 * Checks how an installation state turns into a JSON document, an error and an explanation. The
 * states are built by hand in tables, so no installation is read from disk. The document table
 * passes each state through to_value with an explainer defined here, which keeps the expected text
 * apart from the catalogue's wording; a later table uses the standard explainer and checks the
 * entry ids it picks. The other tests cover the package version lookup and the file digest, each
 * in a temporary folder of its own.
 */
#include <gtest/gtest.h>

#include "kelvo_base/legacy_json.hpp"
#include "kelvo_core/installation/state.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace state = kelvo_core::state;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;

namespace {

// Stands in for the explanation and redaction of the job layer: the explanation names the
// error's facts, and redaction hides the user "me".
state::Explainer test_explainer() {
  state::Explainer x;
  // The message is copied as it is, without redaction, so a document row can tell the two
  // callbacks apart: for a path under /home/me the details lose the user name while the
  // explanation's message keeps it.
  x.explain = [](const kelvo_base::KelvoError& e) {
    JsonObject o;
    o.append_new("kind", std::string(kelvo_base::code(e.kind)));
    // An absent optional fact is written as null and its key stays, so each explanation has the
    // same five keys in the same order. The expected strings rely on this, as in "subject": null.
    o.append_new("operation", e.operation ? JsonValue(std::string(kelvo_base::code(*e.operation))) : JsonValue());
    o.append_new("subject", e.subject ? JsonValue(std::string(kelvo_base::code(*e.subject))) : JsonValue());
    o.append_new("reason", e.reason ? JsonValue(std::string(kelvo_base::code(*e.reason))) : JsonValue());
    o.append_new("message", e.message);
    return o;
  };
  x.redact = [](std::string_view text) {
    std::string s(text);
    // The loop ends because the replacement does not itself contain "/me/". Each pass searches
    // from the start again, which also catches names that share a slash: in "/me/me/" the first
    // replacement puts a slash back before the second name, and the next pass finds it.
    for (std::size_t pos; (pos = s.find("/me/")) != std::string::npos;) s.replace(pos, 4, "/<user>/");
    return s;
  };
  return x;
}

// The document as the status command prints it: insertion order, indented.
std::string document(const state::InstallationState& s) {
  std::string out;
  // The result is one line with a space after each colon and comma. The expected strings are
  // compared with it character by character, so other options here, or another key order in
  // to_value, would break them.
  kelvo_base::legacy_json::write_value(out, s.to_value(test_explainer()),
                                       {false, true, kelvo_base::legacy_json::DumpLayout::Spaced}, 0);
  return out;
}

}  // namespace

TEST(InstallationStateDocument, EveryStatus) {
  using S = state::InstallationState;
  // Rows of one type show what its arguments change. An unset optional of Ready is printed as
  // null, but an empty file name in RepairNeeded drops the "file" key from the reason.
  // UpdateAvailable takes the installed identity first and the present one second. The two
  // NeedsGameInput rows differ only in their details text, yet can_play is false for removed game
  // data and true for a changed romfs input, so rewording such a message can change whether the
  // game may be played.
  struct Case {
    S state;
    const char* text;
  } cases[] = {
      {state::NotInstalled{}, R"({"format": "ostrelin_installation_state_v1", "status": "not_installed", "can_play": false})"},
      {state::Preparing{}, R"({"format": "ostrelin_installation_state_v1", "status": "preparing", "can_play": false})"},
      {state::Ready{"oot-1.0", std::nullopt, std::nullopt},
       R"({"format": "ostrelin_installation_state_v1", "status": "ready", "can_play": true, "recipe": "oot-1.0", "package_version": null, "language": null})"},
      {state::Ready{"oot-1.0", "1.2.0", "fr"},
       R"({"format": "ostrelin_installation_state_v1", "status": "ready", "can_play": true, "recipe": "oot-1.0", "package_version": "1.2.0", "language": "fr"})"},
      {state::UpdateAvailable{"oot-1.0", {"aa", std::nullopt}, {"bb", "2.0"}},
       R"({"format": "ostrelin_installation_state_v1", "status": "update_available", "can_play": false, "recipe": "oot-1.0", "installed_package_identity": {"runtime_sha256": "aa", "version": null}, "present_package_identity": {"runtime_sha256": "bb", "version": "2.0"}})"},
      {state::RepairNeeded{"Settings at /home/me/x are broken.", state::RepairReason::ConfigUnreadable,
                           "config/topscreen_ui.json"},
       R"({"format": "ostrelin_installation_state_v1", "status": "repair_needed", "can_play": false, "reason": {"kind": "config_unreadable", "file": "config/topscreen_ui.json"}, "details": "Settings at /home/<user>/x are broken.", "explanation": {"kind": "invalid_settings", "operation": "settings_load", "subject": null, "reason": "malformed_settings", "message": "Settings at /home/me/x are broken."}})"},
      {state::RepairNeeded{"Interrupted.", state::RepairReason::InterruptedUpdate, ""},
       R"({"format": "ostrelin_installation_state_v1", "status": "repair_needed", "can_play": false, "reason": {"kind": "interrupted_update"}, "details": "Interrupted.", "explanation": {"kind": "recovery_required", "operation": "inspect", "subject": null, "reason": "interrupted_update", "message": "Interrupted."}})"},
      {state::NeedsGameInput{"oot-1.0", "The game data prepared from your ROM was removed"},
       R"({"format": "ostrelin_installation_state_v1", "status": "needs_game_input", "can_play": false, "recipe": "oot-1.0", "details": "The game data prepared from your ROM was removed", "explanation": {"kind": "invalid_input", "operation": "inspect", "subject": null, "reason": "missing_retained_source", "message": "The game data prepared from your ROM was removed"}})"},
      {state::NeedsGameInput{"oot-1.0", "romfs input changed after content preparation"},
       R"({"format": "ostrelin_installation_state_v1", "status": "needs_game_input", "can_play": true, "recipe": "oot-1.0", "details": "romfs input changed after content preparation", "explanation": {"kind": "invalid_input", "operation": "inspect", "subject": null, "reason": "missing_retained_source", "message": "romfs input changed after content preparation"}})"},
      {state::Incompatible{"Built for another target.", state::IncompatibleReason::TargetMismatch},
       R"({"format": "ostrelin_installation_state_v1", "status": "incompatible", "can_play": false, "reason": {"kind": "target_mismatch"}, "details": "Built for another target.", "explanation": {"kind": "incompatible_target", "operation": "package_verify", "subject": null, "reason": null, "message": "Built for another target."}})"},
      {state::Failed{JsonObject{{"id", "internal"}}},
       R"({"format": "ostrelin_installation_state_v1", "status": "failed", "can_play": false, "explanation": {"id": "internal"}})"},
  };
  // EXPECT, not ASSERT, lets the remaining rows run after a mismatch.
  for (const auto& c : cases) EXPECT_EQ(document(c.state), c.text);
}

// Looks at the error itself, before an explainer turns it into JSON. The mapping is not one to
// one: RuntimeMissing and InterruptedActivation both give RecoveryRequired without a reason, and
// MissingTitleModule and PackageIntegrity both give MissingModule.
TEST(InstallationStateDocument, ExplainedErrorsByReason) {
  using kelvo_base::ErrorKind;
  using kelvo_base::ErrorReason;
  struct Case {
    state::InstallationState s;
    ErrorKind kind;
    // An unset value here is an expectation too: the error must then carry no reason, because the
    // two optionals are compared as a whole.
    std::optional<ErrorReason> reason;
    // Tells only whether the error has a subject; which subject it is goes unchecked.
    bool package_subject;
  } cases[] = {
      {state::RepairNeeded{"d", state::RepairReason::InterruptedRestore, ""}, ErrorKind::RecoveryRequired,
       ErrorReason::InterruptedRestore, false},
      {state::RepairNeeded{"d", state::RepairReason::RuntimeMissing, ""}, ErrorKind::RecoveryRequired, std::nullopt, false},
      {state::RepairNeeded{"d", state::RepairReason::InterruptedActivation, ""}, ErrorKind::RecoveryRequired, std::nullopt,
       false},
      {state::Incompatible{"d", state::IncompatibleReason::MissingCatalogue}, ErrorKind::ArtifactIntegrity,
       ErrorReason::MissingCatalogue, true},
      {state::Incompatible{"d", state::IncompatibleReason::MissingRuntime}, ErrorKind::ArtifactIntegrity,
       ErrorReason::MissingRuntime, true},
      {state::Incompatible{"d", state::IncompatibleReason::MissingTitleModule}, ErrorKind::ArtifactIntegrity,
       ErrorReason::MissingModule, true},
      {state::Incompatible{"d", state::IncompatibleReason::PackageIntegrity}, ErrorKind::ArtifactIntegrity,
       ErrorReason::MissingModule, true},
  };
  for (const auto& c : cases) {
    auto e = c.s.explained_error();
    // Stops the test when there is no error, since the lines below dereference it. The status is
    // printed to tell which kind of row failed.
    ASSERT_TRUE(e) << c.s.status();
    EXPECT_EQ(e->kind, c.kind);
    EXPECT_EQ(e->reason, c.reason);
    EXPECT_EQ(e->subject.has_value(), c.package_subject);
    EXPECT_EQ(e->message, "d");
    // The error comes from the state alone, so it carries no paths, stage or system error code.
    EXPECT_TRUE(e->paths.empty());
    EXPECT_FALSE(e->stage);
    EXPECT_FALSE(e->os_code);
  }
  // A ready installation has nothing to explain and gives no error.
  EXPECT_FALSE(state::InstallationState(state::Ready{}).explained_error());
}

// The same folder is changed step by step, so the order of the writes matters: the docs manifest
// written early is the fallback that the last check returns to.
TEST(PackageVersion, FirstManifestThatNamesOne) {
  kelvo_test::TempDir t;
  EXPECT_FALSE(state::package_version(t.path()));
  // This manifest has a release but no version, so the lookup must go on to the one in docs and
  // find 1.4.2.
  kelvo_test::write_file(t / "release-manifest.json", R"({"release": {"name": "x"}})");
  fs::create_directories(t / "docs");
  kelvo_test::write_file(t / "docs" / "release-manifest.json", R"({"release": {"version": "1.4.2"}})");
  EXPECT_EQ(state::package_version(t.path()), "1.4.2");
  // With a version in both manifests the one at the package root wins, 1.5.0 over 1.4.2.
  kelvo_test::write_file(t / "release-manifest.json", R"({"release": {"version": "1.5.0"}})");
  EXPECT_EQ(state::package_version(t.path()), "1.5.0");
  // A version that is a number and not a string counts as none, so the answer falls back to 1.4.2
  // from docs and is not "2".
  kelvo_test::write_file(t / "release-manifest.json", R"({"release": {"version": 2}})");
  EXPECT_EQ(state::package_version(t.path()), "1.4.2");
}

TEST(FileSha256, HexDigestOrTheReadError) {
  kelvo_test::TempDir t;
  kelvo_test::write_file(t / "f", "abc");
  // This is the well-known SHA-256 test value for the three bytes "abc", in lower-case hex. The
  // file must hold nothing else; a trailing newline would give another digest.
  EXPECT_EQ(*state::file_sha256(t / "f"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A file that cannot be found gives an error with its reason, so a caller can tell it from a
  // digest.
  auto missing = state::file_sha256(t / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().reason, kelvo_base::ErrorReason::NotFound);
}

// With the job layer's own explanations each status that explains itself gets the catalogue
// entry its error leads to, in English, with the redacted details first.
TEST(InstallationStateDocument, StandardExplanations) {
  using S = state::InstallationState;
  // Several reasons may share one entry: the three package reasons listed here all lead to
  // package.component_missing. RuntimeMissing has no reason in its error and gets the general
  // recovery_required entry.
  struct Case {
    S state;
    const char* id;
  } cases[] = {
      {state::RepairNeeded{"broken", state::RepairReason::ConfigUnreadable, "config/x.json"}, "settings_load.malformed"},
      {state::RepairNeeded{"broken", state::RepairReason::InterruptedRestore, ""}, "restore.interrupted"},
      {state::RepairNeeded{"broken", state::RepairReason::InterruptedUpdate, ""}, "update.interrupted"},
      {state::RepairNeeded{"broken", state::RepairReason::RuntimeMissing, ""}, "recovery_required"},
      {state::NeedsGameInput{"oot-1.0", "broken"}, "source.needed"},
      {state::Incompatible{"broken", state::IncompatibleReason::TargetMismatch}, "incompatible_target"},
      {state::Incompatible{"broken", state::IncompatibleReason::MissingCatalogue}, "package.component_missing"},
      {state::Incompatible{"broken", state::IncompatibleReason::MissingRuntime}, "package.component_missing"},
      {state::Incompatible{"broken", state::IncompatibleReason::PackageIntegrity}, "package.component_missing"},
  };
  const state::Explainer explainer = state::standard_explainer();
  for (const Case& c : cases) {
    auto explanation = c.state.explanation(explainer);
    ASSERT_TRUE(explanation.has_value()) << c.id;
    // The id is checked for presence and for being a string before it is dereferenced; the row's
    // expected id labels a failure.
    const JsonValue* id = explanation->find("id");
    ASSERT_TRUE(id && id->as_string()) << c.id;
    EXPECT_EQ(*id->as_string(), c.id);
    const JsonValue* details = explanation->find("details");
    ASSERT_TRUE(details && details->as_string()) << c.id;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test:
    // the details must begin with "broken", and text may follow it.
    EXPECT_EQ(details->as_string()->rfind("broken", 0), 0u) << *details->as_string();
  }
  // A state without an error yields no explanation at all, not an empty object.
  EXPECT_FALSE(S(state::NotInstalled{}).explanation(explainer).has_value());
}
