#!/usr/bin/env bash
# The built Windows program, from its own folder, under Wine on the display
# tools/windows-test.sh provides, driven and read as a user would: the window
# shows with its caption and the explanation (read back through the clipboard),
# Wine has no MIDI device so the list stays empty and no box appears, Start
# begins a check (the key count and its label show, the count-down runs) and
# Reset ends it. A screenshot of the idle window is left at SCREENSHOT.
#
#   program_under_wine.sh WINE FOLDER SCREENSHOT
#
# Needs DISPLAY and WINEPREFIX (a prefix whose server is up).
source "$(dirname "$0")/../e2e/lib.sh"

(($# == 3)) || {
  echo "usage: $0 WINE FOLDER SCREENSHOT" >&2
  exit 2
}
wine=$1 folder=$2 screenshot=$3
[[ -n ${DISPLAY:-} && -n ${WINEPREFIX:-} ]] || {
  echo "program_under_wine: needs DISPLAY and WINEPREFIX (tools/windows-test.sh sets both)" >&2
  exit 2
}

scratch=$(mktemp -d)
keytrace_pid=
marker_pid=
window=
finish() {
  local status=$?
  if [[ -n $keytrace_pid ]]; then stop_pid "$keytrace_pid"; fi
  if [[ -n $marker_pid ]]; then stop_pid "$marker_pid"; fi
  if ((status != 0)); then
    echo "keytrace's output:" >&2
    sed 's/^/  | /' "$scratch/keytrace.log" >&2 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap finish EXIT

fail() {
  log "FAIL: $*"
  if [[ -n $window ]]; then
    timeout 10 import -window root "${screenshot%.png}-failed.png" 2>/dev/null &&
      log "screenshot: ${screenshot%.png}-failed.png"
  fi
  exit 1
}

# Coordinates below are the client area's (the panel fills it, 414 x 490):
# the X window may carry a frame that Wine draws itself when no window manager
# does; the client area then sits in its bottom middle.
readonly CLIENT_W=414 CLIENT_H=490
offset_x=0 offset_y=0
click() { xdotool mousemove --window "$window" $((offset_x + $1)) $((offset_y + $2)) click 1; }

shot=$scratch/shot.png
snap() { import -window "$window" -crop "${CLIENT_W}x${CLIENT_H}+${offset_x}+${offset_y}" +repage "$shot" 2>/dev/null; }
# has_text X Y W H: the last screenshot shows dark pixels (text) there.
has_text() {
  local darkest
  darkest=$(convert "$shot" -crop "$3x$4+$1+$2" +repage -colorspace Gray -format '%[fx:minima]' info:) || return 1
  awk -v d="$darkest" 'BEGIN { exit !(d < 0.4) }'
}
# Inside the boxes, 10 pixels in (an empty box's caret doesn't show there),
# the device list's text, the key count and its label, the count-down.
box_a_blank() { ! has_text 58 91 136 121; }
box_b_blank() { ! has_text 229 91 136 121; }
list_blank() { ! has_text 52 12 176 15; }
key_count_shows() { has_text 196 43 56 14; }
countdown() { convert "$shot" -crop 35x25+367+5 +repage -colorspace Gray -depth 8 gray:- | md5sum; }

# copy_explanation: sets explanation to the clipboard after select-all + copy
# in the explanation. The clipboard first holds a marker (xclip serves it until
# another program takes the clipboard), so a copy that never happened shows.
copy_explanation() {
  printf 'marker-%s' "$$" | xclip -selection clipboard >/dev/null 2>&1 &
  marker_pid=$!
  wait_until 5 "the marker in the clipboard" clipboard_is "marker-$$"
  click 200 300
  keys ctrl+a ctrl+c
  wait_until 15 "the program to copy" clipboard_changed "marker-$$"
  explanation=$(clipboard | tr -d '\r')
}
clipboard_is() { [[ $(clipboard) == "$1" ]]; }
clipboard_changed() { [[ -n $(clipboard) && $(clipboard) != "$1" ]]; }

# --- the program starts -------------------------------------------------------------
[[ -f $folder/keytrace.exe ]] || fail "no keytrace.exe in $folder"
start=$SECONDS
# Without WINEPATH: the folder alone must hold everything the program loads.
(cd "$folder" && unset WINEPATH && exec "$wine" ./keytrace.exe) >"$scratch/keytrace.log" 2>&1 &
keytrace_pid=$!
# A fresh prefix takes its time: the first window of a Wine session waits for
# the desktop process.
window=$(timeout 90 xdotool search --sync --onlyvisible --name '^Keytrace - ' 2>/dev/null | head -1) || true
[[ -n $window ]] || fail "no keytrace window within 90 s"
log "window shown after $((SECONDS - start)) s"
caption=$(xdotool getwindowname "$window")
[[ $caption == "Keytrace - v1.0.3" ]] || fail "caption: \"$caption\""

eval "$(xdotool getwindowgeometry --shell "$window")"
((WIDTH >= CLIENT_W && HEIGHT >= CLIENT_H)) || fail "window is ${WIDTH}x$HEIGHT, smaller than the form"
offset_x=$(((WIDTH - CLIENT_W) / 2))
offset_y=$((HEIGHT - CLIENT_H - offset_x))
log "window ${WIDTH}x$HEIGHT, client area at $offset_x,$offset_y"
click 380 200  # the panel: activates the window for the keyboard
xdotool windowfocus --sync "$window" 2>/dev/null || true

# The window as it opens, for the README.
sleep 2
snap
cp "$shot" "$screenshot"
log "screenshot: $screenshot"

# --- the explanation, as a user copies it -------------------------------------------
copy_explanation
if [[ $explanation != "$EXPLANATION" ]]; then
  diff <(printf '%s\n' "$EXPLANATION") <(printf '%s\n' "$explanation") >&2 || true
  fail "the explanation differs (diff: expected, copied)"
fi
log "explanation as expected ($(grep -c '' <<<"$explanation") lines)"

# --- no MIDI device: an empty list, empty boxes, no box ---------------------------
# Any line would take a moment to show; wait that moment.
sleep 1
snap
list_blank || fail "the device list shows a name; Wine has no MIDI device"
box_a_blank || fail "BOX A shows lines"
box_b_blank || fail "BOX B shows lines"
key_count_shows && fail "the key count shows while idle"
expect_only_main_window
idle_countdown=$(countdown)

# --- Start: a check runs -------------------------------------------------------------
click 150 48
shows_key_count() { snap && key_count_shows; }
wait_until 10 "the key count to show" shows_key_count
counting() { snap && [[ $(countdown) != "$idle_countdown" ]]; }
wait_until 5 "the count-down to run" counting
box_a_blank && box_b_blank || fail "a box shows lines during the check"
expect_only_main_window
log "Start: the check runs"

# --- Reset: idle again ---------------------------------------------------------------
click 75 48
idle_again() { snap && ! key_count_shows && [[ $(countdown) == "$idle_countdown" ]]; }
wait_until 10 "the window to be idle again" idle_again
box_a_blank && box_b_blank && list_blank || fail "a box or the list shows text after Reset"
expect_only_main_window
log "Reset: idle again"

# --- closing ends the program --------------------------------------------------------
keys alt+F4
wait_until 20 "keytrace to end" bash -c "! kill -0 $keytrace_pid 2>/dev/null"
status=0
wait "$keytrace_pid" || status=$?
keytrace_pid=
((status == 0)) || fail "keytrace ended with status $status"
log "closed; all as expected"
