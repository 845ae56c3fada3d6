// libFuzzer target: any bytes as a backup's "manifest.json". The first byte chooses whether a
// list of supported revisions is given; the rest is the manifest. A refusal must carry the
// codes of a backup refusal; an accepted manifest must keep every promise a restore relies on
// (entries name units, paths are safe and stay below their folder, no two member names differ
// only in case, digests are lowercase hex) and must read back the same from its own document.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/unicode_case.hpp"
#include "kelvo_core/data/backup_manifest.hpp"
#include "kelvo_core/data/restore_files.hpp"

namespace {

bool lowercase_hex(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  namespace backup = kelvo_core::backup;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::vector<std::string> supported = {"dir3o-usa", "dir3o-eur"};
  auto parsed = (data[0] & 1) ? backup::parse_manifest(bytes, "dir3o", std::span<const std::string>(supported))
                              : backup::parse_manifest(bytes, "dir3o", std::nullopt);
  if (!parsed) {
    const auto& e = parsed.error();
    if (e.subject != kelvo_base::Subject::SelectedInput || e.operation != kelvo_base::ErrorOperation::Restore ||
        !e.reason || !e.paths.empty() || e.os_code || e.message.empty())
      std::abort();
    return 0;
  }
  const backup::Manifest& m = *parsed;
  if (m.game != "dir3o" || m.entries.size() > backup::kMaxManifestEntries) std::abort();
  std::unordered_set<std::string> members;
  const std::filesystem::path root = "root";
  for (const auto& entry : m.entries) {
    const backup::ManifestUnit* unit = nullptr;
    for (const auto& u : m.units)
      if (u.name == entry.unit) unit = &u;
    if (unit == nullptr || !lowercase_hex(entry.sha256)) std::abort();
    if (unit->kind == backup::UnitKind::Directory) {
      if (!backup::safe_relative(entry.path)) std::abort();
      // A safe stored path is always a plain path below its folder.
      const auto joined = kelvo_core::restore::join_relative(root, entry.path);
      if (!joined || joined->is_absolute() || joined->has_root_path()) std::abort();
      for (const auto& piece : *joined)
        if (piece == "..") std::abort();
    } else if (!entry.path.empty()) {
      std::abort();
    }
    if (!members.insert(kelvo_base::unicode::lowercase(backup::member_name(entry.unit, entry.path))).second)
      std::abort();
  }
  const std::string written = kelvo_base::legacy_json::pretty_file_bytes(m.to_value());
  auto again = backup::parse_manifest(written, "dir3o", std::nullopt);
  if (!again || kelvo_base::legacy_json::pretty_file_bytes(again->to_value()) != written) std::abort();
  return 0;
}
