#!/usr/bin/env bash
# Select all + copy in BOX A while a keyboard keeps playing: the clipboard
# holds every line that was in the box at select-all, in order (lines that
# arrived after may follow them). Appending a line must not take the user's
# selection away between the two keys.
# Usage: copy_while_arriving.sh KEYTRACE SENDER JACK_SERVER_SCRIPT
source "$(dirname "$0")/lib.sh"

# What the looping keyboard plays, one raw BOX A line each.
readonly CYCLE=("60 - 100 - 144" "60 - 64 - 128" "62 - 100 - 144" "62 - 64 - 128")

# copy_box_a: select all, a pause in which lines keep arriving, copy; then
# waits until the program has handled the keys (a line of the explanation
# selected afterwards becomes the primary selection) and sets copied.
copy_box_a() {
  click "$BOX_A_X" "$BOX_A_Y"
  keys ctrl+a
  sleep 0.3
  keys ctrl+c
  click "$MEMO3_X" "$MEMO3_Y"
  barrier_line=$(((barrier_line + 1) % 4))
  local moves=() i
  for ((i = 0; i < barrier_line; i++)); do moves+=(Down); done
  keys ctrl+Home "${moves[@]}" Home shift+End
  wait_until 10 "the program to handle the copy" primary_is "$(sed -n "$((barrier_line + 1))p" <<<"$EXPLANATION")"
  copied=$(clipboard | tr -d '\r')
}

# expect_keyboard_lines NAME: copied holds only lines the keyboard plays, and
# the program's own loss lines. (Their order is not checked here: a JACK cycle
# that our client misses under load takes its messages with it, and the box
# says so.)
expect_keyboard_lines() {
  local name=$1 line n=0
  [[ -n $copied ]] || fail "$name: the clipboard is empty"
  while IFS= read -r line; do
    if [[ $line =~ ^--\ .*\ lost\ by\ this\ computer\ --$ ]]; then
      log "$name: the program was held up: $line"
    elif ! printf '%s\n' "${CYCLE[@]}" | grep -xF -- "$line" >/dev/null; then
      fail "$name: line $((n + 1)) is \"$line\""
    fi
    n=$((n + 1))
  done <<<"$copied"
  copied_lines=$n
}

attempt_body() {
  start_jack
  start_display
  # A keyboard that plays middle C and D, pressed and released, 50 messages a
  # second until it is stopped.
  (without_senders timeout 120 "$SENDER" --name keyboard --keyboard --interval 20 \
    >"$scratch/keyboard.log" 2>&1) &
  pids+=($!)
  wait_until 10 "port keyboard:out" port_listed keyboard:out
  start_keytrace
  wait_until 10 "keytrace to open keyboard:out" connected_to_keytrace keyboard:out
  sleep 2

  copy_box_a
  expect_keyboard_lines "first copy"
  ((copied_lines >= 40)) || fail "first copy: only $copied_lines lines"
  local first=$copied first_lines=$copied_lines
  log "first copy: $first_lines lines"

  sleep 1
  copy_box_a
  expect_keyboard_lines "second copy"
  # Everything the box held at the second select-all includes all of the
  # first copy, from its start.
  ((copied_lines > first_lines)) || fail "second copy: $copied_lines lines, the first had $first_lines"
  [[ $(head -n "$first_lines" <<<"$copied") == "$first" ]] || fail "second copy does not start with the first"
  log "second copy: $copied_lines lines, starting with the first copy"
  expect_only_main_window
}

e2e_main "$@" attempt_body
