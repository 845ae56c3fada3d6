/*
 * Checks the steps that turn an install request into paths, digests and extracted inputs. The path
 * tests point the home folder at a temporary directory, or pass package folders directly, and
 * compare against resolved paths. The digest test sends one set of inputs from raw bytes to hex
 * text and back. The last test writes a dump folder and a ROM image to disk and extracts them by
 * folder, by path and by open handle. Each test builds its own files, so none depends on another
 * having run.
 */
#include <gtest/gtest.h>

#include <variant>

#include "fixtures/rom_image.hpp"
#include "fixtures/title_fixture.hpp"
#include "core_test_helpers.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_catalog/inputs.hpp"
#include "kelvo_core/install/sources.hpp"
#include "kelvo_core/installation/layout.hpp"
#include "kelvo_prepare/paths.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace install = kelvo_core::install;
using install::InstallSource;

namespace {

// Writes the file, creating its folders first.
void write_install_sources_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  kelvo_test::write_file(p, bytes);
}

using core_test::resolved;

// The user's home folder as both hosts' expansion reads it.
void set_home(kelvo_test::ScopedEnv& env, const fs::path& home) {
  const std::string text = kelvo_base::os::path_to_utf8(home);
  env.set("HOME", text).set("USERPROFILE", text);
}

}  // namespace

TEST(InstallSources, FromPathKeepsTheTextAndTellsFoldersFromFiles) {
  kelvo_test::TempDir t;
  kelvo_test::ScopedEnv env;
  set_home(env, t.path());
  fs::create_directories(t.path() / "dump");

  // Classifying a path never fails: one that names nothing on disk counts as a ROM, and the error
  // is left to extraction.
  auto missing = InstallSource::from_path(t.path() / "nothing.3ds");
  ASSERT_TRUE(std::holds_alternative<InstallSource::Rom>(missing.kind()));

  // "~" is looked through to decide, but the source keeps what the caller wrote.
  const fs::path tilde = fs::path("~") / "dump";
  // The folder exists only under the temporary home, so a Directory result shows that "~" was
  // expanded for the check, while the stored path still begins with "~".
  auto folder = InstallSource::from_path(tilde);
  ASSERT_TRUE(std::holds_alternative<InstallSource::Directory>(folder.kind()));
  EXPECT_EQ(std::get<InstallSource::Directory>(folder.kind()).path, tilde);
}

TEST(InstallSources, DataRootIsTheGivenFolderExpandedOrThePackagesDataFolder) {
  kelvo_test::TempDir t;
  kelvo_test::ScopedEnv env;
  set_home(env, t.path() / "home");
  const fs::path package = t.path() / "pkg";
  fs::create_directories(package);

  // The portable layout keeps its data beside the package.
  EXPECT_EQ(*install::data_root(std::nullopt, package), resolved(package) / "data");
  // "~/d/../data" has to come out as home/data although this test creates neither "home" nor "d",
  // so ".." must fold without those folders being on disk.
  EXPECT_EQ(*install::data_root(fs::path("~") / "d" / ".." / "data", package), resolved(t.path() / "home" / "data"));

  auto paths = install::installation_paths(package, std::nullopt, install::InstallTarget::desktop());
  ASSERT_TRUE(paths) << paths.error().message;
  EXPECT_EQ(paths->package_root, resolved(package));
  EXPECT_EQ(paths->data_root, resolved(package) / "data");
}

TEST(InstallSources, AndroidTargetsAreRefusedByThisBuild) {
  install::InstallTarget target;
  target.android = install::AndroidTarget{"/lib", "/profile"};
  // The error kind checked below ties the refusal to the target, so a failure over the "/pkg"
  // folder would not satisfy this test.
  auto paths = install::installation_paths("/pkg", std::nullopt, target);
  ASSERT_FALSE(paths);
  EXPECT_EQ(paths.error().kind, kelvo_base::ErrorKind::IncompatibleTarget);
  EXPECT_FALSE(install::target_runtime("/pkg", target));
  // The Android paths themselves are plain joins.
  EXPECT_EQ(target.android->title_file(), fs::path("/profile") / "Ostrelin.android.title.json");
  EXPECT_EQ(target.android->launch_profile(), fs::path("/profile") / "Ostrelin.android.launch.json");
  EXPECT_EQ(target.android->data_root(), fs::path("/profile") / "data");
}

TEST(InstallSources, LaunchProfileFileNames) {
  struct Case {
    const char* playable;
    const char* name;
  } cases[] = {
      {"Morrowgleam.exe", "Morrowgleam.launch.json"},
      {"Morrowgleam", "Morrowgleam.launch.json"},
      {"bin/sub/Game.exe", "Game.launch.json"},
      {"Game.EXE", "Game.EXE.launch.json"},  // exact bytes only
      {".exe", ".launch.json"},
      {"exe", "exe.launch.json"},
      {"dir/", ".launch.json"},
  };
  // The name is the last path component, less a trailing ".exe", plus ".launch.json". So
  // "bin/sub/Game.exe" gives "Game.launch.json", and "dir/" has an empty last component, which
  // leaves only the suffix. ".exe" is stripped to nothing as well, where std::filesystem's stem()
  // would keep it whole.
  for (const auto& c : cases) EXPECT_EQ(install::launch_profile_file_name(c.playable), c.name) << c.playable;
}

