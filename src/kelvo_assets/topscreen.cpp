/*
 * Installs the top-screen UI textures, animations and HD font for one recipe into a folder under
 * the data root that is named by a key of its inputs. The packaged resources are verified first,
 * then two checks decide whether the texture step and the font step are already done. Each step
 * that is not current writes its files and, last of all, a receipt with its inputs and the digest
 * of its pack. A later run compares that receipt with the inputs and the files on disk, so a step
 * that stopped halfway is done again.
 */
#include "kelvo_assets/topscreen.hpp"

#include <array>
#include <span>
#include <string>
#include <utility>

#include "kelvo_assets/font_pack.hpp"
#include "kelvo_assets/pyvalue.hpp"
#include "kelvo_assets/texture_pack.hpp"
#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/leftovers.hpp"
#include "kelvo_base/os/file_status.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_base/pyvalue.hpp"

namespace kelvo_assets::topscreen {
namespace {

namespace fs = std::filesystem;
namespace os = kelvo_base::os;
using kelvo_base::ErrorKind;
using kelvo_base::fail;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_base::KelvoError;
using kelvo_base::Result;
using kelvo_base::Status;

constexpr std::string_view kServedTitle = "The Legend of Zelda: Ocarina of Time 3D";
constexpr std::string_view kStage = "topscreen";

// These names are looked up again by later runs. After a change of the texture pack, animations,
// font pack or receipt name, folders already written no longer count as current and the step
// concerned runs again.
constexpr std::string_view kTexturePack = "atlas_overrides.z3az";
constexpr std::string_view kAnimations = "zelda_link_ext.zar";
constexpr std::string_view kHdAtlas = "ui_atlas_hd.png";
// One receipt per step, so that the textures and the font can be current or redone independently
// of each other.
constexpr std::string_view kTextureReceipt = "import.json";
constexpr std::string_view kFontPack = "font_coverage.zip";
constexpr std::string_view kFontReceipt = "fonts_import.json";

std::string topscreen_shown(const fs::path& p) { return os::path_to_utf8(p); }

fs::path topscreen_named(const fs::path& folder, std::string_view name) { return folder / os::path_from_utf8(name); }

bool topscreen_is_file(const fs::path& p) {
  const auto status = os::status_follow(p);
  return status && status->type == os::FileType::Regular;
}

// The digest as hex text. It is compared as a plain string with the constants and the receipts, so
// those have to use the letter case that hex writes.
Result<std::string> sha256_hex_file(const fs::path& p, const kelvo_base::CancelToken& cancel) {
  const auto identity = KELVO_TRY(kelvo_base::hashing::sha256_file(p, cancel));
  return kelvo_base::hashing::hex(identity.digest);
}

// The folder lies below resources/topscreen in the package. The size is compared before any
// hashing, so a file of the wrong length is refused without being read.
struct Resource {
  std::string_view folder;
  std::string_view file;
  std::uint64_t size;
};

// One packaged resource: a regular file of its size and digest. A resource that cannot be
// hashed fails with the hashing error; every other difference is the package's integrity failure.
Result<fs::path> bundled(const fs::path& package_root, const Resource& resource, const std::string& expected,
                         const kelvo_base::CancelToken& cancel) {
  // The relative path is kept apart because the refusal message shows it without the package root.
  const fs::path rel = fs::path("resources") / "topscreen" / os::path_from_utf8(resource.folder) /
                       os::path_from_utf8(resource.file);
  const fs::path path = package_root / rel;
  const auto refused = [&] {
    return fail(KelvoError::make(ErrorKind::ArtifactIntegrity, "The Ostrelin package is incomplete or modified: " +
                                                                    topscreen_shown(rel) + ". Extract the release again."));
  };
  const auto status = os::status_follow(path);
  if (!status || status->type != os::FileType::Regular || status->size != resource.size) return refused();
  // A build without the digest trusts no package: there is nothing to compare the file with.
  if (expected.empty()) return refused();
  if (KELVO_TRY(sha256_hex_file(path, cancel)) != expected) return refused();
  return path;
}

// The romfs digest at inputs.romfs.sha256. A level that is absent or not an object clears `found`
// instead of failing. The flag is needed because the returned value alone cannot tell a missing
// member from one that holds an empty value; the type of the value is not checked here.
JsonValue romfs_identity_of(const JsonObject& recipe, bool& found) {
  found = false;
  const JsonValue* inputs = recipe.find("inputs");
  const JsonValue* romfs = inputs && inputs->as_object() ? inputs->as_object()->find("romfs") : nullptr;
  const JsonValue* sha = romfs && romfs->as_object() ? romfs->as_object()->find("sha256") : nullptr;
  if (sha == nullptr) return JsonValue();
  found = true;
  return *sha;
}

// An empty report is skipped, so callers that want no progress messages can pass one.
void topscreen_tell(const Report& report, std::string_view message) {
  if (report) report(kStage, message);
}

// Copies the packaged animations over the target the way every stored file is written: into a
// fresh sibling, then renamed over the name, so that a link, FIFO or device planted at the name
// is replaced, never written through or waited on, and a folder there is removed first. The
// folder is flushed by the receipt's atomic write afterwards, which is also what vouches for
// this file.
Status copy_animations(const fs::path& source, const fs::path& target) {
  // Every failure below is reported as a failure to write the target, the reading of the source
  // included; the OS error carries the actual cause.
  const auto write_failed = [&](os::OsError e) { return fail(KelvoError::io("Cannot write " + topscreen_shown(target), std::move(e))); };
  auto bytes = kelvo_base::fsutil::read_file(source);
  if (!bytes) return write_failed(std::move(bytes).error());
  // The temporary is made in the target's own folder, because a rename replaces a name in one step
  // only within one file system.
  auto temp = kelvo_base::fsutil::TempSibling::create_in(target.parent_path());
  if (!temp) return write_failed(std::move(temp).error());
  if (auto written = temp->write_all(*bytes); !written) return write_failed(std::move(written).error());
  // The data is flushed before the rename, so that the final name does not come to stand for
  // contents that are not yet on disk.
  if (auto flushed = temp->flush(); !flushed) return write_failed(std::move(flushed).error());
  temp->close();
  if (auto cleared = kelvo_base::fsutil::remove_folder_in_the_way(target); !cleared)
    return write_failed(std::move(cleared).error());
  if (auto replaced = kelvo_base::fsutil::replace_file(temp->path(), target); !replaced)
    return write_failed(std::move(replaced).error());
  // Reached only after the rename has succeeded; each failure above returns while the temporary is
  // still unreleased.
  temp->release();
  return {};
}

// The pack's files are names of its own: a folder standing at one, which no rename replaces, is
// removed as itself with what it holds before the file is written over the name.
Status clear_pack_name(const fs::path& target) {
  if (auto cleared = kelvo_base::fsutil::remove_folder_in_the_way(target); !cleared)
    return fail(KelvoError::io("Cannot remove " + topscreen_shown(target), std::move(cleared).error()));
  return {};
}

// Four bytes, most significant first: 00 00 04 00 gives 1024. The step through unsigned char
// matters where char is signed, as a byte of 0x80 or more would otherwise set all the higher bits
// too. The caller makes sure that at + 3 lies inside the bytes.
std::uint32_t png_field(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3]));
}

