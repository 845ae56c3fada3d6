// What a whole install reads, stage by stage, counted by the OS layer over every file read in
// this process. Extraction hashes each input once; the published inputs are then verified
// from those digests and prepared without hashing them again; the activation stage proves
// them once more, together with the package files it checks.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "core_test_helpers.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_core/install/install.hpp"
#include "kelvo_core/installation/layout.hpp"
#include "stage_services.hpp"
#include "support/installable_package.hpp"

namespace install_reads_test {

namespace fs = std::filesystem;

std::uint64_t record_bytes(const kelvo_base::JsonObject& record) {
  const kelvo_base::JsonValue* bytes = record.find("bytes");
  return bytes != nullptr && bytes->is_uint() ? bytes->as_u64().value_or(0) : 0;
}

}  // namespace install_reads_test

using namespace install_reads_test;

TEST(InstallReads, EachInputIsHashedOnceByExtractionAndOnceMoreByTheActivation) {
  kelvo_test::InstallableSetup s;
  const fs::path runtime =
      kelvo_core::layout::installed_runtime_path(s.package.root, kelvo_core::layout::host_release());
  const std::uint64_t runtime_size = fs::file_size(runtime);
  core_test::StageServices services;
  // The run reports the digest of the program it started, as the real one does: the product
  // query then has no reason to hash the runtime itself.
  services.runtime_sha256 = kelvo_base::hashing::sha256_hex(kelvo_test::read_file(runtime));

  const std::uint64_t code = s.title.code.size();
  const std::uint64_t exheader = s.title.exheader.size();
  const std::uint64_t romfs = s.title.romfs.size();
  ASSERT_LT(exheader + 1024, code);  // so that a second read of the code shows

  // Bytes read while each stage word was the last one reported.
  std::map<std::string, std::uint64_t> reads;
  std::string stage = "setup";
  std::uint64_t mark = kelvo_base::os::bytes_read_total();
  const auto progress = [&](std::string_view word, std::string_view) {
    const std::uint64_t now = kelvo_base::os::bytes_read_total();
    reads[stage] += now - mark;
    mark = now;
    stage = word;
  };
  kelvo_core::install::InstallRequest request{kelvo_core::install::InstallSource::from_path(s.dumps / "game.3ds"),
                                              s.package.root, s.data, kelvo_core::install::InstallTarget::desktop(),
                                              std::nullopt};
  const auto installed = kelvo_core::install::install_private_title_with(
      std::move(request), kelvo_core::publish::HudLayout::Keep, services, progress, kelvo_base::CancelToken());
  ASSERT_TRUE(installed) << installed.error().message;

  // Extraction reads the image at most once, and all of the RomFS and ExHeader.
  EXPECT_LE(reads["extract"], fs::file_size(s.dumps / "game.3ds"));
  EXPECT_GE(reads["extract"], romfs + exheader);
  // The game-language query proves the runtime file; publication renames and verification
  // takes the digests extraction made: neither the code nor the RomFS is read again.
  EXPECT_GE(reads["verify"], runtime_size);
  EXPECT_LT(reads["verify"] - runtime_size, code);
  // Preparation reads the ExHeader for the process manifest, and nothing of the code or RomFS.
  EXPECT_GE(reads["prepare"], exheader);
  EXPECT_LT(reads["prepare"], exheader + 1024);
  // Before its first asset step the activation stage proves the runtime, the native module and
  // the title plugin against the catalog and hashes the three prepared inputs once each.
  const auto& catalog = s.package.catalog;
  const std::uint64_t package_files =
      runtime_size + record_bytes(*catalog.find("native_module")->as_object()) +
      record_bytes(*s.package.title("rev-eur").find("plugin")->as_object());
  EXPECT_GE(reads["activate"], package_files + code + exheader + romfs);
  EXPECT_LT(reads["activate"] - (package_files + code + exheader + romfs), exheader + 1024 + 16384)
      << "the documents read besides (catalog, recipes, title state) are a few KiB";
}
