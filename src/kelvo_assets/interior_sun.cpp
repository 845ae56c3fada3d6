/*
 * Checks that the interior-sun shell files in the renderer cache match the current inputs, and
 * runs the prebuild service when no recorded state proves it. The inputs form an identity whose
 * digest names a state file under the data root. prepare_interior_sun first tries that state, then
 * one left by the same inputs for another cache place, and last a build. On all three ways outputs
 * checks the manifest and hashes the shell files it names; an existing state counts only if that
 * map equals the recorded one. A new state is written after outputs has succeeded, so a failed
 * build records nothing.
 */
#include "kelvo_assets/interior_sun.hpp"

#include <algorithm>
#include <array>
#include <system_error>
#include <vector>

#include "kelvo_assets/le_fields.hpp"
#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/leftovers.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/file_status.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_base/os/read_exactly.hpp"
#include "kelvo_base/pyvalue.hpp"
#include "kelvo_catalog/path_safety.hpp"

namespace kelvo_assets::interior_sun {

namespace {

namespace fs = std::filesystem;
namespace os = kelvo_base::os;
using kelvo_base::ErrorKind;
using kelvo_base::JsonArray;
using kelvo_base::JsonValue;

constexpr std::size_t kHeaderSize = 40;
constexpr std::size_t kFailureTail = 4000;
constexpr std::string_view kReusing = "Reusing offline interior sun...";

// Whether every component of `prefix` equals the component of `p` at its place.
bool sun_starts_with(const Path& p, const Path& prefix) {
  // Compares whole components, so /data/ab does not start with /data/a although its text does.
  auto a = p.begin();
  for (auto b = prefix.begin(); b != prefix.end(); ++b, ++a) {
    if (b->empty()) continue;  // a trailing separator
    if (a == p.end() || *a != *b) return false;
  }
  return true;
}

// Whether the last components of `p` are those of `suffix`.
bool sun_ends_with(const Path& p, const Path& suffix) {
  std::vector<Path> a(p.begin(), p.end()), b(suffix.begin(), suffix.end());
  while (!a.empty() && a.back().empty()) a.pop_back();
  while (!b.empty() && b.back().empty()) b.pop_back();
  // Keeps the reversed comparison below from running past the front of a.
  if (b.size() > a.size()) return false;
  return std::equal(b.rbegin(), b.rend(), a.rbegin());
}

// The components of `p` below `base`, compared by their keys; none when `p` does not lie below
// `base`.
std::optional<Path> sun_relative(const Path& p, const Path& base) {
  const Path key = path_key(p), base_key = path_key(base);
  if (!sun_starts_with(key, base_key)) return std::nullopt;
  // For base /data and path /data/cache/sun, the root and data make skip 2, and the result is
  // cache/sun. Equal paths give an empty path, which the caller tests for.
  std::size_t skip = 0;
  for (const auto& part : base_key)
    if (!part.empty()) ++skip;
  Path rest;
  std::size_t i = 0;
  for (const auto& part : key) {
    if (i++ < skip || part.empty()) continue;
    // Built from the key's components, so the result is fit for comparison with other keys, as in
    // sun_ends_with, rather than for opening files.
    rest /= part;
  }
  return rest;
}

// Uppercase digits are refused: fingerprints become part of file names, and parse_fingerprint
// handles just these two ranges.
bool lower_hex(std::string_view text, std::size_t digits) {
  return text.size() == digits &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::uint64_t parse_fingerprint(std::string_view text) {
  std::uint64_t v = 0;
  // Expects text that lower_hex accepted. The first digit ends up highest: 1f gives 1, then 1 * 16
  // + 15 = 31.
  for (char c : text) v = v << 4 | static_cast<std::uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  return v;
}

bool integer_in(const JsonValue& v, std::uint64_t low, std::uint64_t high) {
  // Both bounds are included; a value that is not an unsigned integer fails instead of being
  // converted.
  auto n = v.is_uint() ? v.as_u64() : std::nullopt;
  return n && *n >= low && *n <= high;
}

// The members of a manifest that this module relies on, before any room result is looked at.
bool manifest_members_hold(const JsonObject& manifest, const Path& cache) {
  using kelvo_base::pyvalue::get;
  const std::string* format = get(manifest, "format").as_string();
  if (!format || *format != kManifestFormat) return false;
  if (!kelvo_base::pyvalue::py_eq(get(manifest, "criterion_version"), JsonValue(kCriterionVersion))) return false;
  if (get(manifest, "game_booted") != JsonValue(false)) return false;
  const std::string* named = get(manifest, "cache_directory").as_string();
  // Compared by resolved key, not by the text as written. relocation_candidate must rewrite this
  // member before it calls outputs, or a manifest from the old place would fail here.
  if (!named || path_key(resolve(os::path_from_utf8(*named))) != path_key(cache)) return false;
  if (!integer_in(get(manifest, "rooms"), 1, kMaxRooms)) return false;
  const JsonArray* entries = get(manifest, "entries").as_array();
  // Once this holds, outputs may use entries as an array without testing it again.
  return entries && !entries->empty() && entries->size() <= kMaxRoomResults;
}

// The checks of one shadow-shell file before it is hashed.
kelvo_base::Status check_shell(const Path& file_path, std::uint64_t fingerprint, bool interior) {
  const std::string shown = os::path_to_utf8(file_path);
  auto status = os::status_follow(file_path);
  if (!status) return kelvo_base::fail(KelvoError::io("Cannot read " + shown, std::move(status.error())));
  const std::uint64_t size = status->size;
  if (size < kMinShellSize || size > kMaxShellSize) return kelvo_base::fail(invalid("Invalid interior-sun cache size"));
  // Opened as the bounded reader opens: a FIFO put at the name after the test above is refused,
  // not waited on.
  auto file = os::File::open_read_regular(file_path);
  if (!file) return kelvo_base::fail(KelvoError::io("Cannot read " + shown, std::move(file.error())));
  std::array<std::uint8_t, kHeaderSize> h{};
  auto got = os::read_exactly(*file, h.data(), h.size());
  if (!got) return kelvo_base::fail(KelvoError::io("Cannot read " + shown, std::move(got.error())));
  const std::uint32_t a = le32(&h[24]), b = le32(&h[28]);
  // The header must agree with the file's name in both fingerprint and interior flag, and its two
  // counts must account for the size exactly: a = 2 and b = 1 need kMinShellSize + 24 + 20 bytes.
  // The ull factors keep that sum in 64 bits. A short read fails on the first test.
  const bool header_holds = *got == kHeaderSize && h[0] == 'R' && h[1] == 'S' && h[2] == 'S' && h[3] == 'H' &&
                            le32(&h[4]) == 3 && le64(&h[8]) == fingerprint && le32(&h[16]) == 64 &&
                            le32(&h[20]) == 512 && a <= kMaxShellRecordsA && b <= kMaxShellRecordsB &&
                            le32(&h[32]) == (interior ? 1u : 0u) && le32(&h[36]) == 0 &&
                            size == kMinShellSize + 12ull * a + 20ull * b;
  if (!header_holds) return kelvo_base::fail(invalid("Invalid interior-sun cache header"));
  return {};
}

std::string identity_digest(const JsonObject& identity) {
  kelvo_base::legacy_json::DumpOptions options;
  // Sorting the keys makes the digest independent of insertion order. These options help decide
  // the state file's name: with others, existing states would no longer be found under it.
  options.sort_keys = true;
  options.ensure_ascii = true;
  options.layout = kelvo_base::legacy_json::DumpLayout::Spaced;
  return kelvo_base::hashing::sha256_hex(kelvo_base::legacy_json::dumps(JsonValue(identity), options));
}

JsonObject with_reused(JsonObject result, bool reused) {
  // The callers add this to the returned object after any state has been written, so the flag
  // describes the run and is not stored by it.
  result.insert_or_assign("receipt_reused", reused);
  return result;
}

// The last `count` characters (code points) of a text.
std::string character_tail(const std::string& text, std::size_t count) {
  std::size_t start = text.size();
  std::size_t seen = 0;
  while (start > 0 && seen < count) {
    --start;
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted, so the cut falls
    // on a first byte. For a count of 1, a text ending in é steps over 0xA9 and stops at 0xC3.
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) ++seen;
  }
  return text.substr(start);
}

struct Inputs {
  Path cache;       // resolved
  Path data_root;   // resolved
  Path state_folder;
  Path state_file;
  JsonObject identity;
};

// A state recorded for this identity whose caches are all still as recorded.
std::optional<JsonObject> reusable(const Inputs& in, const kelvo_base::CancelToken& cancel) {
  auto state = kelvo_base::fsutil::load_json_object(in.state_file, kStateLimit);
  // A missing or unreadable state is no error; the caller goes on to the next way.
  if (!state) return std::nullopt;
  using kelvo_base::pyvalue::get;
  // The file name is already a digest of the identity; comparing the full value also catches a
  // state whose content does not belong to its name.
  if (!kelvo_base::pyvalue::py_eq(get(*state, "identity"), JsonValue(in.identity))) return std::nullopt;
  const JsonObject* result = get(*state, "result").as_object();
  if (!result) return std::nullopt;
  // Checks and hashes the recorded shells anew, so a changed or missing one makes the state
  // unusable. An error here is not passed on.
  auto fresh = outputs(*result, in.cache, cancel);
  if (!fresh || !kelvo_base::pyvalue::py_eq(get(*state, "outputs"), JsonValue(*fresh))) return std::nullopt;
  return *result;
}

// The state of the same inputs written before the data root (holding the cache folder) moved:
// its path and its result rewritten for the cache folder's new place.
std::optional<std::pair<Path, JsonObject>> relocation_candidate(const Inputs& in, const Path& relative_cache,
                                                                const kelvo_base::CancelToken& cancel) {
  std::error_code ec;
  fs::directory_iterator it(in.state_folder, ec);
  if (ec) return std::nullopt;
  std::vector<Path> candidates;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An entry that cannot be read is skipped; the listing goes on with the next one where the
    // system can go on past it.
    if (ec) {
      ec.clear();
      continue;
    }
    const Path& p = it->path();
    if (p.extension() == ".json") candidates.push_back(p);
  }
  // Directory order is unspecified; sorting makes the choice repeatable when several states fit.
  std::sort(candidates.begin(), candidates.end());

