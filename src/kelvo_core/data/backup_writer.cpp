#include "kelvo_core/data/backup_writer.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/hashing.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/file_status.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_core/data/backup_open.hpp"
#include "kelvo_core/data/pending.hpp"
#include "kelvo_core/installation/session.hpp"
#include "kelvo_core/installation/state.hpp"
#include "kelvo_core/jobs/jobs.hpp"
#include "kelvo_core/jobs/log.hpp"

namespace kelvo_core::backup {

namespace fs = std::filesystem;
namespace os = kelvo_base::os;
namespace zip = kelvo_base::zip;
namespace hashing = kelvo_base::hashing;
using kelvo_base::ErrorKind;
using kelvo_base::ErrorOperation;
using kelvo_base::JsonArray;
using kelvo_base::fsutil::file_error;

namespace {

// The bytes of a document in memory as a reader, so that they are hashed like any file.
class WriterTextReader final : public hashing::ByteReader {
 public:
  explicit WriterTextReader(std::string_view bytes) : rest_(bytes) {}
  os::OsResult<std::size_t> read(void* buffer, std::size_t size) override {
    const std::size_t n = std::min(size, rest_.size());
    std::memcpy(buffer, rest_.data(), n);
    rest_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view rest_;
};

KelvoError writer_with_operation(KelvoError error) {
  if (!error.operation) error.operation = ErrorOperation::Backup;
  return error;
}

// Files planned below this size are copied on the caller's thread through one buffer kept for
// the whole backup: starting the threaded copy of a large file costs more than such a file
// takes to copy, and a backup holds thousands of them.
constexpr std::uint64_t kWriterSmallFile = 1u << 20;

// Copies the rest of `reader` into the open member while hashing it, in chunks of the buffer's
// size, with the token checked before each; the errors are worded as hashing::copy_hashing's.
Result<hashing::Identity> writer_copy_small(hashing::ByteReader& reader, zip::Writer& writer,
                                            std::vector<std::uint8_t>& buffer, const CancelToken& cancel) {
  hashing::Sha256 sha;
  std::uint64_t copied = 0;
  for (;;) {
    KELVO_TRY(cancel.check());
    auto got = reader.read(buffer.data(), buffer.size());
    if (!got) {
      if (got.error().klass == os::IoClass::Interrupted) continue;
      return kelvo_base::fail(KelvoError::io("Read failed", std::move(got).error()));
    }
    if (*got == 0) break;
    sha.update(buffer.data(), *got);
    if (auto wrote = writer.member_stream().write_all(buffer.data(), *got); !wrote)
      return kelvo_base::fail(KelvoError::io("Write failed", std::move(wrote).error()));
    copied += *got;
  }
  return hashing::Identity{copied, sha.finish()};
}

// One member copied from `reader`: started (a refusal is a writer error), filled while hashing
// (its read, write and cancellation errors as they are), and ended.
Result<ManifestEntry> writer_copy_member(zip::Writer& writer, const fs::path& partial, const std::string& unit,
                                         const std::string& relative, hashing::ByteReader& reader,
                                         std::uint64_t planned, bool zip64, std::vector<std::uint8_t>& buffer,
                                         const CancelToken& cancel) {
  if (auto started = writer.start_member(member_name(unit, relative), {.zip64 = zip64}); !started)
    return kelvo_base::fail(write_error(partial, started.error()));
  auto copied = KELVO_TRY(planned < kWriterSmallFile
                              ? writer_copy_small(reader, writer, buffer, cancel)
                              : hashing::copy_hashing(reader, &writer.member_stream(), hashing::kNoLimit, cancel));
  if (auto ended = writer.finish_member(); !ended) return kelvo_base::fail(write_error(partial, ended.error()));
  return ManifestEntry{unit, relative, copied.size, hashing::hex(copied.digest)};
}

}  // namespace

std::optional<fs::path> partial_path(const fs::path& destination) {
  const fs::path name = destination.filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return destination.parent_path() / os::path_from_utf8("." + inventory::lossy_text(name) + ".partial");
}

KelvoError write_error(const fs::path& partial, const KelvoError& cause) {
  KelvoError error = KelvoError::make(ErrorKind::PreparationFailed,
                                      "Cannot write the backup " + inventory::lossy_text(partial) + ": " + cause.message);
  // A disk that filled up must say so: the user can free space and try again.
  if (cause.kind == ErrorKind::StorageFull) {
    error.kind = ErrorKind::StorageFull;
    error.os_code = cause.os_code;
    error.reason = cause.reason;
  }
  return error;
}

Result<Manifest> write_archive(os::File& file, const fs::path& partial, const inventory::Inventory& inv,
                               const BackupPlan& plan, const BackupRequest& request, const ByteProgress& progress,
                               const CancelToken& cancel, const WriterSettings& settings) {
  zip::FileSink file_sink(file);
  const std::unique_ptr<zip::ZipSink> own_sink = settings.sink ? settings.sink(file_sink) : nullptr;
  zip::Writer writer(own_sink ? *own_sink : file_sink);
  Manifest manifest;

  std::uint64_t total = 0;
  for (const Unit& unit : plan.units)
    for (const FileItem& item : unit.files) total += item.size;
  std::uint64_t done = 0;
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(kWriterSmallFile));

