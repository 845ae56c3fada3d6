// Building the water texture catalog: the walk over the RomFS, the listing of each model
// file's textures and the catalog text; and its receipt-guarded cache folder.
#include <map>
#include <tuple>

#include "kelvo_assets/asset_hash.hpp"
#include "kelvo_assets/catalog_cache.hpp"
#include "kelvo_assets/pyvalue.hpp"
#include "kelvo_assets/romfs.hpp"
#include "kelvo_assets/water.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/file_status.hpp"

namespace kelvo_assets::water {

using kelvo_base::fail;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_base::KelvoError;
using kelvo_base::Result;
using kelvo_base::Status;
namespace os = kelvo_base::os;

// Hands each model file of the two folders to `visit`, under a name relative to the RomFS root
// such as "scene/x.zsi", whether `romfs` is an extracted folder or an image. The walk ends at the
// first error, be it cancellation, a failed read or a failure that `visit` returns.
Status romfs_model_files(const std::filesystem::path& romfs, const kelvo_base::CancelToken& cancel,
                         const model_catalog::ModelFileVisitor& visit) {
  static const std::string kFolders[] = {"scene", "actor"};
  if (!model_catalog::is_romfs_folder(romfs)) {
    return romfs::image_files(romfs, kFolders, cancel, [&](const std::string& entry, romfs::Bytes data) -> Status {
      // Returning success here skips an entry that is no model file and lets the walk go on; an
      // error would end it.
      if (!is_model_file(entry)) return {};
      return visit(entry, std::move(data));
    });
  }
  for (const std::string& folder : kFolders) {
    for (const romfs::Entry& entry : romfs::sorted_entries(romfs / folder)) {
      KELVO_TRY(cancel.check());
      const auto status = os::status_follow(entry.path);
      const std::string relative = folder + "/" + entry.name;
      // An entry with no status, or one that is not a regular file, is passed over silently. A
      // regular model file that then cannot be read fails the whole walk, so the catalog never
      // omits it unnoticed.
      if (!status || status->type != os::FileType::Regular || !is_model_file(relative)) continue;
      auto data = model_catalog::read_file_bytes(entry.path);
      if (!data) return fail(KelvoError::io("Cannot read " + os::path_to_utf8(entry.path), std::move(data).error()));
      KELVO_TRY(visit(relative, std::move(*data)));
    }
  }
  return {};
}

namespace {

// (texture hash, width, height) -> role mask; the map's order is the catalog's line order.
using WaterEntries = std::map<std::tuple<std::uint64_t, std::uint16_t, std::uint16_t>, std::uint8_t>;

// Running totals of one walk. The keys hold hashes and sizes rather than texture data, so the
// tally outlives each file's buffer.
struct WaterTally {
  std::uint64_t model_files = 0;
  std::uint64_t textures = 0;
  WaterEntries entries;

  template <class RoleOf>
  void add(const std::vector<CmbTexture>& listed, const RoleOf& role_of_name) {
    for (const CmbTexture& t : listed) {
      // Counts each listing, repeats and textures without a water role included, so this total can
      // exceed the number of entries.
      ++textures;
      const std::uint8_t role = role_of_name(t.name);
      // A new key starts with mask 0, and repeats merge their roles: the same hash and size seen
      // with role 1 and later with role 2 ends as one entry with mask 3.
      if (role != 0) entries[{asset_hash(t.base), t.width, t.height}] |= role;
    }
  }

