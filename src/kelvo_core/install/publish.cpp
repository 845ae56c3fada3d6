/*
 * Creates the runtime's JSON settings file or resets the layout part of an existing one.
 * HudLayoutChoice::parse turns the request's value into a choice, which publish_topscreen_config
 * applies to the file at the given path. A new file gets the complete built-in defaults, with a
 * few overrides on Android. An existing file is either left alone or merged with the defaults by
 * standard_topscreen_layout, and is written back only if something changed.
 */
#include "kelvo_core/install/publish.hpp"

#include <array>
#include <cmath>
#include <string>
#include <string_view>
#include <system_error>

#include "kelvo_base/fsutil.hpp"
#include "kelvo_base/legacy_json.hpp"
#include "kelvo_base/pyvalue.hpp"

namespace kelvo_core::publish {

namespace {

using kelvo_base::ErrorKind;
using kelvo_base::KelvoError;

// Kept as text, in the layout the runtime's own file had when it was first written, and read
// at run time like any other configuration.
constexpr std::string_view kStandardText = R"json(
{
  "schema": "dir3o_topscreen_ui_v2",
  "hud_layout": "normal",
  "hud_scale": 0.7,
  "hud_margin_x": 4,
  "hud_margin_y": 1,
  "magic_bar_y": 2,
  "dpad_offset_x": 0,
  "dpad_offset_y": -1,
  "dpad_size_percent": 100,
  "button_group_offset_x": 0,
  "button_group_offset_y": 0,
  "button_group_size_percent": 100,
  "minimap_visible": true,
  "render_hud": true,
  "render_dpad_icons": true,
  "render_items_hint": true,
  "select_action": "save_screen",
  "exit_items_to_save_screen": true,
  "camera_zoom_percent": 100,
  "camera_fov_percent": 100,
  "dpad_child": ["view", "ocarina", "item_zr", "item_zl"],
  "dpad_adult": ["view", "ocarina", "iron_boots", "hover_boots"],
  "free_camera_enabled": false,
  "free_camera_speed_level": 3,
  "free_camera_smoothing": "default",
  "free_camera_invert_x": false,
  "free_camera_invert_y": false,
  "c_stick_aim_speed_level": 3,
  "c_stick_aim_invert_x": false,
  "c_stick_aim_invert_y": false,
  "quick_put_away": true,
  "landing_roll_fix": true,
  "roll_dash": true,
  "aiming_reticle": true,
  "rain_3d": true,
  "rain_3d_density_percent": 100,
  "items_shortcut_order": [0, 1, 2, 3]
}
)json";

// The keys a reset overwrites. Settings outside this list, such as the camera or
// "minimap_visible", keep the user's values, and "hud_scale" is handled separately. Each key must
// also be in the default text, or every reset that reaches the copy loop fails.
constexpr std::array<std::string_view, 13> kHudLayoutKeys = {
    "hud_layout",    "hud_margin_x",          "hud_margin_y",          "magic_bar_y",
    "dpad_offset_x", "dpad_offset_y",         "dpad_size_percent",     "button_group_offset_x",
    "button_group_offset_y", "button_group_size_percent", "render_hud", "render_dpad_icons",
    "render_items_hint",
};

KelvoError missing_layout_key(std::string_view key) {
  return KelvoError::make(ErrorKind::Internal,
                          "default TopScreen configuration is invalid: missing \"" + std::string(key) + "\"");
}

// "hud_scale" values a user keeps through a reset: the desktop 0.7 and the handheld 1.
bool kept_scale(const JsonValue* value) {
  if (!value) return false;
  std::optional<double> number;
  // A boolean counts as a number here: true is 1.0 and is kept, false is 0.0 and is not. The
  // tolerance below accepts 0.7000001 but not 0.75.
  if (auto b = value->as_bool()) number = *b ? 1.0 : 0.0;
  else number = value->as_f64();
  if (!number) return false;
  return std::fabs(*number - 1.0) <= 1e-6 || std::fabs(*number - 0.7) <= 1e-6;
}

}  // namespace

std::string_view hud_layout_text(HudLayout layout) {
  return layout == HudLayout::Standard ? "standard" : "keep";
}

