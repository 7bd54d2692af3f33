# The services the tests run against, private to one test run:
#   - a D-Bus session bus with an unlocked gnome-keyring (the Secret Service for API keys);
#   - a PulseAudio server with two virtual devices: the null sink "kesmira_speakers" (the default
#     output; its monitor is what "the computer plays") and the null sink "kesmira_mic", whose
#     monitor is the default input (what "the microphone hears"); tests play sound into them;
#   - an X server without a screen (Xvfb) for screen capture, named in KESMIRA_TEST_DISPLAY.
# Usage: start_test_services DIR; ...; stop_test_services
# Exports the variables the tests need, and KESMIRA_TEST_KEYRING=1 / KESMIRA_TEST_PULSE=1.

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

  # PulseAudio, foreground in the background, reachable only through its private socket.
  mkdir -p "$dir/pulse"
  cat >"$dir/pulse/default.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$dir/pulse/native
load-module module-null-sink sink_name=kesmira_speakers rate=48000 channels=2 sink_properties=device.description=Speakers
load-module module-null-sink sink_name=kesmira_mic rate=44100 channels=1 sink_properties=device.description=Microphone
load-module module-always-sink
set-default-sink kesmira_speakers
set-default-source kesmira_mic.monitor
PA
  PULSE_RUNTIME_PATH="$dir/pulse" HOME="$dir/home" pulseaudio --daemonize=no --system=false --exit-idle-time=-1 \
    --disallow-exit -n -F "$dir/pulse/default.pa" >"$dir/pulse/log" 2>&1 &
  _kesmira_service_pids+=("$!")
  export PULSE_SERVER="unix:$dir/pulse/native" PULSE_RUNTIME_PATH="$dir/pulse" KESMIRA_TEST_PULSE=1
  local tries=0
  until pactl info >/dev/null 2>&1; do
    tries=$((tries + 1))
    if [ "$tries" -gt 100 ]; then echo "test-services: PulseAudio did not start; see $dir/pulse/log" >&2; break; fi
    sleep 0.1
  done

  # Xvfb on the first free display number it finds.
  Xvfb -displayfd 3 -screen 0 1280x720x24 -nolisten tcp 3>"$dir/xvfb.display" >/dev/null 2>&1 &
  _kesmira_service_pids+=("$!")
  tries=0
  until [ -s "$dir/xvfb.display" ]; do
    tries=$((tries + 1))
    if [ "$tries" -gt 100 ]; then echo "test-services: Xvfb did not start" >&2; break; fi
    sleep 0.1
  done
  export KESMIRA_TEST_DISPLAY=":$(head -n1 "$dir/xvfb.display" 2>/dev/null)"
}

stop_test_services() {
  local pid
  for pid in "${_kesmira_service_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  _kesmira_service_pids=()
}
