#include "kelvo_catalog/platform_select.hpp"

#include <string>
#include <system_error>

#include "kelvo_base/json.hpp"
#include "kelvo_base/pyvalue.hpp"
#include "kelvo_catalog/paths.hpp"

namespace kelvo_catalog::platform {

namespace fs = std::filesystem;

const ReleasePlatform& untargeted_row() { return table()[0]; }

kelvo_base::Result<ReleasePlatform> catalog_platform(const kelvo_base::JsonObject& object) {
  const auto* target = object.find("target");
  if (target == nullptr) return untargeted_row();
  if (const auto* text = target->as_string()) return for_target(*text);
  return kelvo_base::fail(kelvo_base::KelvoError::make(
      kelvo_base::ErrorKind::IncompatibleTarget, "Unsupported release target: " + kelvo_base::pyvalue::repr(*target)));
}

namespace {

bool is_regular_file(const kelvo_base::Result<fs::path>& p) {
  if (!p) return false;
  std::error_code ec;
  return fs::is_regular_file(*p, ec);
}

}  // namespace

fs::path installed_runtime_path(const fs::path& root, const ReleasePlatform& row) {
  // The row's texts are fixed names without "..", so joining them cannot fail; should one
  // ever be refused, the root itself is no runtime and the callers report it missing.
  const auto join = [&](std::string_view relative) {
    auto joined = paths::join_posix(root, relative);
    return joined ? *joined : root;
  };
  auto runtime = paths::join_posix(root, row.runtime);
  if (is_regular_file(runtime)) return *runtime;
  const fs::path game = join(row.game_executable);
  if (row == untargeted_row()) {
    std::error_code ec;
    if (fs::is_regular_file(game, ec)) return game;
    const fs::path legacy = join("Ostrelin.exe");
    if (fs::is_regular_file(legacy, ec)) return legacy;
  }
  return game;
}

}  // namespace kelvo_catalog::platform
