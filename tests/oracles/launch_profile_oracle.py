"""Independent oracle for the launch profile, the runtime receipt and the Android title file.

Runs launch_profile_driver, which lays out installations under a work folder and writes the
three documents for each, then rebuilds every document here from the installation's
description with Python's own path and JSON functions and compares the files byte for byte.

    python3 tests/oracles/launch_profile_oracle.py <work folder> -- [emulator] <driver>
"""
import hashlib
import json
import os
import posixpath
import shutil
import subprocess
import sys

PATH_FLAGS = [
    "--title-plugin", "--a32-process-manifest", "--resource-root", "--config", "--topscreen-config",
    "--save-data", "--output", "--topscreen-texture-overrides", "--topscreen-link-animations",
    "--topscreen-ui-atlas-hd", "--ui-texture-pack", "--water-texture-catalog", "--scene-light-catalog",
    "--title-program-pack", "--romfs-overlay", "--title-romfs-layer", "--title-message-edits",
    "--pica-aot-shader-pack", "--renderer-cache-directory", "--log-directory", "--crash-directory",
    "--savestate-directory", "--texture-load-directory", "--texture-dump-directory",
]

ARGUMENT_ASSETS = [
    ("topscreen_textures", "--topscreen-texture-overrides"),
    ("topscreen_link_animations", "--topscreen-link-animations"),
    ("topscreen_ui_atlas_hd", "--topscreen-ui-atlas-hd"),
    ("ui_texture_pack", "--ui-texture-pack"),
    ("water_textures", "--water-texture-catalog"),
    ("scene_lights", "--scene-light-catalog"),
    ("title_program_pack", "--title-program-pack"),
    ("romfs_overlay", "--romfs-overlay"),
    ("title_message_edits", "--title-message-edits"),
    ("title_romfs_layer", "--title-romfs-layer"),
    ("pica_shader_pack", "--pica-aot-shader-pack"),
    ("renderer_cache", "--renderer-cache-directory"),
]


def inside(path, folder):
    return path == folder or path.startswith(folder.rstrip("/") + "/")


