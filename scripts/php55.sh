# Shared by the scripts that use the real PHP 5.5 engine (thread-safe).
# Source it, then:
#   php55_prefix VARIANT          release | debug | tsan: builds that engine
#                                 variant unless it is cached, prints its prefix
#   php55_build_module PREFIX OUT builds ext/vorel with that engine's phpize in
#                                 the scratch folder OUT, prints the .so path
#   php55_build_extension PREFIX SRC OUT NAME   the same for another phpize
#                                 extension (its config.m4 has --enable-NAME)
#   php55_php_config PREFIX       prints the php-config of that engine
#
# Environment:
#   PHP55_TARBALL  engine source (default ../shared/php55/php-5.5.38-dev-*.tar.xz
#                  beside the repository)
#   PHP55_CACHE    where engine builds are kept (default ~/.cache/vorel-php55);
#                  each tarball gets <first 16 hex of its sha256>/VARIANT there,
#                  so a second run, or another clone, reuses the build
#   PHP_CONFIG     an engine of your own: its php-config stands in for the
#                  release variant, and no engine is built for it
#   JOBS           parallel jobs of every build (default: nproc)
#
# Build logs go to standard error; standard output carries only the result.

PHP55_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PHP55_TARBALL="${PHP55_TARBALL:-$PHP55_ROOT/../shared/php55/php-5.5.38-dev-8ebdb1f5fd.tar.xz}"
PHP55_BUILD_SCRIPT="${PHP55_BUILD_SCRIPT:-$(dirname "$PHP55_TARBALL")/build-php55.sh}"
PHP55_CACHE="${PHP55_CACHE:-$HOME/.cache/vorel-php55}"
JOBS="${JOBS:-$(nproc 2>/dev/null || echo 2)}"

php55_die() {
  echo "php55: $*" >&2
  return 1
}

# The cache folder of the tarball: its checksum names it, so a changed tarball
# never picks up a stale build.
php55_cache_dir() {
  [ -f "$PHP55_TARBALL" ] || php55_die "no engine tarball at $PHP55_TARBALL (set PHP55_TARBALL or PHP_CONFIG)" || return 1
  local sum
  sum="$(sha256sum "$PHP55_TARBALL" | cut -c1-16)" || return 1
  echo "$PHP55_CACHE/$sum"
}

# Runs build-php55.sh for one variant. The caller's CC/CFLAGS/LDFLAGS are
# dropped: they are part of the build's stamp, and a module build's flags must
# not make the engine rebuild.
php55_build_engine() {
  local variant="$1" prefix="$2"
  case "$variant" in
    release)
      env -u CC -u CFLAGS -u LDFLAGS KEEP_BUILD=1 JOBS="$JOBS" \
        bash "$PHP55_BUILD_SCRIPT" "$PHP55_TARBALL" "$prefix" ;;
    debug)
      env -u CC -u CFLAGS -u LDFLAGS JOBS="$JOBS" \
        bash "$PHP55_BUILD_SCRIPT" "$PHP55_TARBALL" "$prefix" --enable-debug ;;
    tsan)
      command -v clang >/dev/null || php55_die "the tsan engine needs clang (apt-get install clang)" || return 1
      env CC=clang CFLAGS='-fsanitize=thread -O1 -g' LDFLAGS='-fsanitize=thread' \
        TSAN_OPTIONS=exitcode=0 JOBS="$JOBS" \
        bash "$PHP55_BUILD_SCRIPT" "$PHP55_TARBALL" "$prefix" ;;
    *)
      php55_die "unknown engine variant '$variant' (release, debug or tsan)" ;;
  esac
}

php55_prefix() {
  local variant="${1:?usage: php55_prefix release|debug|tsan}"
  if [ "$variant" = release ] && [ -n "${PHP_CONFIG:-}" ]; then
    [ -x "$PHP_CONFIG" ] || command -v "$PHP_CONFIG" >/dev/null ||
      php55_die "PHP_CONFIG=$PHP_CONFIG is not a program" || return 1
    "$PHP_CONFIG" --prefix
    return
  fi
  local dir prefix
  dir="$(php55_cache_dir)" || return 1
  prefix="$dir/$variant"
  mkdir -p "$dir" || return 1
  # One build per variant at a time: scripts running side by side wait for
  # each other instead of building into the same tree.
  (
    flock 9 || exit 1
    php55_build_engine "$variant" "$prefix" >&2
  ) 9>"$dir/.lock-$variant" || php55_die "building the $variant engine failed" || return 1
  echo "$prefix"
}

php55_php_config() {
  local prefix="${1:?usage: php55_php_config PREFIX}"
  if [ -n "${PHP_CONFIG:-}" ] && [ "$("$PHP_CONFIG" --prefix)" = "$prefix" ]; then
    command -v "$PHP_CONFIG"
  else
    echo "$prefix/bin/php-config"
  fi
}

# phpize sits beside php-config in an installed engine.
php55_phpize() {
  local config
  config="$(php55_php_config "$1")" || return 1
  local dir
  dir="$(dirname "$config")"
  if [ -x "$dir/phpize" ]; then echo "$dir/phpize"; else echo "$1/bin/phpize"; fi
}

# Builds the phpize extension in SRC (its config.m4 has --enable-NAME) against
# the engine at PREFIX, in OUT (emptied first; keep it outside the repository
# or under the git-ignored build-php55/), and prints OUT/modules/NAME.so.
# phpize never runs inside SRC itself.
php55_build_extension() {
  local prefix="$1" src="$2" out="$3" name="$4"
  local config phpize
  config="$(php55_php_config "$prefix")" || return 1
  phpize="$(php55_phpize "$prefix")" || return 1
  [ -f "$src/config.m4" ] || php55_die "$src/config.m4 is missing" || return 1
  rm -rf "$out" && mkdir -p "$out" || return 1
  out="$(cd "$out" && pwd)"
  cp -R "$src/." "$out/" || return 1
  rm -rf "$out/tests"
  (
    cd "$out" || exit 1
    "$phpize" >phpize.log 2>&1 || { tail -20 phpize.log >&2; exit 1; }
    ./configure --enable-"$name" --with-php-config="$config" >configure.log 2>&1 ||
      { tail -30 configure.log >&2; exit 1; }
    make -j"$JOBS" >make.log 2>&1 || { grep -E -m30 'error|Error' make.log >&2; exit 1; }
  ) || php55_die "building $name against $prefix failed (logs in $out)" || return 1
  [ -f "$out/modules/$name.so" ] || php55_die "no $out/modules/$name.so after the build" || return 1
  echo "$out/modules/$name.so"
}

php55_build_module() {
  local prefix="${1:?usage: php55_build_module PREFIX OUTDIR}" out="${2:?usage: php55_build_module PREFIX OUTDIR}"
  php55_build_extension "$prefix" "$PHP55_ROOT/ext/vorel" "$out" vorel
}
