#!/bin/sh
# Makes one program's manual page from its own --help and --version, so that
# the page cannot drift from the options the program takes. A program with
# subcommands gets a COMMANDS section with each one's --help; the hand-written
# INCLUDE adds what --help cannot say (exit status, examples, see also).
#
#   make_manpage.sh PROGRAM "what it does" INCLUDE.h2m OUTPUT.1.gz
set -eu

if [ $# -ne 4 ]; then
  echo "usage: $0 PROGRAM NAME_LINE INCLUDE OUTPUT" >&2
  exit 2
fi
program=$1
name_line=$2
include=$3
output=$4

# Run by its bare name, as a user would type it: the usage lines show argv[0].
program_dir=$(cd "$(dirname "$program")" && pwd)
command=$(basename "$program")
PATH="$program_dir:$PATH"
export PATH
# The window's --help must work on a build machine with no display.
QT_QPA_PLATFORM=offscreen
export QT_QPA_PLATFORM

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# CLI11 lists subcommands under "Subcommands:", one per line, two spaces in.
subcommands=$("$command" --help | awk '
  /^Subcommands:/ { listing = 1; next }
  listing && /^  [^ ]/ { print $1; next }
  listing && !/^ / { listing = 0 }')

# The generated commands come first: help2man keeps the include order.
set -- --include="$include"
if [ -n "$subcommands" ]; then
  set -- --include="$work/commands.h2m" "$@"
  echo "[COMMANDS]" >"$work/commands.h2m"
  for subcommand in $subcommands; do
    # CLI11's layout: a summary line, "Usage: ...", then headed lists whose
    # entries start two spaces in, with long descriptions on deeper lines.
    "$command" "$subcommand" --help | awk -v name="$command $subcommand" '
      function roff(s) {
        gsub(/\\/, "\\e", s)
        gsub(/-/, "\\-", s)
        if (s ~ /^[.'\'']/) s = "\\&" s
        return s
      }
      function flush() {
        if (term != "") {
          print ".TP"
          print term
          if (text != "") print text
        }
        term = ""
        text = ""
      }
      NR == 1 { print ".SS \"" roff(name) "\""; print roff($0); next }
      /^Usage:/ { print ".PP"; print roff($0); next }
      /^[^ ].*:$/ { flush(); next }
      /^  [^ ]/ {
        flush()
        entry = substr($0, 3)
        text = ""
        if (match(entry, /   */)) {
          text = roff(substr(entry, RSTART + RLENGTH))
          entry = substr(entry, 1, RSTART - 1)
        }
        space = index(entry, " ")
        if (space > 0)
          term = "\\fB" roff(substr(entry, 1, space - 1)) "\\fR" roff(substr(entry, space))
        else
          term = "\\fB" roff(entry) "\\fR"
        next
      }
      /^   *[^ ]/ {
        more = $0
        sub(/^ */, "", more)
        text = text == "" ? roff(more) : text " " roff(more)
        next
      }
      END { flush() }' >>"$work/commands.h2m"
  done
fi

help2man --no-info --section=1 --name="$name_line" "$@" \
  --output="$work/page.1" "$command"
# Debian wants manual pages compressed at the highest level, with no name or
# time stamp in the gzip header so that rebuilding gives the same bytes.
gzip -9 -n -c "$work/page.1" >"$output.tmp"
mv "$output.tmp" "$output"
