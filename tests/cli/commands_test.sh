#!/usr/bin/env bash
# vantrel-cli info and pack as a user runs them: output, messages, exit codes.
# usage: commands_test.sh VANTREL_CLI
set -u
cli=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-cli-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0

check() {   # check DESCRIPTION CONDITION...
  local what=$1
  shift
  if ! "$@"; then
    echo "FAIL: $what"
    failures=$((failures + 1))
  fi
}

# run EXPECTED_EXIT ARGS...: leaves stdout in $out, stderr in $err.
run() {
  local expected=$1 rc=0
  shift
  "$cli" "$@" >"$work/out" 2>"$work/err" || rc=$?
  out=$(cat "$work/out")
  err=$(cat "$work/err")
  if [ "$rc" -ne "$expected" ]; then
    echo "FAIL: vantrel-cli $* exited $rc, expected $expected"
    echo "  stdout: $out"
    echo "  stderr: $err"
    failures=$((failures + 1))
  fi
}

contains() { [[ $1 == *"$2"* ]]; }

head -c 1000 /dev/zero | tr '\0' 'x' >"$work/body"
printf 'x' >"$work/one"

# An accepted file, as text and as JSON.
run 0 pack --model ABCDE --version 100 --body "$work/body" -o "$work/fw.bin"
run 0 info "$work/fw.bin"
check "text info shows the model in hex and letters" contains "$out" "41 42 43 44 45 (ABCDE)"
check "text info shows the description" contains "$out" "ABCDE,V1.00,Firmware,no init"
check "text info shows 36 packets" contains "$out" "Packets:      36"
run 0 info --json "$work/fw.bin"
check "json of an accepted file" [ "$out" = '{"file":"'"$work/fw.bin"'","accepted":true,"modelId":"4142434445","fileVersion":"313030","versionText":"V1.00","description":"ABCDE,V1.00,Firmware,no init","imageLength":1000,"totalPackets":36}' ]

# Texts with bytes JSON must escape: a quote, a backslash, a control byte, 8-bit bytes.
run 0 pack --model-hex '22 5C 01 E9 41' --version 1x0 --body "$work/one" -o "$work/odd.bin" --byte8 255 --byte9 7
run 0 info --json "$work/odd.bin"
check "json escapes every awkward byte" [ "$out" = '{"file":"'"$work/odd.bin"'","accepted":true,"modelId":"225C01E941","fileVersion":"317830","versionText":"V1.x0","description":"\"\\\u0001\u00E9A,V1.x0,Firmware,no init","imageLength":1,"totalPackets":1}' ]
check "trailer bytes 8 and 9 written" [ "$(tail -c 7 "$work/odd.bin" | head -c 2 | od -An -tx1 | tr -d ' ')" = "ff07" ]

# Refused files: exit 2, "Open Error!" and the reason on stderr, JSON says why.
run 2 info "$work/body"
check "refusal logs Open Error!" contains "$err" "Open Error!"
check "refusal says why" contains "$err" "magic"
check "refused text info prints nothing on stdout" [ -z "$out" ]
run 2 info --json "$work/body"
check "json of a refused file" contains "$out" '"accepted":false,'
check "json of a refused file has the reason" contains "$out" '"reason":"'
tail -c 15 "$work/fw.bin" >"$work/trailer-only.bin"
run 2 info --json "$work/trailer-only.bin"
check "a file of only a trailer still shows its texts" contains "$out" '"versionText":"V1.00","description":"ABCDE,V1.00,Firmware,no init"'
run 2 info --json "$work/missing.bin"
check "unreadable file names the path on stderr" contains "$err" "$work/missing.bin"
check "unreadable file in json" contains "$out" '"accepted":false'

