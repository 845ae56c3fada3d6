#!/usr/bin/env bash
# Builds the libFuzzer targets into build/fuzz/ and writes their seed corpus into
# build/fuzz/seeds. Not part of the CMake presets or CI.
# libstdc++'s <expected> asks for the C++20 concepts level, which clang 16 to 18 implement
# (conditionally trivial destructors included) but do not announce; the define announces it.
# clang 14 lacks those destructors: Debian's clang-16 and libclang-rt-16-dev serve.
#
# The script writes a Ninja file, build/fuzz/build.ninja, in which every source is compiled
# once per flag set into build/fuzz/obj/<set>/<its path>.o and each program is linked from its
# objects. Ninja compiles and links on every core and, on a second run, redoes only what a
# changed source or header touches. Library sources carry the fuzzer's coverage
# (-fsanitize=fuzzer-no-link) so that code reached from a target guides it; only a target's own
# file and its link take -fsanitize=fuzzer, which brings libFuzzer's main. The seed writers link
# the same objects with -fsanitize=address,undefined and no libFuzzer, so they are ordinary
# programs, checked by the same sanitizers.
set -euo pipefail
cd "$(dirname "$0")/.."
CXX=${CXX:-$(command -v clang++-16 || echo clang++)}
if ! command -v ninja >/dev/null; then
  echo "fuzz/build.sh: needs ninja (Debian's ninja-build)" >&2
  exit 1
