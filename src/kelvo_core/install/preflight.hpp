#pragma once
// The checks an install runs before it extracts anything, so that a full drive or a folder
// that cannot be written is reported in plain words before minutes of work: writability of
// the installation and data folders, room on the data folder's drive, and the Vulkan loader.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo_base/error.hpp"
#include "kelvo_base/os/os_error.hpp"

namespace kelvo_base {
class JsonObject;
}

namespace kelvo_core::install {
class InstallSource;
}

namespace kelvo_core::preflight {

using kelvo_base::Result;
using kelvo_base::Status;

// The room kept free beyond the estimates: 512 MiB.
inline constexpr std::uint64_t kMarginBytes = 536870912;

// The sizes the room check adds up, in bytes.
struct StorageNeed {
  std::uint64_t input = 0;     // the game data that will be extracted; 0 when unknown
  std::uint64_t graphics = 0;  // the shader pack estimate
  std::uint64_t margin = kMarginBytes;

  // Their sum, saturating at the largest 64-bit value.
  std::uint64_t required() const;
};

// The size of the game data the source will produce: the ".code" section and the RomFS of a
// ROM's usable partition as stored, or the three files of an extracted-data folder. An open
// ROM is measured through a second handle, so the source's own handle stays as it was. None
// whenever anything cannot be read; extraction later reports the real error.
std::optional<std::uint64_t> input_bytes(const install::InstallSource& source);

// The largest shader pack named by the catalog's titles ("/shader_preparation/pack/path",
// joined to the package root); 0 when none names one that exists.
std::uint64_t shader_corpus_bytes(const kelvo_base::JsonObject& catalog, const std::filesystem::path& package_root);

// A byte count as the messages write it: whole MiB rounded up below 1024 MiB ("512 MB"),
// else GiB with one decimal ("1.5 GB").
std::string format_bytes(std::uint64_t bytes);

// Passes when the free space is unknown or covers the need; otherwise StorageFull with
// reason "insufficient_space" and a message that names every size.
Status check_storage(const std::filesystem::path& data_folder, const StorageNeed& need,
                     std::optional<std::uint64_t> free_bytes);

// Creates the folder (and its parents), then creates, closes and removes the probe file
// ".kelvo-write-probe-<pid>" in it. The label names the folder's role in the message
// ("installation folder", "data folder").
Status check_writable(const std::filesystem::path& folder, std::string_view label);

// The error of a failed writability step: "The <label> <folder> cannot be written: <cause>";
// an access or read-only failure is PermissionDenied; subject "destination" and operation
// "preflight" unless the error already carries others.
kelvo_base::KelvoError writability_error(const std::filesystem::path& folder, std::string_view label,
                                         kelvo_base::os::OsError cause);

// The probe file's name in this process.
std::string write_probe_name();

// A warning when the Vulkan loader cannot be loaded; none when it can.
std::optional<std::string> vulkan_loader_warning();
// The warning text itself, for a loader that is missing.
std::string vulkan_loader_missing_text();

}  // namespace kelvo_core::preflight
