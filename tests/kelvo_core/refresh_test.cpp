// Refresh of an installed title after a package change: each answer, the downgrade question,
// the update itself and what it reports, a leftover activation journal, and the checks of an
// Android installation's published files.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "installed_title.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_core/install/transaction.hpp"
#include "kelvo_core/installation/session.hpp"
#include "support/kill_points.hpp"
#include "support/temp_dir.hpp"

namespace refresh_tests {

namespace fs = std::filesystem;
namespace refresh = kelvo_core::refresh;
namespace txn = kelvo_core::transaction;
using kelvo_base::ErrorKind;
using kelvo_base::ErrorOperation;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_core_test::InstalledTitle;
using kelvo_core_test::member_text;

// Parent folders that already exist are no error, so the helper also overwrites files in place.
// Both `create_directories` and the string paths built from it assume a path with a parent.
void write_with_folders(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  kelvo_test::write_file(p, bytes);
}

// Replaces the whole manifest with one that holds nothing but `release.version`. The version is
// pasted into the JSON without escaping, so it must not contain quotes or backslashes; blanks come
// through unchanged, which the " v1.3.9 " case relies on.
void set_package_version(const InstalledTitle& t, const std::string& version) {
  write_with_folders(t.package.root / "release-manifest.json",
                     R"({"release": {"version": ")" + version + R"("}})");
}

// The package ships another title plugin: new bytes and the catalog's record of them.
void change_plugin(InstalledTitle& t) {
  // A reference into the catalog held in memory, not a copy: the edits below reach the disk
  // through `write_catalog` at the end.
  JsonObject& plugin = *t.package.title("rev-eur").find("plugin")->as_object();
  const fs::path file = t.package.root / kelvo_base::os::path_from_utf8(*plugin.find("path")->as_string());
  // Appending changes both the size and the digest, whatever the plugin held before. Size and
  // digest are then taken from these same bytes, so the catalog still describes the file exactly.
  const std::string bytes = kelvo_test::read_file(file) + "a newer build";
  kelvo_test::write_file(file, bytes);
  plugin.insert_or_assign("bytes", JsonValue(static_cast<unsigned long long>(bytes.size())));
  plugin.insert_or_assign("sha256", JsonValue(kelvo_base::hashing::sha256_hex(bytes)));
  t.package.write_catalog();
}

// Reads the catalog in memory, not the plugin file. `change_plugin` overwrites this digest, so a
// test that needs the old one must fetch it before that call.
std::string plugin_digest(InstalledTitle& t) {
  return *t.package.title("rev-eur").find("plugin")->as_object()->find("sha256")->as_string();
}

// Members in their own order.
std::string compact(const JsonValue& v) { return kelvo_base::legacy_json::dumps(v, {false, true}); }

// Each case gets its own `InstalledTitle`, optionally installs and rearranges it, and then expects
// an exact answer, no "activate" message and an unaltered active-title.json.
TEST(Refresh, AnswersWithoutChangingAnythingUntilThePackageChanged) {
  struct Case {
    std::string name;
    bool installed;
    // May be empty, as in two of the cases; calling an empty `std::function` would throw, hence
    // the check in the loop.
    std::function<void(InstalledTitle&)> arrange;
    std::string reason;
  };
  const std::vector<Case> cases = {
      // Not even a running game stops the answer for a developer tree: nothing is locked.
      {"developer", false,
       [](InstalledTitle& t) {
         fs::remove(t.package.catalog_path());
         // `game` lives until the lambda returns, so the refresh below runs while the session is
         // held. The refresh in the loop comes after that and expects the same answer.
         auto game = kelvo_core::session::hold_game_session(t.activation_root(), ErrorOperation::Launch);
         ASSERT_TRUE(game.has_value());
         auto answer = t.refresh(t.request());
         ASSERT_TRUE(answer.has_value()) << answer.error().message;
         EXPECT_EQ(compact(*answer), R"({"status":"unchanged","reason":"developer"})");
       },
       "developer"},
      {"not installed", false, {}, "not_installed"},
      {"not ready", true,
       [](InstalledTitle& t) {
         // The title is installed normally and then only its recorded runtime status is altered.
         // `doc` is a parsed copy, so it has to be written back to take effect.
         const fs::path state = t.prepared_title() / "kelvo-state.json";
         auto doc = *kelvo_base::legacy_json::load_object(kelvo_test::read_file(state));
         doc.find("runtime")->as_object()->insert_or_assign("status", JsonValue("stale"));
         kelvo_test::write_file(state, kelvo_base::legacy_json::pretty_file_bytes(JsonValue(doc)));
       },
       "not_ready"},
      {"current", true, {}, "current"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstalledTitle t;
    if (c.installed) {
      // A fatal assertion inside `install` returns from that helper alone; this wrapper stops the
      // test as well, so the refresh never runs on a half-made installation.
      ASSERT_NO_FATAL_FAILURE(t.install());
    }
    if (c.arrange) c.arrange(t);
    // Read after the installation and `arrange`, so a difference later can only come from the
    // refresh. A missing file counts as empty text, which lets the cases without an installation
    // share the comparison.
    const std::string active_before =
        fs::exists(t.data / "active-title.json") ? kelvo_test::read_file(t.data / "active-title.json") : "";
    auto answer = t.refresh(t.request());
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    EXPECT_EQ(compact(*answer), R"({"status":"unchanged","reason":")" + c.reason + R"("})");
    EXPECT_TRUE(t.messages_of("activate").empty());
    const std::string active_after =
        fs::exists(t.data / "active-title.json") ? kelvo_test::read_file(t.data / "active-title.json") : "";
    EXPECT_EQ(active_after, active_before);
  }
}

TEST(Refresh, AsksBeforeAnOlderPackageAndUpdatesWhenAllowed) {
  InstalledTitle t;
  // Has to precede `install`: this is the version that later comes back as the installed one.
  set_package_version(t, "1.4.0");
  ASSERT_NO_FATAL_FAILURE(t.install());
  // Both digests are taken before the package changes, because the "previous" member is checked
  // against them below.
  const std::string old_plugin = plugin_digest(t);
  const std::string runtime = *t.package.catalog.find("runtime")->as_object()->find("sha256")->as_string();
  // The blanks and the "v" do not hinder the ordering: the version still counts as older than
  // 1.4.0. The answers return it as written, blanks included.
  set_package_version(t, " v1.3.9 ");
  change_plugin(t);

  auto asked = t.refresh(t.request());
  ASSERT_TRUE(asked.has_value()) << asked.error().message;
  EXPECT_EQ(compact(*asked),
            R"({"status":"confirmation_required","reason":"downgrade","installed_version":"1.4.0",)"
            R"("present_version":" v1.3.9 "})");
  EXPECT_TRUE(t.messages_of("activate").empty());

  kelvo_core::repair::RepairRequest allowed = t.request();
  // The single difference from the request that was answered with a question.
  allowed.allow_downgrade = true;
  auto updated = t.refresh(allowed);
  ASSERT_TRUE(updated.has_value()) << updated.error().message;
  std::vector<std::string> keys;
  for (const auto& member : *updated->as_object()) keys.push_back(member.first);
  // Compares names and order together, so adding, dropping or moving a member fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "recipe", "previous", "present", "hud_layout", "config_changes",
                                            "build"}));
  EXPECT_EQ(member_text(*updated, "status"), "updated");
  EXPECT_EQ(member_text(*updated, "recipe"), "rev-eur");
  // The runtime digest is the same in "previous" and "present", since `change_plugin` touches the
  // plugin alone.
  EXPECT_EQ(compact(*updated->as_object()->find("previous")),
            R"({"runtime_sha256":")" + runtime + R"(","plugin_sha256":")" + old_plugin + R"(","version":"1.4.0"})");
  EXPECT_EQ(compact(*updated->as_object()->find("present")), R"({"runtime_sha256":")" + runtime +
                                                                  R"(","plugin_sha256":")" + plugin_digest(t) +
                                                                  R"(","version":" v1.3.9 "})");
  EXPECT_EQ(member_text(*updated, "hud_layout"), "keep");
  EXPECT_TRUE(updated->as_object()->find("config_changes")->as_array());
  EXPECT_EQ(t.reports.front().message, "Checking the updated package...");
  EXPECT_EQ(t.messages_of("activate").front(), "Installing the updated package for your prepared game...");
  EXPECT_EQ(t.reports.back().message, "The update is installed. Your saves and settings were kept.");

  // The new plugin is now the installed one.
  auto again = t.refresh(t.request());
  // Without `allow_downgrade` this time: once the older package is installed, there is nothing
  // left to ask about.
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(compact(*again), R"({"status":"unchanged","reason":"current"})");
}

