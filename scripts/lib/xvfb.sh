# A private X server for running the updater's window where there is no
# desktop. Sourced by scripts/demo and scripts/screenshot.
#   kvr_start_xvfb   starts Xvfb on a free display number, waits until it
#                    answers, exports DISPLAY and sets kvr_xvfb_pid

kvr_start_xvfb() {
  local number
  for number in $(shuf -i 90-599 -n 20); do
    [ -e "/tmp/.X11-unix/X$number" ] || [ -e "/tmp/.X$number-lock" ] || break
  done
  Xvfb ":$number" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
  kvr_xvfb_pid=$!
  export DISPLAY=:$number
  local _
  for _ in $(seq 50); do
    xdpyinfo >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "Xvfb did not start on $DISPLAY" >&2
  return 1
}
