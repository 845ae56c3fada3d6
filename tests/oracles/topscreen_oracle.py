#!/usr/bin/env python3
"""Independent checks of the TopScreen configuration texts.

Rebuilds the standard document from its table of 37 members, lays it out as the built-in text
(2-space indentation, one member per line, arrays on one line, a final newline; 1139 bytes),
and checks the driver's records against Python's json module: the file created where none
exists (the handheld form with "hud_scale" 1.0, "free_camera_enabled" true and "touch_layout"
true appended), and the file after a standard-layout reset, recomputed here from the rules.

    topscreen_oracle.py <driver command...>

The command is the driver, preceded by an emulator on a cross build.
"""
import json
import subprocess
import sys

STANDARD = [
    ("schema", "dir3o_topscreen_ui_v2"),
    ("hud_layout", "normal"),
    ("hud_scale", 0.7),
    ("hud_margin_x", 4),
    ("hud_margin_y", 1),
    ("magic_bar_y", 2),
    ("dpad_offset_x", 0),
    ("dpad_offset_y", -1),
    ("dpad_size_percent", 100),
    ("button_group_offset_x", 0),
    ("button_group_offset_y", 0),
    ("button_group_size_percent", 100),
    ("minimap_visible", True),
    ("render_hud", True),
    ("render_dpad_icons", True),
    ("render_items_hint", True),
    ("select_action", "save_screen"),
    ("exit_items_to_save_screen", True),
    ("camera_zoom_percent", 100),
    ("camera_fov_percent", 100),
    ("dpad_child", ["view", "ocarina", "item_zr", "item_zl"]),
    ("dpad_adult", ["view", "ocarina", "iron_boots", "hover_boots"]),
    ("free_camera_enabled", False),
    ("free_camera_speed_level", 3),
    ("free_camera_smoothing", "default"),
    ("free_camera_invert_x", False),
    ("free_camera_invert_y", False),
    ("c_stick_aim_speed_level", 3),
    ("c_stick_aim_invert_x", False),
    ("c_stick_aim_invert_y", False),
    ("quick_put_away", True),
    ("landing_roll_fix", True),
    ("roll_dash", True),
    ("aiming_reticle", True),
    ("rain_3d", True),
    ("rain_3d_density_percent", 100),
    ("items_shortcut_order", [0, 1, 2, 3]),
]

HUD_KEYS = [
    "hud_layout", "hud_margin_x", "hud_margin_y", "magic_bar_y", "dpad_offset_x", "dpad_offset_y",
    "dpad_size_percent", "button_group_offset_x", "button_group_offset_y", "button_group_size_percent",
    "render_hud", "render_dpad_icons", "render_items_hint",
]


def file_form(doc):
    return (json.dumps(doc, indent=2, sort_keys=True, ensure_ascii=True) + "\n").encode("ascii")


def builtin_text():
    lines = ["  %s: %s" % (json.dumps(k), json.dumps(v)) for k, v in STANDARD]
    return ("{\n" + ",\n".join(lines) + "\n}\n").encode("ascii")


def android(doc):
    doc = dict(doc)
    doc["hud_scale"] = 1.0
    doc["touch_layout"] = True
    doc["free_camera_enabled"] = True
    return doc


def kept_scale(value):
    if isinstance(value, bool):
        value = 1.0 if value else 0.0
    if not isinstance(value, (int, float)):
        return False
    return abs(value - 1) <= 1e-6 or abs(value - 0.7) <= 1e-6


def reset(user):
    """The file after the reset, or None when it stays as it was."""
    standard = dict(STANDARD)
    if user.get("schema") != standard["schema"]:
        return None
    out = dict(user)
    for key in HUD_KEYS:
        out[key] = standard[key]
    if not kept_scale(user.get("hud_scale")):
        out["hud_scale"] = standard["hud_scale"]
    # Python's == is the legacy equality here: 1 == 1.0 == True.
    if len(out) == len(user) and all(k in user and user[k] == v for k, v in out.items()):
        return None
    return out


def main():
    run = subprocess.run(sys.argv[1:], stdout=subprocess.PIPE, check=True)
    records = [line.split(" ") for line in run.stdout.decode("ascii").splitlines() if line.strip()]
    failures = []
    checked = 0
    for record in records:
        kind = record[0]
        if kind == "T":
            text = bytes.fromhex(record[1])
            if text != builtin_text() or len(text) != 1139:
                failures.append("built-in text differs (%d bytes):\n%s" % (len(text), text.decode()))
        elif kind == "N":
            doc = dict(STANDARD)
            if record[1] == "1":
                doc = android(doc)
            if bytes.fromhex(record[2]) != file_form(doc):
                failures.append("new file (android=%s) differs:\n%s" % (record[1], bytes.fromhex(record[2]).decode()))
        elif kind == "R":
            user_bytes, got = bytes.fromhex(record[1]), bytes.fromhex(record[2])
            expected = reset(json.loads(user_bytes))
            want = user_bytes if expected is None else file_form(expected)
            if got != want:
                failures.append("reset of %s gave:\n%s\nexpected:\n%s" % (user_bytes.decode(), got.decode(), want.decode()))
        else:
            failures.append("unknown record " + kind)
        checked += 1
    if checked != 1 + 2 + 9:
        failures.append("expected 12 records, got %d" % checked)
    for f in failures:
        print("FAIL: " + f)
    print("topscreen oracle: %d records, %d failures" % (checked, len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