// The temporaries a stopped write leaves in a pack folder: the atomic writes' and the font
// pack's ".partial" file.
bool is_pack_temporary(std::string_view name) {
  // The length test adds the 8 characters of ".partial". Together with the prefix and the suffix
  // it admits exactly the font pack's name followed by ".partial", and no longer name that merely
  // begins and ends that way.
  return kelvo_base::leftovers::is_write_temporary(name) ||
         (name.size() == kFontPack.size() + 8 && name.starts_with(kFontPack) && name.ends_with(".partial"));
}

// Several installs into one data root may write one pack folder at once; the first writer that
// finds no other removes what stopped writers left.
Result<kelvo_base::leftovers::WriterLock> enter_pack_folder(const fs::path& folder) {
  return kelvo_base::leftovers::enter_write_folder(folder, is_pack_temporary);
}

// Writes the pack, the animations and the optional HD atlas, then the receipt. The receipt has to
// stay last: its presence is what later makes the step count as done, so a failure before it
// leaves the step to be repeated.
Status write_texture_step(const fs::path& folder, const BundledAssets& assets, const JsonObject& source,
                          const std::optional<fs::path>& ui_atlas_hd, const PackConstants& constants, const Report& report,
                          const kelvo_base::CancelToken& cancel) {
  topscreen_tell(report, "Installing the RoreruReruvi UI textures and Link animations...");
  auto ctxb = kelvo_base::fsutil::read_file(assets.ui_atlas);
  if (!ctxb) return fail(KelvoError::io("Cannot read " + topscreen_shown(assets.ui_atlas), std::move(ctxb).error()));
  const auto pack = KELVO_TRY(texture_pack::build_texture_pack(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(ctxb->data()), ctxb->size())));
  const fs::path pack_path = topscreen_named(folder, kTexturePack);
  KELVO_TRY(clear_pack_name(pack_path));
  KELVO_TRY(kelvo_base::fsutil::atomic_write_bytes(pack_path, std::span<const std::uint8_t>(pack)));
  KELVO_TRY(copy_animations(assets.link_animations, topscreen_named(folder, kAnimations)));

  // The digest is taken from the file just written, not from the bytes in memory, so it is the
  // same reading that receipt_matches makes later.
  JsonObject receipt{{"source", JsonValue(source)},
                     {"pack_sha256", JsonValue(KELVO_TRY(sha256_hex_file(pack_path, cancel)))},
                     {"attribution", JsonValue(constants.attribution)},
                     {"source_url", JsonValue(constants.source_url)}};
  const fs::path hd_target = topscreen_named(folder, kHdAtlas);
  KELVO_TRY(clear_pack_name(hd_target));
  if (ui_atlas_hd) {
    topscreen_tell(report, "Installing the HD UI atlas from the HD UI texture pack...");
    // The atlas is checked and written from one reading, so the bytes stored are the bytes that
    // passed the check.
    const std::string atlas = KELVO_TRY(checked_ui_atlas_hd(*ui_atlas_hd));
    KELVO_TRY(kelvo_base::fsutil::atomic_write_bytes(hd_target, std::string_view(atlas)));
    receipt.insert_or_assign("ui_atlas_hd_attribution", JsonValue(constants.ui_atlas_hd_attribution));
  } else if (auto removed = kelvo_base::fsutil::remove(hd_target, false); !removed) {
    return fail(KelvoError::io("Cannot remove " + topscreen_shown(hd_target), std::move(removed).error()));
  }
  KELVO_TRY(clear_pack_name(topscreen_named(folder, kTextureReceipt)));
  return kelvo_base::fsutil::atomic_write_json(topscreen_named(folder, kTextureReceipt), JsonValue(std::move(receipt)));
}

