#!/usr/bin/env bash
# Checks a Debian package of Kesmira: its control fields, what it holds (stripped, with a
# changelog and a manual page, without maintainer scripts), its desktop entry and metadata, and
# lintian's verdict. A package for this system's release is then resolved by apt here and run
# unpacked: it prints its version, finds what it ships beside itself (never the build tree's
# copies), opens a file given with --open, and writes nothing into its own folders.
# With --release NAME the package is also installed and used on a fresh system of that release
# (scripts/lib/install-test.sh; needs root and takes minutes).
# Every failure is reported; any fails the check.
# Usage: scripts/lib/check-package.sh [--release NAME] PATH/kesmira_VERSION_ARCH.deb
set -euo pipefail
release=""
if [ "${1:-}" = --release ] && [ $# -eq 3 ]; then release=$2; shift 2; fi
[ $# -eq 1 ] && [ -f "$1" ] || { echo "usage: check-package.sh [--release NAME] PACKAGE.deb" >&2; exit 2; }
deb=$(realpath "$1")
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/kesmira-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "check-package: $*" >&2; failures=$((failures + 1)); }
say() { echo "check-package: $*" >&2; }

version=$(sed -n 's/^project(Kesmira VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
app_id=$(sed -n 's/^set(KESMIRA_APP_ID "\([^"]*\)".*/\1/p' "$root/cmake/KesmiraInstall.cmake")
[ -n "$version" ] && [ -n "$app_id" ] || { echo "check-package: cannot read the project's version or id" >&2; exit 1; }

# --- control fields ---------------------------------------------------------------------------
field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = kesmira ] || fail "Package is '$(field Package)'"
# The project's version, marked with the Debian release the package was built for (2.5.0~deb13).
[[ "$(field Version)" =~ ^${version//./\\.}(~deb[0-9]+)?$ ]] || fail "Version is '$(field Version)', the project's is $version"
package_release=${BASH_REMATCH[1]:-}; package_release=${package_release#\~}
host_release=$(. /etc/os-release && [ "${ID:-}" = debian ] && echo "deb${VERSION_ID%%.*}" || true)
named_address='^[^<]+ <[^@>]+@[^>]+>$'
[[ "$(field Maintainer)" =~ $named_address ]] || fail "Maintainer '$(field Maintainer)' is not 'Name <address>'"
[ -n "$(field Description)" ] || fail "no Description"
if long=$(field Description | awk 'length($0) > 80' | head -1) && [ -n "$long" ]; then
  fail "a Description line is over 80 characters: $long"
fi
depends=$(field Depends)
# ffmpeg is run, not linked; the libraries come from dpkg-shlibdeps.
# Package names as listed (alternatives included), compared as fixed strings: "libstdc++6" is no
# pattern. Libraries whose package names change between releases are matched by their stem.
listed=$(tr ',|' '\n\n' <<<"$depends" | awk '{print $1}')
for need in ffmpeg fonts-material-design-icons-iconfont qt6-translations-l10n libc6 libstdc++6 libpulse0 libsqlite3-0; do
  grep -qxF "$need" <<<"$listed" || fail "Depends lacks $need: $depends"
done
for stem in libqt6widgets6 libavformat; do
  grep -qE "^${stem}[0-9]*(t64)?$" <<<"$listed" || fail "Depends lacks $stem: $depends"
done

# --- contents ---------------------------------------------------------------------------------
# A link is listed as "path -> target"; the path is what the package holds.
dpkg-deb --contents "$deb" | sed 's/ -> .*//' | awk '{print $NF}' | sed 's|^\./|/|' > "$work/contents"
for path in /usr/bin/kesmira \
            /usr/lib/kesmira/libsherpa-onnx-c-api.so /usr/lib/kesmira/libonnxruntime.so \
            /usr/lib/kesmira/libkesmira-vision.so /usr/lib/kesmira/libkesmira-media.so \
            /usr/lib/kesmira/kesmira-window \
            /usr/lib/kesmira/libwhisper.so.1 /usr/lib/kesmira/libggml.so.0 /usr/lib/kesmira/libggml-base.so.0 \
            /usr/lib/kesmira/libggml-cpu-x64.so /usr/lib/kesmira/libggml-cpu-sse42.so \
            /usr/lib/kesmira/libggml-cpu-sandybridge.so /usr/lib/kesmira/libggml-cpu-haswell.so \
            /usr/lib/kesmira/libggml-cpu-skylakex.so \
            /usr/share/kesmira/silero_vad.onnx \
            /usr/share/applications/kesmira.desktop \
            /usr/share/icons/hicolor/scalable/apps/kesmira.svg /usr/share/icons/hicolor/256x256/apps/kesmira.png \
            "/usr/share/metainfo/$app_id.metainfo.xml" \
            /usr/share/doc/kesmira/copyright /usr/share/doc/kesmira/changelog.gz /usr/share/man/man1/kesmira.1.gz \
            /usr/share/doc/kesmira/licenses/sherpa-onnx-Apache-2.0.txt \
            /usr/share/doc/kesmira/licenses/silero-vad-MIT.txt /usr/share/doc/kesmira/licenses/whisper.cpp-MIT.txt; do
  grep -qxF "$path" "$work/contents" || fail "the package lacks $path"
done
# Nothing for developers, nothing outside /usr.
if stray=$(grep -E '^/usr/include/|\.a$|/cmake/|/pkgconfig/|^/(etc|opt|home|var)/' "$work/contents"); then
  fail "the package holds files that are not the program's: $(echo "$stray" | head -5 | tr '\n' ' ')"
fi

# The private libraries are found through RUNPATH: nothing for ldconfig, so no maintainer scripts.
if scripts=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -E '(pre|post)(inst|rm)$'); then
  fail "the package has maintainer scripts: $(tr '\n' ' ' <<<"$scripts")"
fi

dpkg-deb -x "$deb" "$work/root"
prefix="$work/root/usr"
# Every program and library is stripped, the bundled ones included.
while read -r elf; do
  if readelf -S "$elf" | grep -q '\.symtab'; then fail "${elf#"$work/root"} is not stripped"; fi
done < <(find "$prefix" -type f \( -name '*.so*' -o -perm -u+x \) -exec sh -c 'head -c4 "$1" | grep -q ELF' _ {} \; -print)
[ "$(zcat "$prefix/share/doc/kesmira/changelog.gz" | head -1 | sed -n 's/^kesmira (\([^)]*\)).*/\1/p')" = "$(field Version)" ] \
  || fail "the changelog does not begin with this version"
zcat "$prefix/share/man/man1/kesmira.1.gz" | grep -q '^\.TH KESMIRA' || fail "the manual page has no title"
[ "$(stat -c %a "$prefix/lib/kesmira/libonnxruntime.so")" = 644 ] || fail "libonnxruntime.so is not mode 644"
runpath=$(readelf -d "$prefix/bin/kesmira" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p; s/.*(RPATH).*\[\(.*\)\]/\1/p')
[ "$runpath" = '$ORIGIN/../lib/kesmira' ] || fail "the program's RUNPATH is '$runpath'"
# The speech engine's libraries and backend modules find each other in the private folder.
for lib in "$prefix"/lib/kesmira/libwhisper.so.1 "$prefix"/lib/kesmira/libggml*.so*; do
  [ -L "$lib" ] && continue
  lib_runpath=$(readelf -d "$lib" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p; s/.*(RPATH).*\[\(.*\)\]/\1/p')
  [ "$lib_runpath" = '$ORIGIN' ] || fail "$(basename "$lib")'s RUNPATH is '$lib_runpath'"
done
# The command line links no window library: only the window program loads Qt.
if readelf -d "$prefix/bin/kesmira" | grep -q 'NEEDED.*libQt'; then fail "bin/kesmira links Qt"; fi
readelf -d "$prefix/lib/kesmira/kesmira-window" | grep -q 'NEEDED.*libQt6Widgets' || fail "the window program lacks Qt"
# The PNG icon is 256 by 256 (width and height in the IHDR chunk).
read -r -a size < <(od -An -tu1 -j16 -N8 "$prefix/share/icons/hicolor/256x256/apps/kesmira.png")
[ "$(( size[2] * 256 + size[3] ))x$(( size[6] * 256 + size[7] ))" = 256x256 ] || fail "the PNG icon is not 256x256"

# --- desktop entry and metadata ---------------------------------------------------------------
desktop="$prefix/share/applications/kesmira.desktop"
metainfo="$prefix/share/metainfo/$app_id.metainfo.xml"
desktop-file-validate "$desktop" || fail "desktop-file-validate rejects kesmira.desktop"
appstreamcli validate --no-net "$metainfo" >&2 || fail "appstreamcli rejects $app_id.metainfo.xml"
grep -qx 'Exec=kesmira --open %f' "$desktop" || fail "the desktop entry does not run 'kesmira --open %f'"
grep -qx 'Icon=kesmira' "$desktop" || fail "the desktop entry does not name the installed icon"
grep -q '<launchable type="desktop-id">kesmira.desktop</launchable>' "$metainfo" || fail "the metadata names another desktop entry"
grep -q "<release version=\"$version\" date=\"[0-9-]*\"" "$metainfo" || fail "the metadata lacks the release $version"

# --- lintian --------------------------------------------------------------------------------------
if command -v lintian >/dev/null 2>&1; then
  lintian --fail-on error,warning "$deb" > "$work/lintian.log" 2>&1 || fail "lintian: $(grep -E '^[EW]:' "$work/lintian.log" | head -10)"
else
  say "lintian is not installed; its check is skipped"
fi

# --- on a fresh system of its release -------------------------------------------------------------
if [ -n "$release" ]; then
  "$root/scripts/lib/install-test.sh" "$release" "$deb" || fail "the install test on $release failed"
fi

figures="$(du -k "$deb" | cut -f1) KiB, $(field Installed-Size) KiB installed, $(grep -c . <<<"$(tr ',' '\n' <<<"$depends")") Depends entries"

# A package for another release cannot be resolved or run here: the test above covers it there.
if [ "$package_release" != "$host_release" ]; then
  if [ "$failures" -gt 0 ]; then
    say "$failures problems in $(basename "$deb")"
    exit 1
  fi
  say "$(basename "$deb") is sound ($figures; not for this system's release, so not run here)"
  exit 0
fi

# --- apt can install it here --------------------------------------------------------------------
if ! apt-get -s -q install "$deb" > "$work/apt.log" 2>&1 || ! grep -q '^Inst kesmira ' "$work/apt.log"; then
  fail "apt-get -s install does not resolve: $(tail -5 "$work/apt.log")"
fi

# --- the unpacked program ---------------------------------------------------------------------
find "$work/root" -printf '%p %s %T@\n' | sort > "$work/before"
# Private folders, no display or keyring, and every download and server pointed at a closed port.
run() {
  env -u DISPLAY -u WAYLAND_DISPLAY -u KESMIRA_SHERPA_ONNX_DIR -u KESMIRA_SILERO_VAD_MODEL \
      HOME="$work/home" APPDATA="$work/appdata" LOCALAPPDATA="$work/local" XDG_RUNTIME_DIR="$work/runtime" \
      DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus" OLLAMA_HOST=127.0.0.1:9 HF_ENDPOINT=http://127.0.0.1:9 \
      KESMIRA_MODEL_RELEASES_URL=http://127.0.0.1:9/ KESMIRA_OLLAMA_ARCHIVE_URL=http://127.0.0.1:9/ollama.tgz \
      KESMIRA_OLLAMA_CHECKSUMS_URL=http://127.0.0.1:9/sha256sum.txt timeout 120 "$prefix/bin/kesmira" "$@"
}
mkdir -p "$work/home"
mkdir -m 700 "$work/runtime"
printed=$(run --version 2>&1) || true
[ "$printed" = "kesmira $version" ] || fail "the program prints '$printed' for --version"

run -v doctor --json > "$work/doctor.json" 2> "$work/doctor.log" || true
grep -qF "speech detection ready ($prefix/share/kesmira/silero_vad.onnx)" "$work/doctor.json" \
  || fail "the program does not use its own speech model: $(cat "$work/doctor.json")"
grep -qF "from $prefix/lib/kesmira/libsherpa-onnx-c-api.so" "$work/doctor.log" \
  || fail "the program does not load its own sherpa-onnx: $(grep -i sherpa "$work/doctor.log" | head -3)"
grep -qF "image plug-in ready ($prefix/lib/kesmira/libkesmira-vision.so)" "$work/doctor.json" \
  || fail "the program does not load its own image plug-in: $(grep -i plug-in "$work/doctor.json" | head -3)"
grep -qF "media plug-in ready ($prefix/lib/kesmira/libkesmira-media.so)" "$work/doctor.json" \
  || fail "the program does not load its own media plug-in: $(grep -i plug-in "$work/doctor.json" | head -3)"
grep -qE "CPU variant [a-z0-9_]+ \($prefix/lib/kesmira/libggml-cpu-[a-z0-9_]+\.so\)" "$work/doctor.json" \
  || fail "the program does not load its own speech engine backend: $(grep -i 'variant' "$work/doctor.json" | head -3)"

# The window on the offscreen platform, quitting once shown: the file given is handed to the file
# screen (it waits there for the background setup, which finds no engine and gives up).
sox -n -r 16000 -c 1 "$work/会議.wav" synth 1 sine 300 2>/dev/null
window=$(QT_QPA_PLATFORM=offscreen KESMIRA_GUI_REPORT_AFTER_MS=200 run -v --open "$work/会議.wav" 2>&1) || true
grep -q '^shown_at_ns=' <<<"$window" || fail "the window did not open: $(tail -3 <<<"$window")"
grep -qF "File handed over: $work/会議.wav" <<<"$window" || fail "--open did not reach the file screen"

find "$work/root" -printf '%p %s %T@\n' | sort > "$work/after"
diff -q "$work/before" "$work/after" >/dev/null || fail "the program wrote into its own folders: $(diff "$work/before" "$work/after" | head -5)"

if [ "$failures" -gt 0 ]; then
  say "$failures problems in $(basename "$deb")"
  exit 1
fi
say "$(basename "$deb") is sound ($figures)"