# Pack refusals: a clear message, exit 2, nothing written.
run 2 pack --model ABCD --version 100 --body "$work/body" -o "$work/p1.bin"
check "model of 4 characters refused" contains "$err" "exactly 5 characters"
run 2 pack --model-hex 41424344 --version 100 --body "$work/body" -o "$work/p1.bin"
check "hex model of 4 bytes refused" contains "$err" "10 hex digits"
run 2 pack --model-hex 41424344GG --version 100 --body "$work/body" -o "$work/p1.bin"
run 2 pack --model ABCDE --version 10 --body "$work/body" -o "$work/p1.bin"
check "version of 2 characters refused" contains "$err" "3 characters (100)"
run 2 pack --model ABCDE --version 100 --body "$work/nobody" -o "$work/p1.bin"
check "missing body refused" contains "$err" "$work/nobody"
check "nothing written after refusals" [ ! -e "$work/p1.bin" ]
cp "$work/fw.bin" "$work/keep.bin"
run 2 pack --model ABCDE --version 200 --body "$work/one" -o "$work/fw.bin"
check "existing output refused without --force" contains "$err" "--force"
check "existing output left as it was" cmp -s "$work/fw.bin" "$work/keep.bin"
run 0 pack --model ABCDE --version 200 --body "$work/one" -o "$work/fw.bin" --force
check "--force replaces the output" [ "$(stat -c %s "$work/fw.bin")" -eq 16 ]
run 2 pack --model ABCDE --version 100 --body "$work/fw.bin" -o "$work/fw.bin" --force
check "never packs a file onto its own body" [ "$(stat -c %s "$work/fw.bin")" -eq 16 ]

# flash stops before touching MIDI when its files are wrong.
run 2 flash --api jack "$work/body"
check "flash of a refused file logs Open Error!" contains "$err" "Open Error!"
run 2 flash --api jack "$work/missing.bin"
check "flash of a missing file names it" contains "$err" "$work/missing.bin"
run 2 flash --api jack --trace "$work/no/such/dir/trace.jsonl" "$work/odd.bin"
check "an unwritable trace is named" contains "$err" "$work/no/such/dir/trace.jsonl"
run 2 flash --api nosuch "$work/odd.bin"
check "an unknown MIDI API is named" contains "$err" "nosuch"

# --report and --trace are made before anything else: a folder that cannot
# take them, or the two naming one file, stop the flash at once; a flash
# that starts no MIDI leaves an earlier trace as it was and reports why.
printf 'earlier trace\n' >"$work/trace.jsonl"
printf 'earlier report\n' >"$work/report.json"
cp "$work/trace.jsonl" "$work/trace.keep"
run 2 flash --api jack --report "$work/no/such/dir/report.json" "$work/fw.bin"
check "a report into a missing folder is named" contains "$err" "$work/no/such/dir/report.json"
run 2 flash --api jack --trace "$work/trace.jsonl" --report "$work/trace.jsonl" "$work/fw.bin"
check "--trace and --report on one file are refused" contains "$err" "both name"
mkdir -p "$work/sub"
run 2 flash --api jack --trace "$work/trace.jsonl" --report "$work/sub/../trace.jsonl" "$work/fw.bin"
check "... also by another name of it" contains "$err" "both name"
check "the file both named is left as it was" cmp -s "$work/trace.jsonl" "$work/trace.keep"
run 2 flash --api nosuch --trace "$work/trace.jsonl" --report "$work/report.json" "$work/fw.bin"
check "a flash that starts no MIDI leaves the trace byte for byte" cmp -s "$work/trace.jsonl" "$work/trace.keep"
report=$(cat "$work/report.json")
check "... and replaces the report" contains "$report" '"exitCode":2,"outcome":"no MIDI system"'
check "the report names the tool" contains "$report" '"tool":"vantrel-cli '
check "the report has the file's full path" contains "$report" "fw.bin\",\"fileSize\""
check "the report has the file's SHA-256" contains "$report" "\"fileSha256\":\"$(sha256sum "$work/fw.bin" | cut -d' ' -f1)\""
check "the report has the file's size" contains "$report" "\"fileSize\":$(stat -c %s "$work/fw.bin"),"
check "the report has ISO 8601 times" grep -q -E '"started":"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}Z","ended":"' "$work/report.json"
run 2 flash --api nosuch --report "$work/report.json" "$work/body"
check "a refused firmware file is reported" contains "$(cat "$work/report.json")" '"fileVersion":null,"exitCode":2,"outcome":"file refused"'
if [ "${VANTREL_CLI_PLATFORM:-posix}" = posix ]; then
  check "the report's full path is absolute" contains "$report" "\"filePath\":\"$work/fw.bin\""
  JACK_DEFAULT_SERVER=vantrel-no-such-server-$$ JACK_NO_START_SERVER=1 \
    run 5 flash --api jack --trace "$work/trace.jsonl" --report "$work/report.json" "$work/fw.bin"
  check "a MIDI system that does not start is reported" contains "$(cat "$work/report.json")" '"exitCode":5,"outcome":"no MIDI system"'
  check "... and the trace is left as it was" cmp -s "$work/trace.jsonl" "$work/trace.keep"
