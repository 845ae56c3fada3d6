# The persistent wineserver of the Windows test run, and a watch over it.
#
# Wine 8 now and then loses its server in the middle of a long parallel run ("wineserver
# crashed"). The Windows programs connected to it then wait for ever, so each running test
# program would sit out its whole timeout and its next run could meet the same fate. The watch
# notices the server's end, ends the programs of the prefix (their test programs fail at once and
# ctest runs them again, the first failure staying in the output) and starts a new persistent
# server for the rest of the run.

# The process ids of this prefix's Wine processes (its server included), one per line. They are
# found through their threads: a Wine program that lost its server ends its main thread alone,
# and the process then shows neither program nor environment while another thread still waits.
kelvo_wine_processes() {
  local exe p task
  # One find over /proc rather than a command per process: a parallel run has hundreds.
  for exe in $(find /proc -mindepth 4 -maxdepth 4 -path '/proc/*/task/*/exe' -lname '/usr/lib/wine/*' 2>/dev/null); do
    task=${exe%/exe}
    p=${task#/proc/}
    p=${p%%/*}
    grep -qzxF "WINEPREFIX=$WINEPREFIX" "$task/environ" 2>/dev/null && echo "$p"
  done | sort -u
}

# The process id of this prefix's running server; nothing when none runs.
kelvo_wine_server_pid() {
  local p
  for p in $(kelvo_wine_processes); do
    case "$(readlink "/proc/$p/task/$p/exe" 2>/dev/null)" in */wineserver*) echo "$p"; return ;; esac
  done
}

# Whether process $1 runs. A process that ended stays a zombie until its parent collects it,
# and the server's parent may be one that never does, where kill -0 would still succeed.
kelvo_process_runs() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [ "${stat%% *}" != Z ] && [ "${stat%% *}" != X ]
}

# Ends every Wine process of the prefix at once, its server included.
kelvo_wine_end_all() {
  local p
  for p in $(kelvo_wine_processes); do kill -KILL "$p" 2>/dev/null || true; done
}

# Ends every process of the prefix and starts one persistent server; sets kelvo_wine_server to
# its process id.
kelvo_wine_server_start() {
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  kelvo_wine_end_all
  wineserver -p
  kelvo_wine_server=$(kelvo_wine_server_pid)
}

# The start time of process $1 (clock ticks since boot); nothing when it is gone.
kelvo_start_time() {
  local stat fields
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  read -r -a fields <<<"${stat##*) }"
  echo "${fields[19]}"
}

# After the server's end: makes sure a new persistent server and Wine's services run, started
# from here unless a test program's start (scripts/lib/wine_run) started them first, both ways
# with no program's output held open; then ends every process of the prefix that is older than
# the new server (the programs that waited on the old one). Programs started through wine_run
# start after the server they found or started, so they are never among those.
kelvo_wine_server_replace() {
  local attempt p since started
  for attempt in 1 2 3 4 5; do
    if wineserver -p </dev/null >/dev/null 2>&1; then
      wineboot -i </dev/null >/dev/null 2>&1 || true
    fi
    kelvo_wine_server=$(kelvo_wine_server_pid)
    if [ -n "$kelvo_wine_server" ]; then
      since=$(kelvo_start_time "$kelvo_wine_server")
      for p in $(kelvo_wine_processes); do
        started=$(kelvo_start_time "$p") || continue
        [ "$started" -lt "$since" ] && kill -KILL "$p" 2>/dev/null
      done
      return 0
    fi
    sleep 1
  done
  kelvo_wine_server=""
}

# Runs in the background until killed: checks every two seconds that the server that
# kelvo_wine_server_start started still runs, and replaces it when it does not.
kelvo_wine_server_watch() {
  # Without the server's id there is nothing to watch (and every check would look like its end).
  [ -n "$kelvo_wine_server" ] || return 0
  while sleep 2; do
    kelvo_process_runs "$kelvo_wine_server" && continue
    echo "=== the wineserver ($kelvo_wine_server) ended in the middle of the run: ending the Wine" \
         "programs that waited on it, so that their tests run again"
    kelvo_wine_server_replace
    [ -n "$kelvo_wine_server" ] || { echo "=== no new wineserver could be started: the watch ends"; return 0; }
  done
}

# Whether the prefix was made whole. The system PATH comes from Wine's setup file, which wineboot
# applies after the prefix's first keys: a prefix whose making was cut short (its server crashed
# during wineboot) has none, its programs find no other program and its files misbehave.
kelvo_wine_prefix_whole() {
  wine reg query 'HKLM\System\CurrentControlSet\Control\Session Manager\Environment' /v PATH \
    </dev/null >/dev/null 2>&1
}

# Makes the prefix (or updates it) with one persistent server running; a prefix that is not
# whole afterwards is removed and made again, up to three times in all.
kelvo_wine_prefix_make() {
  local attempt
  for attempt in 1 2 3; do
    mkdir -p "$WINEPREFIX"
    kelvo_wine_server_start
    wineboot -i </dev/null >/dev/null 2>&1
    if kelvo_wine_prefix_whole; then
      # The server may have been lost (and another started) while the prefix was made.
      kelvo_process_runs "${kelvo_wine_server:-0}" || kelvo_wine_server_start
      return 0
    fi
    echo "=== the Wine prefix $WINEPREFIX was not made whole (attempt $attempt): making it again"
    wineserver -k 2>/dev/null || true
    kelvo_wine_end_all
    rm -rf "$WINEPREFIX"
  done
  echo "=== no whole Wine prefix could be made at $WINEPREFIX"
  return 1
}

# Runs ctest over the Windows build under Wine, with the arguments given after the preset, the
# way every Windows test run does: one persistent server for the whole run (a server left by an
# earlier run of this prefix is ended first), so each test program starts in a fraction of a
# second instead of seconds, and the watch above in the background. Should the server end in the
# middle, a test program that starts before the watch has replaced it starts the new one itself,
# with no output of its own held open (scripts/lib/wine_run). Returns ctest's status.
kelvo_wine_ctest() {
  local root=$1 watch status
  shift
  export WINEPREFIX="$root/build/wine-prefix"
  export WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml="
  kelvo_wine_prefix_make || return 1
  export KELVO_WINE_RUN_SERVER=1
  kelvo_wine_server_watch &
  watch=$!
  "$@"
  status=$?
  kill "$watch" 2>/dev/null || true
  wait "$watch" 2>/dev/null || true
  wineserver -k || true
  return "$status"
}
