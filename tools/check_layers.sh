#!/usr/bin/env bash
# Reads every #include under src/ against the layer order and prints each one that points up, or
# brings Qt below the user interface. Exits 1 when it finds any (run by ctest).
# Usage: check_layers.sh SRC_DIR
set -euo pipefail
src=${1:?usage: check_layers.sh SRC_DIR}
cd "$src"
order="platform core vision store speech capture llm setup pipeline ui app"

{ grep -rnE --include='*.h' --include='*.cpp' '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]' . || true; } |
  awk -v order="$order" '
    BEGIN { n = split(order, names, " "); for (i = 1; i <= n; i++) rank[names[i]] = i; bad = 0 }
    {
      split($0, parts, ":"); file = parts[1]; sub(/^\.\//, "", file); where = file ":" parts[2]
      layer = file; sub(/\/.*/, "", layer)
      text = substr($0, length(parts[1]) + length(parts[2]) + 3)
      if (match(text, /include[[:space:]]*"[a-z_]+\//)) {
        target = substr(text, RSTART, RLENGTH); sub(/^include[[:space:]]*"/, "", target); sub(/\/$/, "", target)
        if ((layer in rank) && (target in rank) && rank[target] > rank[layer]) {
          print where ": " layer "/ includes " target "/, a layer above it (order: " order ")"; bad = 1
        }
      } else if (text ~ /include[[:space:]]*<Q/ && layer != "ui" && layer != "app") {
        print where ": Qt in " layer "/ (only ui/ and app/ may use Qt)"; bad = 1
      }
    }
    END { exit bad }'