Result<HudLayout> HudLayoutChoice::parse(const JsonValue* value) {
  // An absent or null value means keep. Other texts, including "Standard" with a capital, and
  // values that are not text are errors.
  if (!value || value->is_null()) return HudLayout::Keep;
  if (const std::string* text = value->as_string()) {
    if (*text == "standard") return HudLayout::Standard;
    if (*text == "keep") return HudLayout::Keep;
  }
  return kelvo_base::fail(KelvoError::invalid("hud_layout must be \"keep\" or \"standard\""));
}

// The raw string begins with a line feed after its opening delimiter.
std::string_view standard_topscreen_text() { return kStandardText.substr(1); }

// Parses the text anew on each call, so the caller owns the object and may change it or move from
// it.
Result<JsonObject> standard_topscreen() {
  auto parsed = kelvo_base::legacy_json::load_object(standard_topscreen_text());
  if (!parsed)
    return kelvo_base::fail(
        KelvoError::make(ErrorKind::Internal, "default TopScreen configuration is invalid: " + parsed.error()));
  return std::move(*parsed);
}

Result<JsonObject> standard_topscreen_layout(const JsonObject& current, const JsonObject& standard) {
  static const JsonValue null;
  const JsonValue* mine = current.find("schema");
  const JsonValue* theirs = standard.find("schema");
  // A file with another schema comes back unchanged and counts as success. A missing schema is
  // compared as null.
  if (!kelvo_base::pyvalue::py_eq(mine ? *mine : null, theirs ? *theirs : null)) return current;
  // Starting from a copy preserves keys the defaults do not know.
  JsonObject out = current;
  for (std::string_view key : kHudLayoutKeys) {
    const JsonValue* value = standard.find(key);
    if (!value) return kelvo_base::fail(missing_layout_key(key));
    out.insert_or_assign(std::string(key), *value);
  }
  // A scale of 1 survives the reset, while 0.85 or a missing scale becomes the default 0.7.
  if (!kept_scale(current.find("hud_scale"))) {
    const JsonValue* scale = standard.find("hud_scale");
    if (!scale) return kelvo_base::fail(missing_layout_key("hud_scale"));
    out.insert_or_assign("hud_scale", *scale);
  }
  return out;
}

// Adds "touch_layout", which the default text lacks, and replaces the other two values. A later
// reset preserves all three: kept_scale accepts 1.0, and the others are not layout keys.
JsonObject android_topscreen(JsonObject document) {
  document.insert_or_assign("hud_scale", JsonValue(1.0));
  document.insert_or_assign("touch_layout", JsonValue(true));
  document.insert_or_assign("free_camera_enabled", JsonValue(true));
  return document;
}

Status publish_topscreen_config(const std::filesystem::path& path, bool android, HudLayout layout) {
  JsonObject standard = KELVO_TRY(standard_topscreen());
  std::error_code ec;
  // With the error code form, a failed lookup does not throw but counts as no regular file, so the
  // defaults are written.
  if (std::filesystem::is_regular_file(path, ec)) {
    // Returns before reading, so even a file that is not valid JSON is left as it is.
    if (layout == HudLayout::Keep) return {};
    const JsonObject current = KELVO_TRY(kelvo_base::fsutil::load_json_object(path));
    JsonObject reset = KELVO_TRY(standard_topscreen_layout(current, standard));
    // The reset only adds or overwrites keys, so equal sizes mean equal key sets and comparing the
    // values is enough. A file with "hud_margin_x" at 10 differs from the default 4 and is
    // rewritten.
    bool unchanged = reset.size() == current.size();
    for (auto it = reset.begin(); unchanged && it != reset.end(); ++it) {
      const JsonValue* mine = current.find(it->first);
      unchanged = mine && kelvo_base::pyvalue::py_eq(it->second, *mine);
    }
    if (unchanged) return {};
    return kelvo_base::fsutil::atomic_write_json(path, JsonValue(std::move(reset)));
  }
  // Reached only when a new file is written; an existing one never gets the Android overrides.
  if (android) standard = android_topscreen(std::move(standard));
  return kelvo_base::fsutil::atomic_write_bytes(path, kelvo_base::legacy_json::pretty_file_bytes(JsonValue(std::move(standard))));
}

}  // namespace kelvo_core::publish