TEST(Refresh, NoQuestionForANewerUnorderedOrUntrustedVersion) {
  struct Case {
    const char* present;
    bool record_untrusted;  // the record's plugin digest no longer matches the receipt
  };
  // Each case starts from the same installation of version 1.4.0, installed once and then put
  // back from a copy of its package and data root (the refresh looks at their names and bytes
  // only), with the catalog the test holds as it was.
  InstalledTitle t;
  set_package_version(t, "1.4.0");
  ASSERT_NO_FATAL_FAILURE(t.install());
  const std::string activation_root = kelvo_base::os::path_to_utf8(t.activation_root());
  // Restoring the two saved folders resets the installation only if the activation root lies under
  // one of them. If it moved elsewhere, state would leak from case to case, so the test stops
  // here.
  ASSERT_TRUE(activation_root.starts_with(kelvo_base::os::path_to_utf8(t.package.root)) ||
              activation_root.starts_with(kelvo_base::os::path_to_utf8(t.data)))
      << activation_root;
  const kelvo_test::kill_points::SavedFolders installed({t.package.root, t.data}, t.dir / "installed");
  // `put_back` restores files, while `change_plugin` also edits the catalog in memory; this copy
  // keeps the two in step.
  const JsonObject catalog = t.package.catalog;
  // 1.4.1 is newer than 1.4.0 and 1.x cannot be ordered against it. 1.3.9 is older and would
  // normally raise the question, but its record is spoiled first.
  for (const Case& c : {Case{"1.4.1", false}, Case{"1.x", false}, Case{"1.3.9", true}}) {
    SCOPED_TRACE(c.present);
    installed.put_back();
    t.package.catalog = catalog;
    if (c.record_untrusted) {
      const fs::path record = t.prepared_title() / "installed-package.json";
      auto doc = *kelvo_base::legacy_json::load_object(kelvo_test::read_file(record));
      // Makes sure the record does name a version, so the null expected below stems from the
      // digest mismatch and not from a missing member.
      ASSERT_EQ(*doc.find("version")->as_string(), "1.4.0");
      // 64 characters is the length of a SHA-256 in hex, so the value is well formed and simply
      // differs from the receipt's.
      doc.insert_or_assign("plugin_sha256", JsonValue(std::string(64, 'f')));
      kelvo_test::write_file(record, kelvo_base::legacy_json::pretty_file_bytes(JsonValue(doc)));
    }
    set_package_version(t, c.present);
    change_plugin(t);
    // `allow_downgrade` is not set, so "updated" shows that no question was raised.
    auto updated = t.refresh(t.request());
    ASSERT_TRUE(updated.has_value()) << updated.error().message;
    EXPECT_EQ(member_text(*updated, "status"), "updated");
    // An untrusted record gives the installed package no known version.
    const JsonValue& previous_version = *updated->as_object()->find("previous")->as_object()->find("version");
    EXPECT_EQ(compact(previous_version), c.record_untrusted ? "null" : R"("1.4.0")");
  }
}

