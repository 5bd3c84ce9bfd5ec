#!/bin/sh
# What a right-click action starts: the support folder's tw-convert with the action's arguments
# and the selected files. Its last line is shown as a desktop notice when one can be shown,
# else printed. The exit status is tw-convert's.
here=$(CDPATH='' cd -- "$(dirname -- "$0")" && pwd) || exit 1
out=$("$here/tw-convert" "$@" 2>&1)
status=$?
last=$(printf '%s\n' "$out" | sed '/^[[:space:]]*$/d' | tail -n 1)
if [ -n "$last" ]; then
  if { [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; } && command -v notify-send >/dev/null 2>&1 &&
    notify-send -a Tarnwick -- Tarnwick "$last" 2>/dev/null; then
    :
  else
    printf '%s\n' "$last"
  fi
fi
exit "$status"
