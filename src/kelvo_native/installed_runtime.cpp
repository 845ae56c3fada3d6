/*
 * Decides whether an installed title can still be launched as its receipt describes it, and
 * returns the launch profile to use. One Validation object goes through the checks in a fixed
 * order: receipt status and platform, digests of runtime and plugin, then the profile and the
 * paths its arguments name. The argument list is filled from the profile midway, and the later
 * checks compare it with the receipt through single_value and routes_to. It only reads; the first
 * check that fails ends the run, with the reason in its error.
 */
#include "kelvo_native/installed_runtime.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include "kelvo_base/os/files.hpp"
#include "kelvo_base/pyvalue.hpp"
#include "kelvo_catalog/platform.hpp"
#include "kelvo_native/device.hpp"
#include "kelvo_native/pyerr.hpp"
#include "kelvo_prepare/paths.hpp"

namespace kelvo_native::installed_runtime {

namespace {

namespace fs = std::filesystem;
namespace os = kelvo_base::os;
namespace paths = kelvo_prepare::paths;
using kelvo_base::ErrorKind;
using kelvo_base::KelvoError;
using kelvo_base::pyvalue::get;

constexpr std::string_view kLaunchProfileFormat = "dir3o_native_game_launch_profile_v1";
// Receipts written before the target was recorded came from the Windows build.
constexpr std::string_view kReceiptDefaultTarget = "x86_64-w64-windows-gnu";

KelvoError recovery(std::string message) { return KelvoError::make(ErrorKind::RecoveryRequired, std::move(message)); }

// Returns the unexpected form, so a function can return it directly whether it yields a Result or
// a Status.
std::unexpected<KelvoError> refuse(std::string message) { return kelvo_base::fail(recovery(std::move(message))); }

// The error_code overload reports a missing or unreachable file as false where the plain one would
// throw.
bool is_file(const Path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Whether the value is a text equal to the file's digest; a file that cannot be hashed is
// its own error.
Result<bool> digest_matches(const JsonValue& expected, const Path& file) {
  // A digest that is missing or not text is a mismatch, and the file is not read for it. The
  // comparison is exact, letter case included.
  const std::string* text = expected.as_string();
  if (!text) return false;
  return KELVO_TRY(file_sha256(file)) == *text;
}

// The same where a file that cannot be hashed counts as one that changed.
bool digest_matches_or_changed(const JsonValue& expected, const Path& file) {
  // Drops the hashing error on purpose: callers answer a missing and an altered file with the same
  // refusal.
  auto matches = digest_matches(expected, file);
  return matches && *matches;
}

// Ties a receipt member to the profile flag that must name the same file, with the wording for its
// refusals.
struct RoutedResource {
  std::string_view member;
  std::string_view flag;
  std::string_view label;
};

// The count has to match the rows: with fewer rows than stated, the array would end in empty
// entries that routed_resources would still look up. Row order decides which problem is reported
// first.
constexpr std::array<RoutedResource, 7> kRoutedResources = {{
    {"topscreen_textures", "--topscreen-texture-overrides", "TopScreen textures"},
    {"water_textures", "--water-texture-catalog", "water texture catalog"},
    {"scene_lights", "--scene-light-catalog", "scene light catalog"},
    {"romfs_overlay", "--romfs-overlay", "RomFS mods"},
    {"title_message_edits", "--title-message-edits", "prepared title messages"},
    {"pica_shader_pack", "--pica-aot-shader-pack", "PICA shader pack"},
    {"title_program_pack", "--title-program-pack", "title program pack"},
}};

// Members of the receipt's data_routing object, each with the flag that must name the same folder.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kDataRoutes = {{
    {"log_directory", "--log-directory"},
    {"crash_directory", "--crash-directory"},
    {"savestate_directory", "--savestate-directory"},
    {"texture_load_directory", "--texture-load-directory"},
    {"texture_dump_directory", "--texture-dump-directory"},
}};

// A once-given flag whose value names the path.
Result<bool> routed_once(const std::vector<std::string>& args, std::string_view flag, const Path& path) {
  // A flag that is absent, repeated or last in the list gives false, the same as one naming
  // another path; callers that need to tell these apart use single_value themselves.
  const SingleValue sv = single_value(args, flag);
  if (!sv.once || !sv.value) return false;
  return routes_to(*sv.value, path);
}

// State of one validation. Apart from the arguments it holds references, so it must not outlive
// the values passed to validate_installed_runtime_for.
struct Validation {
  const Path& runtime;
  const Path& title_folder;
  const Path& data_root;
  const JsonObject& receipt;
  bool has_topscreen_ui;
  const LayerVerifier& verify_layer;
  std::vector<std::string> args;

