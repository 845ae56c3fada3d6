#include "kelvo_native/shader.hpp"

#include <system_error>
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
  const auto identity = KELVO_TRY(kelvo_base::hashing::sha256_file(path, kelvo_base::CancelToken()));
  return kelvo_base::hashing::hex(identity.digest);
}

Result<std::vector<Path>> checked_files(const Path& package_root, const kelvo_base::JsonValue* member,
                                        std::string_view key, const kelvo_base::CancelToken& cancel) {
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
  const auto is_stage = [](std::string_view name) { return kelvo_base::leftovers::is_random_name(name, ".preparing-", ""); };
  kelvo_base::leftovers::remove_abandoned(parent, is_stage);
  os::OsError last = os::OsError::custom(os::IoClass::AlreadyExists, "too many temporary files exist");
  for (int attempt = 0; attempt < kStageNameAttempts; ++attempt) {
    auto marked = kelvo_base::leftovers::mark_new_name(parent, ".preparing-", "", 1);
    if (!marked) {
      last = marked.error();
      if (last.klass == os::IoClass::AlreadyExists) continue;
      break;
    }
    auto made = os::create_directory_new(marked->path);
    if (made) return TemporaryStage(std::move(marked->path), std::move(marked->mark));
    if (made.error().klass != os::IoClass::AlreadyExists) {
      last = made.error();
      break;
    }
  }
  return kelvo_base::fail(pyerr::io_failure(last, pyerr::os_error(last, parent)));
}

TemporaryStage::TemporaryStage(TemporaryStage&& other) noexcept
    : mark_(std::exchange(other.mark_, std::nullopt)), path_(std::exchange(other.path_, Path())) {}

TemporaryStage& TemporaryStage::operator=(TemporaryStage&& other) noexcept {
  if (this != &other) {
    remove();
    mark_ = std::exchange(other.mark_, std::nullopt);
    path_ = std::exchange(other.path_, Path());
  }
  return *this;
}

TemporaryStage::~TemporaryStage() { remove(); }

void TemporaryStage::remove() {
  if (!path_.empty()) (void)os::remove_tree(path_);
  path_.clear();
  mark_.reset();
}

Result<TemporaryStage> temporary_stage(const Path& parent) { return TemporaryStage::create(parent); }

void remove_stopped_stages(const Path& data_root) {
  const auto is_stage = [](std::string_view name) { return kelvo_base::leftovers::is_random_name(name, ".preparing-", ""); };
  std::error_code ec;
  for (std::filesystem::directory_iterator it(data_root / "shader-seeds", ec), end; !ec && it != end; it.increment(ec)) {
    const auto attributes = os::attributes_nofollow(it->path());
    if (attributes && attributes->is_directory && !attributes->is_link)
      kelvo_base::leftovers::remove_abandoned(it->path(), is_stage);
  }
}

kelvo_base::Status create_directory(const Path& path) {
  auto made = os::create_directories(path);
  if (!made) return kelvo_base::fail(pyerr::io_failure(made.error(), pyerr::os_error(made.error(), path)));
  return {};
}

Result<std::string> atomic_copy(const Path& source, const Path& destination) {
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
  if (auto flushed = temp->flush(); !flushed) {
    return kelvo_base::fail(KelvoError::io("Cannot write " + os::path_to_utf8(destination), flushed.error()));
  }
  temp->close();
  if (auto renamed = kelvo_base::fsutil::replace_file(temp->path(), destination); !renamed) {
    return kelvo_base::fail(KelvoError::io("Cannot replace " + os::path_to_utf8(destination), renamed.error()));
  }
  temp->release();
  return kelvo_base::hashing::hex(copied.digest);
}

}  // namespace kelvo_native::shader