TEST(Refresh, LeftoverActivationJournalRequiresRecoveryAndChangesNothing) {
  InstalledTitle t;
  ASSERT_NO_FATAL_FAILURE(t.install());
  change_plugin(t);
  const fs::path journal = txn::journal_path(t.activation_root());
  // The entry list is empty, yet the journal's presence is enough to stop the refresh.
  write_with_folders(journal, R"({"entries": [], "format": "ostrelin_activation_v1"})");
  const std::string active = kelvo_test::read_file(t.data / "active-title.json");
  auto refreshed = t.refresh(t.request());
  ASSERT_FALSE(refreshed.has_value());
  EXPECT_EQ(refreshed.error().message, "An activation was interrupted; run Kelvo before updating");
  EXPECT_EQ(refreshed.error().kind, ErrorKind::RecoveryRequired);
  EXPECT_EQ(refreshed.error().operation, ErrorOperation::Update);
  // The refresh must neither clear the journal nor touch the active title; both are left for the
  // recovery the error asks for.
  EXPECT_TRUE(fs::exists(journal));
  EXPECT_EQ(kelvo_test::read_file(t.data / "active-title.json"), active);
}

TEST(Refresh, APackageWithoutTheInstalledRecipeIsNotSupported) {
  InstalledTitle t;
  ASSERT_NO_FATAL_FAILURE(t.install());
  // The installation still belongs to "rev-eur", while the catalog now offers that entry under
  // another recipe.
  t.package.title("rev-eur").insert_or_assign("recipe", JsonValue("rev-usa"));
  t.package.write_catalog();
  auto refreshed = t.refresh(t.request());
  ASSERT_FALSE(refreshed.has_value());
  EXPECT_EQ(refreshed.error().message, "The updated package does not support the installed title");
  EXPECT_EQ(refreshed.error().kind, ErrorKind::ArtifactIntegrity);
  EXPECT_EQ(refreshed.error().subject, kelvo_base::Subject::Package);
  EXPECT_EQ(refreshed.error().operation, ErrorOperation::PackageVerify);
  EXPECT_EQ(refreshed.error().reason, kelvo_base::ErrorReason::MissingModule);
}