  // Paths in the receipt are resolved against the title folder, not the working directory.
  Result<Path> stored(const std::string& text) const {
    return paths::resolve_reference(os::path_from_utf8(text), title_folder);
  }

  // A receipt without a target is read as the default one above. A target that is present but not
  // text, null included, is refused instead of falling back.
  kelvo_base::Status platform() const {
    const JsonValue* target = receipt.find("target");
    kelvo_catalog::platform::ReleasePlatform row;
    if (!target) {
      row = KELVO_TRY(kelvo_catalog::platform::for_target(kReceiptDefaultTarget));
    } else if (const std::string* triple = target->as_string()) {
      row = KELVO_TRY(kelvo_catalog::platform::for_target(*triple));
    } else {
      return kelvo_base::fail(KelvoError::make(ErrorKind::IncompatibleTarget,
                                               "Unsupported release target: " + kelvo_base::pyvalue::repr(*target)));
    }
    // The runtime must be one this build runs: the host's release row.
    if (!(row == kelvo_catalog::platform::host_row()))
      return kelvo_base::fail(KelvoError::make(ErrorKind::IncompatibleTarget,
                                               "Installed runtime belongs to another platform; run this platform's Kelvo"));
    return {};
  }

  // The library beside the runtime, named as the host's platform row says. It stands in when the
  // receipt names no plugin, and it is the one a profile without --title-plugin has to mean.
  Path default_plugin() const {
    return runtime.parent_path() / os::path_from_utf8(kelvo_catalog::platform::host_row().title_aot_library);
  }

  // The path is required. The digest is compared when the receipt holds a truthy one, and a
  // profile that cannot be hashed then returns its own error and not the refusal about a change.
  Result<Path> launch_profile() const {
    const std::string* text = get(receipt, "launch_profile").as_string();
    if (!text || text->empty()) return refuse("The active title has no launch profile");
    const Path profile = KELVO_TRY(stored(*text));
    if (const JsonValue& digest = get(receipt, "launch_profile_sha256"); kelvo_base::pyvalue::truthy(digest)) {
      if (!KELVO_TRY(digest_matches(digest, profile)))
        return refuse("The launch profile changed after activation; run Kelvo again");
    }
    return profile;
  }

  // Fills args, which the checks after it read. The whole list is proven to be text before the
  // first argument is expanded, so the dereference in the second loop cannot meet another type.
  // Arguments are kept in expanded form, which is what the path comparisons need.
  kelvo_base::Status load_arguments(const Path& profile) {
    const JsonObject document = KELVO_TRY(pyerr::load_json_object(profile));
    const JsonValue& arguments = get(document, "arguments");
    const std::string* format = get(document, "format").as_string();
    const kelvo_base::JsonArray* list = arguments.as_array();
    if (!list || !format || *format != kLaunchProfileFormat) return refuse("Invalid installed launch profile");
    for (const JsonValue& a : *list)
      if (!a.as_string()) return refuse("Invalid installed launch profile");
    for (const JsonValue& a : *list)
      args.push_back(KELVO_TRY(paths::expand_profile_argument(*a.as_string(), profile, runtime.parent_path())));
    return {};
  }

  // Looks at every word, so a value spelled like the flag is found as well.
  bool has_argument(std::string_view word) const { return std::find(args.begin(), args.end(), word) != args.end(); }