  JsonObject identity_rest = in.identity;
  // The cache folder is the one member that may differ after a move, so the rest must match in
  // full.
  identity_rest.erase("cache_directory");
  const std::string cache_text = os::path_to_utf8(in.cache);
  using kelvo_base::pyvalue::get;
  for (const Path& candidate : candidates) {
    auto state = kelvo_base::fsutil::load_json_object(candidate, kStateLimit);
    if (!state) continue;
    const JsonObject* identity = get(*state, "identity").as_object();
    if (!identity) continue;
    JsonObject rest = *identity;
    const JsonValue* old_cache = rest.find("cache_directory");
    const std::string* old_text = old_cache ? old_cache->as_string() : nullptr;
    if (!old_text) continue;
    // old_text points into rest, so the key must be made before the erase below removes that
    // member.
    const Path old_key = path_key(os::path_from_utf8(*old_text));
    rest.erase("cache_directory");
    if (!kelvo_base::pyvalue::py_eq(JsonValue(rest), JsonValue(identity_rest))) continue;
    // The old cache must lie elsewhere and end in the same path below the data root. With the
    // cache now at /new/data/cache/sun and cache/sun as the relative path, a state naming
    // /old/data/cache/sun fits and one naming /old/sun does not.
    if (old_key == path_key(in.cache) || !sun_ends_with(old_key, relative_cache)) continue;
    const JsonObject* result = get(*state, "result").as_object();
    if (!result) continue;
    JsonObject moved = *result;
    moved.insert_or_assign("cache_directory", cache_text);
    auto fresh = outputs(moved, in.cache, cancel);
    // The recorded map is keyed by paths relative to the cache, so it stays comparable after the
    // move.
    if (!fresh || !kelvo_base::pyvalue::py_eq(get(*state, "outputs"), JsonValue(*fresh))) continue;
    return std::make_pair(candidate, std::move(moved));
  }
  return std::nullopt;
}

JsonObject state_document(const JsonObject& identity, JsonObject outputs_map, JsonObject result) {
  JsonObject state;
  state.insert_or_assign("identity", identity);
  state.insert_or_assign("outputs", std::move(outputs_map));
  state.insert_or_assign("result", std::move(result));
  return state;
}

// The staging folders of builds: this prefix and 6 random letters or digits.
constexpr std::string_view kStagingPrefix = ".preparing-";

// The staging folder of one build, removed with everything in it when the build ends. Its
// mark beside it tells other builds that this one still runs; a build first removes the
// staging folders of builds that were stopped.
class SunStaging {
 public:
  static Result<SunStaging> create_in(const Path& folder) {
    kelvo_base::leftovers::remove_abandoned_named(folder, kStagingPrefix, "");
    auto made = kelvo_base::leftovers::make_marked_folder(folder, kStagingPrefix, "");
    if (!made) return kelvo_base::fail(KelvoError::io("Cannot write in " + os::path_to_utf8(folder), std::move(made).error()));
    return SunStaging(std::move(made->path), std::move(made->mark));
  }
  // Clearing the source's path keeps its destructor from deleting the folder that now belongs to
  // the new object.
  SunStaging(SunStaging&& o) noexcept : mark_(std::move(o.mark_)), path_(std::move(o.path_)) { o.path_.clear(); }
  SunStaging& operator=(SunStaging&&) = delete;
  // The folder goes first, its mark after it.
  ~SunStaging() {
    if (!path_.empty()) (void)os::remove_tree(path_);
  }
  const Path& path() const { return path_; }

