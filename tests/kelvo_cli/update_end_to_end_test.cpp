// An update from a downloaded ZIP through the real programs: ostrelin-kelvo plans, stages and
// hands the installation over to the new package's own ostrelin-update-helper, which replaces
// the files, has the new ostrelin-kelvo rebind and check the installed game, and starts the
// front end again with the result.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kelvo_base/hashing.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_base/zip_writer.hpp"
#include "kelvo_catalog/platform.hpp"
#include "kelvo_core/update/developer_override.hpp"
#include "kelvo_core/update/update_journal.hpp"
#include "kelvo_core/update/update_result.hpp"
#include "cli_program.hpp"
#include "support/build_tree.hpp"
#include "support/file_tree.hpp"
#include "support/fake_program.hpp"
#include "support/installable_package.hpp"
#include "support/installed_package_suite.hpp"
#include "support/remove_all.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"
#include "kelvo_core/update_package.hpp"

namespace update_end_to_end_test {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;
using kelvo_base::JsonObject;

std::string utf8(const fs::path& p) { return kelvo_base::os::path_to_utf8(p); }
fs::path at(const fs::path& root, const std::string& member) { return root / kelvo_base::os::path_from_utf8(member); }

fs::path built_helper() {
  return kelvo_test::build_tree_path(kelvo_test::binary_dir() + "/src/" + KELVO_UPDATE_HELPER_NAME);
}

// The package's own files: everything below the root but the data folder and hidden entries.
Files package_files(const fs::path& root) {
  Files out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string path = update_package::member_text(entry.path(), root);
    if (!entry.is_regular_file() || path.starts_with("data/") || path.starts_with(".")) continue;
    out[path] = kelvo_test::read_file(entry.path());
  }
  return out;
}

using kelvo_test::file_tree::put;

// The folder as a downloaded release: one top folder named after it, every file below.
void zip_folder(const fs::path& folder, const fs::path& archive) {
  auto file = kelvo_base::os::File::create_truncate(archive);
  ASSERT_TRUE(file) << file.error().text;
  kelvo_base::zip::FileSink sink(*file);
  kelvo_base::zip::Writer writer(sink);
  const std::string top = utf8(folder.filename());
  for (const auto& [path, bytes] : package_files(folder)) {
    auto added = writer.add_bytes(top + "/" + path, bytes);
    ASSERT_TRUE(added) << added.error().message;
  }
  auto finished = writer.finish();
  ASSERT_TRUE(finished) << finished.error().message;
  ASSERT_TRUE(file->flush());
}

const std::string kFrontEnd = "OstrelinKelvo.exe";

// The two releases: the old one in place, the new one as a downloaded ZIP.
struct Releases {
  Files shipped;   // the old release's files
  Files expected;  // the new release's files
  fs::path archive;
};

// Makes `root` the old release 1.0.0 (placeholders for the tool and the helper, which nothing
// runs; the fake program as the front end, recording how it is started) and writes its
// manifest. The fakes' scenarios are test files, not members of a release. The release keeps
// this host's title catalogue, so that the new tool can inspect the installation here; a
// release for a host that keeps its runtime at the root puts it where a Windows release places
// nothing, so both releases leave it out and the installation keeps it as a file no release owns.
Files make_old_release(const fs::path& root, std::vector<std::string>& unlisted) {
  put(at(root, "kelvo/ostrelin-kelvo.exe"), "tool 1.0\n");
  put(at(root, "kelvo/ostrelin-update-helper.exe"), "helper 1.0\n");
  put(at(root, "docs/README.txt"), "read me 1.0\n");
  put(at(root, "docs/legacy/notes.txt"), "notes of 1.0\n");
  put(at(root, kFrontEnd), kelvo_test::read_file(kelvo_test::built_fake("fake_runtime")));
  fs::permissions(at(root, kFrontEnd), fs::perms::owner_exec, fs::perm_options::add);
  put(at(root, kFrontEnd + ".scenario"), "");
  for (const auto& [path, bytes] : package_files(root))
    if (path.ends_with(".scenario")) unlisted.push_back(path);
  const std::string host_runtime(kelvo_catalog::platform::host_row().runtime);
  if (host_runtime.find('/') == std::string::npos) unlisted.push_back(host_runtime);
  update_package::write_manifest(root, {.version = "1.0.0", .unlisted = unlisted});
  Files shipped = package_files(root);
  for (const std::string& path : unlisted) shipped.erase(path);
  return shipped;
}

