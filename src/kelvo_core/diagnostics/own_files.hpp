#pragma once
// How diagnostics look at and read the installation's own files (its logs, records, settings,
// launch profile and runtime state): always the file at the name itself. A link at such a name
// is reported as a link and never followed, so that neither the report nor a support bundle
// carries the bytes of a file outside the installation; only regular files are read, never a
// FIFO or device that could hold a read for ever; and every read is bounded.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "kelvo_base/json.hpp"
#include "kelvo_base/os/file_status.hpp"
#include "kelvo_base/os/files.hpp"

namespace kelvo_core::diagnostics {

enum class OwnFileKind : std::uint8_t { Missing, Regular, Link, Other };

struct OwnFile {
  OwnFileKind kind = OwnFileKind::Missing;
  std::uint64_t size = 0;  // of a regular file
  kelvo_base::os::FileTime last_write;
};

// What stands at the name itself: a link is a link, whatever it leads to; a name that cannot
// be looked at counts as missing.
OwnFile own_file(const std::filesystem::path& path);

// The file at the name opened for reading, only when it is a regular file there itself.
kelvo_base::os::OsResult<kelvo_base::os::File> open_own_file(const std::filesystem::path& path);

// The whole file, read as open_own_file opens it; one of more than `max_bytes` is refused.
kelvo_base::os::OsResult<std::string> read_own_file(const std::filesystem::path& path, std::uint64_t max_bytes);

// The JSON object a record of at most 16 MiB holds; none for anything else.
std::optional<kelvo_base::JsonObject> load_own_record(const std::filesystem::path& path);

}  // namespace kelvo_core::diagnostics
