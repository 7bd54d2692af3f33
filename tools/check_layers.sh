#!/usr/bin/env bash
# Reads every #include under src/ against the layer order and prints each one that points up or
# sideways, or brings Qt below the user interface. Exits 1 when it finds any (run by ctest).
# Usage: check_layers.sh SRC_DIR
set -euo pipefail
src=${1:?usage: check_layers.sh SRC_DIR}
cd "$src"
order="platform core store speech capture llm setup pipeline ui app"

find . -name '*.h' -o -name '*.cpp' | sed 's|^\./||' | sort | while read -r file; do
  layer=${file%%/*}
  { grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]' "$file" || true; } | while IFS= read -r line; do
    number=${line%%:*}
    target=$(printf '%s\n' "$line" | sed -nE 's/.*#[[:space:]]*include[[:space:]]*"([a-z_]+)\/.*/\1/p')
    if [ -n "$target" ]; then
      printf '%s %s %s %s\n' "$file:$number" "$layer" "$target" quoted
    elif printf '%s\n' "$line" | grep -qE '#[[:space:]]*include[[:space:]]*<Q'; then
      printf '%s %s %s %s\n' "$file:$number" "$layer" Qt angle
    fi
  done
done | awk -v order="$order" '
  BEGIN { n = split(order, names, " "); for (i = 1; i <= n; i++) rank[names[i]] = i; bad = 0 }
  $3 == "Qt" {
    if ($2 != "ui" && $2 != "app") { print $1 ": Qt in " $2 "/ (only ui/ and app/ may use Qt)"; bad = 1 }
    next
  }
  ($2 in rank) && ($3 in rank) && rank[$3] > rank[$2] {
    print $1 ": " $2 "/ includes " $3 "/, a layer above it (order: " order ")"; bad = 1
  }
  END { exit bad }'
