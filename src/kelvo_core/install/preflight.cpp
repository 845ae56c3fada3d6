/*
 * Measures how many bytes an install will need, compares that with the free space, and probes
 * whether a folder can be written. The caller gathers the figures with input_bytes and
 * shader_corpus_bytes, puts them in a StorageNeed and passes it with the free byte count to
 * check_storage. Sizes that cannot be read become "none" or 0, while a shortage or a failed probe
 * becomes an error carrying kind, subject, operation and reason. The functions share no state, and
 * only check_writable changes the disk.
 */
#include "kelvo_core/install/preflight.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <variant>

#include "kelvo_base/cancel.hpp"
#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/os/file_status.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_catalog/paths.hpp"
#include "kelvo_core/install/sources.hpp"
#include "kelvo_native/system.hpp"
#include "kelvo_prepare/paths.hpp"
#include "kelvo_rom/layout.hpp"

namespace kelvo_core::preflight {

namespace fs = std::filesystem;
namespace os = kelvo_base::os;
using kelvo_base::ErrorKind;
using kelvo_base::ErrorOperation;
using kelvo_base::ErrorReason;
using kelvo_base::KelvoError;
using kelvo_base::Subject;

namespace {

// The comparison subtracts instead of adding, because top - b cannot wrap while a + b can. With a
// at the maximum and b = 1, a is greater than top - 1, so the result stays at the maximum.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  return a > top - b ? top : a + b;
}

// The stored sizes of the code section and RomFS of the file's usable partition.
std::optional<std::uint64_t> measured_rom(os::File& file) {
  auto size = file.size();
  if (!size) return std::nullopt;
  // The token is a fresh one that no caller holds, so this scan cannot be cancelled from outside.
  auto found = kelvo_rom::layout::find_title_layout(file, *size, kelvo_base::CancelToken());
  if (!found) return std::nullopt;
  return add_saturating(found->code_size, found->romfs_size);
}

// All three files must be found: one failed lookup gives none, not a partial total that would
// understate the need.
std::optional<std::uint64_t> extracted_folder_bytes(const fs::path& folder) {
  std::uint64_t total = 0;
  for (const char* name : {"code.bin", "exheader.bin", "romfs.bin"}) {
    auto status = os::status_follow(folder / name);
    if (!status) return std::nullopt;
    total = add_saturating(total, status->size);
  }
  return total;
}

// The member at "/shader_preparation/pack/path" when it is a text.
const std::string* shader_pack_path(const kelvo_base::JsonValue& title) {
  // Walks one key per step and gives null as soon as a level is not an object or lacks the key.
  // The result points into the title, so it must not outlive the catalog it came from.
  const kelvo_base::JsonValue* at = &title;
  for (std::string_view key : {"shader_preparation", "pack", "path"}) {
    const auto* object = at->as_object();
    if (!object) return nullptr;
    at = object->find(key);
    if (!at) return nullptr;
  }
  return at->as_string();
}

std::string folder_text(const fs::path& p) { return os::path_to_utf8(p); }

}  // namespace

// Both additions saturate, since a wrapped sum would be small and let check_storage pass.
std::uint64_t StorageNeed::required() const { return add_saturating(add_saturating(input, graphics), margin); }

std::optional<std::uint64_t> input_bytes(const install::InstallSource& source) {
  const auto& kind = source.kind();
  if (const auto* rom = std::get_if<install::InstallSource::Rom>(&kind)) {
    // Never waits on a FIFO or measures a device given as the ROM; recognition refuses them.
    auto file = os::File::open_read_regular(kelvo_prepare::paths::expanduser(rom->path));
    if (!file) return std::nullopt;
    return measured_rom(*file);
  }
  if (const auto* folder = std::get_if<install::InstallSource::Directory>(&kind))
    return extracted_folder_bytes(kelvo_prepare::paths::expanduser(folder->path));
  // Only the open ROM is left here. std::get throws if the variant holds something else, so a new
  // kind of source needs its own branch above.
  auto copy = std::get<install::InstallSource::OpenRom>(kind).file.duplicate();
  if (!copy) return std::nullopt;
  return measured_rom(*copy);
}

std::uint64_t shader_corpus_bytes(const kelvo_base::JsonObject& catalog, const fs::path& package_root) {
  const auto* titles_value = catalog.find("titles");
  const auto* titles = titles_value ? titles_value->as_array() : nullptr;
  if (!titles) return 0;
  // Takes the maximum, not the sum: packs of 300 and 500 bytes give 500. Titles without a usable
  // pack path are skipped and do not fail the estimate.
  std::uint64_t largest = 0;
  for (const auto& title : *titles) {
    const std::string* relative = shader_pack_path(title);
    if (!relative) continue;
    auto path = kelvo_catalog::paths::join_posix(package_root, *relative);
    if (!path) continue;
    auto status = os::status_follow(*path);
    if (status && status->size > largest) largest = status->size;
  }
  return largest;
}