  for (const Unit& unit : plan.units) {
    manifest.units.push_back({unit.name, unit.kind, std::string(inventory::code(unit.category)),
                              std::string(inventory::code(unit.origin)), unit.managed,
                              inventory::lossy_text(unit.path), unit.title_id});
    if (unit.kind == UnitKind::Json) {
      const std::string bytes = kelvo_base::legacy_json::pretty_file_bytes(
          JsonValue(request.touch_preferences.value_or(JsonObject{})));
      WriterTextReader reader(bytes);
      manifest.entries.push_back(
          KELVO_TRY(writer_copy_member(writer, partial, unit.name, std::string(), reader, bytes.size(), false,
                                       buffer, cancel)));
      continue;
    }
    for (const FileItem& item : unit.files) {
      KELVO_TRY(cancel.check());
      // The plan saw this name as a file; what stands there now must still be one, or the copy
      // would wait on a FIFO or read a device without end.
      auto source = os::File::open_read_regular(item.path);
      if (!source) return kelvo_base::fail(file_error("Cannot read", item.path, source.error()));
      hashing::FileReader reader(*source);
      ManifestEntry entry = KELVO_TRY(writer_copy_member(writer, partial, unit.name, item.relative, reader, item.size,
                                                         item.size >= settings.zip64_from, buffer, cancel));
      done += entry.size;
      if (progress) progress("backup", done, total);
      manifest.entries.push_back(std::move(entry));
    }
  }

  manifest.created = kelvo_core::log::timestamp(std::chrono::system_clock::now());
  manifest.engine_version = std::string(jobs::kEngineVersion);
  manifest.package_version = kelvo_core::state::package_version(inv.roots.package);
  manifest.game = plan.game;
  manifest.recipe = installed_recipe(inv.roots.data);
  manifest.platform = inv.roots.platform;

