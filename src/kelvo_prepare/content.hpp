#pragma once
// A title's inputs verified against its revision recipe, the prepared title folder made from
// them (content index "content.tap", title state "kelvo-state.json", process manifest), and a
// prepared folder loaded back and proved whole before anything uses it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_base/cancel.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_prepare/wide_int.hpp"

namespace kelvo_prepare::hash_cache {
class HashCache;
}
namespace kelvo_catalog::family {
struct InputPaths;  // kelvo_catalog/family.hpp: the borrowed paths of code, exheader, romfs
}

namespace kelvo_prepare::content {

// ---- Verification ----------------------------------------------------------------------

struct VerifiedInput {
  std::string kind;  // "code", "exheader", "romfs", or the HD UI texture pack's name
  std::filesystem::path path;  // resolved
  std::uint64_t bytes = 0;
  std::string sha256;  // 64 lowercase hex digits

  // {"path", "bytes", "sha256"}; the kind is the key its caller files it under.
  kelvo_base::Result<kelvo_base::JsonObject> as_json() const;
  // VerifiedInput { kind: "code", path: "...", bytes: 1, sha256: "..." }
  std::string debug_text() const;
};

struct VerifiedInputs {
  VerifiedInput code;
  VerifiedInput exheader;
  VerifiedInput romfs;
  std::optional<VerifiedInput> hd_ui_pack;
};

using InputPaths = kelvo_catalog::family::InputPaths;

// Decides whether inputs that are not the recipe's exact files still belong to its content
// family.
using DataCompatibilityVerifier =
    std::function<kelvo_base::Status(const kelvo_base::JsonObject& recipe, const InputPaths& paths)>;

// The verifier of the install pipeline: the recipe's "execution" content-family check, with
// the identity it measures discarded.
DataCompatibilityVerifier execution_family_verifier(const kelvo_base::CancelToken& cancel);

// What the recipe says of the HD UI texture pack: its name and its SHA-256.
struct PackContract {
  std::string name;
  std::string sha256;
};

struct HdUiPackRequest {
  std::filesystem::path archive;
  std::optional<PackContract> contract;  // none when the recipe has no contract for the pack
};

// Checks code, exheader and romfs against the recipe's "inputs" contracts (size, then SHA-256
// through the cache), or, when the recipe names a content family and the files are not its
// exact ones, lets the verifier decide and takes the files' own identities as the contracts.
// Each input is read at most once. The cache is saved before a successful return.
kelvo_base::Result<VerifiedInputs> verify_sources(const kelvo_base::JsonObject& recipe, const InputPaths& paths,
                                                  hash_cache::HashCache& cache,
                                                  const DataCompatibilityVerifier& verifier,
                                                  const std::optional<HdUiPackRequest>& pack,
                                                  const kelvo_base::CancelToken& cancel);

// One input against its contract object ("bytes", "sha256").
kelvo_base::Result<VerifiedInput> verify_input(std::string_view kind, const std::filesystem::path& path,
                                               const kelvo_base::JsonObject& contract, hash_cache::HashCache& cache,
                                               const kelvo_base::CancelToken& cancel);

// The path names a regular file (links followed) and its last component is not itself a
// link. Callers pass the path as they were given it: once resolved, a link is gone.
bool is_regular_file(const std::filesystem::path& path);

// ---- Prepared title folder -------------------------------------------------------------

inline constexpr std::string_view kContentIndexFormat = "ostrelin_content_index_v1";
inline constexpr std::string_view kStateFormat = "ostrelin_kelvo_state_v1";
inline constexpr std::string_view kManifestRelativeMode = "manifest_relative_v1";
inline constexpr std::string_view kToolVersion = "0.5.0";

// Builds the process manifest from (exheader, code, romfs); by default
// process_manifest::build_manifest. The install pipeline passes one that hashes through the
// cache it verified the inputs with, so that preparing reads the code no second time.
using ManifestBuilder = std::function<kelvo_base::Result<kelvo_base::JsonValue>(
    const std::filesystem::path& exheader, const std::filesystem::path& code, const std::filesystem::path& romfs,
    const kelvo_base::CancelToken& cancel)>;

struct PrepareResult {
  std::string status;  // "prepared" (created now) or "reused"
  std::filesystem::path directory;
  std::filesystem::path content_index;
  std::filesystem::path process_manifest;
  kelvo_base::JsonValue module_status;  // "not_built" when prepared; the state's own when reused

