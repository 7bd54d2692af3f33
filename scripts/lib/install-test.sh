#!/usr/bin/env bash
# Installs a Debian package of Kesmira on a fresh minbase system of RELEASE with apt, from the
# Debian archive (real dependency resolution, recommended packages included, as `apt install
# ./FILE` does for a user), and uses it there as an unprivileged user without a network (loopback
# only): --version, paths, doctor, a transcription of a WAV and of an MP3 file with a tiny
# generated Whisper model, and the window (offscreen) opening a file. Nothing may be written under
# /usr meanwhile. Then the package is removed and purged, and none of its files may be left.
# The pristine system is made once with debootstrap and kept in build/releases/RELEASE; each run
# unpacks a copy of it and deletes the copy afterwards. Needs root. Every failure is reported;
# any fails the test.
# Usage: scripts/lib/install-test.sh RELEASE PACKAGE.deb
set -euo pipefail
[ $# -eq 2 ] && [[ "$1" =~ ^[a-z]+$ ]] && [ -f "$2" ] || { echo "usage: install-test.sh RELEASE PACKAGE.deb" >&2; exit 2; }
release=$1
deb=$(realpath "$2")
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
. "$root/scripts/lib/debian-root.sh"
[ "$(id -u)" -eq 0 ] || { echo "install-test: needs root (debootstrap, chroot)" >&2; exit 1; }

failures=0
fail() { echo "install-test: $*" >&2; failures=$((failures + 1)); }
say() { echo "install-test: $*" >&2; }
started=$SECONDS
phase_start=$SECONDS
phase() { say "$1 ($((SECONDS - phase_start)) s)"; phase_start=$SECONDS; }

base="$root/build/releases/$release"
pristine="$base/minbase.tar"
mkdir -p "$base"
work=$(mktemp -d "$base/install-test.XXXXXX")
trap 'kesmira_remove_root "$work"' EXIT
system="$work/system"

if [ ! -f "$pristine" ]; then
  kesmira_remove_root "$base/minbase"
  kesmira_debootstrap "$release" "$base/minbase"
  tar -C "$base/minbase" -cf "$pristine.partial" .
  mv "$pristine.partial" "$pristine"
  kesmira_remove_root "$base/minbase"
  phase "made a minbase $release system"
fi
mkdir "$system"
tar -C "$system" -xf "$pristine"
in_system() { kesmira_in_root "$system" -- "$@"; }

# --- install ------------------------------------------------------------------------------------
version=$(dpkg-deb --field "$deb" Version)
system_version=$(. "$system/etc/os-release" && echo "${VERSION_ID:-}")
[[ "$version" == *"~deb$system_version" ]] || fail "version $version is not marked for Debian $system_version"
cp "$deb" "$system/tmp/"
chmod 644 "$system/tmp/$(basename "$deb")"
in_system apt-get update -qq >&2 || fail "apt-get update failed in the $release system"
if in_system env DEBIAN_FRONTEND=noninteractive apt-get install -y "/tmp/$(basename "$deb")" > "$work/install.log" 2>&1; then
  count=$(sed -n 's/.* \([0-9]*\) newly installed.*/\1/p' "$work/install.log")
  # "Need to get 352 MB/364 MB of archives": the first figure is what is fetched (the rest is the
  # package itself, already here).
  download=$(sed -n 's/^Need to get \([0-9.,]* [kMG]*B\).*/\1/p' "$work/install.log")
  disk=$(sed -n 's/^After this operation, \([^ ]* [^ ]*\) of additional disk space.*/\1/p' "$work/install.log")
  phase "apt installed $(basename "$deb") on minbase $release: $count packages, $download to download, $disk on disk"
else
  fail "apt-get install failed: $(tail -15 "$work/install.log")"
  say "$failures problems"
  exit 1
fi
in_system apt-get clean

# --- use it as a user, without a network -----------------------------------------------------------
if ! in_system sh -c 'command -v useradd' >/dev/null; then
  in_system env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq passwd >/dev/null 2>&1
fi
in_system useradd --create-home --shell /bin/sh tester
home="$system/home/tester"
# A short speech in English (espeak-ng), as WAV and as MP3, and a tiny random Whisper model made
# with the test suite's own tool.
espeak-ng -w "$work/raw.wav" "Good morning everyone. Today we review the budget." 2>/dev/null
sox "$work/raw.wav" -r 16000 -c 1 "$home/speech.wav"
ffmpeg -nostdin -loglevel error -y -i "$home/speech.wav" -b:a 64k "$home/speech.mp3"
tool=""
for built in "$root/build/debug/tools/make_whisper_model" "$root/build/release/tools/make_whisper_model"; do
  [ -x "$built" ] && { tool=$built; break; }
done
if [ -z "$tool" ]; then
  tool="$work/make_whisper_model"
  c++ -std=c++20 -O2 -o "$tool" "$root/tools/make_whisper_model.cpp"
fi
"$tool" "$home/tiny-model.bin" >/dev/null
in_system chown -R tester:tester /home/tester
touch "$system/tmp/before-use"

as_user() {
  kesmira_in_root "$system" --net -- setpriv --reuid=tester --regid=tester --init-groups \
    env -i HOME=/home/tester PATH=/usr/bin:/bin LANG=C.UTF-8 XDG_RUNTIME_DIR=/tmp/runtime-tester \
    sh -c 'cd "$HOME" && exec timeout 300 "$@"' as-user "$@"
}
in_system install -d -m 700 -o tester -g tester /tmp/runtime-tester

printed=$(as_user kesmira --version 2>&1) || true
[ "$printed" = "kesmira ${version%%~*}" ] || fail "--version prints '$printed'"
as_user kesmira paths > "$work/paths.out" 2>&1 || fail "paths failed: $(tail -3 "$work/paths.out")"
grep -q '=/home/tester/' "$work/paths.out" || fail "paths names no folder in the user's home: $(head -3 "$work/paths.out")"
if as_user kesmira doctor > "$work/doctor.out" 2>&1; then
  say "doctor: $(grep -c '^\[ok' "$work/doctor.out") ok, $(grep -c '^\[warn' "$work/doctor.out") warnings"
else
  fail "doctor failed: $(grep -E '^\[FAIL|→' "$work/doctor.out" | head -6)"
fi
grep -q 'image plug-in ready (/usr/lib/kesmira/libkesmira-vision.so)' "$work/doctor.out" \
  || fail "doctor does not find the image plug-in: $(grep -i image "$work/doctor.out" | head -2)"
grep -q 'media plug-in ready (/usr/lib/kesmira/libkesmira-media.so)' "$work/doctor.out" \
  || fail "doctor does not find the media plug-in: $(grep -i media "$work/doctor.out" | head -2)"
phase "version, paths and doctor"

for file in speech.wav speech.mp3; do
  if as_user kesmira transcribe "$file" --model tiny-model.bin --no-temperature-fallback --threads 2 \
       > "$work/$file.txt" 2> "$work/$file.log"; then
    grep -q 'Transcribing: 100%' "$work/$file.log" || fail "the transcription of $file did not finish: $(tail -3 "$work/$file.log")"
    [ -s "$work/$file.txt" ] || fail "the transcription of $file printed nothing"
  else
    fail "the transcription of $file failed: $(tail -3 "$work/$file.log")"
  fi
done
phase "transcribed a WAV and an MP3 file"

window=$(as_user env QT_QPA_PLATFORM=offscreen KESMIRA_GUI_REPORT_AFTER_MS=200 kesmira -v --open speech.wav 2>&1) || true
grep -q '^shown_at_ns=' <<<"$window" || fail "the window did not open: $(tail -5 <<<"$window")"
grep -qF 'File handed over: /home/tester/speech.wav' <<<"$window" || fail "--open did not reach the file screen"
phase "the window opened the file (offscreen)"

if written=$(cd "$system" && find usr -newer tmp/before-use | head -5) && [ -n "$written" ]; then
  fail "the program wrote under /usr: $written"
fi
changed=$(in_system dpkg --verify kesmira 2>&1) || true
[ -z "$changed" ] || fail "the package's files changed: $changed"

# --- remove and purge -----------------------------------------------------------------------------
dpkg-deb --contents "$deb" | awk '$1 !~ /^d/' | sed 's/ -> .*//' | awk '{print $NF}' | sed 's|^\./|/|' > "$work/files"
in_system env DEBIAN_FRONTEND=noninteractive apt-get remove -y kesmira > "$work/remove.log" 2>&1 \
  || fail "apt-get remove failed: $(tail -5 "$work/remove.log")"
# Without conffiles or maintainer scripts, removing purges: dpkg then no longer knows the package
# and there is nothing left for apt to purge.
state=$(in_system dpkg-query -W -f='${db:Status-Abbrev}' kesmira 2>/dev/null || true)
if [ -n "$state" ] && [ "${state:0:2}" != un ]; then
  in_system env DEBIAN_FRONTEND=noninteractive apt-get purge -y kesmira > "$work/purge.log" 2>&1 \
    || fail "apt-get purge failed: $(tail -5 "$work/purge.log")"
fi
state=$(in_system dpkg-query -W -f='${db:Status-Abbrev}' kesmira 2>/dev/null || true)
[ -z "$state" ] || [ "${state:0:2}" = un ] || fail "dpkg still knows kesmira after purge (state '$state')"
while read -r path; do
  [ ! -e "$system$path" ] && [ ! -L "$system$path" ] || fail "$path is left after purge"
done < "$work/files"
for dir in /usr/lib/kesmira /usr/share/kesmira /usr/share/doc/kesmira; do
  [ ! -e "$system$dir" ] || fail "$dir is left after purge"
done
phase "removed and purged"

if [ "$failures" -gt 0 ]; then
  say "$failures problems with $(basename "$deb") on $release"
  exit 1
fi
say "$(basename "$deb") installs, runs and purges cleanly on a fresh $release system ($((SECONDS - started)) s)"