fi

# Every command-line mistake is a bad value: exit 2, one line, a hint.
usage_error() {
  local rc=0
  "$cli" "$@" >/dev/null 2>"$work/err" || rc=$?
  check "usage error exits 2 for: $*" [ "$rc" -eq 2 ]
  check "one line for: $*" [ "$(wc -l <"$work/err")" -eq 1 ]
  check "usage hint for: $*" grep -q -- "--help" "$work/err"
}
usage_error pack --model ABCDE --model-hex 4142434445 --version 100 --body "$work/body" -o "$work/p2.bin"
usage_error pack --model ABCDE --version 100 --body "$work/body" -o "$work/p2.bin" --byte8 256
usage_error pack --model ABCDE --body "$work/body" -o "$work/p2.bin"
usage_error flash
usage_error flash --stall-timeout 0 "$work/fw.bin"
usage_error frobnicate
check "no output after usage errors" [ ! -e "$work/p2.bin" ]

run 0
check "vantrel-cli alone prints the help" contains "$out" "flash"
run 0 --version
check "--version prints the version" contains "$out" "vantrel-cli "
run 0 flash --help
check "--help shows defaults" contains "$out" "default 30"
check "--help shows ranges in words" contains "$out" "SECONDS (0.1 to 86400; default 30)"
check "--help lists only this build's MIDI systems" contains "$out" "MIDI system: auto"
# Help in plain words: what to give, not the parser's type names.
for command in "" info pack ports flash devices; do
  run 0 $command --help
  for word in FLOAT UINT TEXT "in [" "INT "; do
    if [[ "$out" == *"$word"* ]]; then
      check "'$command --help' has no '$word'" false
    fi
  done
done

# Nothing the user did not name exactly is ever written: not a device, a
# FIFO, a symbolic link's target, standard output as a file named "-", nor
# the firmware file as a trace. (Devices, FIFOs and links are POSIX things:
# a Windows build run under Wine sees none of them as such.)
if [ "${VANTREL_CLI_PLATFORM:-posix}" = posix ]; then
  mkfifo "$work/fifo"
  printf 'precious' >"$work/target"
  ln -s "$work/target" "$work/link"
  for target in /dev/null "$work/fifo" "$work/link"; do
    run 2 pack --model ABCDE --version 100 --body "$work/one" -o "$target" --force
    check "pack --force refuses $target" contains "$err" "only a regular file is ever written"
  done
  check "/dev/null is still a device" [ -c /dev/null ]
  check "the FIFO is still a FIFO" [ -p "$work/fifo" ]
  check "the link's target is untouched" [ "$(cat "$work/target")" = precious ]
  run 2 flash --api nosuch --trace "$work/fifo" "$work/fw.bin"
  check "--trace onto a FIFO is refused" contains "$err" "a FIFO"
  run 2 flash --api nosuch --report "$work/fifo" "$work/fw.bin"
  check "--report onto a FIFO is refused" contains "$err" "a FIFO"
  for option in --trace --report; do
    run 2 flash --api nosuch "$option" "$work/link" "$work/fw.bin"
    check "$option onto a link is refused" contains "$err" "a symbolic link"
  done
  check "the FIFO is still a FIFO" [ -p "$work/fifo" ]
  check "the link's target is untouched" [ "$(cat "$work/target")" = precious ]