  // {"status", "directory", "content_index", "process_manifest", "module_status"}
  kelvo_base::Result<kelvo_base::JsonObject> as_json() const;
};

// Writes titles/<recipe id>/<key folder> from verified inputs: created when absent (built
// under a temporary name and published by one rename, so no half-written folder ever carries
// the title's name), reused when everything it would write is there and equal, refused when
// it differs. An existing folder is never changed.
kelvo_base::Result<PrepareResult> prepare_content(const kelvo_base::JsonObject& recipe, const VerifiedInputs& inputs,
                                                  const std::filesystem::path& titles,
                                                  const std::optional<VerifiedInput>& optional_input,
                                                  const ManifestBuilder& builder,
                                                  const kelvo_base::CancelToken& cancel);

// SHA-256 of "ostrelin-private-content-v1", NUL, the recipe id and the three inputs' digests,
// NUL-separated.
std::string content_key(std::string_view recipe_id, const VerifiedInputs& inputs);

// titles/<id>/<full key> when that folder exists (older layouts), else titles/<id>/<first 16>.
kelvo_base::Result<std::filesystem::path> title_directory(const std::filesystem::path& titles,
                                                          std::string_view recipe_id, std::string_view content_key);

// Removes, from one recipe's folder (titles/<id>), the staging folders of title folders
// (".<title folder name>-XXXXXX.tmp") that stopped preparations left, with their marks; a
// preparation that still runs holds its mark and keeps its folder.
void remove_abandoned_staging(const std::filesystem::path& recipe_folder);

// The title state of a newly prepared folder.
kelvo_base::JsonObject initial_state(std::string_view recipe_id, std::string_view content_key);

// Checks the built manifest against the verified inputs and the recipe and gives the title's
// two physical memory regions (linear heap, then VRAM) as {"physical_base", "guest_base",
// "bytes"} records.
kelvo_base::Result<kelvo_base::JsonArray> validate_process_manifest(const kelvo_base::JsonValue& manifest,
                                                                    const kelvo_base::JsonObject& recipe,
                                                                    const VerifiedInputs& inputs);

// A JSON integer of either sign, exactly; anything else (a float too) is "<name> is not an
// integer".
kelvo_base::Result<Int128> manifest_integer(const kelvo_base::JsonValue* value, std::string_view name);

// "existing Kelvo output is incomplete: " + the error's message, same kind, nothing else.
kelvo_base::KelvoError incomplete(const kelvo_base::KelvoError& error);

// Refuses, before anything is written, a titles folder so deep that a title's module file
// would pass the 259 characters Windows allows in a path (counted in UTF-16 units, as Windows
// counts them).
kelvo_base::Status check_title_path_length(const std::filesystem::path& titles,
                                           std::span<const std::string> recipe_ids, bool enabled);

// ---- Loading a prepared title ----------------------------------------------------------

struct PreparedContent {
  std::filesystem::path directory;
  kelvo_base::JsonObject index;  // content.tap
  kelvo_base::JsonObject state;  // kelvo-state.json
  std::vector<VerifiedInput> inputs;

  const VerifiedInput* input(std::string_view kind) const;
};

// Loads the folder and re-hashes the inputs of the kinds listed (none, "code", or all three).
kelvo_base::Result<PreparedContent> load_prepared_content(const std::filesystem::path& directory,
                                                          std::span<const std::string_view> kinds,
                                                          const kelvo_base::CancelToken& cancel);

// The text unchanged when it already starts with the prefix, else prefix + ": " + text.
std::string prefixed(std::string_view prefix, std::string_view text);

// The member's object, or null when the member is missing or not an object.
const kelvo_base::JsonObject* object_member(const kelvo_base::JsonObject& o, std::string_view key);

}  // namespace kelvo_prepare::content