// The font pack is built from the packaged font and the RomFS directly at its final name. As in
// the texture step the receipt follows last, after the pack has been hashed from disk.
Status write_font_step(const fs::path& folder, const BundledAssets& assets, const fs::path& romfs,
                       const JsonObject& font_identity, const PackConstants& constants, const Report& report,
                       const kelvo_base::CancelToken& cancel) {
  topscreen_tell(report, "Preparing the RoreruReruvi HD font...");
  const fs::path pack_path = topscreen_named(folder, kFontPack);
  const JsonObject manifest = KELVO_TRY(font_pack::prepare_font_pack(assets.hd_font, romfs, pack_path));
  const JsonValue* fonts = manifest.find("fonts");
  // A manifest without a "fonts" array is recorded with a count of 0 instead of failing the step.
  const std::uint64_t font_count = fonts && fonts->as_array() ? fonts->as_array()->size() : 0;
  const JsonValue* attribution = manifest.find("attribution");
  const JsonObject receipt{{"source", JsonValue(font_identity)},
                           {"pack_sha256", JsonValue(KELVO_TRY(sha256_hex_file(pack_path, cancel)))},
                           {"runtime_enabled", JsonValue(true)},
                           {"minimum_output_height", JsonValue(480)},
                           {"status", JsonValue("native_atlas_coverage_ready")},
                           {"font_count", JsonValue(font_count)},
                           {"attribution", attribution ? *attribution : JsonValue(std::string(font_pack::font_attribution()))},
                           {"source_url", JsonValue(constants.source_url)}};
  KELVO_TRY(clear_pack_name(topscreen_named(folder, kFontReceipt)));
  return kelvo_base::fsutil::atomic_write_json(topscreen_named(folder, kFontReceipt), JsonValue(receipt));
}

}  // namespace

