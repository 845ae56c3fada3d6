// Seeding a new installation's renderer cache from the runtime's existing one: the two
// pipeline caches and the compiled shader programs, within per-file limits and a budget, and
// never anything outside the new cache folder.
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/os/file_status.hpp"
#include "kelvo_base/os/read_exactly.hpp"
#include "kelvo_native/device.hpp"
#include "kelvo_native/pyerr.hpp"
#include "kelvo_prepare/paths.hpp"

namespace kelvo_native::device {

namespace {

namespace os = kelvo_base::os;
using kelvo_base::ErrorKind;
using kelvo_base::KelvoError;

bool adoption_hex_run(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The OS error of a failed listing, by the family its code comes from.
os::OsError adoption_listing_error(const std::error_code& ec) {
  if (ec.category() == std::system_category() && os::host_family() == os::HostFamily::Windows) {
    return os::OsError::windows(ec.value());
  }
  return os::OsError::from_errno(ec.value());
}

KelvoError adoption_os_failure(const os::OsError& error, std::string message) {
  return pyerr::io_failure(error, std::move(message));
}

// The shader programs of "spirv-v2", in the order the listing gives them, from at most the
// first 10,000 entries.
kelvo_base::Status adoption_programs(const Path& folder, std::vector<Path>& out) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  std::size_t seen = 0;
  const std::filesystem::directory_iterator end;
  while (!ec && it != end && seen < kAdoptionListingLimit) {
    ++seen;
    const Path name = it->path().filename();
    const std::string text = os::path_to_utf8(name);
    if (is_shader_program_name(text)) out.push_back(folder / name);
    it.increment(ec);
  }
  if (ec) {
    const os::OsError error = adoption_listing_error(ec);
    return kelvo_base::fail(adoption_os_failure(error, pyerr::os_error(error, folder)));
  }
  return {};
}

std::uint64_t adoption_limit(const Path& file) {
  return file.extension() == ".spvc" ? kAdoptedProgramLimit : kAdoptedCacheLimit;
}

// The whole file when it still has the size it had; none when it grew or shrank.
kelvo_base::Result<std::optional<std::string>> adoption_read(const Path& file, std::uint64_t size) {
  // Opened without following a link: the walk has just refused links, and a file swapped for
  // one since is not read through it.
  auto opened = os::File::open_read_nofollow(file);
  if (!opened) return kelvo_base::fail(adoption_os_failure(opened.error(), pyerr::open_error(opened.error(), file)));
  std::string bytes(static_cast<std::size_t>(size) + 1, '\0');
  auto got = os::read_exactly(*opened, bytes.data(), bytes.size());
  if (!got) return kelvo_base::fail(adoption_os_failure(got.error(), pyerr::open_error(got.error(), file)));
  if (*got != size) return std::optional<std::string>();
  bytes.resize(*got);
  return std::optional<std::string>(std::move(bytes));
}

// Whether anything between the target and the destination's folder (the target included) is a
// link, through which a write would land elsewhere.
bool adoption_passes_link(const Path& target, const Path& relative) {
  Path at = target;
  if (device::is_symlink(at)) return true;
  for (auto part = relative.begin(); part != relative.end(); ++part) {
    if (std::next(part) == relative.end()) break;
    at /= *part;
    if (device::is_symlink(at)) return true;
  }
  return false;
}

}  // namespace

bool is_shader_program_name(std::string_view name) {
  if (kelvo_base::legacy_json::check_utf8(name)) return false;
  constexpr std::string_view kSuffix = ".spvc";
  if (!name.ends_with(kSuffix)) return false;
  const std::string_view stem = name.substr(0, name.size() - kSuffix.size());
  const auto cut = stem.find('_');
  if (cut == std::string_view::npos) return false;
  return adoption_hex_run(stem.substr(0, cut)) && adoption_hex_run(stem.substr(cut + 1));
}

std::optional<Path> adoption_destination(const Path& target, const Path& source, const Path& file) {
  const Path relative = file.lexically_relative(source);
  // Only a plain path below the source keeps its place below the target; anything else (a
  // file outside the source, a "..", a rooted name) could land outside it.
  if (relative.empty() || relative.is_absolute() || relative.has_root_name() || relative.has_root_directory()) {
    return std::nullopt;
  }
  for (const auto& part : relative) {
    if (part.empty() || part == "." || part == "..") return std::nullopt;
  }
  return target / relative;
}

std::uint64_t adopt_existing_cache(const Path& target, const std::optional<Path>& source_folder,
                                   const services::ProgressFn& progress) {
  if (os::attributes_nofollow(target)) return 0;
  auto report_failure = [&](const KelvoError& error) -> std::uint64_t {
    if (progress) progress("shaders", "Existing renderer cache could not be fully copied: " + error.message);
    return 0;
  };

  Path source;
  if (source_folder) {
    source = *source_folder;
  } else {
    auto found = renderer_cache_directory();
    if (!found) return report_failure(found.error());
    source = std::move(*found);
  }
  if (device::is_symlink(source)) return 0;
  if (auto status = os::status_follow(source); !status || status->type != os::FileType::Directory) return 0;
  auto resolved_source = kelvo_prepare::paths::resolve(source);
  if (!resolved_source) return report_failure(resolved_source.error());
  auto resolved_target = kelvo_prepare::paths::resolve(target);
  if (!resolved_target) return report_failure(resolved_target.error());
  if (path_key(*resolved_source) == path_key(*resolved_target)) return 0;

  std::vector<Path> candidates;
  for (const std::string_view name : {std::string_view("nri_pipeline_cache.bin"), std::string_view("pipeline_cache.bin")}) {
    candidates.push_back(source / os::path_from_utf8(*title_cache_filename(name, "")));
  }
  const Path programs = source / "spirv-v2";
  if (!device::is_symlink(programs)) {
    if (auto status = os::status_follow(programs); status && status->type == os::FileType::Directory) {
      if (auto listed = adoption_programs(programs, candidates); !listed) return report_failure(listed.error());
    }
  }

  std::uint64_t remaining = kAdoptionBudget;
  std::uint64_t count = 0;
  for (const Path& file : candidates) {
    if (device::is_symlink(file)) continue;
    auto status = os::status_follow(file);
    if (!status || status->type != os::FileType::Regular) continue;
    const std::uint64_t size = status->size;
    const std::uint64_t limit = std::min(adoption_limit(file), remaining);
    if (size < 1 || size > limit) continue;
    auto bytes = adoption_read(file, size);
    if (!bytes) return report_failure(bytes.error());
    if (!*bytes) continue;
    const auto destination = adoption_destination(target, source, file);
    if (!destination || adoption_passes_link(target, destination->lexically_relative(target))) {
      return report_failure(KelvoError::make(
          ErrorKind::PreparationFailed, "Refused to write outside the renderer cache: " + os::path_to_utf8(file)));
    }
    if (auto written = kelvo_base::fsutil::atomic_write_bytes(*destination, **bytes); !written) {
      return report_failure(written.error());
    }
    remaining -= size;
    ++count;
  }
  if (count > 0 && progress) {
    progress("shaders", "Preserved " + std::to_string(count) +
                            " existing renderer cache entries (compatibility checked by renderer).");
  }
  return count;
}

}  // namespace kelvo_native::device
