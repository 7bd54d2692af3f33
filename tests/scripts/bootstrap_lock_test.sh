#!/usr/bin/env bash
# scripts/bootstrap while another package manager holds the dpkg lock. A copy of the script runs
# in a folder of its own, with stand-ins for apt-get, dpkg-query and sudo first on PATH, so that
# nothing is ever installed: the stand-in apt-get only waits for the lock as apt does.
set -euo pipefail
source_root=$1
work=$(mktemp -d)
holder=""
cleanup() {
  [ -z "$holder" ] || kill "$holder" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() { printf 'FAIL: %s\n' "$*" >&2; exit 1; }

mkdir -p "$work/root/scripts" "$work/root/deps/node_modules" "$work/bin"
cp "$source_root/scripts/bootstrap" "$work/root/scripts/"
printf 'libfake-one-dev # one\nfake-two\n' > "$work/root/scripts/debian-packages.txt"
echo '{}' > "$work/root/deps/package-lock.json"
sha256sum "$work/root/deps/package-lock.json" | cut -d' ' -f1 > "$work/root/deps/node_modules/.kesmira-lock.sha256"

lock="$work/lock-frontend"
: > "$lock"
# Nothing is installed.
printf '#!/bin/sh\nexit 1\n' > "$work/bin/dpkg-query"
printf '#!/bin/sh\nexec "$@"\n' > "$work/bin/sudo"
printf '#!/bin/sh\nexit 0\n' > "$work/bin/npm"
cat > "$work/bin/apt-get" <<'FAKE'
#!/usr/bin/env bash
# Takes the lock as apt does: waits up to DPkg::Lock::Timeout, else says what apt says.
timeout=0
for arg in "$@"; do case $arg in DPkg::Lock::Timeout=*) timeout=${arg#*=} ;; esac; done
printf '%s\n' "$*" >> "$FAKE_APT_LOG"
exec 9<"$KESMIRA_DPKG_LOCK"
if ! flock -w "$timeout" 9; then
  echo "E: Could not get lock $KESMIRA_DPKG_LOCK. It is held by process 1 (fake)" >&2
  exit 100
fi
FAKE
chmod +x "$work/bin/"*

run_bootstrap() {
  env PATH="$work/bin:$PATH" KESMIRA_DPKG_LOCK="$lock" FAKE_APT_LOG="$work/apt.log" "$@" \
    bash "$work/root/scripts/bootstrap"
}

wait_for() {  # file, text: until the file holds the text, for at most 30 s
  local deadline=$((SECONDS + 30))
  until grep -qF -- "$2" "$1" 2>/dev/null; do
    [ $SECONDS -lt $deadline ] || fail "timed out waiting for '$2' in $1: $(cat "$1" 2>/dev/null)"
    sleep 0.05
  done
}

hold_lock() {
  # Locked by the process that then goes on holding it, as a package manager does.
  flock --no-fork "$lock" sleep 600 &
  holder=$!
  local deadline=$((SECONDS + 30))
  until [ "$(cat "/proc/$holder/comm" 2>/dev/null)" = sleep ]; do
    [ $SECONDS -lt $deadline ] || fail "the lock holder did not start"
    sleep 0.05
  done
}

release_lock() {
  kill "$holder"
  wait "$holder" 2>/dev/null || true
  holder=""
}

# 1. The lock stays held: a message while waiting, then a clear failure.
hold_lock
: > "$work/apt.log"
status=0
run_bootstrap KESMIRA_APT_LOCK_TIMEOUT=1 2> "$work/err" || status=$?
[ "$status" -ne 0 ] || fail "bootstrap succeeded while the lock was held"
grep -qF "another package manager is running (process $holder (sleep)); waiting up to 1 s" "$work/err" \
  || fail "no waiting message: $(cat "$work/err")"
grep -qF "the package manager stayed busy for 1 s (the dpkg lock is held by process $holder (sleep)); let it finish, then run this again" "$work/err" \
  || fail "no clear failure: $(cat "$work/err")"
grep -qF -- "-o DPkg::Lock::Timeout=1 update" "$work/apt.log" || fail "apt-get not told to wait: $(cat "$work/apt.log")"
grep -q "install" "$work/apt.log" && fail "install ran after update failed"

# 2. The other package manager finishes during the wait: the install goes on.
: > "$work/apt.log"
run_bootstrap KESMIRA_APT_LOCK_TIMEOUT=60 2> "$work/err" &
boot=$!
wait_for "$work/err" "waiting up to 60 s"
release_lock
status=0
wait "$boot" || status=$?
[ "$status" -eq 0 ] || fail "bootstrap failed after the lock was released: $(cat "$work/err")"
grep -qF -- "-o DPkg::Lock::Timeout=60 install -y -qq --no-install-recommends libfake-one-dev fake-two" "$work/apt.log" \
  || fail "missing packages not installed: $(cat "$work/apt.log")"

# 3. By default the wait is long (ten minutes), and a free lock gives no waiting message.
: > "$work/apt.log"
run_bootstrap 2> "$work/err" || fail "bootstrap failed with a free lock: $(cat "$work/err")"
grep -qF -- "-o DPkg::Lock::Timeout=600 update" "$work/apt.log" || fail "default wait: $(cat "$work/apt.log")"
grep -q "waiting up to" "$work/err" && fail "a waiting message without a held lock: $(cat "$work/err")"
echo "bootstrap waits for a busy package manager: ok"
