#include "kelvo_core/data/data_actions.hpp"

#include <cstdint>
#include <string>
#include <system_error>
#include <utility>

#include "kelvo_base/cancel.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/os/file_status.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_base/outside_path.hpp"
#include "kelvo_core/installation/active_title.hpp"
#include "kelvo_prepare/content.hpp"
#include "kelvo_prepare/paths.hpp"

namespace kelvo_core::data_actions {

namespace {

namespace fs = std::filesystem;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;

bool holds_kept_inputs(const fs::path& folder) {
  for (const char* name : {"code.bin", "exheader.bin", "romfs.bin"}) {
    auto status = kelvo_base::os::status_follow(folder / name);
    if (!status || status->type != kelvo_base::os::FileType::Regular) return false;
  }
  return true;
}

// The folder of the active title's "code" input, as its content index records it.
std::optional<fs::path> active_code_folder(const fs::path& data_root) {
  auto folder = active_title::named_directory(data_root / "active-title.json");
  if (!folder) return std::nullopt;
  auto content = kelvo_prepare::content::load_prepared_content(*folder, {}, kelvo_base::CancelToken());
  if (!content) return std::nullopt;
  const JsonObject* inputs = kelvo_prepare::content::object_member(content->index, "inputs");
  const JsonObject* code = inputs ? kelvo_prepare::content::object_member(*inputs, "code") : nullptr;
  const JsonValue* path = code ? code->find("path") : nullptr;
  if (!path || !path->as_string()) return std::nullopt;
  auto stored = kelvo_base::outside_path::to_path("path", *path->as_string());
  if (!stored) return std::nullopt;
  auto file = kelvo_prepare::paths::resolve_reference(*stored, content->directory);
  if (!file || !file->has_parent_path()) return std::nullopt;
  return file->parent_path();
}

}  // namespace

std::optional<fs::path> retained_source(const fs::path& data_root) {
  if (auto folder = active_code_folder(data_root); folder && holds_kept_inputs(*folder)) return folder;

  std::optional<fs::path> newest;
  std::pair<std::int64_t, std::uint32_t> newest_time{};
  std::error_code ec;
  fs::directory_iterator it(data_root / "sources", ec);
  if (ec) return std::nullopt;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path folder = it->path();
    auto status = kelvo_base::os::status_follow(folder);
    if (!status || status->type != kelvo_base::os::FileType::Directory || !holds_kept_inputs(folder)) continue;
    const std::pair<std::int64_t, std::uint32_t> time{status->last_write.seconds, status->last_write.nanoseconds};
    if (!newest || time > newest_time || (time == newest_time && folder.filename() > newest->filename())) {
      newest = folder;
      newest_time = time;
    }
  }
  return newest;
}

}  // namespace kelvo_core::data_actions
