#!/usr/bin/env bash
# Reads every #include under src/ (in .h, .cpp and .c files, however it is written: "x/…", <x/…>,
# "../x/…") against the layer order and prints each one that points up or sideways (layers on one
# floor do not use each other), or brings Qt below the user interface. Exits 1 when it finds any
# (run by ctest).
# Usage: check_layers.sh SRC_DIR
set -euo pipefail
src=$(cd "${1:?usage: check_layers.sh SRC_DIR}" && pwd)
exec python3 - "$src" <<'EOF'
import os, re, sys

src = sys.argv[1]
# Floors, lowest first; the layers of one floor stand side by side.
FLOORS = [["platform"], ["core"], ["vision"], ["store", "speech"], ["capture", "llm"], ["setup", "pipeline"],
          ["ui"], ["app"]]
floor = {layer: n for n, layers in enumerate(FLOORS) for layer in layers}
order = " < ".join("|".join(layers) for layers in FLOORS)
include = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
bad = 0
for directory, _, names in os.walk(src):
    for name in sorted(names):
        if not name.endswith((".h", ".cpp", ".c")):
            continue
        path = os.path.join(directory, name)
        rel = os.path.relpath(path, src)
        layer = rel.split(os.sep)[0]
        if layer not in floor:
            continue
        with open(path, encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                found = include.match(line)
                if not found:
                    continue
                kind, target = found.groups()
                where = f"{rel}:{number}"
                if target.startswith("Q") and "/" not in target or target.startswith(("QtCore/", "QtGui/", "QtWidgets/")):
                    if layer not in ("ui", "app"):
                        print(f"{where}: Qt in {layer}/ (only ui/ and app/ may use Qt)")
                        bad = 1
                    continue
                # Where the include lands: beside the file first (quotes only), then under src/.
                candidates = []
                if kind == '"':
                    candidates.append(os.path.normpath(os.path.join(directory, target)))
                candidates.append(os.path.normpath(os.path.join(src, target)))
                resolved = next((c for c in candidates if os.path.exists(c)), None)
                if resolved is None or os.path.commonpath([resolved, src]) != src:
                    continue  # a system or third-party header
                into = os.path.relpath(resolved, src).split(os.sep)[0]
                if into not in floor or into == layer:
                    continue
                if floor[into] >= floor[layer]:
                    side = "beside it" if floor[into] == floor[layer] else "above it"
                    print(f"{where}: {layer}/ includes {into}/, a layer {side} (order: {order})")
                    bad = 1
sys.exit(bad)
EOF
