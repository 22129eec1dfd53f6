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
run "${settings[@]}" constants
run "${settings[@]}" -d vorel.per_request_ini=examples/request.ini constants
run "${settings[@]}" items
run "${settings[@]}" fetch config db replicas 0
run "${settings[@]}" keys config app
run "${settings[@]}" fetch features --thaw
run "${settings[@]}" --json fetch config db

# A data file from JSON and back: unpack, then pack of its JSON gives the
# same bytes.
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
echo "\$ vorel unpack examples/data/features.data > features.json"
"$VOREL" unpack examples/data/features.data > "$work/features.json"
cat "$work/features.json"
echo "\$ vorel pack features.json features.data"
"$VOREL" pack "$work/features.json" "$work/features.data"
cmp examples/data/features.data "$work/features.data" && echo "features.data: the same bytes"
