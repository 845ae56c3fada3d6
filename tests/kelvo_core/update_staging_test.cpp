/*
 * Checks how an update is staged: a request is planned, the commands to run later are derived from
 * the plan, and stage() copies the new package into a folder inside the installation and returns a
 * proposal. The small tests pin the folder name, the update id and the form of a stored command;
 * the larger ones run request, plan, commands and stage in that order on a new UpdateSetup. The
 * failure tests ask that a refused staging leaves no folder of its own and does not touch one that
 * was already there.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_base/cancel.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_core/update/staging.hpp"
#include "kelvo_core/update/update_journal.hpp"
#include "support/json_print.hpp"
#include "update_package.hpp"

namespace update_staging_test {

namespace fs = std::filesystem;
namespace update = kelvo_core::update;
namespace os = kelvo_base::os;
using kelvo_base::ErrorKind;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using update_package::UpdateSetup;

// Plans the request and moves the ready plan out. A planning error, or a result without a ready
// plan, is thrown as an exception, which GoogleTest reports as a failure of the calling test, so
// callers can use the value without a check of their own.
update::Plan ready_plan(const update::UpdateRequest& request) {
  auto planned = update::plan(request, update::PlanOptions{update_package::trust(), std::nullopt});
  if (!planned) throw std::runtime_error(planned.error().message);
  if (!planned->ready()) throw std::runtime_error("no plan");
  return std::move(*planned->ready());
}

// The ".update-" folders of the installation.
std::vector<std::string> staging_folders(const fs::path& root) {
  std::vector<std::string> out;
  // Looks at the root's direct children only, in whatever order the directory yields them, so
  // callers cannot rely on the order.
  for (const auto& e : fs::directory_iterator(root)) {
    const std::string name = os::path_to_utf8(e.path().filename());
    if (name.starts_with(".update-")) out.push_back(name);
  }
  return out;
}

std::string text(const JsonObject& o, const std::string& key) { return core_test::member(o, key); }

// The space, plus, slash, underscore and é in these versions each become one '-', although é is
// two bytes in UTF-8. The version part is cut to 40 characters: 39 ones and the '-' for é fill it,
// so "xyz" is dropped and the '-' before the process id follows directly. No version gives
// "unknown".
TEST(UpdateStaging, FolderNames) {
  struct Case {
    std::optional<std::string> version;
    std::string name;
  };
  // The literal before "d" is split because a \x escape takes in every hex digit that follows, and
  // d is one.
  const std::vector<Case> cases = {
      {"1.4.0 beta+7", ".update-1.4.0-beta-7-4242"},
      {std::nullopt, ".update-unknown-4242"},
      {"a/b_c\xc3\xa9" "d", ".update-a-b-c-d-4242"},
      {std::string(50, '9'), ".update-" + std::string(40, '9') + "-4242"},
      {std::string(39, '1') + "\xc3\xa9" + "xyz", ".update-" + std::string(39, '1') + "--4242"},
  };
  for (const Case& c : cases) EXPECT_EQ(update::staging_folder_name(c.version, 4242), c.name) << c.name;
}

TEST(UpdateStaging, UpdateIdIsTheDigestOfProcessAndTime) {
  // Both numbers are written in decimal and joined by '-', and 24 of the digest's 64 hex digits
  // are kept. Fixed inputs make the value repeatable here; the staging test can check only the
  // form of an id.
  EXPECT_EQ(update::update_id(4242, 1700000000123456789ULL),
            kelvo_base::hashing::sha256_hex(std::string("4242-1700000000123456789")).substr(0, 24));
  EXPECT_EQ(update::update_id(1, 0).size(), 24u);
}

TEST(UpdateStaging, ProgramParse) {
  struct Case {
    std::string json;
    std::optional<std::vector<std::string>> arguments;  // none: refused
  };
  // "arguments" must be present and hold only strings, but it may be empty: a missing list and an
  // empty one are different things. One wrong element refuses the whole command.
  const std::vector<Case> cases = {
      {R"({"program": "/p", "arguments": ["a", "b"]})", std::vector<std::string>{"a", "b"}},
      {R"({"program": "/p", "arguments": []})", std::vector<std::string>{}},
      {R"({"program": "/p", "arguments": ["a", 5]})", std::nullopt},
      {R"({"program": "/p"})", std::nullopt},
      {R"({"program": 5, "arguments": []})", std::nullopt},
      {R"({"arguments": []})", std::nullopt},
      {R"(["/p"])", std::nullopt},
  };
  for (const Case& c : cases) {
    auto parsed = update::Program::parse(kelvo_test::json(c.json));
    // Ends the test on a mismatch, since the lines below read both optionals. A refused case stops
    // at the continue; an accepted one must also turn back into the JSON it came from.
    ASSERT_EQ(parsed.has_value(), c.arguments.has_value()) << c.json;
    if (!parsed) continue;
    EXPECT_EQ(parsed->arguments, *c.arguments) << c.json;
    EXPECT_EQ(parsed->to_value(), kelvo_test::json(c.json)) << c.json;
  }
}

TEST(UpdateStaging, CommandsFollowTheRequest) {
  UpdateSetup setup;
  auto request = setup.request();
  const update::Plan plain = ready_plan(request);
  const fs::path root = plain.activation_root;
  const std::string tool = os::path_to_utf8(root / "kelvo" / "ostrelin-kelvo.exe");
  const std::string root_text = os::path_to_utf8(root);
  update::Commands c = update::Commands::for_plan(plain);
  EXPECT_EQ(c.rebind.to_value(), JsonValue(JsonObject{{"program", JsonValue(tool)},
                                                      {"arguments", kelvo_base::JsonArray{"refresh", "--package-root",
                                                                                          root_text}}}));
  EXPECT_EQ(c.validate.arguments, (std::vector<std::string>{"status", "--package-root", root_text}));
  ASSERT_TRUE(c.relaunch);
  EXPECT_EQ(c.relaunch->program, root / "OstrelinKelvo.exe");
  EXPECT_EQ(c.relaunch->arguments,
            (std::vector<std::string>{"--update-result",
                                      os::path_to_utf8(kelvo_core::update_journal::result_path(root))}));

  // Now the options the first request left out are set. The data root reaches both commands, while
  // the layout and downgrade flags go to the rebind alone, and without a relaunch the optional
  // stays empty.
  request.data_root = setup.install / "data";
  request.standard_hud_layout = true;
  request.allow_downgrade = true;
  request.relaunch = false;
  const update::Plan full = ready_plan(request);
  c = update::Commands::for_plan(full);
  const std::string data = os::path_to_utf8(full.data_root);
  EXPECT_EQ(c.rebind.arguments, (std::vector<std::string>{"refresh", "--package-root", root_text, "--data-root", data,
                                                          "--standard-hud-layout", "--allow-downgrade"}));
  EXPECT_EQ(c.validate.arguments,
            (std::vector<std::string>{"status", "--package-root", root_text, "--data-root", data}));
  EXPECT_FALSE(c.relaunch);
}

TEST(UpdateStaging, StagesEveryMemberAndBuildsTheProposal) {
  UpdateSetup setup;
  auto request = setup.request();
  // Without a relaunch the proposal must hold null for it, not leave the member out.
  request.relaunch = false;
  update::Plan plan = ready_plan(request);
  const auto commands = update::Commands::for_plan(plan);
  const auto before = setup.installation_files();
  auto staged = update::stage(plan, commands, kelvo_base::CancelToken());
  ASSERT_TRUE(staged) << staged.error().message;

  EXPECT_EQ(staged->folder, plan.activation_root / (".update-1.1.0-" + std::to_string(os::current_pid())));
  // Every member as listed, the manifest, no signature (the package has none), the helper copy.
  for (const auto& record : plan.new_manifest.files) {
    const fs::path staged_file = staged->folder / "package" / os::path_from_utf8(record.path);
    EXPECT_EQ(kelvo_test::read_file(staged_file), kelvo_test::read_file(setup.package / os::path_from_utf8(record.path)))
        << record.path;
  }
  // Compared byte for byte: a manifest formatted anew would no longer match the digest that the
  // proposal gives in new_manifest_sha256.
  EXPECT_EQ(kelvo_test::read_file(staged->folder / "package" / "docs" / "release-manifest.json"),
            plan.new_manifest.raw_bytes);
  EXPECT_FALSE(fs::exists(staged->folder / "package" / "docs" / "release-signature.json"));
  EXPECT_EQ(kelvo_test::read_file(staged->folder / "ostrelin-update-helper.exe"), "helper 1.1 (new)\n");
  // stage() returns the proposal in memory and writes no file for it.
  EXPECT_FALSE(fs::exists(staged->folder / "proposal.json"));
  EXPECT_EQ(setup.installation_files(), before);
#ifndef _WIN32
  // The release's programs can be started from where they are staged; its documents stay plain.
  auto runnable = [](const fs::path& p) { return (fs::status(p).permissions() & fs::perms::owner_exec) != fs::perms::none; };
  for (const char* program : {"kelvo/ostrelin-kelvo.exe", "kelvo/ostrelin-update-helper.exe"})
    EXPECT_TRUE(runnable(staged->folder / "package" / os::path_from_utf8(program))) << program;
  EXPECT_TRUE(runnable(staged->folder / "ostrelin-update-helper.exe"));
  EXPECT_FALSE(runnable(staged->folder / "package" / "docs" / "README.txt"));
#endif

  const JsonObject& p = staged->proposal;
  std::vector<std::string> keys;
  for (const auto& m : p) keys.push_back(m.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"format", "id", "activation", "data_root", "staging", "previous_version",
                                            "version", "old_manifest_sha256", "new_manifest_sha256", "authenticity",
                                            "installed_state", "installed_reason", "recipe", "hud_layout",
                                            "allow_downgrade", "locally_modified", "changes", "rebind", "validate",
                                            "relaunch"}));
  EXPECT_EQ(text(p, "format"), "ostrelin_update_proposal_v1");
  // The id depends on the process and the time, so only its form is fixed: 24 lowercase hex
  // digits.
  EXPECT_EQ(text(p, "id").size(), 24u);
  EXPECT_EQ(text(p, "id").find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(text(p, "activation"), os::path_to_utf8(plan.activation_root));
  // Always the resolved data root, also when the request named none.
  EXPECT_EQ(text(p, "data_root"), os::path_to_utf8(plan.data_root));
  EXPECT_EQ(text(p, "staging"), os::path_to_utf8(staged->folder));
  EXPECT_EQ(text(p, "previous_version"), "1.0.0");
  EXPECT_EQ(text(p, "version"), "1.1.0");
  EXPECT_EQ(text(p, "old_manifest_sha256"),
            kelvo_base::hashing::sha256_hex(kelvo_test::read_file(setup.install / "docs" / "release-manifest.json")));
  EXPECT_EQ(text(p, "new_manifest_sha256"),
            kelvo_base::hashing::sha256_hex(kelvo_test::read_file(setup.package / "docs" / "release-manifest.json")));
  // This setup records no prepared game, hence no recipe and the state "not_installed"; the next
  // test records one.
  EXPECT_EQ(text(p, "installed_state"), "not_installed");
  EXPECT_EQ(text(p, "installed_reason"), "null");
  EXPECT_EQ(text(p, "recipe"), "null");
  EXPECT_EQ(text(p, "hud_layout"), "keep");
  EXPECT_EQ(text(p, "allow_downgrade"), "false");
  EXPECT_EQ(text(p, "relaunch"), "null");
  EXPECT_EQ(*p.find("rebind"), commands.rebind.to_value());

  // One record per change, in order, with null for the side an action lacks.
  const auto& changes = *p.find("changes")->as_array();
  ASSERT_EQ(changes.size(), plan.changes.changes.size());
  bool saw_add = false;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const JsonObject& record = *changes[i].as_object();
    const auto& change = plan.changes.changes[i];
    EXPECT_EQ(text(record, "path"), change.path);
    // The order is checked for each change, the full record for this one only. An added file has
    // no old side, so both old members are null, and its text with the line end is 13 bytes.
    if (change.path != "docs/added.txt") continue;
    saw_add = true;
    EXPECT_EQ(record, kelvo_test::object(R"({"path": "docs/added.txt", "action": "add", "old_sha256": null,
        "old_bytes": null, "new_sha256": ")" + kelvo_base::hashing::sha256_hex(std::string("added in 1.1\n")) +
                                         R"(", "new_bytes": 13})"));
  }
  // Without this the test would pass even if the change were absent and its record never compared.
  EXPECT_TRUE(saw_add);
}

TEST(UpdateStaging, InstalledRevisionIsCheckedInTheStagedPackage) {
  UpdateSetup setup;
  // Has to be on disk before the plan is made: the plan takes the recipe from it, and stage()
  // carries that into the proposal.
  core_test::write(setup.install / "data" / "prepared-game-removed.json",
                   R"({"format": "ostrelin_prepared_game_removed_v1", "recipe": "demo-eur"})");
  update::Plan plan = ready_plan(setup.request());
  ASSERT_EQ(plan.recipe, "demo-eur");
  auto staged = update::stage(plan, update::Commands::for_plan(plan), kelvo_base::CancelToken());
  ASSERT_TRUE(staged) << staged.error().message;
  EXPECT_EQ(text(staged->proposal, "recipe"), "demo-eur");
  EXPECT_EQ(text(staged->proposal, "installed_state"), "needs_game_input");
}

TEST(UpdateStaging, ADamagedOrCancelledCopyLeavesNoStagingFolder) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& readme)> spoil;  // after planning
    bool cancel;
    std::string message;  // the message, or its beginning
    // none: the end of the message is left open, so only its beginning is compared
    std::optional<ErrorKind> kind;
  };
  const std::string mismatch = "docs/README.txt does not match the package's manifest (damaged download?)";
  // The README is changed after the plan is made, so planning sees a whole package and the fault
  // shows only while staging. The first text is a byte too long and the second too short; the
  // third keeps the size, so only its digest can give it away.
  const std::vector<Case> cases = {
      {"one byte longer", [](const fs::path& f) { kelvo_test::write_file(f, "read me 1.1\nX"); }, false, mismatch,
       ErrorKind::ArtifactIntegrity},
      {"shorter", [](const fs::path& f) { kelvo_test::write_file(f, "read me"); }, false, mismatch,
       ErrorKind::ArtifactIntegrity},
      {"same size, other bytes", [](const fs::path& f) { kelvo_test::write_file(f, "READ ME 1.1\n"); }, false, mismatch,
       ErrorKind::ArtifactIntegrity},
      {"missing", [](const fs::path& f) { fs::remove(f); }, false, "Cannot read ", std::nullopt},
      {"cancelled", [](const fs::path&) {}, true, "The operation was cancelled", ErrorKind::Cancelled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateSetup setup;
    update::Plan plan = ready_plan(setup.request());
    c.spoil(setup.package / "docs" / "README.txt");
    kelvo_base::CancelToken cancel;
    // Set before stage() is called, so the outcome does not depend on timing.
    if (c.cancel) cancel.cancel();
    auto staged = update::stage(plan, update::Commands::for_plan(plan), cancel);
    ASSERT_FALSE(staged);
    EXPECT_TRUE(staged.error().message.starts_with(c.message)) << staged.error().message;
    if (c.kind) {
      EXPECT_EQ(staged.error().message, c.message);
      EXPECT_EQ(staged.error().kind, *c.kind) << staged.error().message;
    }
    EXPECT_TRUE(staging_folders(plan.activation_root).empty());
  }
}

TEST(UpdateStaging, AnExistingStagingFolderIsRefused) {
  UpdateSetup setup;
  update::Plan plan = ready_plan(setup.request());
  // Repeats the name stage() will choose, made from the new version and this process's id, to
  // occupy it beforehand.
  const fs::path taken = plan.activation_root / (".update-1.1.0-" + std::to_string(os::current_pid()));
  fs::create_directories(taken);
  core_test::write(taken / "keep.txt", "mine");
  auto staged = update::stage(plan, update::Commands::for_plan(plan), kelvo_base::CancelToken());
  ASSERT_FALSE(staged);
  EXPECT_TRUE(staged.error().message.starts_with("Cannot create " + os::path_to_utf8(taken) + ": "))
      << staged.error().message;
  EXPECT_EQ(staged.error().operation, kelvo_base::ErrorOperation::Update);
  // The clean-up after a failure must not remove a folder that stage() did not make itself.
  EXPECT_EQ(kelvo_test::read_file(taken / "keep.txt"), "mine");
}

}  // namespace update_staging_test
