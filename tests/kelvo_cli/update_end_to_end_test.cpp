// An update from a downloaded ZIP through the real programs: ostrelin-kelvo plans, stages and
// hands the installation over to the new package's own ostrelin-update-helper, which replaces
// the files, has the new ostrelin-kelvo rebind and check the installed game, and starts the
// front end again with the result.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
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
#include "support/build_tree.hpp"
#include "support/fake_program.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"
#include "kelvo_core/update_package.hpp"

namespace update_end_to_end_test {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;
using kelvo_base::JsonObject;

std::string utf8(const fs::path& p) { return kelvo_base::os::path_to_utf8(p); }
fs::path at(const fs::path& root, const std::string& member) { return root / kelvo_base::os::path_from_utf8(member); }

fs::path built_program(const std::string& name) {
  return kelvo_test::build_tree_path(kelvo_test::binary_dir() + "/src/" + name);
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

void put(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  kelvo_test::write_file(path, bytes);
}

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

// What the front end stand-in was started with ("arg X" lines, backslashes escaped), once it
// has written its record.
std::vector<std::string> recorded_arguments(const fs::path& record) {
  std::vector<std::string> args;
  std::istringstream lines(kelvo_test::read_file(record));
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("arg ")) continue;
    std::string arg;
    for (std::size_t i = 4; i < line.size(); ++i) arg += line[i] == '\\' && i + 1 < line.size() ? line[++i] : line[i];
    args.push_back(arg);
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

TEST(UpdateEndToEnd, TheNewPackagesHelperReplacesTheFilesAndTheNewToolAcceptsThem) {
  update_package::UpdateSetup setup;
  const fs::path root = setup.install;
  const std::string front_end = "OstrelinKelvo.exe";
  const std::string fake = kelvo_test::read_file(kelvo_test::built_fake("fake_runtime"));
  // The old release: its tool and helper are placeholders nothing runs; the front end is the
  // fake program, which records how it was started (its scenario is a test file, not a member).
  put(at(root, front_end), fake);
  fs::permissions(at(root, front_end), fs::perms::owner_exec, fs::perm_options::add);
  put(at(root, front_end + ".scenario"), "");
  put(at(root, "docs/legacy/notes.txt"), "notes of 1.0\n");
  // The installation and the new release hold this host's title catalogue, so that the new tool
  // can inspect the installation here. A release for this host that keeps its runtime at the
  // root puts it where a Windows release places nothing: both releases leave it out, and the
  // installation keeps it as a file no release owns.
  std::vector<std::string> unlisted = {front_end + ".scenario"};
  const std::string host_runtime(kelvo_catalog::platform::host_row().runtime);
  if (host_runtime.find('/') == std::string::npos) unlisted.push_back(host_runtime);
  update_package::write_manifest(root, {.version = "1.0.0", .unlisted = unlisted});
  Files shipped = package_files(root);
  for (const std::string& path : unlisted) shipped.erase(path);

  // The new release, as a ZIP: the real tool and helper of this build, a changed read-me, an
  // added document, the old notes gone, the rest as shipped.
  const fs::path next = setup.package;
  fs::remove_all(next);
  for (const auto& [path, bytes] : shipped)
    if (path != "docs/legacy/notes.txt" && !path.starts_with("docs/release-")) put(at(next, path), bytes);
  put(at(next, "kelvo/ostrelin-kelvo.exe"), kelvo_test::read_file(built_program(KELVO_CLI_EXECUTABLE_NAME)));
  put(at(next, "kelvo/ostrelin-update-helper.exe"), kelvo_test::read_file(built_program(KELVO_UPDATE_HELPER_NAME)));
  put(at(next, "docs/README.txt"), "read me 1.1\n");
  put(at(next, "docs/added.txt"), "added in 1.1\n");
  setup.relist({.version = "1.1.0"});
  const Files expected = package_files(next);
  const fs::path archive = setup.dir / "Ostrelin-1.1.0.zip";
  ASSERT_NO_FATAL_FAILURE(zip_folder(next, archive));
  fs::remove_all(next);

  kelvo_test::ScopedEnv env;
  env.set(std::string(kelvo_core::update::kUnsignedUpdateVariable),
          std::string(kelvo_core::update::kUnsignedUpdateConfirmation));
  const auto handed = kelvo_test::run_program(
      built_program(KELVO_CLI_EXECUTABLE_NAME),
      {"update", utf8(archive), "--package-root", utf8(root), "--allow-unsigned-developer-package", "--relaunch"});
  ASSERT_EQ(handed.status, 0) << handed.out << handed.err;
  auto answer = kelvo_base::legacy_json::load_object(handed.out);
  ASSERT_TRUE(answer) << handed.out;
  EXPECT_EQ(*answer->find("status"), kelvo_base::JsonValue("handed_off")) << handed.out;

  // The helper works on after the tool has ended; the front end's record is its last act.
  const fs::path record = at(root, front_end + ".record");
  for (int i = 0; i < 2400 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const fs::path result_file = kelvo_core::update_journal::result_path(root);
  ASSERT_TRUE(fs::exists(record)) << "the front end was not started again; the result: "
                                  << (fs::exists(result_file) ? kelvo_test::read_file(result_file) : "none");
  EXPECT_EQ(recorded_arguments(record),
            (std::vector<std::string>{"--update-result", utf8(result_file)}));

  const auto result = kelvo_core::update::read_result(result_file);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result->find("status"), kelvo_base::JsonValue("updated"))
      << kelvo_base::legacy_json::dumps(kelvo_base::JsonValue(*result), {});

  // Every file of the new manifest is in place with its digest, and nothing of the old release
  // that the new one dropped is left.
  const Files live = package_files(root);
  std::map<std::string, std::string> live_digests, expected_digests;
  for (const auto& [path, bytes] : expected) expected_digests[path] = kelvo_base::hashing::sha256_hex(bytes);
  for (const auto& [path, bytes] : live)
    if (expected.contains(path) || shipped.contains(path) || path.starts_with("docs/"))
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

  // The update's outcome stays for the front end to read.
  const auto told = kelvo_test::run_program(built_program(KELVO_CLI_EXECUTABLE_NAME),
                                            {"update", "--result", "--package-root", utf8(root)});
  EXPECT_EQ(told.status, 0);
  EXPECT_NE(told.out.find("\"updated\""), std::string::npos) << told.out;
}

}  // namespace update_end_to_end_test
