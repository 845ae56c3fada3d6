#pragma once
// The runtime's TopScreen configuration ("topscreen_ui.json", schema "dir3o_topscreen_ui_v2"):
// the standard document built into the tool, the standard HUD layout applied to a user's
// configuration, and the keep-or-reset choice that requests carry.
#include <filesystem>
#include <optional>
#include <string_view>

#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"

namespace kelvo_core::publish {

using kelvo_base::JsonObject;
using kelvo_base::JsonValue;
using kelvo_base::Result;
using kelvo_base::Status;

// Keep the file's HUD layout, or reset it to the standard one.
enum class HudLayout { Keep, Standard };

struct HudLayoutChoice {
  // A request's "hud_layout": none or null keeps; "keep" or "standard"; anything else is
  // refused with "hud_layout must be \"keep\" or \"standard\"".
  static Result<HudLayout> parse(const JsonValue* value);
};

// The request text of a layout choice: "keep" or "standard".
std::string_view hud_layout_text(HudLayout layout);

// The standard document as it is built into the program: indented JSON text of 1139 bytes.
std::string_view standard_topscreen_text();

// The standard document, members in their built-in order.
Result<JsonObject> standard_topscreen();

// The handheld form of a document: "hud_scale" 1.0, "free_camera_enabled" true, and
// "touch_layout" true appended.
JsonObject android_topscreen(JsonObject document);

// The user's configuration with the standard HUD layout: the 13 layout members and, unless it
// is already 1 or 0.7, "hud_scale" taken from the standard document. A configuration of
// another schema comes back unchanged.
Result<JsonObject> standard_topscreen_layout(const JsonObject& current, const JsonObject& standard);

// Publishes "topscreen_ui.json" at `path`. A missing file is created from the standard
// document (its handheld form for Android) whatever the layout choice. An existing file is
// left unread with Keep; with Standard it gets the standard HUD layout, and is rewritten
// only when that changes a value.
Status publish_topscreen_config(const std::filesystem::path& path, bool android, HudLayout layout);

}  // namespace kelvo_core::publish