// Checks the resources one after another and stops at the first that is refused. Only paths are
// returned; the contents are read again by the step that uses them.
Result<BundledAssets> bundled_assets(const fs::path& package_root, const PackConstants& constants,
                                     const kelvo_base::CancelToken& cancel) {
  BundledAssets out;
  out.ui_atlas = KELVO_TRY(bundled(package_root, {"rorerureruvi-3.0", "custom_ui01.ctxb", kUiAtlasSize},
                                   constants.ui_atlas_sha256, cancel));
  out.link_animations = KELVO_TRY(bundled(package_root, {"rorerureruvi-3.0", "zelda_link_ext.zar", kLinkAnimationsSize},
                                          constants.link_animations_sha256, cancel));
  out.hd_font =
      KELVO_TRY(bundled(package_root, {"rorerureruvi-3.1", "ltn16.qbf", kHdFontSize}, constants.hd_font_sha256, cancel));
  return out;
}

// The path of a regular file with that name in the folder of `file`. None comes back both when no
// file is given and when the neighbour is missing or of another type, so the caller cannot tell
// these apart.
std::optional<fs::path> beside(const std::optional<fs::path>& file, std::string_view name) {
  if (!file) return std::nullopt;
  const fs::path candidate = file->parent_path() / os::path_from_utf8(name);
  if (!topscreen_is_file(candidate)) return std::nullopt;
  return candidate;
}

// True when the receipt records this identity and the pack's present digest. The identity is
// compared first, so that a receipt of other inputs costs no hashing. A pack that cannot be hashed
// is an error and not a mere mismatch, so the caller should know that it exists.
Result<bool> receipt_matches(const fs::path& receipt_path, const JsonObject& identity, const fs::path& pack,
                             const kelvo_base::CancelToken& cancel) {
  // The receipt is the tool's own: one that cannot be loaded (not a JSON object, too large, not a
  // regular file) vouches for nothing, and the step is redone rather than blocking every later
  // install and repair.
  auto loaded = kelvo_base::fsutil::load_json_object(receipt_path);
  if (!loaded) return false;
  const JsonObject receipt = std::move(*loaded);
  const JsonValue* source = receipt.find("source");
  if (source == nullptr || !kelvo_base::pyvalue::py_eq(*source, JsonValue(identity))) return false;
  const std::string digest = KELVO_TRY(sha256_hex_file(pack, cancel));
  const JsonValue* recorded = receipt.find("pack_sha256");
  return recorded != nullptr && recorded->as_string() != nullptr && *recorded->as_string() == digest;
}

// Returns the whole file once its header shows a PNG twice as wide as high, with a width that is a
// multiple of 512: 1024x512 passes, 1024x1024 and 768x384 do not. Only the signature and the first
// chunk's type, width and height are examined; the image is not decoded.
Result<std::string> checked_ui_atlas_hd(const fs::path& path) {
  auto bytes = kelvo_base::fsutil::read_file(path);
  if (!bytes) return fail(KelvoError::io("Cannot read " + topscreen_shown(path), std::move(bytes).error()));
  static constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);
  const std::string_view b(*bytes);
  // The 24 bytes cover the signature, the chunk's length and type, and the width and height at 16
  // and 20. The size is tested first because substr throws when its start lies past the end.
  if (b.size() < 24 || !b.starts_with(kSignature) || b.substr(12, 4) != "IHDR")
    return fail(KelvoError::invalid("The HD UI atlas is not a PNG: " + topscreen_shown(path)));
  const std::uint32_t width = png_field(b, 16);
  const std::uint32_t height = png_field(b, 20);
  // The height is doubled in 64 bits: in 32 bits a height of 0x80000100 would wrap to 512 and
  // match a width of 512.
  if (width < 512 || width % 512 != 0 || 2 * static_cast<std::uint64_t>(height) != width)
    return fail(KelvoError::invalid("The HD UI atlas has unexpected dimensions " + std::to_string(width) + "x" +
                                    std::to_string(height)));
  return std::move(*bytes);
}

