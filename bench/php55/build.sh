# Sourced by bench/php55/run.sh: finds or builds what the real-engine
# benchmark needs, through scripts/php55.sh where it has the step. Each
# function prints the path of what it made on the last line of its standard
# output; build logs stay beside the result.
#   bench_engine_prefix             the thread-safe release engine
#   bench_build_opcache PREFIX      opcache.so from the engine's own source
#   bench_build_apcu PREFIX         apcu.so 4.0.11
#   bench_build_vorel PREFIX OUT    the module of the work tree, built in OUT;
#                                   fails while it has no engine build
#   bench_build_mthost PREFIX OUT   the threaded host of tests/php55/mthost
# The peers go into the engine's cache folder, beside the engine they were
# built against, so a later run reuses them.

BENCH_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BENCH_SHARED="$(cd "$BENCH_ROOT/.." && pwd)/shared/php55"
PHP55_TARBALL="${PHP55_TARBALL:-$BENCH_SHARED/php-5.5.38-dev-8ebdb1f5fd.tar.xz}"
APCU_TARBALL="${APCU_TARBALL:-$BENCH_SHARED/apcu-4.0.11.tar.xz}"
BENCH_JOBS="${JOBS:-$(nproc)}"

if [ -f "$BENCH_ROOT/scripts/php55.sh" ]; then
  # shellcheck source=/dev/null
  source "$BENCH_ROOT/scripts/php55.sh"
fi

# The cache folder of the engine built from PHP55_TARBALL.
bench_cache_dir() {
  if declare -F php55_cache_dir >/dev/null; then
    php55_cache_dir
    return
  fi
  local hash
  hash="$(sha256sum "$PHP55_TARBALL" | cut -c1-16)"
  echo "${PHP55_CACHE:-$HOME/.cache/vorel-php55}/$hash"
}

bench_engine_prefix() {
  if declare -F php55_prefix >/dev/null; then
    php55_prefix release
    return
  fi
  if [ -n "${PHP_CONFIG:-}" ]; then
    "$PHP_CONFIG" --prefix
    return
  fi
  local prefix
  prefix="$(bench_cache_dir)/release"
  # Keeps its build tree: OPcache is built from it, and the engine's own test
  # runner lives there.
  KEEP_BUILD=1 JOBS="$BENCH_JOBS" bash "$BENCH_SHARED/build-php55.sh" "$PHP55_TARBALL" "$prefix" >&2
  echo "$prefix"
}

# The peers' folder: beside the engine; an engine named by PHP_CONFIG gets a
# folder of its own, keyed by its prefix.
bench_peers_dir() {
  local prefix="$1" cache
  cache="$(bench_cache_dir)"
  if [ "$prefix" = "$cache/release" ]; then
    echo "$cache/peers"
  else
    echo "$cache/peers/$(echo "$prefix" | sha256sum | cut -c1-8)"
  fi
}

# Copies the phpize extension in SRC to OUT and builds NAME.so there
# (configure --enable-NAME), through scripts/php55.sh when it is there.
# Prints the .so path.
bench_build_extension() {
  local prefix="$1" src="$2" out="$3" name="$4"
  if declare -F php55_build_extension >/dev/null; then
    php55_build_extension "$prefix" "$src" "$out" "$name"
    return
  fi
  rm -rf "$out" && mkdir -p "$out" && cp -R "$src/." "$out/" || return 1
  (
    cd "$out"
    "$prefix/bin/phpize" >phpize.log 2>&1
    ./configure --enable-"$name" --with-php-config="$prefix/bin/php-config" >configure.log 2>&1
    make -j"$BENCH_JOBS" >make.log 2>&1
  ) || { echo "building $name in $out failed; see its *.log" >&2; return 1; }
  [ -f "$out/modules/$name.so" ] || { echo "$out made no $name.so" >&2; return 1; }
  echo "$out/modules/$name.so"
}

# OPcache of the engine's own source: from the kept build tree, else from the
# tarball. Built once per engine.
bench_build_opcache() {
  local prefix="$1" out
  out="$(bench_peers_dir "$prefix")/opcache"
  if [ ! -f "$out/modules/opcache.so" ]; then
    local src="${prefix}.build/ext/opcache" scratch=""
    if [ ! -f "$src/config.m4" ]; then
      scratch="$(mktemp -d)"
      tar -xJf "$PHP55_TARBALL" -C "$scratch" --strip-components=3 --wildcards '*/ext/opcache/*' || return 1
      src="$scratch"
    fi
    bench_build_extension "$prefix" "$src" "$out" opcache >&2 || return 1
    [ -z "$scratch" ] || rm -rf "$scratch"
  fi
  echo "$out/modules/opcache.so"
}

bench_build_apcu() {
  local prefix="$1" out
  out="$(bench_peers_dir "$prefix")/apcu-4.0.11"
  if [ ! -f "$out/modules/apcu.so" ]; then
    local scratch
    scratch="$(mktemp -d)"
    tar -xJf "$APCU_TARBALL" -C "$scratch" --strip-components=1 || return 1
    bench_build_extension "$prefix" "$scratch" "$out" apcu >&2 || return 1
    rm -rf "$scratch"
  fi
  echo "$out/modules/apcu.so"
}

# The module of the work tree, built fresh on every run (it is what is
# measured) in OUT, outside the repository. Returns 1 while the module has
# no engine build yet.
bench_build_vorel() {
  local prefix="$1" out="$2"
  [ -f "$BENCH_ROOT/ext/vorel/config.m4" ] || { echo "ext/vorel has no config.m4 yet" >&2; return 1; }
  if declare -F php55_build_module >/dev/null; then
    php55_build_module "$prefix" "$out"
    return
  fi
  bench_build_extension "$prefix" "$BENCH_ROOT/ext/vorel" "$out" vorel
}

bench_build_mthost() {
  local prefix="$1" out="$2" src="$BENCH_ROOT/tests/php55/mthost"
  [ -f "$src/mthost.cpp" ] || { echo "no threaded host in tests/php55/mthost" >&2; return 1; }
  mkdir -p "$out"
  make -s -C "$src" PHP_CONFIG="$prefix/bin/php-config" OUT="$out" CXXFLAGS="-O2 -g" >&2 || return 1
  echo "$out/mthost"
}
