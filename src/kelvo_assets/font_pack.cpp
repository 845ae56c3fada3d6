/*
 * Reads the HD font and the Latin fonts of the RomFS, pairs their characters and publishes fonts
 * and manifest together as one ZIP. Font members are named by the SHA-256 of their bytes, and the
 * manifest refers to them by those names. Members gather in a map and the archive is finished in
 * memory, so a font that cannot be read or parsed ends the work before the pack on disk is
 * touched. publish then writes through a sibling file and a rename.
 */
#include "kelvo_assets/font_pack.hpp"

#include <map>
#include <string>
#include <vector>

#include "kelvo_assets/qbf.hpp"
#include "kelvo_assets/romfs.hpp"
#include "kelvo_assets/zip.hpp"
#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/files.hpp"

#ifndef KELVO_TOPSCREEN_FONT_ATTRIBUTION
#define KELVO_TOPSCREEN_FONT_ATTRIBUTION ""
#endif

namespace kelvo_assets::font_pack {

namespace {

using kelvo_base::JsonArray;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_base::KelvoError;
using kelvo_base::fail;
namespace os = kelvo_base::os;

constexpr std::string_view kNativeFontCandidates[] = {"message/eu/ltn16.qbf", "message/us/ltn16.qbf"};

// The HD font's bytes, its size checked before anything is read.
kelvo_base::Result<std::vector<std::uint8_t>> read_hd_font(const std::filesystem::path& path) {
  const std::string context = "Cannot read " + os::path_to_utf8(path);
  auto file = os::File::open_read_regular(path);
  if (!file) return fail(KelvoError::io(context, file.error()));
  const auto size = file->size();
  if (!size) return fail(KelvoError::io(context, size.error()));
  if (*size > qbf::kMaxQbfBytes) return fail(KelvoError::invalid("oversized QBF: " + os::path_to_utf8(path)));
  // The reported size is a first guess: the loop below grows the buffer if more arrives, and the
  // last resize trims it if less does.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(*size));
  std::size_t done = 0;
  while (true) {
    // One byte of room past the expected end notices a file that grew meanwhile.
    if (done == bytes.size()) bytes.resize(done + 1);
    const auto got = file->read(bytes.data() + done, bytes.size() - done);
    if (!got) {
      // An interrupted read has delivered nothing, so it is tried again with done unchanged.
      if (got.error().klass == os::IoClass::Interrupted) continue;
      return fail(KelvoError::io(context, got.error()));
    }
    // With 100 bytes reported, a first read may return 100; the buffer becomes 101, the next read
    // returns 0 and the loop ends.
    if (*got == 0) break;
    done += *got;
    // Checked again while reading, since a file that grows could pass the limit after the test of
    // its size.
    if (done > qbf::kMaxQbfBytes) return fail(KelvoError::invalid("oversized QBF: " + os::path_to_utf8(path)));
  }
  bytes.resize(done);
  return bytes;
}

// The name follows the content, so equal bytes in one folder give the same member.
std::string member_name(std::string_view folder, std::span<const std::uint8_t> font) {
  return std::string(folder) + kelvo_base::hashing::sha256_hex(font) + ".qbf";
}

}  // namespace

std::string_view font_attribution() { return KELVO_TOPSCREEN_FONT_ATTRIBUTION; }

kelvo_base::Result<JsonObject> prepare_font_pack(const std::filesystem::path& hd_font,
                                                 const std::filesystem::path& romfs,
                                                 const std::filesystem::path& pack) {
  return prepare_font_pack(hd_font, romfs, pack, font_attribution());
}

kelvo_base::Result<JsonObject> prepare_font_pack(const std::filesystem::path& hd_font,
                                                 const std::filesystem::path& romfs,
                                                 const std::filesystem::path& pack,
                                                 std::string_view attribution) {
  const std::vector<std::uint8_t> hd_bytes = KELVO_TRY(read_hd_font(hd_font));
  const qbf::QbfFont hd = KELVO_TRY(qbf::parse_qbf(hd_bytes));
  const std::string hd_sha256 = kelvo_base::hashing::sha256_hex(hd_bytes);
  const std::string coverage_file = member_name("coverage/", hd_bytes);

  std::map<std::string, std::vector<std::uint8_t>> members;
  JsonArray fonts;
  for (std::string_view candidate : kNativeFontCandidates) {
    std::optional<romfs::Bytes> native_bytes = KELVO_TRY(romfs::read_level3_file(romfs, candidate));
    // A failed read or parse ends the whole build, while an empty result just moves on to the next
    // candidate.
    if (!native_bytes) continue;
    const qbf::QbfFont native = KELVO_TRY(qbf::parse_qbf(*native_bytes));
    JsonObject pairing = KELVO_TRY(qbf::pair_font_coverage(native, hd));
    std::string native_file = member_name("native/", *native_bytes);
    members.insert_or_assign(coverage_file, hd_bytes);
    // If both candidates hold the same bytes, they share this one member, yet each keeps its own
    // entry in the manifest.
    members.insert_or_assign(native_file, std::move(*native_bytes));

    JsonObject entry{
        {"romfs_path", JsonValue(candidate)},
        {"coverage_file", JsonValue(coverage_file)},
        {"native_file", JsonValue(std::move(native_file))},
    };
    // The pairing is merged last, so a member of it with the same key as one above would replace
    // that one.
    for (auto& [key, value] : pairing) entry.insert_or_assign(key, std::move(value));
    fonts.emplace_back(std::move(entry));
  }
  if (fonts.empty()) return fail(KelvoError::invalid("ROM contains no supported Latin QBF font"));

  JsonObject manifest{
      {"format", JsonValue("dir3o_qbf_coverage_v1")},
      {"runtime_enabled", JsonValue(true)},
      {"minimum_output_height", JsonValue(480)},
      {"status", JsonValue("native_atlas_coverage_ready")},
      {"fonts", JsonValue(std::move(fonts))},
      {"source_font_sha256", JsonValue(hd_sha256)},
      {"attribution", JsonValue(attribution)},
  };
  zip::StoredZip archive;
  // The map yields names in sorted order, coverage/ before native/, and the manifest follows them.
  for (const auto& [name, bytes] : members) archive.add(name, bytes);
  archive.add("manifest.json",
              kelvo_base::legacy_json::dumps(JsonValue(manifest), {.sort_keys = true, .ensure_ascii = true,
                                                                   .layout = kelvo_base::legacy_json::DumpLayout::Indented}));
  KELVO_TRY(publish(pack, std::move(archive).finish()));
  return manifest;
}

kelvo_base::Status publish(const std::filesystem::path& target, std::span<const std::uint8_t> bytes) {
  const std::filesystem::path parent = target.parent_path();
  // A bare file name has an empty parent, and there is then no folder to create.
  if (!parent.empty()) {
    if (auto made = os::create_directories(parent); !made)
      return fail(KelvoError::io("Cannot create " + os::path_to_utf8(parent), made.error()));
  }
  std::filesystem::path partial = target;
  partial += ".partial";
  // The steps run in a lambda so that a failure at whichever of them reaches the one cleanup
  // below.
  auto written = [&]() -> os::OsResult<void> {
    // The name is this writer's alone: a stale partial file or whatever was put there goes.
    auto file = kelvo_base::fsutil::create_fresh(partial);
    if (!file) return std::unexpected(file.error());
    if (auto w = file->write_all(bytes.data(), bytes.size()); !w) return w;
    // Closed before the rename, because Windows can refuse to rename a file that is still open.
    file->close();
    // A folder at the pack's name would refuse the rename for good; the name is the pack's.
    if (auto cleared = kelvo_base::fsutil::remove_folder_in_the_way(target); !cleared) return cleared;
    return kelvo_base::fsutil::replace_file(partial, target);
  }();
  if (!written) {
    (void)os::remove_file(partial);
    return fail(KelvoError::io("Cannot write " + os::path_to_utf8(target), written.error()));
  }
  return {};
}

}  // namespace kelvo_assets::font_pack