std::string format_bytes(std::uint64_t bytes) {
  // 1 byte gives "1 MB" through the ceiling and 536870912 gives "512 MB". The unit is chosen
  // before rounding, so 1023.5 MiB prints as "1024 MB". From 1024 MiB up the decimal is rounded to
  // nearest: 1610612736 gives "1.5 GB".
  const double mib = static_cast<double>(bytes) / 1048576.0;
  if (mib < 1024.0) {
    // Below 2^10 the rounded value is exact as an integer.
    return std::to_string(static_cast<std::uint64_t>(std::ceil(mib))) + " MB";
  }
  char buffer[64];
  const auto done = std::to_chars(buffer, buffer + sizeof buffer, mib / 1024.0, std::chars_format::fixed, 1);
  return std::string(buffer, done.ptr) + " GB";
}

Status check_storage(const fs::path& data_folder, const StorageNeed& need, std::optional<std::uint64_t> free_bytes) {
  if (!free_bytes) return {};
  const std::uint64_t required = need.required();
  // Exactly enough space passes. Beyond this line free is below required, so the subtraction
  // cannot wrap. Needing 2 GiB with 1.5 GiB free reports a shortfall of "512 MB".
  if (*free_bytes >= required) return {};
  const std::uint64_t shortfall = required - *free_bytes;
  std::string message = "Not enough free space for " + folder_text(data_folder) + ": preparing the game needs about " +
                        format_bytes(required) + " (game data " + format_bytes(need.input) + ", graphics data " +
                        format_bytes(need.graphics) + ", margin " + format_bytes(need.margin) + "), and " +
                        format_bytes(*free_bytes) + " are free. Free at least " + format_bytes(shortfall) +
                        " on that drive, or choose a data folder on another drive.";
  return kelvo_base::fail(KelvoError::make(ErrorKind::StorageFull, std::move(message))
                              .with_path(data_folder)
                              .with_subject(Subject::Destination)
                              .with_operation(ErrorOperation::Preflight)
                              .with_reason(ErrorReason::InsufficientSpace));
}

KelvoError writability_error(const fs::path& folder, std::string_view label, os::OsError cause) {
  // Read before the cause is moved into the new error below.
  const auto os_reason = kelvo_base::error::os_reason(cause);
  KelvoError error =
      KelvoError::io("The " + std::string(label) + " " + folder_text(folder) + " cannot be written", std::move(cause));
  // Only these two reasons change the kind; other failures, such as a full disk, stay I/O errors.
  // Details that are already set are kept, and only empty ones are filled in.
  if (os_reason == ErrorReason::AccessDenied || os_reason == ErrorReason::ReadOnlyDestination) {
    error.kind = ErrorKind::PermissionDenied;
    if (!error.reason) error.reason = ErrorReason::ReadOnlyDestination;
  }
  if (!error.subject) error.subject = Subject::Destination;
  if (!error.operation) error.operation = ErrorOperation::Preflight;
  return error;
}

// The process id keeps two installers running at once from using the same probe file.
std::string write_probe_name() { return ".kelvo-write-probe-" + std::to_string(os::current_pid()); }

Status check_writable(const fs::path& folder, std::string_view label) {
  // Folders created here stay in place even when a later step fails.
  if (auto made = os::create_directories(folder); !made)
    return kelvo_base::fail(writability_error(folder, label, std::move(made).error()));
  const fs::path probe = folder / os::path_from_utf8(write_probe_name());
  // A probe a crashed run of this process id left is ours to replace; so is anything planted at
  // the name.
  auto file = kelvo_base::fsutil::create_fresh(probe);
  if (!file) return kelvo_base::fail(writability_error(folder, label, std::move(file).error()));
  // Closed before the removal, because Windows can refuse to delete a file that is still open.
  file->close();
  if (auto removed = os::remove_file(probe); !removed)
    return kelvo_base::fail(writability_error(folder, label, std::move(removed).error()));
  return {};
}

std::string vulkan_loader_missing_text() {
  // The loader the native layer tries on this host.
  const char* loader = os::host_family() == os::HostFamily::Windows ? "vulkan-1.dll" : "libvulkan.so.1";
  return std::string("Warning: the Vulkan loader (") + loader +
         ") was not found on this system. The game draws with Vulkan: install or update the graphics driver "
         "before playing. The installation continues.";
}

std::optional<std::string> vulkan_loader_warning() {
  // A missing loader yields a text, not an error, so the caller can go on.
  if (kelvo_native::system::vulkan_loader_present()) return std::nullopt;
  return vulkan_loader_missing_text();
}

}  // namespace kelvo_core::preflight
