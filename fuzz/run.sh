#!/usr/bin/env bash
# Runs every target that fuzz/build.sh built for a short while, as a check that each one starts,
# reads its seeds and survives some mutation: fuzz/run.sh [RUNS [LIBFUZZER OPTION...]].
# Each target runs RUNS inputs (5000 by default) over its seed folder, with a fresh corpus in
# build/fuzz/run/<target>/ so that the seeds stay as the build wrote them; as many targets run at
# once as there are cores this process may use (taskset limits them). A crash, leak, timeout,
# memory limit or undefined behaviour fails the target; the script names every failed target,
# with its log and the input that failed it, and exits non-zero.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5000}
extra=("${@:2}")
# Undefined behaviour only prints by default; halting makes it a finding like any other.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

# Each target with its seed folder under build/fuzz/seeds ("-" for none) and the options its
# longer runs in fuzz/README.md use.
targets=(
  "image image"
  "blz blz"
  "version -"
  "lzs lzs"
  "gar gar"
  "zsi zsi"
  "zar zar"
  "cmb cmb"
  "romfs romfs -malloc_limit_mb=64"
  "romfs_records romfs -malloc_limit_mb=64"
  "native_results native"
  "interior_sun interior-sun"
  "scene_model scene -timeout=10"
  "scene_room scene -timeout=10"
  "archive_contract archive_contract"
  "ui_pack ui -malloc_limit_mb=256"
  "hd_atlas -"
  "texels -"
  "update_proposal update_proposal"
  "zip_reader zip -malloc_limit_mb=256"
  "backup_manifest backup_manifest"
  "release_manifest release_manifest"
  "update_journal update_journal"
  "backup_open backup -malloc_limit_mb=512"
  "inventory inventory"
  "https_location -"
  "proc_tables -"
  "region_assets region -malloc_limit_mb=256"
  "update_package update_package -malloc_limit_mb=256"
  "gmsg gmsg"
  "diagnostics diagnostics"
  "mm3d_layout mm3d_layout"
  "gzfx gzfx"
  "release_signature release_signature -max_len=100000"
)

# run_one NAME SEEDS OPTION...: runs one target and prints one line; its status is left in
# build/fuzz/run/NAME/failed when it fails.
run_one() {
  local name=$1 seeds=$2
  shift 2
  local program=build/fuzz/${name}_fuzz dir=build/fuzz/run/$name
  mkdir -p "$dir/corpus"
  if [ ! -x "$program" ]; then
    echo "not built" >"$dir/failed"
    echo "$name: FAILED, $program is not built (run fuzz/build.sh)"
    return
  fi
  local corpora=("$dir/corpus")
  if [ "$seeds" != - ]; then corpora+=("build/fuzz/seeds/$seeds"); fi
  local status=0
  "$program" -runs="$runs" -rss_limit_mb=2048 -artifact_prefix="$dir/" "$@" "${extra[@]}" "${corpora[@]}" \
    >"$dir/log" 2>&1 || status=$?
  local done_line
  done_line=$(grep -oE 'Done [0-9]+ runs in [0-9]+' "$dir/log" | tail -1 || true)
  if [ "$status" -ne 0 ] || [ -z "$done_line" ]; then
    echo "exit $status" >"$dir/failed"
    local found
    found=$(grep -m1 -oE '(ERROR: [A-Za-z]+: [^ ]+|runtime error: .*|ERROR: libFuzzer: .*)' "$dir/log" || true)
    local input
    input=$(find "$dir" -maxdepth 1 -name 'crash-*' -o -maxdepth 1 -name 'leak-*' -o -maxdepth 1 -name 'timeout-*' \
      -o -maxdepth 1 -name 'oom-*' | head -1)
    echo "$name: FAILED (exit $status) ${found:-}; log $dir/log${input:+; input $input}"
  else
    echo "$name: ok, ${done_line#Done } s"
  fi
}

# A target missing from the table would silently go unchecked.
for source in fuzz/*_fuzz.cpp; do
  name=$(basename "$source" _fuzz.cpp)
  if ! printf '%s\n' "${targets[@]}" | grep -q "^$name "; then
    echo "fuzz/run.sh: $source has no entry in the table of targets" >&2
    exit 1
  fi
done

rm -rf build/fuzz/run
jobs_at_once=$(nproc)
for entry in "${targets[@]}"; do
  read -r -a fields <<<"$entry"
  while [ "$(jobs -rp | wc -l)" -ge "$jobs_at_once" ]; do wait -n || true; done
  run_one "${fields[@]}" &
done
wait

failed=()
for entry in "${targets[@]}"; do
  name=${entry%% *}
  if [ -e "build/fuzz/run/$name/failed" ]; then failed+=("$name"); fi
done
if [ "${#failed[@]}" -ne 0 ]; then
  echo "fuzz/run.sh: failed: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz/run.sh: all ${#targets[@]} targets ran $runs inputs clean"
