#!/bin/sh
# shellcheck disable=SC2317,SC2016  # functions run through each_action; $HOME is the launchers'
# Adds Tarnwick's right-click actions to the common Linux file managers, for this user only, and
# starts the support folder's drag panel at every login:
#   quick-actions.sh ""        install (or refresh), and start the panel now when there is a display
#   quick-actions.sh remove    take out exactly the files the install wrote, and stop that panel
# Nautilus reads scripts, Nemo its .nemo_action files, Dolphin service menus, and Caja and
# PCManFM the FileManager-Actions format. Every action runs run.sh from the support folder,
# $XDG_DATA_HOME/tarnwick (as setup makes it). The panel starts from an XDG autostart entry in
# $XDG_CONFIG_HOME/autostart.
set -u

if [ -z "${HOME:-}" ]; then
  echo "quick-actions.sh: HOME is not set" >&2
  exit 1
fi

# XDG: a relative XDG_DATA_HOME is invalid and ignored.
case "${XDG_DATA_HOME:-}" in
  /*) data=$XDG_DATA_HOME ;;
  *) data="$HOME/.local/share" ;;
esac
support="$data/tarnwick"
case "${XDG_CONFIG_HOME:-}" in
  /*) config=$XDG_CONFIG_HOME ;;
  *) config="$HOME/.config" ;;
esac
autostart="$config/autostart"
entry="$autostart/tarnwick-drevel.desktop"
panel="$support/Tarnwick.app/Contents/MacOS/Tarnwick Drevel"
nautilus="$data/nautilus/scripts/Tarnwick"
nemo="$data/nemo/actions"
dolphin="$data/kio/servicemenus"
fma="$data/file-manager/actions"

# id|menu name|tw-convert arguments (words without blanks)|MIME types
actions='to-pdf|To PDF|--to pdf|image/*;application/pdf;
to-jpg|To JPG|--to jpg|image/*;application/pdf;
to-png|To PNG|--to png|image/*;application/pdf;
compress|Compress|--compress auto|image/*;video/*;audio/*;application/pdf;
compress-1080|Compress to 1080|--compress 1080|image/*;video/*;
strip|Remove photo info|--strip|image/jpeg;image/png;image/webp;
scan-qr|Read QR code|--scan-qr|image/*;application/pdf;'

# One argument for a shell script: single quotes.
quote() {
  printf "'%s'" "$(printf '%s' "$1" | sed "s/'/'\\\\''/g")"
}

# One argument for an Exec key, by the desktop entry rules: in double quotes with ", `, $ and \
# escaped by a backslash, then every backslash doubled again as the key file's string escape.
exec_quote() {
  printf '"%s"' "$(printf '%s' "$1" | sed -e 's/[\\"`$]/\\&/g' -e 's/\\/\\\\/g')"
}

each_action() {
  printf '%s\n' "$actions" | while IFS='|' read -r id name args mimes; do
    "$1" "$id" "$name" "$args" "$mimes" || exit 1
  done
}

install_one() {
  id=$1 name=$2 args=$3 mimes=$4
  launcher="$nautilus/$name"
  {
    printf '#!/bin/sh\n'
    printf '# Tarnwick: %s\n' "$name"
    printf 'exec /bin/sh %s %s "$@"\n' "$(quote "$support/run.sh")" "$args"
  } > "$launcher" && chmod 755 "$launcher" || return 1
  exec_line="/bin/sh $(exec_quote "$launcher") %F"

  # Nemo shows an action for the listed MIME types only (Extensions would add every file).
  {
    printf '[Nemo Action]\nActive=true\nName=Tarnwick: %s\nComment=Tarnwick: %s\n' "$name" "$name"
    printf 'Exec=%s\nIcon-Name=image-x-generic\nSelection=notnone\nMimetypes=%s\n' "$exec_line" "$mimes"
  } > "$nemo/tarnwick-$id.nemo_action" || return 1

  # Dolphin reads MimeType and the actions and looks at no Type; an application entry that is
  # never shown keeps the file a valid desktop entry.
  {
    printf '[Desktop Entry]\nType=Application\nName=Tarnwick: %s\nNoDisplay=true\nExec=%s\n' "$name" "$exec_line"
    printf 'MimeType=%s\nActions=tarnwick-%s;\nX-KDE-Submenu=Tarnwick\n\n' "$mimes" "$id"
    printf '[Desktop Action tarnwick-%s]\nName=%s\nIcon=image-x-generic\nExec=%s\n' "$id" "$name" "$exec_line"
  } > "$dolphin/tarnwick-$id.desktop" && chmod 755 "$dolphin/tarnwick-$id.desktop" || return 1

  {
    printf '[Desktop Entry]\nType=Action\nName=Tarnwick: %s\nIcon=image-x-generic\n' "$name"
    printf 'Profiles=files;\n\n[X-Action-Profile files]\nName=%s\nMimeTypes=%s\nExec=%s\n' "$name" "$mimes" "$exec_line"
  } > "$fma/tarnwick-$id.desktop"
}

# The panel app at every login: started with no arguments, as the panel and not a tool.
write_entry() {
  {
    printf '[Desktop Entry]\nType=Application\nName=Tarnwick Drevel\n'
    printf 'Comment=Shows the drops for files you drag, once you hold still or give them a little shake\n'
    printf 'Exec=%s\nTerminal=false\nX-GNOME-Autostart-enabled=true\n' "$(exec_quote "$panel")"
  } > "$entry"
}

# This user's panels started from the support folder's copy (also from a copy that a newer setup
# has replaced since), as the autostart entry starts them: the program alone, no arguments. With
# a display name, only the one that runs there.
panels() {
  # The kernel names a program by its real path (a home folder may lie behind a link).
  real=$(cd -- "${panel%/*}" 2>/dev/null && pwd -P)/${panel##*/} || real=$panel
  for p in /proc/[0-9]*; do
    [ -O "$p" ] || continue
    exe=$(readlink -- "$p/exe" 2>/dev/null) || continue
    case $exe in "$real" | "$real (deleted)") ;; *) continue ;; esac
    [ "$(tr '\0' '\n' < "$p/cmdline" | wc -l)" -eq 1 ] || continue
    if [ -n "${1-}" ]; then
      tr '\0' '\n' < "$p/environ" 2>/dev/null | grep -qxF "DISPLAY=$1" || continue
    fi
    printf '%s\n' "${p#/proc/}"
  done
}

