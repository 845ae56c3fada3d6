#pragma once
// The shader preparations of an installation: the portable shader seed that the runtime loads
// its PICA programs from, and the renderer pass shaders compiled into the installation's
// renderer cache; with the support both share (checked tool runs, staging folders, digests).
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_base/cancel.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/leftovers.hpp"
#include "kelvo_native/services.hpp"

namespace kelvo_native::shader {

using kelvo_base::Result;
using Path = std::filesystem::path;

// A refusal of a package's preparation section: kind ArtifactIntegrity and nothing else set.
kelvo_base::KelvoError contract(std::string message);

// An error passes through; exit code 0 is success; any other code is PreparationFailed with
// "Shader preparation failed: " and the last 4000 characters of standard error (of standard
// output when standard error is empty).
kelvo_base::Status checked_run(const Result<services::NativeOutput>& run);

// The file's SHA-256 as 64 lowercase hex digits; a file that cannot be opened fails with the
// legacy open text.
Result<std::string> file_sha256(const Path& path);

// The checked paths of a list of artifact records; an absent member gives an empty list.
Result<std::vector<Path>> checked_files(const Path& package_root, const kelvo_base::JsonValue* member,
                                        std::string_view key, const kelvo_base::CancelToken& cancel);

// A folder ".preparing-" + 6 random letters or digits created in a parent folder, removed
// with everything in it when the owner lets it go. Its owner mark (the folder's name + ".lock"
// beside it) is held from before the folder is made until after it is gone, and making one
// first removes the staging folders that stopped runs left in that parent.
class TemporaryStage {
 public:
  static Result<TemporaryStage> create(const Path& parent);
  TemporaryStage(TemporaryStage&& other) noexcept;
  TemporaryStage& operator=(TemporaryStage&& other) noexcept;
  TemporaryStage(const TemporaryStage&) = delete;
  TemporaryStage& operator=(const TemporaryStage&) = delete;
  ~TemporaryStage();
  const Path& path() const { return path_; }
  // Removes the folder now; failures are ignored.
  void remove();

 private:
  TemporaryStage(Path path, kelvo_base::leftovers::OwnerMark mark) : mark_(std::move(mark)), path_(std::move(path)) {}
  std::optional<kelvo_base::leftovers::OwnerMark> mark_;
  Path path_;
};
Result<TemporaryStage> temporary_stage(const Path& parent);

// Removes the staging folders that stopped shader tools left in the data root's
// "shader-seeds" folders; a running tool holds its mark and keeps its folder.
void remove_stopped_stages(const Path& data_root);

// Creates the folder and its missing parents; a failure is worded with the folder.
kelvo_base::Status create_directory(const Path& path);

// Copies the source over the destination through a temporary sibling, hashing while copying;
// the destination is untouched or wholly replaced. Gives the copy's SHA-256.
Result<std::string> atomic_copy(const Path& source, const Path& destination);

// The portable shader seed of an installation: the release's pack, or one compiled from its
// shader inventories (and transferable caches), kept under the data root's "shader-seeds" by
// the key of what it was made from and reused while its receipt matches. None when the title
// has no such section.
Result<std::optional<Path>> prepare_shader_seed(const services::NativeServices& services, const Path& package_root,
                                                const Path& data_root, const kelvo_base::JsonObject& entry,
                                                const services::ProgressFn& progress);

// The renderer pass compiler's result file, accepted when it says every module of the
// requested cache folder is there and persisted (then marked "complete"); else
// PreparationFailed, or the error of reading it.
Result<kelvo_base::JsonObject> renderer_result(const Path& manifest, const Path& cache);

// The renderer pass shaders of an installation: the release's compiler fills the renderer
// cache folder, and the checked outcome is kept as "shader-seeds/renderer-preparation/
// latest.json" in the data root and returned. A failed or doubtful compiler run gives a
// "failed" record, not an error. None when the title has no compiler for it.
Result<std::optional<kelvo_base::JsonObject>> prepare_renderer_shader_cache(const services::NativeServices& services,
                                                                            const Path& package_root,
                                                                            const Path& data_root,
                                                                            const kelvo_base::JsonObject& entry,
                                                                            const Path& cache_directory,
                                                                            const services::ProgressFn& progress);

}  // namespace kelvo_native::shader