fi
mkdir -p build/fuzz
common=(-std=c++2b -U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined -Isrc -Itools -pthread)
fuzz_flags=("${common[@]}" -g -O1 -fsanitize=fuzzer,address,undefined)
libs=(-lgcrypt -lgpg-error -lcurl -lz)
# The foundation, and with it the game image reader most targets start from.
foundation=(src/kelvo_base/*.cpp src/kelvo_base/os/*.cpp src/kelvo_base/os/posix/*.cpp)
base=("${foundation[@]}" src/kelvo_rom/*.cpp)
# The fixtures also build catalog packages, so the seed writer needs the catalog.
seed_sources=(tools/fixtures/*.cpp src/kelvo_catalog/*.cpp "${base[@]}")

ninja_file=build/fuzz/build.ninja
exec 3>"$ninja_file.new"
cat >&3 <<NINJA
# Written by fuzz/build.sh; every run writes it anew.
builddir = build/fuzz
cxx = $CXX
library_flags = ${common[*]} -g -O1 -fsanitize=fuzzer-no-link,address,undefined
target_flags = ${fuzz_flags[*]}
seed_flags = ${common[*]} -g -O1 -fsanitize=address,undefined
libs = ${libs[*]}
rule cxx
  command = \$cxx \$flags -MD -MF \$out.d -c \$in -o \$out
  depfile = \$out.d
  deps = gcc
  description = compile \$in (\$set)
rule target
  command = \$cxx \$target_flags \$in \$libs -o \$out
  description = link \$out
rule seed_writer
  command = \$cxx \$seed_flags \$in \$libs -o \$out
  description = link \$out
# The members of an archive share base names (paths.o, ...): "q" appends them all, where "r"
# would let a later one replace an earlier one of the same name.
rule archive
  command = rm -f \$out && ar qcs \$out \$in
  description = archive \$out
NINJA

# The flag sets a source can be compiled with, beyond its role's flags; "plain" has none.
declare -A set_flags=([plain]="" [no-fp-contract]="-ffp-contract=off")
declare -A compiled=()
# objects SET FILE...: sets $objs to the files' objects in that flag set, adding each object's
# compile step the first time it is asked for; archives pass through as they are.
objects() {
  local set=$1 file object role
  shift
  objs=()
  for file; do
    if [[ $file == *.a ]]; then objs+=("$file") && continue; fi
    object=build/fuzz/obj/$set/${file%.cpp}.o
    objs+=("$object")
    [[ -n ${compiled[$object]:-} ]] && continue
    compiled[$object]=1
    case $file in
      fuzz/*_fuzz.cpp) role=target ;;
      fuzz/make_*.cpp) role=seed ;;
      *) role=library ;;
    esac
    printf 'build %s: cxx %s\n  flags = $%s_flags %s\n  set = %s\n' \
      "$object" "$file" "$role" "${set_flags[$set]}" "$set" >&3
  done
}
# fuzz_target NAME SET SOURCE...: build/fuzz/NAME_fuzz from fuzz/NAME_fuzz.cpp and the sources.
fuzz_target() {
  local name=$1 set=$2
  shift 2
  objects "$set" "fuzz/${name}_fuzz.cpp" "$@"
  echo "build build/fuzz/${name}_fuzz: target ${objs[*]}" >&3
}
# seed_writer NAME SOURCE...: build/fuzz/NAME from fuzz/NAME.cpp and the sources.
seed_writer() {
  local name=$1
  shift
  objects plain "fuzz/$name.cpp" "$@"
  echo "build build/fuzz/$name: seed_writer ${objs[*]}" >&3
}
# archive NAME SOURCE...: build/fuzz/obj/libNAME.a, from which the linker takes only what is used.
archive() {
  local name=$1
  shift
  objects plain "$@"
  echo "build build/fuzz/obj/lib$name.a: archive ${objs[*]}" >&3
}

# The game image, the code decompressor and the version comparison.
fuzz_target image plain "${base[@]}"
fuzz_target blz plain tools/fixtures/blz_encoder.cpp "${base[@]}"
fuzz_target version plain src/kelvo_core/install/versions.cpp "${base[@]}"
seed_writer make_seeds "${seed_sources[@]}"
# The game's model containers: LzS, GAR, ZSI, ZAR and CMB.
assets=(src/kelvo_assets/model_catalog.cpp src/kelvo_assets/water.cpp src/kelvo_assets/name_table.cpp
        src/kelvo_assets/asset_hash.cpp src/kelvo_assets/romfs.cpp tools/fixtures/model_files.cpp
        tools/fixtures/procedural.cpp)
for target in lzs gar zsi zar cmb; do
  fuzz_target "$target" plain "${assets[@]}" "${base[@]}"
done
# The RomFS reader, with seeds of its own.
fuzz_target romfs plain src/kelvo_assets/romfs.cpp "${foundation[@]}"
seed_writer make_romfs_seeds tools/fixtures/romfs_level3.cpp "${foundation[@]}"
# The strict Level-3 record reader of the mods library, on the same seeds.
fuzz_target romfs_records plain src/kelvo_mods/romfs_records.cpp src/kelvo_assets/romfs.cpp \
  "${foundation[@]}"
# What the release's shader tools and device helper leave behind: pack headers and the device
# helper's result.
native=(src/kelvo_native/*.cpp src/kelvo_prepare/*.cpp src/kelvo_catalog/*.cpp)
fuzz_target native_results plain "${native[@]}" "${foundation[@]}"
# The interior-sun check of the runtime's prebuild manifest and shadow-shell files.
fuzz_target interior_sun plain src/kelvo_assets/interior_sun.cpp src/kelvo_catalog/path_safety.cpp "${base[@]}"
seed_writer make_sun_seeds tools/fixtures/shadow_shell.cpp
# The light analysis of room files: the room model reader, and the whole analysis of a room. Its
# float maths are compiled as in the library, without contraction of multiplies and adds, so
# every source of these targets has objects of its own.
fuzz_target scene_model no-fp-contract src/kelvo_assets/scene_lights/model.cpp src/kelvo_assets/pymath.cpp \
  src/kelvo_assets/model_catalog.cpp src/kelvo_assets/water.cpp src/kelvo_assets/name_table.cpp \
  src/kelvo_assets/asset_hash.cpp src/kelvo_assets/romfs.cpp "${base[@]}"
fuzz_target scene_room no-fp-contract src/kelvo_assets/scene_lights/*.cpp src/kelvo_assets/pymath.cpp \
  src/kelvo_assets/model_catalog.cpp src/kelvo_assets/water.cpp src/kelvo_assets/name_table.cpp \
  src/kelvo_assets/asset_hash.cpp src/kelvo_assets/romfs.cpp src/kelvo_assets/catalog_cache.cpp \
  src/kelvo_assets/pyvalue.cpp src/kelvo_assets/precomputed_tables.cpp src/kelvo_assets/room_catalog.cpp \
  "${base[@]}"
# The archive contracts of the package recipes.
fuzz_target archive_contract plain src/kelvo_mods/archive.cpp src/kelvo_mods/catalog.cpp \
  src/kelvo_mods/util.cpp src/kelvo_catalog/path_safety.cpp "${base[@]}"
# The single-screen interface pack's readers: QBF fonts and the profile CTXB, one target.
ui_sources=(src/kelvo_assets/qbf.cpp src/kelvo_assets/texture_pack.cpp tools/fixtures/qbf_font.cpp
            tools/fixtures/ctxb.cpp tools/fixtures/romfs_level3.cpp "${foundation[@]}")
fuzz_target ui_pack plain "${ui_sources[@]}"
seed_writer make_ui_seeds "${ui_sources[@]}"
# The user's HD interface atlas, as the single-screen pack checks it; no seeds needed.
atlas_sources=(src/kelvo_assets/topscreen.cpp src/kelvo_assets/topscreen_constants.cpp src/kelvo_assets/font_pack.cpp
               src/kelvo_assets/texture_pack.cpp src/kelvo_assets/qbf.cpp src/kelvo_assets/zip.cpp
               src/kelvo_assets/romfs.cpp src/kelvo_assets/pyvalue.cpp "${foundation[@]}")
fuzz_target hd_atlas plain "${atlas_sources[@]}"
# Texel decoding and the halo test, with the light analysis's float maths as above.
fuzz_target texels no-fp-contract src/kelvo_assets/scene_lights/texels.cpp src/kelvo_assets/pymath.cpp
# The update helper's proposal checks, the engine's answer search and the parent variable.
fuzz_target update_proposal plain src/kelvo_core/update/helper_proposal.cpp \
  src/kelvo_core/update/helper_engine.cpp src/kelvo_core/update/helper_args.cpp src/kelvo_core/update/proposal.cpp \
  src/kelvo_core/installation/layout.cpp src/kelvo_prepare/paths.cpp src/kelvo_prepare/path_rules.cpp \
  src/kelvo_catalog/paths.cpp src/kelvo_catalog/path_safety.cpp "${base[@]}"
# The ZIP reader, with seeds of the fixtures' ZIP writer.
fuzz_target zip_reader plain "${base[@]}"
seed_writer make_zip_seeds tools/fixtures/zip_builder.cpp
# The release manifest and its publisher signature.
fuzz_target release_manifest plain src/kelvo_core/update/package_inventory.cpp \
  src/kelvo_core/update/release_signature.cpp src/kelvo_core/update/release_signature_constants.cpp \
  src/kelvo_catalog/paths.cpp "${base[@]}"
# The update journal and the update result readers, through a scratch activation root.
fuzz_target update_journal plain src/kelvo_core/update/update_journal.cpp \
  src/kelvo_core/update/update_result.cpp src/kelvo_core/update/package_inventory.cpp \
  src/kelvo_core/installation/update_gate.cpp src/kelvo_core/installation/lock.cpp \
  src/kelvo_core/installation/layout.cpp src/kelvo_prepare/paths.cpp src/kelvo_prepare/path_rules.cpp \
  src/kelvo_catalog/paths.cpp src/kelvo_catalog/path_safety.cpp "${base[@]}"
# Opening a backup. Its stamp helper takes the job log's time text, and the log reaches the job
# layer, so the closure is compiled into an archive from which the linker takes only what is used.
backup_sources=("${foundation[@]}" src/kelvo_core/data/*.cpp
                src/kelvo_core/installation/inventory_codes.cpp src/kelvo_core/jobs/*.cpp src/kelvo_prepare/*.cpp
                src/kelvo_catalog/*.cpp)
archive backup_open "${backup_sources[@]}"
fuzz_target backup_open plain build/fuzz/obj/libbackup_open.a
# The backup manifest reader, with the stored-path rule and the relative joins of a restore. The
# restore's file operations also copy members out of an opened backup, so it links the same
# archive.
fuzz_target backup_manifest plain build/fuzz/obj/libbackup_open.a
seed_writer make_backup_seeds tools/fixtures/zip_builder.cpp build/fuzz/obj/libbackup_open.a
# The inventory of a scratch installation, with any bytes as a file it reads for content, and
# the inventory request. Its resolver reaches the layout, locks and job layer, and the install
# preflight asks the native layer for the Vulkan loader, so the closure is compiled into an
# archive as for the backup target.
inventory_sources=("${foundation[@]}"
                   src/kelvo_core/installation/*.cpp src/kelvo_core/jobs/*.cpp src/kelvo_core/data/*.cpp
                   src/kelvo_core/install/*.cpp src/kelvo_core/update/*.cpp src/kelvo_mods/user_textures.cpp
                   src/kelvo_prepare/*.cpp src/kelvo_catalog/*.cpp src/kelvo_rom/*.cpp src/kelvo_native/system.cpp)
archive inventory "${inventory_sources[@]}"
fuzz_target inventory plain build/fuzz/obj/libinventory.a
# The HTTPS client's readings of a redirect's Location and of a proxy variable.
fuzz_target https_location plain src/kelvo_base/os/https_common.cpp
# The OS layer's readings of /proc: the holder scan's mountinfo, fdinfo and maps texts, and a
# process's stat line.
fuzz_target proc_tables plain "${foundation[@]}"
# The service view of a revision adaptation: the message record table and the RomFS rewrite.
fuzz_target region_assets plain src/kelvo_catalog/region_assets.cpp src/kelvo_catalog/path_safety.cpp "${base[@]}"
seed_writer make_region_seeds "${seed_sources[@]}"
# The downloaded update package: its ZIP members, the new manifest read from it and the
# comparison of both.
fuzz_target update_package plain src/kelvo_core/update/downloaded_package.cpp \
  src/kelvo_core/update/package_inventory.cpp src/kelvo_core/update/release_signature.cpp \
  src/kelvo_core/update/release_signature_constants.cpp src/kelvo_catalog/paths.cpp "${base[@]}"
seed_writer make_update_package_seeds tools/fixtures/zip_builder.cpp "${base[@]}"
# The other edition's message archives: reader, codec, edits, prices and repacking.
# The layer's font code comes along with its folder and needs the QBF reader and the stored ZIP.
gmsg_sources=(src/kelvo_assets/mm3d_layer/*.cpp src/kelvo_assets/texture_pack.cpp src/kelvo_assets/qbf.cpp
              src/kelvo_assets/zip.cpp "${foundation[@]}")
fuzz_target gmsg plain "${gmsg_sources[@]}"
seed_writer make_gmsg_seeds tools/fixtures/gmsg.cpp tools/fixtures/procedural.cpp
# The diagnostics request and the two records a game run leaves, read in a scratch
# installation. The request reaches the inventory's parser, so the closure is an archive of the
# inventory's sources, the diagnostics and the native UTF-8 helpers.
archive diagnostics "${inventory_sources[@]}" src/kelvo_core/diagnostics/*.cpp src/kelvo_native/utf8.cpp
fuzz_target diagnostics plain build/fuzz/obj/libdiagnostics.a
# The other edition's layout archives (GAR and MFL) and their transform, and its static coverage
# font (GZFX).
fuzz_target mm3d_layout plain src/kelvo_assets/mm3d_layer/mm3d_layout.cpp "${base[@]}"
fuzz_target gzfx plain src/kelvo_assets/mm3d_layer/mm3d_font.cpp src/kelvo_assets/qbf.cpp \
  src/kelvo_assets/zip.cpp "${base[@]}"
seed_writer make_layout_seeds tools/fixtures/mm3d_layout_files.cpp tools/fixtures/gzfx_font.cpp \
  tools/fixtures/qbf_font.cpp tools/fixtures/romfs_level3.cpp "${base[@]}"
# The publisher signature check over any key, signature and manifest.
fuzz_target release_signature plain src/kelvo_core/update/release_signature.cpp \
  src/kelvo_core/update/release_signature_constants.cpp "${base[@]}"
seed_writer make_signature_seeds tools/fixtures/signing_keys.cpp "${base[@]}"
exec 3>&-
mv "$ninja_file.new" "$ninja_file"

if ! ninja -f "$ninja_file" -j "$(nproc)"; then
  echo "fuzz/build.sh: a program did not build" >&2
  exit 1
fi

# The seed corpus, in the order of the targets above.
build/fuzz/make_seeds build/fuzz/seeds
echo "built build/fuzz/image_fuzz, build/fuzz/blz_fuzz and build/fuzz/version_fuzz; seeds in build/fuzz/seeds"
build/fuzz/make_romfs_seeds build/fuzz/seeds
echo "built build/fuzz/romfs_fuzz; seeds in build/fuzz/seeds/romfs"
echo "built build/fuzz/romfs_records_fuzz; seeds in build/fuzz/seeds/romfs"
mkdir -p build/fuzz/seeds/native
printf '\000O3PSAOT\000\001\000\000\000\007\000\000\000\001\000\000\000\000\000\000\000%056d' 0 \
  >build/fuzz/seeds/native/pack
printf '\001{"format": "ostrelin_device_pipeline_preparation_v1", "device_pipeline_prewarm": "complete", "total": 5, "prepared": 5.0, "failed": 0, "game_booted": false, "cache_path": "%s/cache/nri_pipeline_cache.bin"}' \
  "${TMPDIR:-/tmp}/native-results-fuzz" >build/fuzz/seeds/native/complete
printf '\002{"format": "ostrelin_device_pipeline_preparation_v1", "device_pipeline_prewarm": "cancelled"}' \
  >build/fuzz/seeds/native/cancelled
printf '\003{"format": "ostrelin_renderer_shader_preparation_v1", "modules": 3, "hits": 1, "compiled": 2, "writes": 2, "compile_failed": 0, "write_failed": 0, "game_booted": false, "cache_directory": "%s/cache"}' \
  "${TMPDIR:-/tmp}/native-results-fuzz" >build/fuzz/seeds/native/renderer
echo "built build/fuzz/native_results_fuzz; seeds in build/fuzz/seeds/native"
build/fuzz/make_sun_seeds build/fuzz/seeds
echo "built build/fuzz/interior_sun_fuzz; seeds in build/fuzz/seeds/interior-sun"
echo "built build/fuzz/scene_model_fuzz; seeds in build/fuzz/seeds/scene"
echo "built build/fuzz/scene_room_fuzz; seeds in build/fuzz/seeds/scene"
mkdir -p build/fuzz/seeds/archive_contract
printf '%s' '{"recipes": [{"id": "a", "optional_inputs": {"vanilla_plus_link_1_9_archive": {"name": "Link.rar", "bytes": 123, "sha256": "ABCDEF"}}}, {"optional_inputs": {"vanilla_plus_link_1_9_archive": {"name": "Link.rar", "bytes": "+123", "sha256": "abcdef"}}}]}' \
  > build/fuzz/seeds/archive_contract/two_recipes.json
printf '%s' '{"optional_inputs": {"vanilla_ui_hud_3_2_archive": {"name": 5, "bytes": 1.0e3, "sha256": [1, "X"]}}}' \
  > build/fuzz/seeds/archive_contract/one_recipe.json
printf '%s' '{"recipes": [{"optional_inputs": {"vanilla_ui_hud_3_2_archive": {"name": "../x", "bytes": 1, "sha256": "x"}}}]}' \
  > build/fuzz/seeds/archive_contract/bad_name.json
echo "built build/fuzz/archive_contract_fuzz; seeds in build/fuzz/seeds/archive_contract"
build/fuzz/make_ui_seeds build/fuzz/seeds
echo "built build/fuzz/ui_pack_fuzz; seeds in build/fuzz/seeds/ui"
echo "built build/fuzz/hd_atlas_fuzz"
echo "built build/fuzz/texels_fuzz"
mkdir -p build/fuzz/seeds/update_proposal
printf '%s' '{"format": "ostrelin_update_proposal_v1", "id": "00112233445566778899aabb", "activation": "/tmp/x/Ostrelin", "staging": "/tmp/x/Ostrelin/.update-1.1.0-42", "changes": [], "rebind": {"program": "/tmp/x/Ostrelin/kelvo/ostrelin-kelvo.exe", "arguments": ["refresh"]}, "validate": {"program": "/tmp/x/Ostrelin/kelvo/ostrelin-kelvo.exe", "arguments": ["status"]}, "relaunch": {"program": "/tmp/x/Ostrelin/OstrelinKelvo.exe", "arguments": []}}' \
  > build/fuzz/seeds/update_proposal/proposal.json
printf 'progress\n{"status": "updated"}\n' > build/fuzz/seeds/update_proposal/answer.txt
printf '12:+34' > build/fuzz/seeds/update_proposal/parent.txt
echo "built build/fuzz/update_proposal_fuzz; seeds in build/fuzz/seeds/update_proposal"
build/fuzz/make_zip_seeds build/fuzz/seeds
echo "built build/fuzz/zip_reader_fuzz; seeds in build/fuzz/seeds/zip"
mkdir -p build/fuzz/seeds/backup_manifest
manifest_digest=$(printf '%064d' 0)
printf '\001{"format": "ostrelin_backup_v1", "schema": 1, "created": "2026-12-14T10:00:00Z", "engine_version": "0.1.0", "package_version": null, "game": "dir3o", "recipe": "dir3o-usa", "platform": "windows_portable", "units": [{"name": "save_data", "kind": "directory", "category": "saves", "origin": "default", "managed": true, "source": "C:\\\\Ostrelin\\\\data\\\\saves"}, {"name": "runtime_config", "kind": "file", "category": "settings", "origin": "explicit", "source": "/c.json"}, {"name": "touch_preferences", "kind": "json", "category": "settings", "origin": "default", "source": ""}], "entries": [{"unit": "save_data", "path": "slot1/a.sav", "size": 10, "sha256": "%s"}, {"unit": "save_data", "path": "Slot2/\\u00c4 b.sav", "size": 0, "sha256": "%s"}, {"unit": "runtime_config", "path": "", "size": 18446744073709551615, "sha256": "%s"}, {"unit": "touch_preferences", "path": "", "size": 2, "sha256": "%s"}]}' \
  "$manifest_digest" "$manifest_digest" "$manifest_digest" "$manifest_digest" >build/fuzz/seeds/backup_manifest/full.json
printf '\000\357\273\277{"format": "ostrelin_backup_v1", "schema": 1, "created": "", "engine_version": "", "game": "dir3o", "platform": "flatpak", "units": [], "entries": []}' \
  >build/fuzz/seeds/backup_manifest/empty.json
printf '\000{"format": "ostrelin_backup_v1", "schema": 1, "created": "", "engine_version": "", "game": "dir3o", "platform": "android", "units": [{"name": "mods", "kind": "directory", "category": "", "origin": "", "source": ""}], "entries": [{"unit": "mods", "path": "a/COM1.txt", "size": 1, "sha256": "%s"}, {"unit": "mods", "path": "A/../b", "size": 1, "sha256": "%s"}]}' \
  "$manifest_digest" "$manifest_digest" >build/fuzz/seeds/backup_manifest/unsafe.json
echo "built build/fuzz/backup_manifest_fuzz; seeds in build/fuzz/seeds/backup_manifest"
mkdir -p build/fuzz/seeds/release_manifest
digest=$(printf '%064d' 0)
printf '%s' '{"format": "ostrelin_public_release_manifest_v1", "release": {"version": "1.0.0", "target": "x86_64-w64-windows-gnu", "distribution_model": "precompiled_title_rom_import_v1"}, "files": [{"path": "recipes/precompiled-titles.json", "role": "recipe_catalog", "sha256": "'"$digest"'", "bytes": 10}, {"path": "recipes/dir3o.json", "role": "recipes", "sha256": "'"$digest"'", "bytes": 20}, {"path": "titles/dir3o/ostrelin_title_aot.dll", "role": "precompiled_title", "sha256": "'"$digest"'", "bytes": 30}, {"path": "libc++.dll", "role": "root_runtime_library", "sha256": "'"$digest"'", "bytes": 1}]}' \
  > build/fuzz/seeds/release_manifest/update.json
printf '%s' '{"format": "ostrelin_public_release_manifest_v1", "release": {}, "files": [{"path": "A/b.txt", "role": "doc", "sha256": "ABC", "bytes": 5.0}, {"path": "a/B.TXT"}, 7]}' \
  > build/fuzz/seeds/release_manifest/refused.json
printf '%s\n--\n%s' '{"format": "ostrelin_public_release_manifest_v1", "release": {"version": "2"}, "files": []}' \
  '{"format": "ostrelin_release_signature_v1", "algorithm": "ed25519", "key_id": "0123456789abcdef", "manifest_sha256": "'"$digest"'", "signature": "'"$(printf '%0128d' 0)"'"}' \
  > build/fuzz/seeds/release_manifest/signed.json
echo "built build/fuzz/release_manifest_fuzz; seeds in build/fuzz/seeds/release_manifest"
mkdir -p build/fuzz/seeds/update_journal
printf '%s' '{"format": "ostrelin_update_journal_v1", "id": "0123456789abcdef01234567", "state": "rebinding", "activation": "/tmp/x/Ostrelin", "staging": "/tmp/x/Ostrelin/.update-1.1.0-42", "previous_version": "1.0.0", "version": "1.1.0", "authenticity": {"status": "signed", "key_id": "k"}, "locally_modified": [], "root_runtime": {"path": "Morrowgleam.exe", "sha256": null}, "changes": [{"path": "kelvo/dir3o_game_module.dll", "old_sha256": "'"$digest"'", "old_bytes": 3, "new_sha256": "'"$digest"'", "new_bytes": 4}, {"path": "titles/a.dll", "old_sha256": null, "old_bytes": null, "new_sha256": "x", "new_bytes": 12.0}]}' \
  > build/fuzz/seeds/update_journal/journal.json
printf '%s' '{"format": "ostrelin_update_journal_v1", "root_runtime": {"path": "../x.exe"}, "changes": [{"path": "a/../../b"}, 5, {}]}' \
  > build/fuzz/seeds/update_journal/unsafe.json
printf '%s' '{"format": "ostrelin_update_result_v1", "id": "", "status": "rolled_back", "error": null, "version": null}' \
  > build/fuzz/seeds/update_journal/result.json
echo "built build/fuzz/update_journal_fuzz; seeds in build/fuzz/seeds/update_journal"
build/fuzz/make_backup_seeds build/fuzz/seeds
echo "built build/fuzz/backup_open_fuzz; seeds in build/fuzz/seeds/backup"
mkdir -p build/fuzz/seeds/inventory
printf '\000{"format": "dir3o_native_game_launch_profile_v1", "arguments": ["--save-data", "saves", "--savestate-directory", "${profile_dir}/savestates", "--texture-load-directory", "/tmp/x", "--log-directory"]}' \
  >build/fuzz/seeds/inventory/profile.json
printf '\001{"Graphics": {"SchemaVersion": 9, "TexturePacks": {"Azahar": {"LoadDirectory": "packs", "DumpDirectory": "/d"}}}}' \
  >build/fuzz/seeds/inventory/settings.json
printf '\202{"Directory": "../states"}' >build/fuzz/seeds/inventory/index.json
printf '\003{"migrations": [{"id": "savestates_to_data_folder", "status": "completed", "source": "savestates", "destination": "data/savestates"}]}' \
  >build/fuzz/seeds/inventory/migrations.json
printf '\004{"format": "ostrelin_kelvo_inventory_v1", "package_root": "p", "android": {"native_library_dir": "l", "profile_root": "r", "package_name": "x", "app_data_dir": "a"}, "sizes": false}' \
  >build/fuzz/seeds/inventory/request.json
echo "built build/fuzz/inventory_fuzz; seeds in build/fuzz/seeds/inventory"
echo "built build/fuzz/https_location_fuzz"
echo "built build/fuzz/proc_tables_fuzz"
build/fuzz/make_region_seeds build/fuzz/seeds
echo "built build/fuzz/region_assets_fuzz; seeds in build/fuzz/seeds/region"
build/fuzz/make_update_package_seeds build/fuzz/seeds
echo "built build/fuzz/update_package_fuzz; seeds in build/fuzz/seeds/update_package"
build/fuzz/make_gmsg_seeds build/fuzz/seeds
echo "built build/fuzz/gmsg_fuzz; seeds in build/fuzz/seeds/gmsg"
mkdir -p build/fuzz/seeds/diagnostics
printf '\000{"format": "ostrelin_kelvo_diagnostics_v1", "package_root": "p", "data_root": "d", "bundle": "b.zip", "sizes": true}' \
  >build/fuzz/seeds/diagnostics/request.json
printf '\001{"format": "ostrelin_game_run_v1", "started_unix": 1700000000, "duration_seconds": 5, "exit_code": 3221225477}' \
  >build/fuzz/seeds/diagnostics/game-run.json
printf '\002{"format": "ostrelin_display_recovery_v1", "fields": ["width", 1, "height"], "time": "t", "reason": "r"}' \
  >build/fuzz/seeds/diagnostics/recovery.json
echo "built build/fuzz/diagnostics_fuzz; seeds in build/fuzz/seeds/diagnostics"
build/fuzz/make_layout_seeds build/fuzz/seeds
echo "built build/fuzz/mm3d_layout_fuzz and build/fuzz/gzfx_fuzz; seeds in build/fuzz/seeds/mm3d_layout and gzfx"
build/fuzz/make_signature_seeds build/fuzz/seeds
echo "built build/fuzz/release_signature_fuzz; seeds in build/fuzz/seeds/release_signature"
