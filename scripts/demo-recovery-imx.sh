#!/bin/sh
# Tries the i.MX recovery on simulated hardware: a boot ROM on emulated USB HID
# (vzimxrom-usb, a umockdev testbed) whose recovery loader comes up on emulated
# USB after the jump. First the fingerprint command with the default recovery
# image in the store, then the recovery of device 40F5849A from its own file.
# Needs no root and no network.
set -e
cd "$(dirname "$0")/.."
# shellcheck source=scripts/lib-demo.sh
. ./scripts/lib-demo.sh
if [ "${DEMO_BUILD:-}" = "" ]; then
    demo_build -q build-release Updater vzimxrom-usb birdtool
fi
B=${DEMO_BUILD:-build-release}
WORK=$(mktemp -d)
SIM=
cleanup() {
    [ -n "$SIM" ] && kill "$SIM" 2> /dev/null && wait "$SIM" 2> /dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

firmware_image "$WORK/loader.bin" 1024 16384
firmware_image "$WORK/firmware.bin" 4096 65536
mkdir -p "$WORK/store/updater/CBFFBBEF"
"$B/tools/birdtool/birdtool" -o "$WORK/store/updater/CBFFBBEF/3001.bird" --build 3001 \
    --version 0.9.1 --model "Power Base+" --loader 0x20000400,"$WORK/loader.bin" > /dev/null
echo "LATEST_DOWNLOAD=3001.bird" > "$WORK/store/updater/CBFFBBEF/.settings"
"$B/tools/birdtool/birdtool" -o "$WORK/device.bird" --build 2000 --version 1.3.0 \
    --serial 40F5849A --model "Power Base+" --loader 0x20000400,"$WORK/loader.bin" \
    --loader-start 0x20000400 --firmware 0x8000,"$WORK/firmware.bin" > /dev/null

# world RECOVERY_BIRD [FIRMWARE_BIRD]: a fresh ROM; its environment in $WORK/env.
world() {
    rm -f "$WORK/env"
    "$B/sim/imxrom/vzimxrom-usb" --recovery-bird "$1" ${2:+--firmware-bird "$2"} \
        --ready-file "$WORK/env" > /dev/null &
    SIM=$!
    wait_for "$WORK/env" "the simulated ROM"
}
stop_world() {
    kill "$SIM" && wait "$SIM" || true
    SIM=
}

UPDATER="$B/app/Updater -i $WORK/store -u http://127.0.0.1:1/cgi/u"
world "$WORK/store/updater/CBFFBBEF/3001.bird"
echo "== Updater -N -s USB     (chip fingerprint through the recovery loader)"
# shellcheck disable=SC2046 # the environment is meant to split into words
env $(cat "$WORK/env") $UPDATER -N -s USB
stop_world

world "$WORK/device.bird" "$WORK/device.bird"
echo
echo "== Updater -U -t RECOVER -s USB -d 40F5849A -f device.bird"
# shellcheck disable=SC2046
env $(cat "$WORK/env") $UPDATER -U -t RECOVER -s USB -d 40F5849A -f "$WORK/device.bird"
stop_world
