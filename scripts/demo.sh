#!/usr/bin/env bash
# Builds the project and runs the host program on the shipped examples.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
ensure_build_tools
build "$ROOT/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

VOREL="$ROOT/build/vorel"
cd "$ROOT"
run() {
  echo "\$ vorel $*"
  "$VOREL" "$@"
  echo
}
settings=(-d vorel.ini_path=examples/constants -d vorel.data_path=examples/data)
run "${settings[@]}" settings
run "${settings[@]}" info
run "${settings[@]}" fetch config db replicas 0
run "${settings[@]}" keys config app
run "${settings[@]}" fetch features --thaw
