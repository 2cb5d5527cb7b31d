#!/bin/sh
# imx_uart (imx-usb-loader) loads a plain 10 KiB image into the simulated ROM
# on a pty paced like a real line and jumps to it; the ROM's RAM must hold the
# image. imx_uart exits 0 on failure too, so its output is what counts. A ROM
# that sends a wrong completion word must be seen as a failure by the same
# check.
set -u
IMX_UART=$1 ROM=$2 DIR=$3
rm -rf "$DIR" && mkdir -p "$DIR" && cd "$DIR" || exit 1
head -c 10240 /dev/urandom > image.bin
printf 'simulated\nhid,1024,0x910000,0x10000000,1G,0x00900000,0x40000\nimage.bin:load 0x00910000,jump_direct 0x00910000\n' > rom.conf

# run NAME [ROM fault...]: starts the ROM, runs imx_uart, leaves NAME.out.
run() {
    name=$1
    shift
    rm -f ready ram.bin
    "$ROM" --pty "$DIR/tty" --paced --ready-file ready --image-out ram.bin --run-for 30 "$@" &
    rom=$!
    i=0
    while [ ! -s ready ] && [ $i -lt 500 ]; do sleep 0.01; i=$((i + 1)); done
    timeout 15 "$IMX_UART" -n -N "$DIR/tty" rom.conf > "$name.out" 2>&1 < /dev/null
    echo "imx_uart exit status $?" >> "$name.out"
    kill "$rom" 2> /dev/null
    wait "$rom"
}

fail=0
run good
if ! grep -q 'succeeded (security 0x56787856, status 0x88888888)' good.out ||
    ! grep -q 'jumping to 0x00910000' good.out || ! grep -q 'exit status 0' good.out; then
    echo "imx_uart did not load the image:"; cat good.out; fail=1
fi
if ! cmp -s image.bin ram.bin; then
    echo "the ROM's RAM does not hold the image"; fail=1
fi

run bad --fault completion=12345678
if grep -q 'succeeded' bad.out || ! grep -q 'failed (security 0x56787856' bad.out; then
    echo "a wrong completion word was not seen as a failure:"; cat bad.out; fail=1
fi
[ $fail = 0 ] && echo "imx_uart: image loaded and started; a bad completion is refused"
exit $fail