// The new release 1.1.0 in `folder`, then zipped beside it and the folder removed: the real
// tool and helper of this build, a changed read-me, an added document, the old notes gone, the
// rest as shipped.
void make_new_release(Releases& r, const fs::path& folder, bool new_runtime = false) {
  kelvo_test::remove_all(folder);
  for (const auto& [path, bytes] : r.shipped)
    if (path != "docs/legacy/notes.txt" && !path.starts_with("docs/release-")) put(at(folder, path), bytes);
  put(at(folder, "kelvo/ostrelin-kelvo.exe"), kelvo_test::read_file(kelvo_cli_test::cli_program()));
  put(at(folder, "kelvo/ostrelin-update-helper.exe"), kelvo_test::read_file(built_helper()));
  put(at(folder, "docs/README.txt"), "read me 1.1\n");
  put(at(folder, "docs/added.txt"), "added in 1.1\n");
  if (new_runtime) {
    // The runtime of 1.1: the same program with bytes of its own after its end, and the
    // catalogue naming it by its new size and digest.
    const std::string runtime_path(kelvo_catalog::platform::host_row().runtime);
    const std::string runtime = r.shipped.at(runtime_path) + std::string(4096, '\0') + "runtime 1.1";
    put(at(folder, runtime_path), runtime);
    const fs::path catalogue = at(folder, "recipes/precompiled-titles.json");
    auto doc = kelvo_base::legacy_json::load_object(kelvo_test::read_file(catalogue));
    ASSERT_TRUE(doc);
    kelvo_base::JsonObject& entry = *(*doc)["runtime"].as_object();
    entry.insert_or_assign("bytes", kelvo_base::JsonValue(static_cast<std::uint64_t>(runtime.size())));
    entry.insert_or_assign("sha256", kelvo_base::JsonValue(kelvo_base::hashing::sha256_hex(runtime)));
    put(catalogue, kelvo_base::legacy_json::pretty_file_bytes(kelvo_base::JsonValue(std::move(*doc))));
  }
  update_package::write_manifest(folder, {.version = "1.1.0"});
  r.expected = package_files(folder);
  r.archive = fs::path(folder).concat(".zip");
  ASSERT_NO_FATAL_FAILURE(zip_folder(folder, r.archive));
  kelvo_test::remove_all(folder);
}

// `update --relaunch` of the archive through the real tool, then the helper's work to its end:
// the front end started again with the result, every file of the new manifest in place with
// its digest, nothing of the old release that the new one dropped left, the update's traces
// gone, and the outcome kept for the front end.
// `moved` names members that the install moved elsewhere (the runtime becomes the playable
// title at the root): they are expected at their new place.
void update_and_expect_the_new_release(const fs::path& root, const Releases& r, const Files& moved = {}) {
  kelvo_test::ScopedEnv env;
  env.set(std::string(kelvo_core::update::kUnsignedUpdateVariable),
          std::string(kelvo_core::update::kUnsignedUpdateConfirmation));
  const auto handed = kelvo_cli_test::run_cli(
      {"update", utf8(r.archive), "--package-root", utf8(root), "--allow-unsigned-developer-package", "--relaunch"});
  ASSERT_EQ(handed.status, 0) << handed.out << handed.err;
  auto answer = kelvo_base::legacy_json::load_object(handed.out);
  ASSERT_TRUE(answer) << handed.out;
  EXPECT_EQ(*answer->find("status"), kelvo_base::JsonValue("handed_off")) << handed.out;

  // The helper works on after the tool has ended; starting the front end is its last act.
  std::optional<kelvo_test::FakeRecord> record;
  for (int i = 0; i < 2400 && !(record = kelvo_test::read_record(at(root, kFrontEnd))); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const fs::path result_file = kelvo_core::update_journal::result_path(root);
  ASSERT_TRUE(record) << "the front end was not started again; the result: "
                      << (fs::exists(result_file) ? kelvo_test::read_file(result_file) : "none");
  ASSERT_FALSE(record->args.empty());
  EXPECT_EQ(std::vector<std::string>(record->args.begin() + 1, record->args.end()),
            (std::vector<std::string>{"--update-result", utf8(result_file)}));

  const auto result = kelvo_core::update::read_result(result_file);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result->find("status"), kelvo_base::JsonValue("updated"))
      << kelvo_base::legacy_json::dumps(kelvo_base::JsonValue(*result), {});

  const Files live = package_files(root);
  std::map<std::string, std::string> live_digests, expected_digests;
  for (const auto& [path, bytes] : r.expected) {
    const auto to = moved.find(path);
    expected_digests[to == moved.end() ? path : to->second] = kelvo_base::hashing::sha256_hex(bytes);
  }
  for (const auto& [path, bytes] : live)
    if (expected_digests.contains(path) || r.shipped.contains(path) || path.starts_with("docs/"))
      live_digests[path] = kelvo_base::hashing::sha256_hex(bytes);
  EXPECT_EQ(live_digests, expected_digests);

  const fs::path update_folder = result_file.parent_path();
  for (const char* gone : {"journal.json", "old", "activation"})
    EXPECT_FALSE(fs::exists(update_folder / gone)) << gone;
  for (const auto& entry : fs::directory_iterator(root)) {
    const std::string name = utf8(entry.path().filename());
    EXPECT_FALSE(name.starts_with(".update-") && fs::exists(entry.path() / "package")) << name;
    EXPECT_FALSE(name.starts_with(".update-") && fs::exists(entry.path() / "proposal.json")) << name;
  }

  const auto told = kelvo_cli_test::run_cli({"update", "--result", "--package-root", utf8(root)});
  EXPECT_EQ(told.status, 0);
  EXPECT_NE(told.out.find("\"updated\""), std::string::npos) << told.out;
}