 private:
  SunStaging(Path p, kelvo_base::leftovers::OwnerMark mark) : mark_(std::move(mark)), path_(std::move(p)) {}
  kelvo_base::leftovers::OwnerMark mark_;
  Path path_;
};

Result<JsonObject> build(InteriorSunService& service, const Inputs& in, const Path& romfs,
                         const std::optional<Path>& mask_table, const Report& report,
                         const kelvo_base::CancelToken& cancel) {
  if (auto made = os::create_directories(in.state_folder); !made)
    return kelvo_base::fail(KelvoError::io("Cannot create " + os::path_to_utf8(in.state_folder), std::move(made.error())));
  if (report) report(kStage, "Preparing interior sun from your ROM (offline)...");
  SunStaging staging = KELVO_TRY(SunStaging::create_in(in.state_folder));
  PrebuildCommand command;
  command.romfs = resolve(romfs);
  command.renderer_cache_directory = in.cache;
  // The manifest lies in staging, so it must be loaded before staging goes out of scope; the
  // shells are looked for in the cache itself.
  command.manifest = staging.path() / "result.json";
  if (mask_table) command.mask_table = resolve(*mask_table);
  const PrebuildOutput run = KELVO_TRY(service.prebuild(command, cancel));
  if (run.status != 0) {
    const std::string& said = run.stderr_text.empty() ? run.stdout_text : run.stderr_text;
    return kelvo_base::fail(invalid("Interior-sun preparation failed: " + character_tail(said, kFailureTail)));
  }
  JsonObject manifest = KELVO_TRY(kelvo_base::fsutil::load_json_object(command.manifest, kStateLimit));
  // Validated before the state is written, so a prebuild that reports success with bad or missing
  // shells leaves no state behind.
  JsonObject map = KELVO_TRY(outputs(manifest, in.cache, cancel));
  // Taken now because map is moved into the state below. Rooms that share a shell count once.
  const std::size_t caches = map.size();
  KELVO_TRY(kelvo_base::fsutil::atomic_write_json(in.state_file, JsonValue(state_document(in.identity, std::move(map), manifest))));
  if (report) {
    report(kStage, "Interior sun ready: " + std::to_string(caches) + " caches (" + py_str(manifest.find("precomputed")) +
                       " from the release table), " + py_str(manifest.find("fallback")) + " native fallbacks");
  }
  return with_reused(std::move(manifest), false);
}

}  // namespace

