#pragma once
// Writing a backup: the plan's files streamed into one ZIP (deflated and hashed in the same
// pass), the manifest appended, the archive flushed, opened again as a restore would open it
// and every member proven, and only then moved onto the destination. Until that moment the
// archive is a hidden partial file beside the destination, removed on any failure, so an
// earlier backup of the same name is never damaged.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "kelvo_base/cancel.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/zip_writer.hpp"
#include "kelvo_core/data/backup_manifest.hpp"
#include "kelvo_core/data/backup_plan.hpp"

namespace kelvo_core::backup {

inline constexpr std::string_view kResultFormat = "ostrelin_backup_result_v1";

struct WriterSettings {
  // A file whose planned size is at least this many bytes gets ZIP64 records. Tests lower it
  // to show the records on small data.
  std::uint64_t zip64_from = kelvo_base::zip::kMaxPlainMemberBytes + 1;
  // Tests put a sink of their own between the writer and the partial file (a disk that fills
  // up at a chosen byte); none writes straight to the file.
  std::function<std::unique_ptr<kelvo_base::zip::ZipSink>(kelvo_base::zip::ZipSink& file)> sink;
};

// The hidden file a backup is written to: "." + the destination's final component + ".partial"
// in the destination's folder. None when the destination has no final component.
std::optional<std::filesystem::path> partial_path(const std::filesystem::path& destination);

// An error of the ZIP writer, worded for the backup: "Cannot write the backup <partial>: <text>"
// (PreparationFailed; a full disk keeps StorageFull with its OS code and reason).
KelvoError write_error(const std::filesystem::path& partial, const KelvoError& cause);

// Writes the plan's members and the manifest into the open partial file, finishes the archive
// and flushes it. Returns the manifest written.
Result<Manifest> write_archive(kelvo_base::os::File& file, const std::filesystem::path& partial,
                               const inventory::Inventory& inventory, const BackupPlan& plan,
                               const BackupRequest& request, const ByteProgress& progress,
                               const kelvo_base::CancelToken& cancel, const WriterSettings& settings = {});

// Quiesces the installation, plans the backup, writes and verifies it, and replaces the
// destination. Returns the "ostrelin_backup_result_v1" document.
Result<JsonValue> create_backup(const inventory::Inventory& inventory, const BackupRequest& request,
                                const ByteProgress& progress, const kelvo_base::CancelToken& cancel,
                                const WriterSettings& settings = {});

}  // namespace kelvo_core::backup