TEST(InstallSources, DefaultPluginAndLaunchProfilePaths) {
  kelvo_test::TempDir t;
  const fs::path package = t.path() / "pkg";
  fs::create_directories(package);
  const auto& row = kelvo_core::layout::host_release();
  const fs::path root = resolved(package);
  const fs::path name = kelvo_base::os::path_from_utf8(install::launch_profile_file_name(row.playable_title));

  EXPECT_EQ(*install::default_runtime_plugin_path(package),
            root / kelvo_base::os::path_from_utf8(row.title_aot_library));
  // No profile beside the runtime: the data folder's, whether or not it exists yet.
  EXPECT_EQ(*install::default_runtime_launch_profile_path(package), root / "data" / name);
  // Must come after the lookup above: creating this file is what moves the answer from the data
  // folder to the package root.
  write_install_sources_file(root / name, "{}");
  EXPECT_EQ(*install::default_runtime_launch_profile_path(package), root / name);
}

TEST(InstallSources, DigestTextsConvertBackOrAreRefused) {
  kelvo_rom::ExtractedTitleInputs extracted;
  extracted.code = {"/x/code.bin", 10, {}};
  extracted.exheader = {"/x/exheader.bin", 2048, {}};
  extracted.romfs = {"/x/romfs.bin", 99, {}};
  for (std::size_t i = 0; i < 32; ++i) {
    // Three different patterns, so that swapped digests would show. Here i = 0, 1, 2 give a0, a7,
    // ae, the prefix expected below, and from i = 14 the cast wraps (258 becomes 02).
    extracted.code.sha256[i] = static_cast<std::uint8_t>(i * 7 + 0xA0);
    extracted.exheader.sha256[i] = static_cast<std::uint8_t>(255 - i);
    extracted.romfs.sha256[i] = static_cast<std::uint8_t>(i);
  }
  extracted.program_id = 0x0004000000123400ull;

  auto inputs = install::title_inputs(extracted);
  EXPECT_EQ(inputs.code.sha256.substr(0, 6), "a0a7ae");
  EXPECT_EQ(inputs.romfs.bytes, 99u);
  EXPECT_EQ(inputs.program_id, extracted.program_id);

  auto upper = inputs;
  // The ExHeader bytes run from ff down to e0, so every byte's text has a letter and uppercasing
  // really changes it. The cast to unsigned char is needed because toupper is undefined for
  // negative values other than EOF.
  for (char& c : upper.exheader.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Partition index and container kind are passed beside the inputs and must come back unchanged.
  auto back = install::extracted_inputs(upper, 3, kelvo_rom::ContainerKind::BareNcch);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->code.sha256, extracted.code.sha256);
  EXPECT_EQ(back->exheader.sha256, extracted.exheader.sha256);
  EXPECT_EQ(back->romfs.path, extracted.romfs.path);
  EXPECT_EQ(back->partition_index, 3u);
  EXPECT_EQ(back->container, kelvo_rom::ContainerKind::BareNcch);

  const std::string good = inputs.romfs.sha256;
  // In order: 63 characters, 65 characters, the right length of 64 with a non-hex "g" at the end,
  // and empty.
  for (const std::string& bad : {good.substr(1), good + "0", good.substr(1) + "g", std::string()}) {
    auto broken = inputs;
    broken.romfs.sha256 = bad;
    auto refused = install::extracted_inputs(broken, 0, kelvo_rom::ContainerKind::CardImage);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().kind, kelvo_base::ErrorKind::Internal);
    EXPECT_EQ(refused.error().message, "invalid SHA-256 digest: " + bad);
    // The message stands alone: none of the optional context fields may be set.
    EXPECT_FALSE(refused.error().stage || refused.error().operation || refused.error().subject ||
                 refused.error().reason);
  }
}

TEST(InstallSources, ExtractDispatchesOnTheSourceKind) {
  kelvo_test::TempDir t;
  auto title = kelvo_fixtures::make_synthetic_title(5);
  title.write_to(t.path() / "dump");
  kelvo_fixtures::ImageParams params;
  params.title = kelvo_fixtures::sample_title();
  params.title.program_id = 0x0004000000ABC000ull;
  kelvo_fixtures::write_image_file(params, t.path() / "game.3ds");
  kelvo_base::CancelToken cancel;

  auto staged = install::extract(InstallSource::directory(t.path() / "dump"), t.path() / "out1", cancel);
  ASSERT_TRUE(staged) << staged.error().message;
  // A dump folder has no ROM container, so it is reported under a kind of its own.
  EXPECT_EQ(staged->container, kelvo_rom::ContainerKind::ExtractedFolder);
  EXPECT_EQ(staged->program_id, title.program_id);

  auto extracted = install::extract(InstallSource::rom(t.path() / "game.3ds"), t.path() / "out2", cancel);
  ASSERT_TRUE(extracted) << extracted.error().message;
  EXPECT_EQ(extracted->program_id, params.title.program_id);

  auto opened = kelvo_base::os::File::open_read(t.path() / "game.3ds");
  ASSERT_TRUE(opened);
  // The open file is moved into the source, so `opened` must not be used after this.
  auto from_handle =
      install::extract(InstallSource(InstallSource::OpenRom{std::move(*opened)}), t.path() / "out3", cancel);
  ASSERT_TRUE(from_handle) << from_handle.error().message;
  // Same image by path and by handle, each extracted into its own folder, so equal digests show
  // that both routes read the same RomFS.
  EXPECT_EQ(from_handle->romfs.sha256, extracted->romfs.sha256);

  // A ROM file must carry a ROM extension, and a missing one is reported by the extractor.
  fs::copy_file(t.path() / "game.3ds", t.path() / "game.bin");
  // The bytes are those of the image that extracted above, so only the file name can cause this
  // refusal.
  EXPECT_FALSE(install::extract(InstallSource::rom(t.path() / "game.bin"), t.path() / "out4", cancel));
  // The name has a ROM extension, so the extension rule does not hide the missing-file message.
  auto missing = install::extract(InstallSource::from_path(t.path() / "none.3ds"), t.path() / "out5", cancel);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("does not exist"), std::string::npos) << missing.error().message;
}