KelvoError invalid(std::string message) { return KelvoError::make(ErrorKind::PreparationFailed, std::move(message)); }

Path resolve(const Path& p) { return kelvo_catalog::paths::resolve(p); }

// Used for comparisons; files are opened by their own path, not by the key.
Path path_key(const Path& p) { return os::path_from_utf8(kelvo_catalog::paths::component_key(os::path_to_utf8(p))); }

std::string py_str(const JsonValue* value) {
  // An absent member is shown as 0.
  if (!value) return "0";
  if (value->is_array() || value->is_object()) {
    kelvo_base::legacy_json::DumpOptions compact;
    compact.sort_keys = false;
    compact.ensure_ascii = false;
    compact.layout = kelvo_base::legacy_json::DumpLayout::Compact;
    return kelvo_base::legacy_json::dumps(*value, compact);
  }
  return kelvo_base::pyvalue::py_str(*value);
}

std::string shell_path(std::string_view fingerprint, bool interior) {
  return "shadow-shells/" + std::string(fingerprint) + (interior ? ".bin" : "-exterior.bin");
}

Result<JsonObject> outputs(const JsonObject& manifest, const Path& cache, const kelvo_base::CancelToken& cancel) {
  if (!manifest_members_hold(manifest, cache)) return kelvo_base::fail(invalid("Invalid interior-sun prebuild manifest"));
  using kelvo_base::pyvalue::get;
  const Path cache_key = path_key(cache);
  JsonObject map;
  for (const JsonValue& entry : *manifest.find("entries")->as_array()) {
    static const JsonObject kNoMembers;
    const JsonObject& room = entry.as_object() ? *entry.as_object() : kNoMembers;
    const std::string* status = get(room, "status").as_string();
    if (!status || (*status != "hit" && *status != "built" && *status != "precomputed" && *status != "fallback"))
      return kelvo_base::fail(invalid("Invalid interior-sun room result"));
    // A fallback room has no shell: it needs a reason and adds nothing to the map, so a manifest
    // of fallbacks alone gives an empty map and still succeeds.
    if (*status == "fallback") {
      const std::string* reason = get(room, "reason").as_string();
      if (!reason || reason->empty()) return kelvo_base::fail(invalid("Unexplained interior-sun fallback"));
      continue;
    }
    const std::string* fingerprint = get(room, "fingerprint").as_string();
    const std::optional<bool> interior = get(room, "interior").as_bool();
    if (!fingerprint || !lower_hex(*fingerprint, 16) || !interior)
      return kelvo_base::fail(invalid("Invalid interior-sun cache identity"));
    const std::string* relative = get(room, "path").as_string();
    // The path is derived again from fingerprint and flag, so the manifest cannot point at a file
    // of another name.
    if (!relative || *relative != shell_path(*fingerprint, *interior))
      return kelvo_base::fail(invalid("Invalid interior-sun cache path"));
    const Path joined = cache / os::path_from_utf8(*relative);
    std::error_code ec;
    // It is the resolved path that must lie under the cache, not just the joined text. The error
    // code makes a failed lookup count as missing instead of throwing.
    if (!sun_starts_with(path_key(resolve(joined)), cache_key) || !fs::is_regular_file(joined, ec))
      return kelvo_base::fail(invalid("Interior-sun cache is missing"));
    // Rooms may share a shell; it is checked and hashed once.
    if (map.contains(*relative)) continue;
    KELVO_TRY(check_shell(joined, parse_fingerprint(*fingerprint), *interior));
    const auto identity = KELVO_TRY(kelvo_base::hashing::sha256_file(joined, cancel));
    map.insert_or_assign(*relative, kelvo_base::hashing::hex(identity.digest));
  }
  return map;
}

