# Shared by the README's commands: installs the Debian packages that are missing, and only
# those, so a warm run makes no package calls.
kelvo_packages=(
  build-essential cmake ninja-build ccache pkg-config python3 unzip libarchive-tools openssl
  libgcrypt20-dev zlib1g-dev libcurl4-openssl-dev libgtest-dev libgmock-dev googletest libbenchmark-dev
  g++-mingw-w64-x86-64-posix libgcrypt-mingw-w64-dev libz-mingw-w64-dev wine wine64
  exfat-fuse exfatprogs
)

kelvo_install_missing() {
  local missing=()
  local p
  for p in "${kelvo_packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
  if [ "${#missing[@]}" -gt 0 ]; then
    echo "installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo apt-get update -qq || return 1
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" || return 1
  fi
}

# The compiler cache keyed on paths relative to the checkout, and not on the working folder, so
# that a clone in another folder reuses what an earlier build of the same sources compiled.
kelvo_ccache_env() {
  export CCACHE_BASEDIR="$1"
  export CCACHE_NOHASHDIR=true
  export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-20G}
}