// The state a tool reports for the installation: by default the installation's own tool.
std::string state_of(const fs::path& root, std::optional<fs::path> tool = std::nullopt) {
  const auto status =
      kelvo_test::run_program(tool.value_or(at(root, "kelvo/ostrelin-kelvo.exe")), {"status", "--package-root", utf8(root)});
  auto document = kelvo_base::legacy_json::load_object(status.out);
  const kelvo_base::JsonValue* state = document ? document->find("status") : nullptr;
  return state && state->is_string() ? *state->as_string() : "<" + status.out + status.err + ">";
}

// Updates run only on Windows; elsewhere the tool refuses them up front (the update program
// tests show the refusal).
bool updates_run_here() { return kelvo_base::os::host_family() == kelvo_base::os::HostFamily::Windows; }

TEST(UpdateEndToEnd, AnInstallationWithoutAGameTakesTheNewRelease) {
  if (!updates_run_here()) GTEST_SKIP() << "updates run only on Windows";
  update_package::UpdateSetup setup;
  Releases r;
  std::vector<std::string> unlisted;
  r.shipped = make_old_release(setup.install, unlisted);
  ASSERT_NO_FATAL_FAILURE(make_new_release(r, setup.package));
  ASSERT_NO_FATAL_FAILURE(update_and_expect_the_new_release(setup.install, r));
  EXPECT_EQ(state_of(setup.install), "not_installed");
}

// An installed game, bound by the new tool and still ready to play; with `new_runtime` the new
// release brings a runtime of its own, which the rebind places as the playable title, else the
// game stays bound to the runtime it had.
void update_an_installed_game(bool new_runtime) {
  kelvo_test::InstallableSetup setup;
  update_package::publishable(setup.package, "rev-eur");
  const fs::path root = setup.package.root;
  Releases r;
  std::vector<std::string> unlisted;
  r.shipped = make_old_release(root, unlisted);
  {
    auto installed = kelvo_test::install_card(setup);
    ASSERT_TRUE(installed.has_value()) << installed.error().message;
  }
  ASSERT_EQ(state_of(root, kelvo_cli_test::cli_program()), "ready");
  ASSERT_NO_FATAL_FAILURE(make_new_release(r, setup.dir / "Ostrelin-1.1.0", new_runtime));
  // The install keeps the runtime as the playable title at the root.
  const auto& row = kelvo_catalog::platform::host_row();
  ASSERT_NO_FATAL_FAILURE(update_and_expect_the_new_release(
      root, r, {{std::string(row.runtime), std::string(row.game_executable)}}));
  EXPECT_EQ(state_of(root), "ready");
}

// Updates are releases for Windows: only there does the install lay out the installation the
// way an update expects.
bool installs_the_windows_layout() { return kelvo_catalog::platform::host_row().target == "x86_64-w64-windows-gnu"; }

TEST(UpdateEndToEnd, AnInstalledGameStaysReadyWithTheNewRelease) {
  if (!installs_the_windows_layout()) GTEST_SKIP() << "this host installs its own release's layout, which no update is for";
  update_an_installed_game(false);
}

TEST(UpdateEndToEnd, AnInstalledGameIsBoundToTheNewReleasesRuntime) {
  if (!installs_the_windows_layout()) GTEST_SKIP() << "this host installs its own release's layout, which no update is for";
  update_an_installed_game(true);
}

}  // namespace update_end_to_end_test
