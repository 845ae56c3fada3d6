// libFuzzer target: any bytes as a backup ZIP, through a scratch file, opened for the game
// "dir3o". A refusal must carry a message, and a backup refusal its codes; a backup that opens
// must give every entry's member again through the in-memory read, with exactly the size and
// SHA-256 its manifest lists.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "kelvo_base/hashing.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_core/data/backup_open.hpp"
#include "kelvo_core/data/restore_files.hpp"

namespace {

const std::filesystem::path& backup_fuzz_file() {
  static const std::filesystem::path path =
      std::filesystem::temp_directory_path() /
      ("kelvo-backup-open-fuzz-" + std::to_string(kelvo_base::os::current_pid()) + ".zip");
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace backup = kelvo_core::backup;
  const auto& path = backup_fuzz_file();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const kelvo_base::CancelToken cancel;
  auto opened = backup::open_backup_for_game(path, "dir3o", std::nullopt, cancel);
  if (!opened) {
    const auto& e = opened.error();
    if (e.message.empty()) std::abort();
    if (e.subject && (e.subject != kelvo_base::Subject::SelectedInput ||
                      e.operation != kelvo_base::ErrorOperation::Restore || !e.reason || !e.paths.empty()))
      std::abort();
    return 0;
  }
  if (opened->manifest.game != "dir3o") std::abort();
  for (const backup::ManifestEntry& entry : opened->manifest.entries) {
    auto bytes = kelvo_core::restore::member_bytes(path, entry, cancel);
    if (!bytes || bytes->size() != entry.size || kelvo_base::hashing::sha256_hex(*bytes) != entry.sha256)
      std::abort();
  }
  return 0;
}
