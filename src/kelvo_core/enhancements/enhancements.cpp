#include "kelvo_core/enhancements/enhancements.hpp"

#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/os/file_status.hpp"

namespace kelvo_core::enhancements {

namespace {

std::filesystem::path enhancements_preferences_file(const std::filesystem::path& data_root) {
  return data_root / "config" / "kelvo.json";
}

}  // namespace

bool hd_pack_enabled(const std::filesystem::path& data_root) {
  const auto file = enhancements_preferences_file(data_root);
  const auto status = kelvo_base::os::status_follow(file);
  if (!status || status->type != kelvo_base::os::FileType::Regular) return true;
  const auto object = kelvo_base::fsutil::load_json_object(file);
  if (!object) return true;
  const kelvo_base::JsonValue* value = object->find("hd_interface_pack");
  if (!value || !value->is_bool()) return true;
  return value->as_bool().value_or(true);
}

}  // namespace kelvo_core::enhancements
