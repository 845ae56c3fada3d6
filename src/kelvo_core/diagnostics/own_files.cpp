/*
 * Describes what stands at a path, or reads it, without following a link at its last name. Reads
 * build on one another: load_own_record parses what read_own_file returns, and that opens through
 * open_own_file, so a change to how files are opened reaches all of them.
 */
#include "kelvo_core/diagnostics/own_files.hpp"

#include <utility>

#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/read_exactly.hpp"
#include "kelvo_base/os/read_nofollow.hpp"

namespace kelvo_core::diagnostics {

namespace os = kelvo_base::os;

OwnFile own_file(const std::filesystem::path& path) {
  OwnFile out;
  auto attributes = os::attributes_nofollow(path);
  if (!attributes) return out;
  if (attributes->is_link) {
    out.kind = OwnFileKind::Link;
    return out;
  }
  // Set before the checks below, so a directory, a failed status call and a device all leave with
  // this kind. Size and last write are filled in for regular files only.
  out.kind = OwnFileKind::Other;
  if (attributes->is_directory) return out;
  // No link stands at the name, so this is the status of the name itself.
  auto status = os::status_follow(path);
  if (!status || status->type != os::FileType::Regular) return out;
  out.kind = OwnFileKind::Regular;
  out.size = status->size;
  out.last_write = status->last_write;
  return out;
}

os::OsResult<os::File> open_own_file(const std::filesystem::path& path) {
  return os::open_read_regular_nofollow(path);
}

os::OsResult<std::string> read_own_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  auto file = open_own_file(path);
  if (!file) return std::unexpected(file.error());
  auto size = file->size();
  if (!size) return std::unexpected(size.error());
  const auto over = [&] {
    return os::OsError::custom(os::IoClass::InvalidData,
                               os::path_to_utf8(path) + " is larger than " + std::to_string(max_bytes) + " bytes");
  };
  if (*size > max_bytes) return std::unexpected(over());
  // One byte more than the size seen tells a file that grew past the limit since.
  std::string bytes(static_cast<std::size_t>(*size) + 1, '\0');
  auto filled = os::read_exactly(*file, bytes.data(), bytes.size());
  if (!filled) return std::unexpected(filled.error());
  // With a limit of 10 and a size of 10 the buffer holds 11 bytes; if the file grew meanwhile, 11
  // are read and it is refused.
  if (*filled > max_bytes) return std::unexpected(over());
  bytes.resize(*filled);
  return bytes;
}

// A missing file, a refused one and invalid JSON all end as none, so the caller cannot tell them
// apart.
std::optional<kelvo_base::JsonObject> load_own_record(const std::filesystem::path& path) {
  auto bytes = read_own_file(path, kelvo_base::fsutil::kDocumentLimit);
  if (!bytes) return std::nullopt;
  auto object = kelvo_base::legacy_json::load_object(*bytes);
  if (!object) return std::nullopt;
  return std::move(*object);
}

}  // namespace kelvo_core::diagnostics