# Stops them and waits until they are gone (a panel that ended has no program any more): a new
# one on the same display would otherwise find the old one's lock and leave.
stop_panels() {
  pids=$(panels "$@")
  [ -n "$pids" ] || return 0
  # shellcheck disable=SC2086  # one word a process id
  kill -TERM $pids 2>/dev/null
  tries=0
  while [ "$tries" -lt 200 ]; do
    alive=
    for pid in $pids; do
      readlink -- "/proc/$pid/exe" >/dev/null 2>&1 && alive=1
    done
    [ -z "$alive" ] && return 0
    tries=$((tries + 1))
    sleep 0.05
  done
}

# The panel for this display, now: in a session of its own, from the home folder, holding none of
# this script's outputs, so that it outlives setup and setup does not wait for it. tw-convert marks
# the programs it starts to end with it; the panel is none of its helpers.
start_panel() {
  [ -n "${DISPLAY:-}" ] && [ -x "$panel" ] || return 0
  stop_panels "$DISPLAY"
  (cd -- "$HOME" 2>/dev/null || cd /; exec env -u TW_STOP_WITH_PARENT setsid "$panel") </dev/null >/dev/null 2>&1 &
}

# Folders the install makes are listed here, so that removal takes out those too and no others.
made="$data/tarnwick-menu-folders"

note_missing() {
  d=$1
  while [ "$d" != "$HOME" ] && [ "$d" != / ] && [ "$d" != . ] && [ ! -e "$d" ]; do
    printf '%s\n' "$d"
    d=$(dirname -- "$d")
  done
}

remove_one() {
  rm -f -- "$nautilus/$2" "$nemo/tarnwick-$1.nemo_action" "$dolphin/tarnwick-$1.desktop" "$fma/tarnwick-$1.desktop"
}

case "${1-}" in
  "")
    # The Exec lines name files under both folders.
    case "$HOME$data" in
      *%* | *"
"*)
        echo "quick-actions.sh: the home or data folder's path holds a % or a line break, which action files cannot carry" >&2
        exit 1 ;;
    esac
    new=$(for d in "$nautilus" "$nemo" "$dolphin" "$fma" "$autostart"; do note_missing "$d"; done)
    mkdir -p -- "$nautilus" "$nemo" "$dolphin" "$fma" "$autostart" || exit 1
    [ -z "$new" ] || printf '%s\n' "$new" >> "$made"
    each_action install_one || { echo "quick-actions.sh: could not write the actions" >&2; exit 1; }
    write_entry || { echo "quick-actions.sh: could not write $entry" >&2; exit 1; }
    start_panel
    ;;
  remove)
    list=$(cat -- "$made" 2>/dev/null)
    rm -f -- "$made"
    each_action remove_one
    rm -f -- "$entry"
    stop_panels
    rmdir -- "$nautilus" 2>/dev/null
    # Deepest first; a folder that holds anything else now stays.
    printf '%s\n' "$list" | awk 'NF { print length($0) "\t" $0 }' | sort -rn | cut -f2- |
      while IFS= read -r d; do rmdir -- "$d" 2>/dev/null; done
    ;;
  *)
    echo "usage: quick-actions.sh \"\" | remove" >&2
    exit 2 ;;
esac
exit 0