fi
# A file replaced with --force keeps its mode; one with other names (hard
# links) is refused, as replacing it would part them.
if [ "${VANTREL_CLI_PLATFORM:-posix}" = posix ]; then
  printf 'secret' >"$work/private.bin"
  chmod 600 "$work/private.bin"
  run 0 pack --model ABCDE --version 100 --body "$work/one" -o "$work/private.bin" --force
  check "pack --force keeps a 0600 file's mode" [ "$(stat -c %a "$work/private.bin")" = 600 ]
  check "pack --force replaced it" [ "$(stat -c %s "$work/private.bin")" -eq 16 ]
  printf 'linked' >"$work/linked.bin"
  ln "$work/linked.bin" "$work/other-name.bin"
  run 2 pack --model ABCDE --version 100 --body "$work/one" -o "$work/linked.bin" --force
  check "pack --force refuses a file with other names" contains "$err" "hard links"
  check "both names keep the file" [ "$(cat "$work/other-name.bin")" = linked ]

  # Ctrl-C in the middle of packing the largest image leaves no file behind.
  # The pack is stopped while its file beside the output exists, so that the
  # interrupt surely comes mid-way; a try that misses that moment is made
  # again.
  truncate -s 58720228 "$work/body58"
  interrupted=0
  for try in 1 2 3 4 5 6 7 8; do
    rm -f "$work/p58.bin"
    "$cli" pack --model ABCDE --version 100 --body "$work/body58" -o "$work/p58.bin" 2>"$work/err" &
    pid=$!
    while kill -0 "$pid" 2>/dev/null && ! compgen -G "$work/.p58.bin.tmp-*" >/dev/null; do :; done
    kill -STOP "$pid" 2>/dev/null
    if compgen -G "$work/.p58.bin.tmp-*" >/dev/null; then
      kill -INT "$pid"
      kill -CONT "$pid"
      rc=0
      wait "$pid" || rc=$?
      if [ "$rc" -eq 4 ]; then
        interrupted=1
        check "an interrupted pack says so" contains "$(cat "$work/err")" "cancelled; nothing was written"
        check "an interrupted pack writes no output" [ ! -e "$work/p58.bin" ]
      fi
    else
      kill -CONT "$pid" 2>/dev/null
      wait "$pid"
    fi
    check "no temporary file left (try $try)" [ -z "$(compgen -G "$work/.p58.bin.tmp-*")" ]
    [ "$interrupted" -eq 1 ] && break
  done
  check "a pack was interrupted mid-way" [ "$interrupted" -eq 1 ]
fi
run 2 pack --model ABCDE --version 100 --body "$work/one" -o -
check "pack -o - is refused" contains "$err" "standard output"
check "no file named -" [ ! -e ./- ]
cp "$work/fw.bin" "$work/keep.bin"
run 2 flash --api nosuch --trace "$work/fw.bin" "$work/fw.bin"
check "--trace onto the firmware file is refused" contains "$err" "input file"
check "the firmware file is untouched" cmp -s "$work/fw.bin" "$work/keep.bin"

# Versions as they are shown; model ID bytes no device can answer to.
run 0 pack --model ABCDE --version V1.00 --body "$work/one" -o "$work/v1.bin"
run 0 pack --model ABCDE --version 1.00 --body "$work/one" -o "$work/v2.bin"
run 0 pack --model ABCDE --version 100 --body "$work/one" -o "$work/v3.bin"
check "V1.00, 1.00 and 100 pack the same file" cmp -s "$work/v1.bin" "$work/v3.bin"
check "1.00 and 100 pack the same file" cmp -s "$work/v2.bin" "$work/v3.bin"
run 0 pack --model-hex '41 80 43 FF 45' --version 100 --body "$work/one" -o "$work/high.bin"
check "pack names every byte of 80 or more" contains "$err" "80, FF"
run 0 info "$work/high.bin"
check "info names every byte of 80 or more" contains "$err" "80, FF"

# Several files at once: each refusal names its file; exit 2 if any is refused.
run 2 info "$work/fw.bin" "$work/body"
check "the accepted file's figures are shown" contains "$out" "Packets:"
check "the refusal names its file" contains "$err" "$work/body: Open Error!"
run 2 info --json "$work/fw.bin" "$work/body"
check "one JSON line per file" [ "$(printf '%s\n' "$out" | wc -l)" -eq 2 ]

if [ "$failures" -ne 0 ]; then
  echo "$failures failures"
  exit 1
fi
echo "all passed"
