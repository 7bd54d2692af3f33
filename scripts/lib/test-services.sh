# The services the tests run against, private to one test run:
#   - a D-Bus session bus with an unlocked gnome-keyring (the Secret Service for API keys).
# Usage: start_test_services DIR; ...; stop_test_services
# Exports the variables the tests need, and KESMIRA_TEST_KEYRING=1.

_kesmira_service_pids=()

start_test_services() {
  local dir=$1
  mkdir -p "$dir/home/.cache" "$dir/home/.local/share" "$dir/runtime"
  chmod 700 "$dir/runtime"

  # D-Bus session bus.
  local bus="unix:path=$dir/bus"
  dbus-daemon --session --fork --nopidfile --address="$bus" --print-pid=3 3>"$dir/dbus.pid" >/dev/null
  _kesmira_service_pids+=("$(cat "$dir/dbus.pid")")
  export DBUS_SESSION_BUS_ADDRESS=$bus

  # gnome-keyring with the secrets component, unlocked with a throw-away password. Its HOME and
  # runtime folder are private, so no real keyring is touched.
  local keyring_env
  keyring_env=$(printf 'test-keyring-password' | HOME="$dir/home" XDG_RUNTIME_DIR="$dir/runtime" \
    XDG_DATA_HOME="$dir/home/.local/share" gnome-keyring-daemon --unlock --components=secrets --daemonize 2>/dev/null)
  local pid
  pid=$(printf '%s\n' "$keyring_env" | sed -n 's/^GNOME_KEYRING_PID=//p')
  [ -n "$pid" ] && _kesmira_service_pids+=("$pid")

  # The keyring tests are not optional in a test run: they fail, not skip, if the service is broken.
  export KESMIRA_TEST_KEYRING=1
  if ! { printf 'probe' | timeout 20 secret-tool store --label='kesmira test probe' application kesmira-probe &&
         [ "$(timeout 20 secret-tool lookup application kesmira-probe)" = probe ]; } 2>/dev/null; then
    echo "test-services: the Secret Service does not answer; the keyring tests will fail" >&2
  fi
}

stop_test_services() {
  local pid
  for pid in "${_kesmira_service_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  _kesmira_service_pids=()
}