// Calls `validate_android` directly on hand-written files, with no installed title. The cases
// share one folder, so each rewrites the title file and clears the previous config.
TEST(Refresh, AndroidTitleFileAndLaunchProfileAreCheckedAgainstTheReceipt) {
  kelvo_test::TempDir dir;
  const kelvo_core::install::AndroidTarget android{dir / "lib", dir / "profile"};
  const fs::path data = dir / "profile" / "data";
  const std::string profile_bytes = R"({"args": []})";
  write_with_folders(android.launch_profile(), profile_bytes);
  const std::string digest = kelvo_base::hashing::sha256_hex(profile_bytes);
  const std::string changed = "The launch profile changed after activation; run Kelvo again";
  struct Case {
    std::string name;
    std::string title;
    std::string recorded;  // the receipt's launch profile digest
    std::string config;    // "config/topscreen_ui.json", when not empty
    std::string error;     // empty: passes
  };
  const std::string title = R"({"format": "ostrelin_android_title_v1"})";
  const std::vector<Case> cases = {
      {"intact", title, digest, "", ""},
      {"no digest recorded", title, "", "", ""},
      {"format missing", "{}", digest, "", "The Android title file has an unsupported format; run Kelvo again"},
      {"profile edited", title, std::string(64, '0'), "", changed},
      {"config not an object", title, digest, "[]", "does not contain a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_with_folders(android.title_file(), c.title);
    std::error_code ec;
    fs::remove(data / "config" / "topscreen_ui.json", ec);
    if (!c.config.empty()) write_with_folders(data / "config" / "topscreen_ui.json", c.config);
    JsonObject receipt;
    // An empty `recorded` leaves the member out entirely instead of storing an empty digest.
    if (!c.recorded.empty()) receipt.append_new("launch_profile_sha256", c.recorded);
    auto checked = refresh::Context::validate_android(data, android, receipt);
    if (c.error.empty()) {
      ASSERT_TRUE(checked.has_value()) << checked.error().message;
      EXPECT_EQ(*checked, android.launch_profile());
      continue;
    }
    ASSERT_FALSE(checked.has_value());
    // A substring search, because the config case lists just part of its message.
    EXPECT_NE(checked.error().message.find(c.error), std::string::npos) << checked.error().message;
    // Kind and operation are checked for the messages that send the user back to Kelvo; the config
    // case does not pin them.
    if (c.error.ends_with("run Kelvo again")) {
      EXPECT_EQ(checked.error().kind, ErrorKind::RecoveryRequired);
      EXPECT_EQ(checked.error().operation, ErrorOperation::Update);
    }
  }
  // The title file is valid and the receipt is empty, so a missing profile fails even with no
  // digest recorded. The "[]" config of the last case is still in place, so the missing profile is
  // also reported ahead of it.
  fs::remove(android.launch_profile());
  write_with_folders(android.title_file(), title);
  auto missing = refresh::Context::validate_android(data, android, JsonObject());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, changed);
}

}  // namespace refresh_tests