def file_sha(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def file_form(value):
    return (json.dumps(value, sort_keys=True, indent=2, ensure_ascii=True) + "\n").encode("ascii")


def title_id_text(value):
    return "%016X" % value


def routes(c):
    data = c["data_root"]
    out = []
    if not c["managed_data_paths"]:
        return out
    out.append(("log_directory", "--log-directory", posixpath.join(data, "logs")))
    out.append(("crash_directory", "--crash-directory", posixpath.join(data, "logs", "crashes")))
    out.append(("savestate_directory", "--savestate-directory", posixpath.join(data, "savestates")))
    if c["title_id"] is not None:
        tid = title_id_text(c["title_id"])
        out.append(("texture_load_directory", "--texture-load-directory", posixpath.join(data, "textures", "load", tid)))
        out.append(("texture_dump_directory", "--texture-dump-directory", posixpath.join(data, "textures", "dump", tid)))
    return out


def arguments(c):
    android = c["android"]
    data = c["data_root"]
    a = []
    if not android:
        a += ["--title-plugin", c["plugin_destination"]]
    a += ["--a32-process-manifest", posixpath.join(c["prepared_title"], "process-manifest.json")]
    a += ["--resource-root", posixpath.join(c["runtime_folder"], "resources")]
    a += ["--renderer", "nri", "--ui-profile", "topscreen"]
    a += ["--config", posixpath.join(data, "config", "Ostrelin.android.json" if android else "Ostrelin.json")]
    a += ["--topscreen-config", posixpath.join(data, "config", "topscreen_ui.json")]
    a += ["--gameplay-timing", "native30_interpolated", "--presentation-rate", "60"]
    a += ["--save-data", posixpath.join(data, "savedata")]
    a += ["--output", posixpath.join(data, "runtime-state.json")]
    if android:
        a += ["--input-admission", "auto", "--width", "640", "--height", "360"]
    else:
        a += ["--width", "1280", "--height", "720"]
    for key, flag in ARGUMENT_ASSETS:
        if key in c["assets"]:
            a += [flag, c["assets"][key]]
    for _, flag, folder in routes(c):
        a += [flag, folder]
    if c["managed_data_paths"] and c["title_id"] is not None:
        a += ["--title-id", title_id_text(c["title_id"])]
    if not android:
        a += ["--input-admission", "auto"]
    return a


def external(c, path, base):
    # Relative when the value and the folder it is written against both lie inside the
    # installation folder; the value need not lie inside that folder ("../" climbs out).
    inst = c["installation_folder"]
    return not (inside(path, inst) and inside(base, inst))


def reference(c, path, base):
    return path if external(c, path, base) else posixpath.relpath(path, base)


def profile(c):
    built = arguments(c)
    profile_dir = posixpath.dirname(c["launch_profile"])
    runtime_dir = None if c["android"] else c["runtime_folder"]
    converted = list(built)
    scopes = {}
    for i in range(1, len(built)):
        if built[i - 1] not in PATH_FLAGS:
            continue
        value = built[i]
        if runtime_dir is not None and inside(value, runtime_dir):
            converted[i] = "${runtime_dir}/" + posixpath.relpath(value, runtime_dir)
        else:
            ref = reference(c, value, profile_dir)
            converted[i] = ref if posixpath.isabs(ref) else "${profile_dir}/" + ref
        scopes[built[i - 1]] = "external" if external(c, value, profile_dir) else "relative"
    return {"format": "dir3o_native_game_launch_profile_v1", "arguments": converted, "path_scopes": scopes}


def receipt(c):
    base = c["prepared_title"]
    scope = lambda p: "external" if external(c, p, base) else "relative"
    r = {
        "status": "ready",
        "backend": "generated_cpp_whole_aot_plugin_v2",
        "target": c["target"],
        "runtime_sha256": c["runtime_sha256"],
        "plugin": reference(c, c["plugin_destination"], base),
        "plugin_scope": scope(c["plugin_destination"]),
        "plugin_sha256": c["plugin_sha256"],
        "launch_profile": reference(c, c["launch_profile"], base),
        "launch_profile_scope": scope(c["launch_profile"]),
        "launch_profile_sha256": file_sha(c["launch_profile"]),
        "ui_profile": "topscreen",
        "renderer": "nri",
    }
    for key, path in c["assets"].items():
        entry = {"path": reference(c, path, base)}
        if key == "ui_texture_pack":
            entry["receipt_sha256"] = file_sha(posixpath.join(path, "source.json"))
        elif key == "title_romfs_layer":
            root, _ = posixpath.splitext(path)
            entry["receipt_sha256"] = file_sha(root + ".receipt.json")
        elif key != "renderer_cache":
            entry["sha256"] = file_sha(path)
        r[key] = entry
    if c["managed_data_paths"]:
        routing = {key: reference(c, folder, base) for key, _, folder in routes(c)}
        if c["title_id"] is not None:
            routing["title_id"] = title_id_text(c["title_id"])
        r["data_routing"] = routing
    return r


def android_title(c):
    return {
        "format": "ostrelin_android_title_v1",
        "plugin_library": posixpath.basename(c["plugin_destination"]),
        "plugin_sha256": c["plugin_sha256"],
    }


def main():
    work = sys.argv[1]
    command = [a for a in sys.argv[sys.argv.index("--") + 1:] if a]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    done = subprocess.run(command + [work], stdout=subprocess.PIPE, check=True)
    cases_file = done.stdout.decode("utf-8").strip()
    with open(cases_file, encoding="utf-8") as f:
        cases = json.load(f)
    failures = 0
    for c in cases:
        for what, path, want in [
            ("launch profile", c["launch_profile"], profile(c)),
            ("runtime receipt", c["receipt_file"], receipt(c)),
            ("android title file", c["android_title_file"], android_title(c)),
        ]:
            with open(path, "rb") as f:
                got = f.read()
            expected = file_form(want)
            if got != expected:
                failures += 1
                print("%s: %s differs\n--- expected\n%s\n--- got\n%s" % (c["name"], what, expected.decode(), got.decode()))
    print("%d installations, %d documents checked, %d differ" % (len(cases), 3 * len(cases), failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