  Catalog finish() const {
    Catalog c;
    c.text.append(kCatalogFirstLine).push_back('\n');
    for (const auto& [key, mask] : entries) {
      const auto& [hash, width, height] = key;
      // The mask is promoted to int, so it prints as a number and not as a character. With no
      // entries the text is just the first line.
      c.text += asset_hash_hex(hash) + " " + std::to_string(width) + " " + std::to_string(height) + " " +
                std::to_string(mask) + "\n";
    }
    c.summary = JsonObject{{"model_files", JsonValue(static_cast<unsigned long long>(model_files))},
                           {"textures", JsonValue(static_cast<unsigned long long>(textures))},
                           {"water_textures", JsonValue(static_cast<unsigned long long>(entries.size()))}};
    return c;
  }
};

}  // namespace

Result<Catalog> build_catalog(const std::filesystem::path& romfs, const kelvo_base::CancelToken& cancel) {
  WaterTally tally;
  KELVO_TRY(romfs_model_files(romfs, cancel, [&](std::string_view name, std::vector<std::uint8_t> bytes) -> Status {
    ++tally.model_files;
    // Textures borrow from `bytes`, which lives until this file is tallied.
    const auto listed = name.ends_with(".zsi") ? zsi_textures(bytes) : zar_textures(bytes);
    // One file whose textures cannot be listed fails the whole build; no partial catalog is
    // returned.
    if (!listed) return fail(listed.error());
    tally.add(*listed, [](const std::string& n) { return water_role(n); });
    return {};
  }));
  return tally.finish();
}

Result<Catalog> build_catalog_with_profile(const std::filesystem::path& romfs, const JsonValue& profile_value,
                                           const kelvo_base::CancelToken& cancel) {
  // Parsed before the walk, so a malformed profile fails without reading the RomFS. The profile
  // then decides which files are visited, how textures are listed and which names have a role.
  const model_catalog::Profile profile = KELVO_TRY(model_catalog::Profile::parse(profile_value));
  WaterTally tally;
  KELVO_TRY(profile.files(romfs, cancel, [&](std::string_view name, std::vector<std::uint8_t> bytes) -> Status {
    ++tally.model_files;
    // Must stay alive until the tally below is done, because listed textures can borrow their
    // bytes from it.
    const std::vector<std::uint8_t> unpacked = KELVO_TRY(model_catalog::unpack_lzs(bytes));
    bytes = {};
    const std::vector<CmbTexture> listed = KELVO_TRY(profile.textures(name, unpacked));
    tally.add(listed, [&](const std::string& n) { return profile.water_role(n); });
    return {};
  }));
  return tally.finish();
}

Result<std::optional<std::filesystem::path>> prepare_water_textures(const std::filesystem::path& data_root,
                                                                    const JsonValue& recipe,
                                                                    const std::filesystem::path& romfs,
                                                                    const Report& report,
                                                                    const kelvo_base::CancelToken& cancel) {
  const JsonValue* source = pyvalue::recipe_romfs_source(recipe);
  // A recipe without a RomFS source is no error: the result is a success holding no path, and
  // nothing is built.
  if (source == nullptr) return std::optional<std::filesystem::path>();
  // What the cached catalog depends on. Anything that changes the catalog's content has to be part
  // of this identity.
  JsonObject identity{{"catalog_version", JsonValue(1)}, {"romfs_sha256", *source}};
  const JsonValue* profile = nullptr;
  if (const JsonObject* r = recipe.as_object()) {
    // A JSON null counts as no profile, the same as a missing key.
    if (const JsonValue* p = r->find("water_catalog"); p != nullptr && !p->is_null()) profile = p;
  }
  if (profile != nullptr) {
    // Only the check matters here and the parsed profile is dropped. It rejects a bad profile
    // before the cache is consulted, not just when a catalog is built.
    KELVO_TRY(model_catalog::Profile::parse(*profile));
    // Sorted keys and a fixed layout make the digest independent of how the recipe was written:
    // {"b":1,"a":2} and {"a":2,"b":1} give the same text and so the same hash.
    const std::string text = kelvo_base::legacy_json::dumps(
        *profile, {.sort_keys = true, .ensure_ascii = true, .layout = kelvo_base::legacy_json::DumpLayout::Compact});
    identity.append_new("profile_sha256", JsonValue(kelvo_base::hashing::sha256_hex(text)));
  }
  // Captures locals and parameters by reference, so it must not be kept beyond this call. An empty
  // `report` is allowed.
  const auto produce = [&]() -> Result<catalog_cache::Produced> {
    if (report) report("water", "Cataloguing water textures...");
    Catalog catalog = KELVO_TRY(profile != nullptr ? build_catalog_with_profile(romfs, *profile, cancel)
                                                   : build_catalog(romfs, cancel));
    return catalog_cache::Produced{std::move(catalog.text), JsonValue(std::move(catalog.summary))};
  };
  std::filesystem::path path =
      KELVO_TRY(catalog_cache::prepare_impl(data_root, "water", "water_textures.txt", std::move(identity), produce,
                                            /*tolerate_unreadable_receipt=*/true));
  return std::optional<std::filesystem::path>(std::move(path));
}

}  // namespace kelvo_assets::water
