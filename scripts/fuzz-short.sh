#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for its share of a time budget:
# the BIRD and settings readers, the update server's replies, and packet/UEI decoding.
#   scripts/fuzz-short.sh [SECONDS]      (default 120, shared by all targets)
# FUZZ_BUILD_DIR (default build-fuzz) and FUZZ_OUT_DIR (default fuzz-out) may be set.
# Exits non-zero when a target finds a crash; the input is left in FUZZ_OUT_DIR/<target>/.
set -euo pipefail

seconds=${1:-120}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
out=${FUZZ_OUT_DIR:-$root/fuzz-out}
# name:path of the binary in the build folder
targets=(bird:store/fuzz/bird_fuzz settings:store/fuzz/settings_fuzz
    reply:server/fuzz/reply_fuzz packet:Zodeveziz2/common/link/fuzz/packet_fuzz)
share=$((seconds / ${#targets[@]}))
[ "$share" -ge 1 ] || share=1

mkdir -p "$build"
cmake -S "$root" -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DUPDATER_FUZZ=ON -DUPDATER_TESTS=OFF -DUPDATER_BENCH=OFF >"$build/fuzz-configure.log" 2>&1 ||
    { cat "$build/fuzz-configure.log"; exit 1; }
cmake --build "$build" --target "${targets[@]##*/}" birdtool -j2 >"$build/fuzz-build.log" 2>&1 ||
    { tail -50 "$build/fuzz-build.log"; exit 1; }
for target in "${targets[@]}"; do mkdir -p "$out/${target%%:*}/corpus"; done

# Seeds: a few well-formed files, each as stored (mode byte 0) and as a bare body (mode 1).
birdtool=$build/tools/birdtool/birdtool
seeds=$out/bird/corpus
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$birdtool" -o "$tmp/a.bird" --write-body "$tmp/a.body" --build 1234 --version 2.11.3 \
    --serial 1A2B3C4D --model "Meter S" --loader 0x1000,pattern:64 \
    --firmware 0x8000,pattern:200,3 --serial-offsets 0x8010,0x8020 --loader-start 0x20000400
"$birdtool" -o "$tmp/b.bird" --write-body "$tmp/b.body" --no-info \
    --firmware 0,pattern:40 --firmware 0x100,pattern:40 --scramble 1,2,3,4
for seed in a b; do
    { printf '\0'; cat "$tmp/$seed.bird"; } >"$seeds/seed-$seed-file"
    { printf '\1'; cat "$tmp/$seed.body"; } >"$seeds/seed-$seed-body"
done
printf 'CREATED_TIME=Wed Dec  9 16:20:44 2026\nLATEST_DOWNLOAD=1234.bird\n# note\n  A = 1 \nB=\n' \
    >"$out/settings/corpus/seed-settings"

# Server replies: the first byte picks the request (0 ping, 1 newest build, 2 file,
# 3 build list, 4 recovery, 5 token; +0x80 for a status other than 200).
replies=$out/reply/corpus
printf '\0ok\n' >"$replies/seed-ping"
printf '\1ok\r\n\n12345\r\nvzfw-7\r\n' >"$replies/seed-query"
{ printf '\2ok\n'; base64 -w0 "$tmp/a.bird"; printf '\r\n'; } >"$replies/seed-file"
printf '\3ok\n100;1.2.3\n100;1.2.4\n7\n200;1.10.0\n300;2.0.0;x\n;9\n' >"$replies/seed-builds"
printf '\4ok\n40F5849A\n0x10\n' >"$replies/seed-recovery"
printf '\5ok\neyJhbGciOiJub25lIn0.eyJzbiI6IjEifQ.c2lnbmF0dXJl\r\n' >"$replies/seed-token"
printf '\x85error unknown device\n' >"$replies/seed-refused"

# What a module sends: sync replies, a UEI int reply, an error reply, a byte-string
# chunk with its sequence byte, a heartbeat, and a bad size that forces a resync.
printf '\xad\x00\xad\x00\x04\x07\x03\x49\x00\x11\x22\x33\x04\x04\x03\x49\x80\x0d' \
    >"$out/packet/corpus/seed-replies"
printf '\x04\x1c\x03\x4a\x00ABCDEFGHIJKLMNOPQRSTUVWX\x80\x04\x08\x03\x4a\x00abcd\x01' \
    >"$out/packet/corpus/seed-bytes"
printf '\x02\x01\x00\x06\x40\x01\x02\x03' >"$out/packet/corpus/seed-resync"

status=0
for target in "${targets[@]}"; do
    name=${target%%:*}
    echo "fuzz: $name for ${share}s"
    if "$build/${target#*:}" -max_total_time="$share" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$out/$name/" "$out/$name/corpus" \
        >"$out/$name.log" 2>&1; then
        echo "fuzz: $name passed ($(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$out/$name.log" | grep -o '[0-9]*$') runs)"
    else
        echo "fuzz: $name FAILED; see $out/$name.log"
        tail -40 "$out/$name.log"
        status=1
    fi
done
exit $status
