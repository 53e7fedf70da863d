#!/bin/sh
# Makes the manual page with help2man from the program's own help texts: its --help and
# --version, a COMMANDS section from the help of each command, and the sections of an include
# file (envhatch.h2m).
#
#   packaging/manpage.sh HELP2MAN PROGRAM INCLUDE OUTPUT
set -eu
help2man=$1 program=$2 include=$3 output=$4
commands=$(mktemp)
trap 'rm -f "$commands" "$output.new"' EXIT

# Roff text: backslashes and hyphens escaped, a leading dot or quote made literal.
roff() {
  sed -e 's/\\/\\e/g' -e 's/-/\\-/g' -e "s/^[.']/\\\\\\&&/"
}

# The "name  description" lines of one block ("Available Commands:", "Flags:") of a help text.
block() {
  awk -v heading="$1" '
    $0 == heading { inside = 1; next }
    inside && /^$/ { exit }
    inside { print }'
}

{
  echo '[COMMANDS]'
  "$program" --help | block 'Available Commands:' | awk '{ print $1 }' |
    while read -r command; do
      [ "$command" = help ] && continue
      help=$("$program" "$command" --help)
      echo '.TP'
      printf '.B %s\n' "$(printf '%s\n' "$help" | block 'Usage:' | sed 's/^ *//' | roff)"
      # The first paragraph says what the command does.
      printf '%s\n' "$help" | awk '/^$/ { exit } { print }' | roff
      for heading in 'Available Commands:' 'Flags:'; do
        printf '%s\n' "$help" | block "$heading" | grep -v -- '--help' |
          sed -e 's/^ *//' -e 's/   */\t/' | roff |
          awk -F '\t' '{ printf ".RS\n.TP\n.B %s\n%s\n.RE\n", $1, $2 }'
      done
    done
} >"$commands"

"$help2man" --no-info \
  --name="load secrets from a Vault server into the environment" \
  --include="$include" --include="$commands" --output="$output.new" "$program"
mv "$output.new" "$output"