  // With the flag present it must occur once and name the receipt's plugin. Without it nothing in
  // the profile names a plugin, so the receipt's one must be the default beside the runtime.
  kelvo_base::Status plugin_routing(const Path& plugin) const {
    if (has_argument("--title-plugin")) {
      if (!KELVO_TRY(routed_once(args, "--title-plugin", plugin))) return refuse("Launch profile selects another title plugin");
    } else if (!KELVO_TRY(same_path(plugin, default_plugin()))) {
      return refuse("Launch profile does not select the installed plugin generation");
    }
    return {};
  }

  // Applies only to a title without this UI. Two spellings select it, the config flag and the
  // profile pair, and either is refused.
  kelvo_base::Status no_topscreen_ui() const {
    if (has_topscreen_ui) return {};
    bool selected = has_argument("--topscreen-config");
    // Written as i + 1 < size because size - 1 would wrap on an empty list.
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
      if (args[i] == "--ui-profile" && args[i + 1] == "topscreen") selected = true;
    if (selected) return refuse("Launch profile selects the TopScreen UI, which this title does not have");
    return {};
  }

  // These options are mandatory, unlike the ones driven by receipt members: each must occur
  // exactly once and name the path derived from this installation. With a data root of /d,
  // --save-data must name /d/savedata.
  kelvo_base::Status fixed_routes() const {
    struct Fixed {
      std::string_view flag;
      Path path;
      bool document;
    };
    std::vector<Fixed> routes;
    routes.push_back({"--a32-process-manifest", title_folder / "process-manifest.json", true});
    routes.push_back({"--config", data_root / "config" / "Ostrelin.json", true});
    if (has_topscreen_ui) routes.push_back({"--topscreen-config", data_root / "config" / "topscreen_ui.json", true});
    routes.push_back({"--save-data", data_root / "savedata", false});
    for (const Fixed& route : routes) {
      const SingleValue sv = single_value(args, route.flag);
      if (!sv.once) return refuse("Missing or duplicate installed profile option: " + std::string(route.flag));
      if (!sv.value || !KELVO_TRY(routes_to(*sv.value, route.path)))
        return refuse("Launch profile points to another installation: " + std::string(route.flag));
      // Loading proves that the file exists and parses as a JSON object; the content is not used.
      // The save folder has no such document and is only compared.
      if (route.document) KELVO_TRY(pyerr::load_json_object(route.path));
    }
    return {};
  }

  // A member that is absent or null asks for nothing. Otherwise the flag, the path, the file and
  // its digest must all agree with the receipt.
  kelvo_base::Status routed_resources() const {
    for (const RoutedResource& r : kRoutedResources) {
      const JsonValue* entry = receipt.find(r.member);
      if (!entry || entry->is_null()) continue;
      const Path path = KELVO_TRY(stored(KELVO_TRY(resource_path(*entry, r.member))));
      const SingleValue sv = single_value(args, r.flag);
      if (!sv.once) return refuse("Installed " + std::string(r.label) + " routing is missing or duplicated");
      // The tests run from cheap to costly, and hashing comes last. Dereferencing as_object()
      // relies on resource_path above having refused an entry that is no object.
      if (!sv.value || !KELVO_TRY(routes_to(*sv.value, path)) || !is_file(path) ||
          !digest_matches_or_changed(get(*entry->as_object(), "sha256"), path))
        return refuse("Installed " + std::string(r.label) + " changed or are missing; run Kelvo again");
    }
    return {};
  }

  // The layer and the message edits belong together: a receipt with just one of them is refused,
  // and one with neither passes. Presence alone counts in this comparison, so a null member is
  // present too.
  kelvo_base::Status interface_layer() const {
    const JsonValue* layer_entry = receipt.find("title_romfs_layer");
    if (static_cast<bool>(layer_entry) != receipt.contains("title_message_edits"))
      return refuse("Installed MM layer/message pair is incomplete; run Kelvo again");
    if (!layer_entry) return {};
    const Path layer = KELVO_TRY(stored(KELVO_TRY(resource_path(*layer_entry, "title_romfs_layer"))));
    const SingleValue sv = single_value(args, "--title-romfs-layer");
    if (!sv.once) return refuse("Prepared title UI routing is missing or duplicated");
    // The layer's receipt lies beside it under the same stem: ui.romfs gives ui.receipt.json.
    Path layer_receipt = layer;
    layer_receipt.replace_extension(".receipt.json");
    // The receipt's digest is checked before the layer itself is verified. A missing verifier
    // counts as a failed check, and an error from it is replaced by the common refusal.
    const bool holds = sv.value && KELVO_TRY(routes_to(*sv.value, layer)) &&
                       digest_matches_or_changed(get(*layer_entry->as_object(), "receipt_sha256"), layer_receipt) &&
                       verify_layer && verify_layer(layer, kelvo_base::CancelToken()).has_value();
    if (!holds) return refuse("Prepared title UI changed or is missing; run Kelvo again");
    return {};
  }