Result<JsonObject> prepare_interior_sun(InteriorSunService& service, const Path& data_root, const Path& romfs,
                                        std::string_view romfs_sha256, const Path& renderer_cache_directory,
                                        const std::optional<Path>& mask_table, const Report& report,
                                        const kelvo_base::CancelToken& cancel) {
  if (!lower_hex(romfs_sha256, 64))
    return kelvo_base::fail(KelvoError::invalid("Invalid RomFS content identity"));
  Inputs in;
  in.cache = resolve(renderer_cache_directory);
  in.identity.insert_or_assign("romfs_sha256", std::string(romfs_sha256));
  in.identity.insert_or_assign("criterion_version", kCriterionVersion);
  in.identity.insert_or_assign("runtime_sha256", KELVO_TRY(service.runtime_sha256()));
  in.identity.insert_or_assign("cache_directory", os::path_to_utf8(in.cache));
  if (mask_table) {
    const auto masks = KELVO_TRY(kelvo_base::hashing::sha256_file(*mask_table, cancel));
    // Added only when a table is given, so runs with and without one have different identities.
    in.identity.insert_or_assign("mask_table_sha256", kelvo_base::hashing::hex(masks.digest));
  }
  in.data_root = resolve(data_root);
  in.state_folder = in.data_root / "interior-sun";
  // The identity must be complete here; a member added later would be missing from the file's
  // name.
  in.state_file = in.state_folder / (identity_digest(in.identity) + ".json");

  if (auto reused = reusable(in, cancel)) {
    if (report) report(kStage, kReusing);
    return with_reused(std::move(*reused), true);
  }

  // Applies when the cache lies inside the data root, since moving the root then moves both the
  // shells and the states.
  if (auto relative = sun_relative(in.cache, in.data_root); relative && !relative->empty()) {
    if (auto taken = relocation_candidate(in, *relative, cancel)) {
      auto& [old_state, moved] = *taken;
      if (report) report(kStage, kReusing);
      JsonObject map = KELVO_TRY(outputs(moved, in.cache, cancel));
      KELVO_TRY(kelvo_base::fsutil::atomic_write_json(in.state_file, JsonValue(state_document(in.identity, std::move(map), moved))));
      // Removed after the new state is in place, so a stop in between leaves both rather than
      // neither. A failed removal is ignored.
      if (old_state != in.state_file) (void)kelvo_base::fsutil::remove(old_state, false);
      return with_reused(std::move(moved), true);
    }
  }

  return build(service, in, romfs, mask_table, report, cancel);
}

}  // namespace kelvo_assets::interior_sun
