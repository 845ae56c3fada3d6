/*
 * Turns a JSON request into a listing of one installation. InventoryRequest::parse checks the
 * request and converts its texts to paths, inventory_of resolves those paths and fills an
 * Installation for either an Android application or this host, and resolve_inventory produces the
 * Inventory from it. Inventory::value_with then writes the result as JSON. The path comparisons
 * here work on lowercased text and do not ask the disk.
 */
#include "kelvo_core/installation/inventory.hpp"

#include <utility>

#include "kelvo_base/os/environment.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_base/outside_path.hpp"
#include "kelvo_base/unicode_case.hpp"
#include "kelvo_core/install/sources.hpp"
#include "kelvo_core/installation/state.hpp"
#include "kelvo_prepare/paths.hpp"

namespace kelvo_core::inventory {

namespace fs = std::filesystem;
namespace os = kelvo_base::os;
using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_base::KelvoError;

namespace {

constexpr std::string_view kInventoryRequestFormat = "ostrelin_kelvo_inventory_v1";

// A member that is a non-empty text, else none.
const std::string* inventory_request_text(const JsonObject& object, std::string_view key) {
  // A value of another type and an empty text both read as a missing key, so each caller decides
  // whether that means a default or an error. The pointer refers into the object and is valid only
  // as long as the object is.
  const JsonValue* value = object.find(key);
  const std::string* text = value ? value->as_string() : nullptr;
  return text && !text->empty() ? text : nullptr;
}

// A request text as a path; a text holding a NUL would name another file than it says.
Result<fs::path> inventory_request_path(std::string_view field, const std::string& text) {
  return kelvo_base::outside_path::to_path(field, text);
}

bool inventory_is_separator(char c) { return c == '/' || c == '\\'; }

// The components of a path text: a drive ("c:"), the root ("/", or "//" for the two leading
// separators of a network path), then the names; empty and "." names do not count.
std::vector<std::string_view> inventory_components(std::string_view text) {
  // The parts are views into the text, which must outlive them. "c:/games//kelvo/." gives "c:",
  // "/", "games", "kelvo", and "//server/share" gives "//", "server", "share". A ".." is kept as
  // an ordinary name and cancels nothing.
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  if (text.size() >= 2 && text[1] == ':' &&
      ((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z'))) {
    parts.push_back(text.substr(0, 2));
    at = 2;
  }
  std::size_t separators = 0;
  while (at + separators < text.size() && inventory_is_separator(text[at + separators])) ++separators;
  if (separators > 0) {
    parts.push_back(separators >= 2 && at == 0 ? "//" : "/");
    at += separators;
  }
  while (at < text.size()) {
    std::size_t end = at;
    while (end < text.size() && !inventory_is_separator(text[end])) ++end;
    const std::string_view name = text.substr(at, end - at);
    if (!name.empty() && name != ".") parts.push_back(name);
    at = end;
    while (at < text.size() && inventory_is_separator(text[at])) ++at;
  }
  return parts;
}

std::string inventory_lower_text(const fs::path& p) { return kelvo_base::unicode::lowercase(lossy_text(p)); }

}  // namespace

// Stops at the first member that fails, and the format is checked before anything else is read.
// Only the format is required; within an android object, both folder paths are required too.
Result<InventoryRequest> InventoryRequest::parse(const JsonObject& request) {
  const JsonValue* format = request.find("format");
  const std::string* format_text = format ? format->as_string() : nullptr;
  if (format_text == nullptr || *format_text != kInventoryRequestFormat)
    return kelvo_base::fail(
        KelvoError::invalid("Inventory request format must be " + std::string(kInventoryRequestFormat)));

  InventoryRequest out;
  if (const std::string* root = inventory_request_text(request, "package_root")) {
    out.package_root = KELVO_TRY(inventory_request_path("package_root", *root));
  } else {
    out.package_root = KELVO_TRY(layout::executable_package_root());
  }

  const JsonValue* android = request.find("android");
  // A null android counts as absent and leaves the target without one, which makes it a desktop
  // request.
  if (android != nullptr && !android->is_null()) {
    const JsonObject* object = android->as_object();
    if (object == nullptr) return kelvo_base::fail(KelvoError::invalid("android must be an object"));
    install::AndroidTarget target;
    // Pairs each key with the field it fills, so the error text names the key that was missing.
    for (const auto& [key, member] :
         {std::pair{"native_library_dir", &install::AndroidTarget::native_library_dir},
          std::pair{"profile_root", &install::AndroidTarget::profile_root}}) {
      const std::string* text = inventory_request_text(*object, key);
      if (text == nullptr)
        return kelvo_base::fail(KelvoError::invalid("android." + std::string(key) + " must be a path"));
      target.*member = KELVO_TRY(inventory_request_path("android." + std::string(key), *text));
    }
    const std::string* package_name = inventory_request_text(*object, "package_name");
    const std::string* app_data_dir = inventory_request_text(*object, "app_data_dir");
    // The comparison is true when exactly one of the two is given. Past this point both are set or
    // both are null, which is why testing app_data_dir alone is enough before package_name is
    // dereferenced below.
    if ((package_name == nullptr) != (app_data_dir == nullptr))
      return kelvo_base::fail(KelvoError::invalid("android.app_data_dir and android.package_name go together"));
    if (app_data_dir != nullptr)
      out.android_app = AndroidApp{KELVO_TRY(inventory_request_path("android.app_data_dir", *app_data_dir)),
                                   *package_name};
    out.target.android = std::move(target);
  }

  if (const JsonValue* sizes = request.find("sizes"); sizes != nullptr && !sizes->is_null()) {
    const auto flag = sizes->as_bool();
    // Tests whether there is a boolean at all, not its value, so an explicit false is accepted.
    if (!flag) return kelvo_base::fail(KelvoError::invalid("sizes must be a boolean"));
    out.sizes = *flag;
  }
  if (const std::string* data_root = inventory_request_text(request, "data_root"))
    out.data_root = KELVO_TRY(inventory_request_path("data_root", *data_root));
  return out;
}

// The caller chooses how paths are written, and the same function is applied to the roots and to
// the entries. The status is fixed because a failed inventory is returned as an error and has no
// Inventory to write.
JsonObject Inventory::value_with(const std::function<std::string(const fs::path&)>& path_text) const {
  JsonObject document;
  document.append_new("format", "ostrelin_inventory_v1");
  document.append_new("status", "ok");
  document.append_new("platform", code(roots.platform));
  JsonObject root_texts;
  root_texts.append_new("package", path_text(roots.package));
  root_texts.append_new("activation", path_text(roots.activation));
  root_texts.append_new("data", path_text(roots.data));
  root_texts.append_new("state", path_text(roots.state));
  document.append_new("roots", std::move(root_texts));
  document.append_new("activity",
                      activity.to_value_for(kelvo_base::ErrorOperation::Backup, state::standard_explainer().explain));
  kelvo_base::JsonArray listed;
  listed.reserve(entries.size());
  for (const Entry& e : entries) {
    JsonObject o;
    o.append_new("category", code(e.category));
    o.append_new("logical_name", e.logical_name);
    // The key is written even for an entry without a parent, so each entry has the same members.
    o.append_new("parent", e.parent ? JsonValue(*e.parent) : JsonValue());
    o.append_new("path", path_text(e.path));
    o.append_new("kind", code(e.kind));
    o.append_new("origin", code(e.origin));
    o.append_new("active", e.active);
    o.append_new("present", e.present);
    o.append_new("managed", e.managed);
    o.append_new("size", static_cast<unsigned long long>(e.size));
    o.append_new("files", static_cast<unsigned long long>(e.files));
    o.append_new("backup", code(e.backup));
    listed.emplace_back(std::move(o));
  }
  document.append_new("entries", std::move(listed));
  return document;
}

JsonObject Inventory::to_value() const { return value_with(lossy_text); }

// Returns the first match, or null when there is none. The pointer refers into `entries` and
// dangles once that vector reallocates or is destroyed.
const Entry* Inventory::entry(std::string_view logical_name) const {
  for (const Entry& e : entries)
    if (e.logical_name == logical_name) return &e;
  return nullptr;
}

std::string lossy_text(const fs::path& p) { return os::utf16_to_utf8(os::utf8_to_utf16(os::path_to_utf8(p))); }

// Compares the whole text and not its components, so a trailing separator makes a difference here
// but not in is_within. Case is ignored on every platform.
bool same_path(const fs::path& a, const fs::path& b) { return inventory_lower_text(a) == inventory_lower_text(b); }

// Compares whole components, so "/data/app2" is not within "/data/app", though its text begins the
// same. A path is within itself, and a folder without components contains everything. Since ".."
// is not folded, pass resolved paths.
bool is_within(const fs::path& path, const fs::path& folder) {
  const std::string path_text = inventory_lower_text(path);
  const std::string folder_text = inventory_lower_text(folder);
  const auto path_parts = inventory_components(path_text);
  const auto folder_parts = inventory_components(folder_text);
  // Also keeps the index into path_parts in range in the loop below.
  if (folder_parts.size() > path_parts.size()) return false;
  for (std::size_t i = 0; i < folder_parts.size(); ++i)
    if (path_parts[i] != folder_parts[i]) return false;
  return true;
}

// The drive and the root count too: "c:/a" has three components.
std::size_t component_count(const fs::path& p) { return inventory_components(lossy_text(p)).size(); }

std::string desktop_launch_profile() {
  return install::launch_profile_file_name(layout::host_release().playable_title);
}

Result<Inventory> inventory_of(const InventoryRequest& request) {
  namespace paths = kelvo_prepare::paths;
  const fs::path package = KELVO_TRY(paths::resolve(paths::expanduser(request.package_root)));
  Installation installation;
  // Only the home folder shorthand is expanded here; unlike the package root, the path is not
  // resolved. Without a request value the field stays unset.
  if (request.data_root) installation.data_root = paths::expanduser(*request.data_root);
  installation.sizes = request.sizes;
  if (const install::AndroidTarget* android = request.target.android_target()) {
    const fs::path profile_root = KELVO_TRY(paths::resolve(android->profile_root));
    const fs::path native_library_dir = KELVO_TRY(paths::resolve(android->native_library_dir));
    if (request.android_app)
      installation.android_app =
          AndroidApp{KELVO_TRY(paths::resolve(request.android_app->app_data_dir)), request.android_app->package_name};
    installation.layout = layout::HostLayout{package, profile_root, false};
    // The runtime is looked for in the native library folder on Android, but in the package itself
    // on a desktop.
    installation.runtime_root = native_library_dir;
    // The Android application's environment is not this process's.
    installation.environment = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    installation.host = layout::HostPlatform::Android;
  } else {
    // A desktop installation lives on this host, laid out as the install laid it out.
    installation.host = layout::current_host();
    // Needs installation.host, so the host must be set first.
    installation.layout = KELVO_TRY(layout::for_package(package, os::EnvLookup::process(), installation.host));
    installation.runtime_root = package;
    installation.environment = [](std::string_view name) { return os::environment_variable(name); };
  }
  return resolve_inventory(installation);
}

}  // namespace kelvo_core::inventory
