#!/bin/sh
# What a right-click action starts: the support folder's tw-convert with the action's arguments
# and the selected files. Its last line is shown as a desktop notice when one can be shown,
# else printed. The exit status is tw-convert's.
here=$(CDPATH='' cd -- "$(dirname -- "$0")" && pwd) || exit 1
out=$("$here/tw-convert" "$@" 2>&1)
status=$?
last=$(printf '%s\n' "$out" | sed '/^[[:space:]]*$/d' | tail -n 1)
title=Tarnwick
case $last in
  *": not copied to the clipboard"*)
    # A QR text that could not go on the clipboard: the text itself is the result, and the note
    # says why it is only shown.
    title=$last
    last=${out%"$last"}
    last=${last%"
"}
    ;;
esac
if [ -n "$last" ]; then
  if { [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; } && command -v notify-send >/dev/null 2>&1 &&
    notify-send -a Tarnwick -- "$title" "$last" 2>/dev/null; then
    :
  else
    [ "$title" = Tarnwick ] || printf '%s\n' "$title"
    printf '%s\n' "$last"
  fi
fi
exit "$status"