  // The entry names a folder, and the digest compared is that of source.json inside it.
  kelvo_base::Status ui_texture_pack() const {
    const JsonValue* entry = receipt.find("ui_texture_pack");
    if (!entry) return {};
    const Path folder = KELVO_TRY(stored(KELVO_TRY(resource_path(*entry, "ui_texture_pack"))));
    const SingleValue sv = single_value(args, "--ui-texture-pack");
    if (!sv.once) return refuse("Installed HD UI texture routing is missing or duplicated");
    const Path source = folder / "source.json";
    if (!sv.value || !KELVO_TRY(routes_to(*sv.value, folder)) || !is_file(source) ||
        !digest_matches_or_changed(get(*entry->as_object(), "receipt_sha256"), source))
      return refuse("Installed HD UI textures changed or are missing; run Kelvo again");
    return {};
  }

  // Compares the route only: the folder's existence and contents play no part here.
  kelvo_base::Status renderer_cache() const {
    const JsonValue* entry = receipt.find("renderer_cache");
    if (!entry) return {};
    const Path folder = KELVO_TRY(stored(KELVO_TRY(resource_path(*entry, "renderer_cache"))));
    const SingleValue sv = single_value(args, "--renderer-cache-directory");
    if (!sv.once) return refuse("Installed renderer cache routing is missing or duplicated");
    if (!sv.value || !KELVO_TRY(routes_to(*sv.value, folder))) return refuse("Launch profile points to another renderer cache");
    return {};
  }

  // Every title id the profile gives names the runtime's texture folders: one that is not a
  // title id would lead them out of the folders they belong in.
  kelvo_base::Status title_ids() const {
    // Looks at each occurrence, where single_value would give up on a repeated flag.
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
      if (args[i] == "--title-id" && !title_id_form(args[i + 1]))
        return refuse("Launch profile names an invalid title id");
    return {};
  }

  // Each member is optional, but one that is present must be text; null is refused here, while
  // routed_resources skips it.
  kelvo_base::Status data_routing() const {
    const JsonValue* routing_value = receipt.find("data_routing");
    if (!routing_value) return {};
    const JsonObject* routing = routing_value->as_object();
    if (!routing) return refuse("Invalid installed runtime receipt: data_routing");
    for (const auto& [member, flag] : kDataRoutes) {
      const JsonValue* value = routing->find(member);
      if (!value) continue;
      const std::string* text = value->as_string();
      if (!text) return refuse("Invalid installed runtime receipt: data_routing." + std::string(member));
      const Path folder = KELVO_TRY(stored(*text));
      const SingleValue sv = single_value(args, flag);
      if (!sv.once) return refuse("Installed data routing is missing or duplicated: " + std::string(flag));
      if (!sv.value || !KELVO_TRY(routes_to(*sv.value, folder)))
        return refuse("Launch profile points to another data folder: " + std::string(flag));
    }
    // Compared as text, so two spellings of one id that differ in letter case do not match.
    if (const JsonValue* title_id = routing->find("title_id")) {
      const SingleValue sv = single_value(args, "--title-id");
      const std::string* text = title_id->as_string();
      if (!sv.once || !sv.value || !text || *text != *sv.value)
        return refuse("Launch profile names another installed title id");
    }
    return {};
  }

