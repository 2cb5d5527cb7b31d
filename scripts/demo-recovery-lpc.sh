#!/bin/sh
# Recovers a simulated LPC module through its boot ROM: vzlpcrom plays the chip's
# ISP boot ROM on a pseudo-terminal, vzupdate-server (on 127.0.0.1) knows the
# recovery image for the chip's identifier, and the Updater reads the
# fingerprint, fetches the image, erases and writes the flash and starts the chip.
# The simulated flash is compared with the firmware at the end.
set -e
cd "$(dirname "$0")/.."
# shellcheck source=scripts/lib-demo.sh
. ./scripts/lib-demo.sh

B=${DEMO_BUILD:-build-release}
if [ -z "${DEMO_BUILD:-}" ]; then
    demo_build -q "$B" Updater vzlpcrom vzupdate-server birdtool
fi

SERIAL=40F5849A
ID=1A2B3C4D,5E6F7081,92A3B4C5,D6E7F809   # the simulated chip's identifier
demo_work

# Build 2000: 64 KiB of firmware at 0, scrambled for this chip, then the 8-byte end block.
firmware_image "$WORK/firmware.bin" 4096 65536
mkdir -p "$WORK/server/$SERIAL"
"$B/tools/birdtool/birdtool" -o "$WORK/server/$SERIAL/2000.bird" --build 2000 \
    --version 1.3.0 --serial $SERIAL --model "Power Base+" \
    --firmware 0,"$WORK/firmware.bin" --firmware 0x7FF00,pattern:4 --scramble 0x1A2B3C4D,0x5E6F7081,0x92A3B4C5,0xD6E7F809 > /dev/null
echo "$(echo $ID | tr , ' ') $SERIAL 2000" > "$WORK/server/.recovery"

"$B/sim/updateserver/vzupdate-server" --root "$WORK/server" --bind 127.0.0.1 --port 0 \
    --ready-file "$WORK/server.port" --quiet &
PIDS="$PIDS $!"
wait_for "$WORK/server.port" "the update server"
URL="http://127.0.0.1:$(cat "$WORK/server.port")/cgi/u"

"$B/sim/lpcrom/vzlpcrom" --pty "$WORK/ttyLPC" --id $ID --ready-file "$WORK/rom.ready" \
    --flash-out "$WORK/flash.bin" > "$WORK/rom.out" &
ROM=$!
PIDS="$PIDS $ROM"
wait_for "$WORK/rom.ready" "the simulated boot ROM"

UPDATER="$B/app/Updater"
echo
echo "== Updater -N -s PTY   (the chip's fingerprint)"
"$UPDATER" -N -s "$WORK/ttyLPC"
echo
echo "== Updater -U -t RECOVER -s PTY -u $URL -i $WORK/store"
"$UPDATER" -U -t RECOVER -s "$WORK/ttyLPC" -u "$URL" -i "$WORK/store"

kill "$ROM"
wait "$ROM" 2>/dev/null || true
echo
echo "== the simulated boot ROM"
cat "$WORK/rom.out"
if cmp -s -n 65536 "$WORK/flash.bin" "$WORK/firmware.bin"; then
    echo "The simulated flash holds the firmware."
else
    echo "The simulated flash does not hold the firmware." >&2
    exit 1
fi