// Returns the path of the texture pack, or none for a recipe with another title. That test comes
// before the package is looked at, so other titles do not need its resources. The order after it
// is fixed: verify the inputs, derive the folder from them, check both steps, and only then
// create, lock and write.
Result<std::optional<fs::path>> prepare_topscreen_assets(const fs::path& package_root, const fs::path& data_root,
                                                         const JsonObject& recipe, const fs::path& romfs,
                                                         const std::optional<fs::path>& ui_atlas_hd,
                                                         const Report& report, const kelvo_base::CancelToken& cancel,
                                                         const PackConstants& constants) {
  const JsonValue* title = recipe.find("title");
  if (title == nullptr || title->as_string() == nullptr || *title->as_string() != kServedTitle) return std::nullopt;

  const BundledAssets assets = KELVO_TRY(bundled_assets(package_root, constants, cancel));
  JsonValue hd_digest;
  if (ui_atlas_hd) hd_digest = JsonValue(KELVO_TRY(sha256_hex_file(*ui_atlas_hd, cancel)));

  bool has_romfs = false;
  const JsonValue romfs_sha = romfs_identity_of(recipe, has_romfs);
  if (!has_romfs) return fail(KelvoError::invalid("The recipe has no RomFS identity"));

  // This object serves twice: its key names the folder, and the texture receipt stores it whole.
  // Any change in it, such as adding or dropping the HD atlas, therefore leads to another folder.
  // Raising import_version has the same effect and forces a new import.
  const JsonObject source{{"import_version", JsonValue(6)},
                          {"ui_atlas_sha256", JsonValue(constants.ui_atlas_sha256)},
                          {"link_animations_sha256", JsonValue(constants.link_animations_sha256)},
                          {"ui_atlas_hd_sha256", hd_digest},
                          {"romfs_sha256", romfs_sha}};
  const std::string key = KELVO_TRY(pyvalue::identity_key(source));
  const fs::path folder = data_root / "mods" / "topscreen" / key;
  const fs::path pack_path = topscreen_named(folder, kTexturePack);

  // Cheap file tests come before the hashing. A missing or differing file answers false and leads
  // to a rewrite, while a file that cannot be hashed ends the whole call with an error.
  const auto textures_current = [&]() -> Result<bool> {
    if (!topscreen_is_file(pack_path)) return false;
    const fs::path receipt = topscreen_named(folder, kTextureReceipt);
    if (!topscreen_is_file(receipt)) return false;
    if (!KELVO_TRY(receipt_matches(receipt, source, pack_path, cancel))) return false;
    const fs::path animations = topscreen_named(folder, kAnimations);
    // The receipt holds only the pack's digest, so the animations are hashed on their own against
    // the packaged digest.
    if (!topscreen_is_file(animations) || KELVO_TRY(sha256_hex_file(animations, cancel)) != constants.link_animations_sha256)
      return false;
    if (ui_atlas_hd) {
      const fs::path atlas = topscreen_named(folder, kHdAtlas);
      if (!topscreen_is_file(atlas) || JsonValue(KELVO_TRY(sha256_hex_file(atlas, cancel))) != hd_digest) return false;
    }
    return true;
  };
  const bool textures = KELVO_TRY(textures_current());

  // The font's digest is not part of the folder key. A new font keeps the same folder, and this
  // identity in the font receipt is what makes the font step run again while the textures stay.
  const JsonObject font_identity{{"font_import_version", JsonValue(4)},
                                 {"font_sha256", JsonValue(constants.hd_font_sha256)},
                                 {"romfs_sha256", romfs_sha}};
  const auto font_current = [&]() -> Result<bool> {
    const fs::path pack = topscreen_named(folder, kFontPack);
    const fs::path receipt = topscreen_named(folder, kFontReceipt);
    if (!topscreen_is_file(pack) || !topscreen_is_file(receipt)) return false;
    return receipt_matches(receipt, font_identity, pack, cancel);
  };
  const bool font = KELVO_TRY(font_current());
  // When both steps are current the call ends here, with no folder made and no writer lock taken.
  if (textures && font) return pack_path;

  // The digest-named pack folder is the tool's own: a file, FIFO or link at its name is removed
  // as itself, never written through.
  if (auto made = kelvo_base::fsutil::make_own_folders(data_root / "mods" / "topscreen", folder); !made)
    return fail(KelvoError::io("Cannot create " + topscreen_shown(folder), std::move(made).error()));
  // The lock is held by this variable until the function returns, so it spans both steps. Dropping
  // it earlier would let another writer take files still being written for leftovers.
  const auto writing = KELVO_TRY(enter_pack_folder(folder));
  if (!textures) KELVO_TRY(write_texture_step(folder, assets, source, ui_atlas_hd, constants, report, cancel));
  if (!font) KELVO_TRY(write_font_step(folder, assets, romfs, font_identity, constants, report, cancel));
  return pack_path;
}

// Entering a folder is what clears its leftovers, so each pack folder is entered and its lock
// given up at once. A folder that cannot be entered is passed over and the others still get their
// turn.
void remove_stopped_writes(const fs::path& data_root) {
  for (const fs::path& folder : kelvo_base::leftovers::subfolders(data_root / "mods" / "topscreen"))
    (void)enter_pack_folder(folder);
}

}  // namespace kelvo_assets::topscreen