  // The order matters: load_arguments must come before the checks that read args, and it needs the
  // profile that launch_profile has resolved and compared. Platform comes before the digests, so a
  // runtime for another system is reported as that and not as a changed file.
  Result<Path> run() {
    const std::string* status = get(receipt, "status").as_string();
    if (!status || *status != "ready") return refuse("The active title has no ready playable runtime; run Kelvo again");
    KELVO_TRY(platform());
    const JsonValue& stored_plugin = get(receipt, "plugin");
    const Path plugin = kelvo_base::pyvalue::truthy(stored_plugin)
                            ? KELVO_TRY(stored(kelvo_base::pyvalue::py_str(stored_plugin)))
                            : KELVO_TRY(paths::resolve_reference(default_plugin(), title_folder));
    // Testing for the file first gives a missing runtime the mismatch message; digest_matches
    // alone would return a hashing error.
    if (!is_file(runtime) || !KELVO_TRY(digest_matches(get(receipt, "runtime_sha256"), runtime)))
      return refuse("Installed runtime identity mismatch: " + os::path_to_utf8(runtime) + "; run Kelvo again");
    if (!is_file(plugin) || !KELVO_TRY(digest_matches(get(receipt, "plugin_sha256"), plugin)))
      return refuse("Installed runtime identity mismatch: " + os::path_to_utf8(plugin) + "; run Kelvo again");
    const Path profile = KELVO_TRY(launch_profile());
    KELVO_TRY(load_arguments(profile));
    KELVO_TRY(plugin_routing(plugin));
    KELVO_TRY(no_topscreen_ui());
    KELVO_TRY(fixed_routes());
    KELVO_TRY(routed_resources());
    KELVO_TRY(interface_layer());
    KELVO_TRY(ui_texture_pack());
    KELVO_TRY(renderer_cache());
    KELVO_TRY(title_ids());
    KELVO_TRY(data_routing());
    return profile;
  }
};

}  // namespace

Result<std::string> file_sha256(const Path& path) { return device::file_sha256(path); }

// Exactly 16 hexadecimal digits in either case: 0123456789abcdef passes, while 15 digits or a 0x
// prefix fail.
bool title_id_form(std::string_view text) {
  const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  return text.size() == 16 && std::all_of(text.begin(), text.end(), hex);
}

// Returns the text as stored, which callers still pass through stored(). Success also proves that
// the entry is an object, and they rely on that when they read its digest.
Result<std::string> resource_path(const JsonValue& entry, std::string_view name) {
  const JsonObject* object = entry.as_object();
  const std::string* text = object ? get(*object, "path").as_string() : nullptr;
  if (!text) return refuse("Invalid installed runtime receipt: " + std::string(name) + " has no path");
  return *text;
}

// Three outcomes: once is false when the flag is absent or repeated, once is true without a value
// when the flag is the last word, and otherwise the next word is the value, even if it looks like
// a flag. For "--a x --a" the count is 2, so once stays false.
SingleValue single_value(const std::vector<std::string>& arguments, std::string_view flag) {
  SingleValue out;
  std::size_t count = 0, at = 0;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i] == flag) {
      ++count;
      at = i;
    }
  }
  if (count != 1) return out;
  out.once = true;
  if (at + 1 < arguments.size()) out.value = arguments[at + 1];
  return out;
}

// Both sides are resolved before their keys are compared, so a relative and an absolute spelling
// of one path can match. Failure to resolve either is an error, not a false.
Result<bool> same_path(const Path& a, const Path& b) {
  return device::path_key(KELVO_TRY(paths::resolve(a))) == device::path_key(KELVO_TRY(paths::resolve(b)));
}

Result<bool> routes_to(std::string_view value, const Path& path) { return same_path(os::path_from_utf8(value), path); }

// Starts with an empty argument list, and the references inside v last just for this call.
Result<Path> validate_installed_runtime_for(const Path& runtime, const Path& title_folder, const Path& data_root,
                                            const JsonObject& receipt, bool has_topscreen_ui,
                                            const LayerVerifier& verify_layer) {
  Validation v{runtime, title_folder, data_root, receipt, has_topscreen_ui, verify_layer, {}};
  return v.run();
}

}  // namespace kelvo_native::installed_runtime
