# Shared by the project's scripts: installs what the build needs when it is
# missing, and configures and builds one build folder.
# Usage: source scripts/setup.sh; ensure_packages PKG...; build DIR [CMAKE ARGS...]

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# JOBS: how many build and test jobs run at once (default: every core).
JOBS="${JOBS:-$(nproc 2>/dev/null || echo 2)}"

ensure_packages() {
  local missing=()
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages: ${missing[*]} (install them, or run this as root)" >&2
    return 1
  fi
  echo "Installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  # APT_INSTALL_FLAGS: further options of apt-get install, if any.
  # shellcheck disable=SC2086
  apt-get update -qq >/dev/null && apt-get install -y -qq ${APT_INSTALL_FLAGS:-} "${missing[@]}" >/dev/null
}

ensure_build_tools() {
  ensure_packages cmake make g++ clang libgtest-dev libbenchmark-dev libclang-rt-14-dev \
    libcli11-dev nlohmann-json3-dev valgrind
}

build() {
  local dir="$1"
  shift
  cmake -S "$ROOT" -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS"
}