  const std::string document = kelvo_base::legacy_json::pretty_file_bytes(manifest.to_value());
  if (auto started = writer.start_member(kManifestMember); !started)
    return kelvo_base::fail(write_error(partial, started.error()));
  if (auto written = writer.member_stream().write_all(document.data(), document.size()); !written)
    return kelvo_base::fail(KelvoError::io("Cannot write the backup manifest", written.error()));
  if (auto finished = writer.finish(); !finished) return kelvo_base::fail(write_error(partial, finished.error()));
  if (auto flushed = file.flush(); !flushed)
    return kelvo_base::fail(KelvoError::io("Cannot flush " + inventory::lossy_text(partial), flushed.error()));
  return manifest;
}

Result<JsonValue> create_backup(const inventory::Inventory& inv, const BackupRequest& request,
                                const ByteProgress& progress, const CancelToken& cancel,
                                const WriterSettings& settings) {
  if (auto target = backup_target(inv); !target) return kelvo_base::fail(writer_with_operation(target.error()));
  auto quiet = KELVO_TRY(session::quiesce(inv.roots.activation, ErrorOperation::Backup));
  // A backup now would archive the half-exchanged files that the recovery then rolls back.
  KELVO_TRY(restore::refuse_while_restore_pending(inv.roots.data));
  auto planned = backup_plan(inv, request.optional, request.touch_preferences);
  if (!planned) return kelvo_base::fail(writer_with_operation(planned.error()));
  const BackupPlan& plan = *planned;
  // A backup without a location the user keeps files in would answer success while holding
  // none of them (the saves on a drive that is not plugged in): refused, naming the drive's link.
  if (!plan.unreachable.empty())
    return kelvo_base::fail(unreachable_error(plan.unreachable.front().first, plan.unreachable.front().second,
                                              "back up", ErrorOperation::Backup));

  const auto partial_found = partial_path(request.destination);
  if (!partial_found) return kelvo_base::fail(KelvoError::invalid("The backup needs a file name"));
  const fs::path partial = *partial_found;

  const fs::path folder = partial.parent_path();
  if (!folder.empty()) {
    auto status = os::status_follow(folder);
    if (!status || status->type != os::FileType::Directory)
      return kelvo_base::fail(writer_with_operation(
          KelvoError::invalid("The backup folder does not exist: " + inventory::lossy_text(folder))));
  }

  if (auto usable = kelvo_base::fsutil::check_file_destination(request.destination); !usable)
    return kelvo_base::fail(writer_with_operation(std::move(usable).error()));

  // Never through a link: a name planted here must not turn the backup into a write elsewhere.
  // What is refused is left as it is, since it is not ours to remove.
  auto opened = os::File::create_truncate_nofollow(partial);
  if (!opened) return kelvo_base::fail(writer_with_operation(file_error("Cannot create", partial, opened.error())));

  auto fail_removing = [&](KelvoError error) -> Result<JsonValue> {
    opened->close();
    (void)kelvo_base::fsutil::remove(partial, false);
    return kelvo_base::fail(writer_with_operation(std::move(error)));
  };

  auto written = write_archive(*opened, partial, inv, plan, request, progress, cancel, settings);
  if (!written) return fail_removing(std::move(written).error());
  opened->close();

  auto reopened = open_backup_for_game(partial, plan.game, std::nullopt, cancel);
  if (!reopened) {
    // A cancellation while proving the archive is still a cancellation, not a damaged backup.
    if (reopened.error().kind == ErrorKind::Cancelled) return fail_removing(std::move(reopened).error());
    return fail_removing(
        KelvoError::make(ErrorKind::ArtifactIntegrity, "The new backup did not verify: " + reopened.error().message));
  }
  if (reopened->manifest.entries.size() != written->entries.size())
    return fail_removing(KelvoError::make(ErrorKind::ArtifactIntegrity, "The new backup did not verify: its entries differ"));

  if (auto moved = kelvo_base::fsutil::replace_file(partial, request.destination); !moved)
    return fail_removing(file_error("Cannot save", request.destination, moved.error()));
  // The new name is made durable as well; a failure here leaves a valid backup in place.
  (void)os::sync_folder(folder.empty() ? fs::path(".") : folder);

  std::uint64_t bytes = 0;
  if (auto status = os::status_follow(request.destination)) bytes = status->size;
  std::uint64_t content = 0;
  JsonArray units;
  for (const ManifestEntry& entry : written->entries) content += entry.size;
  for (const ManifestUnit& unit : written->units) units.emplace_back(unit.name);
  JsonObject result;
  result.append_new("format", kResultFormat);
  result.append_new("game", written->game);
  result.append_new("path", inventory::lossy_text(request.destination));
  result.append_new("bytes", bytes);
  result.append_new("files", static_cast<std::uint64_t>(written->entries.size()));
  result.append_new("content_bytes", content);
  result.append_new("units", std::move(units));
  // What the backup would hold but does not, each with why: a success that is not the whole of
  // the user's data says so.
  JsonArray left_out;
  for (const ExcludedItem* item : plan.left_out())
    left_out.emplace_back(JsonObject{{"name", item->name},
                                     {"path", inventory::lossy_text(item->path)},
                                     {"reason", item->reason}});
  if (!left_out.empty()) result.append_new("left_out", std::move(left_out));
  (void)quiet;
  return JsonValue(std::move(result));
}

}  // namespace kelvo_core::backup
