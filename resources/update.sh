#!/bin/sh
# The panel app's update check. It never downloads or runs code: with an update channel it reads
# one line, the newest version number, over HTTPS and tells the user when it is newer than the
# installed one. This build has no update channel, so it does nothing.
CHANNEL=''

[ -n "$CHANNEL" ] || exit 0
here=$(CDPATH='' cd -- "$(dirname -- "$0")" && pwd) || exit 0
command -v curl >/dev/null 2>&1 || exit 0
installed=$(cat "$here/version" 2>/dev/null) || exit 0
newest=$(curl --proto '=https' --tlsv1.2 -fsS --max-time 20 --max-filesize 64 -- "$CHANNEL" 2>/dev/null | head -n 1)
# Only a plain version number is believed; anything else is ignored.
printf '%s\n' "$newest" | grep -Eq '^[0-9]+(\.[0-9]+){1,3}$' || exit 0
[ "$newest" = "$installed" ] && exit 0
latest=$(printf '%s\n%s\n' "$installed" "$newest" | sort -t. -k1,1n -k2,2n -k3,3n -k4,4n | tail -n 1)
[ "$latest" = "$newest" ] || exit 0
if command -v notify-send >/dev/null 2>&1; then
  notify-send -a Tarnwick -- Tarnwick "Tarnwick $newest is available."
fi
exit 0
