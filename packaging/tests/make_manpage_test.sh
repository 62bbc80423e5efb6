#!/usr/bin/env bash
# make_manpage.sh against a stand-in program whose --help is laid out as
# CLI11 lays it out, with the awkward cases: a description wrapped onto the
# next line, backslashes, hyphens, a description that starts with a dot.
#
#   make_manpage_test.sh MAKE_MANPAGE_SH
set -euo pipefail

make_manpage=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir "$work/bin"
cat >"$work/bin/fakeprog" <<'EOF'
#!/bin/sh
case "$*" in
  --version) echo "fakeprog 9.9" ;;
  --help) cat <<'HELP'
Does fake things.
Usage: fakeprog [OPTIONS] [SUBCOMMAND]

Options:
  -h,--help                   Print this help message and exit
  --version                   Display program version information and exit

Subcommands:
  go                          Go somewhere
  stay                        Stay here
HELP
  ;;
  "go --help") cat <<'HELP'
Go somewhere
Usage: fakeprog go [OPTIONS] DEST

Positionals:
  DEST TEXT REQUIRED          Where to go

Options:
  -h,--help                   Print this help message and exit
  --speed FLOAT:FLOAT in [0.1 - 9]=1
                              How fast, in C:\speed units; a long description that the
                              program wraps
  --dot                       .dot leads this one
HELP
  ;;
  "stay --help") printf 'Stay here\nUsage: fakeprog stay\n' ;;
  *) exit 1 ;;
esac
EOF
chmod +x "$work/bin/fakeprog"
cat >"$work/fakeprog.h2m" <<'EOF'
[SEE ALSO]
.BR true (1)
EOF

sh "$make_manpage" "$work/bin/fakeprog" "a stand-in" "$work/fakeprog.h2m" "$work/fakeprog.1.gz"
page=$(zcat "$work/fakeprog.1.gz")

failures=0
# Each roff line the page must hold, in this order, with what it shows.
expected=(
  '.SH COMMANDS|the subcommands get a section'
  '.SS "fakeprog go"|each subcommand is a subsection'
  'Usage: fakeprog go [OPTIONS] DEST|the usage line as the program gives it'
  '\fBDEST\fR TEXT REQUIRED|a positional, its name in bold'
  'Where to go|the description on the same line'
  '\fB\-h,\-\-help\fR|an option with no argument, hyphens escaped'
  '\fB\-\-speed\fR FLOAT:FLOAT in [0.1 \- 9]=1|only the option name in bold'
  'How fast, in C:\espeed units; a long description that the program wraps|a wrapped description joined, backslash escaped'
  '\&.dot leads this one|a leading dot kept as text'
  '.SS "fakeprog stay"|a subcommand with no options'
  '.SH "SEE ALSO"|the hand-written sections follow'
)
rest=$page
for row in "${expected[@]}"; do
  line=${row%%|*}
  what=${row#*|}
  if ! grep -qxF -- "$line" <<<"$rest"; then
    echo "FAIL: $what: no line '$line' after the previous one" >&2
    failures=$((failures + 1))
    continue
  fi
  # The rest of the page after this line, so that the order is checked too.
  # (From the environment: awk -v would read the backslashes as escapes.)
  rest=$(LINE=$line awk 'found { print } $0 == ENVIRON["LINE"] && !found { found = 1 }' <<<"$rest")
done

warnings=$(MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -E UTF-8 -l "$work/fakeprog.1.gz" 2>&1 >/dev/null)
if [ -n "$warnings" ]; then
  echo "FAIL: man warns: $warnings" >&2
  failures=$((failures + 1))
fi

# A program without subcommands gets no COMMANDS section.
cat >"$work/bin/plainprog" <<'EOF'
#!/bin/sh
case "$1" in
  --version) echo "plainprog 1.0" ;;
  *) printf 'Usage: plainprog [OPTIONS]\n\nOptions:\n  --flag  A flag\n' ;;
esac
EOF
chmod +x "$work/bin/plainprog"
sh "$make_manpage" "$work/bin/plainprog" "plain" "$work/fakeprog.h2m" "$work/plainprog.1.gz"
if zcat "$work/plainprog.1.gz" | grep -q '^\.SH COMMANDS'; then
  echo "FAIL: a COMMANDS section for a program without subcommands" >&2
  failures=$((failures + 1))
fi

[ "$failures" -eq 0 ] || exit 1
echo "make_manpage: all cases pass"
