/*
 * Shared ground of the two shader preparations: it turns tool exits and file errors into the
 * project's errors, checks and hashes package files, and puts finished files in place. A
 * preparation makes a TemporaryStage inside its own folder, lets a tool write there, judges the
 * run with checked_run and keeps only what passed. The stage ties a folder to an owner mark, and
 * that pair is what lets a sweep tell a live run's folder from an abandoned one.
 */
#include "kelvo_native/shader.hpp"

#include <utility>

#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/leftovers.hpp"
#include "kelvo_base/os/file_status.hpp"
#include "kelvo_catalog/precompiled.hpp"
#include "kelvo_catalog/pyjson.hpp"
#include "kelvo_native/pyerr.hpp"

namespace kelvo_native::shader {

namespace {

namespace os = kelvo_base::os;
using kelvo_base::ErrorKind;
using kelvo_base::KelvoError;

constexpr std::size_t kShaderFailureTail = 4000;
constexpr int kStageNameAttempts = 65536;
// Creation and both sweeps must use this same prefix, or folders of stopped runs would no longer
// be found.
constexpr std::string_view kStagePrefix = ".preparing-";

}  // namespace

KelvoError contract(std::string message) { return KelvoError::make(ErrorKind::ArtifactIntegrity, std::move(message)); }

kelvo_base::Status checked_run(const Result<services::NativeOutput>& run) {
  if (!run) return kelvo_base::fail(run.error());
  if (run->returncode == 0) return {};
  const std::string& shown = run->stderr_text.empty() ? run->stdout_text : run->stderr_text;
  return kelvo_base::fail(KelvoError::make(ErrorKind::PreparationFailed,
                                           "Shader preparation failed: " + pyerr::tail(shown, kShaderFailureTail)));
}

Result<std::string> file_sha256(const Path& path) {
  {
    // Only a regular file has an end to hash to; a FIFO would hold the open itself.
    auto opened = os::File::open_read_regular(path);
    if (!opened) return kelvo_base::fail(pyerr::io_failure(opened.error(), pyerr::open_error(opened.error(), path)));
  }
  // The probe handle above is closed by now; hashing opens the path itself, with a fresh token
  // that nobody cancels.
  const auto identity = KELVO_TRY(kelvo_base::hashing::sha256_file(path, kelvo_base::CancelToken()));
  return kelvo_base::hashing::hex(identity.digest);
}

Result<std::vector<Path>> checked_files(const Path& package_root, const kelvo_base::JsonValue* member,
                                        std::string_view key, const kelvo_base::CancelToken& cancel) {
  // The first record that fails its check fails the whole list. Record order is kept, and the seed
  // key depends on it.
  std::vector<Path> out;
  if (member == nullptr) return out;
  const auto records = KELVO_TRY(kelvo_catalog::pyjson::list(*member, key));
  out.reserve(records.size());
  for (const auto& record : records) {
    out.push_back(KELVO_TRY(kelvo_catalog::precompiled::checked_file(package_root, record, cancel)));
  }
  return out;
}

Result<TemporaryStage> TemporaryStage::create(const Path& parent) {
  kelvo_base::leftovers::remove_abandoned_named(parent, kStagePrefix, "");
  auto made = kelvo_base::leftovers::make_marked_folder(parent, kStagePrefix, "", kStageNameAttempts);
  if (!made) return kelvo_base::fail(pyerr::io_failure(made.error(), pyerr::os_error(made.error(), parent)));
  return TemporaryStage(std::move(made->path), std::move(made->mark));
}

// A moved-from optional still holds a value, so both members are exchanged for empty ones; the
// source's destructor then has nothing to remove.
TemporaryStage::TemporaryStage(TemporaryStage&& other) noexcept
    : mark_(std::exchange(other.mark_, std::nullopt)), path_(std::exchange(other.path_, Path())) {}

TemporaryStage& TemporaryStage::operator=(TemporaryStage&& other) noexcept {
  if (this != &other) {
    // The folder owned so far goes before the other's is taken over. Without the self-assignment
    // test this would delete the very folder being kept.
    remove();
    mark_ = std::exchange(other.mark_, std::nullopt);
    path_ = std::exchange(other.path_, Path());
  }
  return *this;
}

TemporaryStage::~TemporaryStage() { remove(); }

// The tree goes while the mark is still held, so no sweep competes for it. Clearing the path makes
// a second call, such as the destructor's after an explicit remove, do nothing.
void TemporaryStage::remove() {
  if (!path_.empty()) (void)os::remove_tree(path_);
  path_.clear();
  mark_.reset();
}

Result<TemporaryStage> temporary_stage(const Path& parent) { return TemporaryStage::create(parent); }

void remove_stopped_stages(const Path& data_root) {
  // Stages lie one level down, in a seed's key folder or in "renderer-preparation", so each
  // subfolder is swept rather than "shader-seeds" itself.
  for (const Path& seeds : kelvo_base::leftovers::subfolders(data_root / "shader-seeds"))
    kelvo_base::leftovers::remove_abandoned_named(seeds, kStagePrefix, "");
}

kelvo_base::Status create_directory(const Path& path) {
  auto made = os::create_directories(path);
  if (!made) return kelvo_base::fail(pyerr::io_failure(made.error(), pyerr::os_error(made.error(), path)));
  return {};
}

Result<std::string> atomic_copy(const Path& source, const Path& destination) {
  // A bare file name has an empty parent, which stands for the current folder. The temporary file
  // must share the destination's folder so that the final rename stays on one file system.
  const Path folder = destination.has_parent_path() ? destination.parent_path() : Path(".");
  auto input = os::File::open_read(source);
  if (!input) return kelvo_base::fail(pyerr::io_failure(input.error(), pyerr::open_error(input.error(), source)));
  auto temp = kelvo_base::fsutil::TempSibling::create_in(folder);
  if (!temp) return kelvo_base::fail(pyerr::io_failure(temp.error(), pyerr::os_error(temp.error(), folder)));
  kelvo_base::hashing::FileReader reader(*input);
  kelvo_base::hashing::FileWriter writer(temp->file());
  // Any failure below drops the temporary file with `temp`.
  const auto copied = KELVO_TRY(
      kelvo_base::hashing::copy_hashing(reader, &writer, kelvo_base::hashing::kNoLimit, kelvo_base::CancelToken()));
  // Flushing before the rename reports a write error while the old destination still stands.
  if (auto flushed = temp->flush(); !flushed) {
    return kelvo_base::fail(KelvoError::io("Cannot write " + os::path_to_utf8(destination), flushed.error()));
  }
  temp->close();
  if (auto renamed = kelvo_base::fsutil::replace_file(temp->path(), destination); !renamed) {
    return kelvo_base::fail(KelvoError::io("Cannot replace " + os::path_to_utf8(destination), renamed.error()));
  }
  // Let go only once the rename has succeeded; on the early returns above, the guard still owns
  // the file.
  temp->release();
  return kelvo_base::hashing::hex(copied.digest);
}

}  // namespace kelvo_native::shader
