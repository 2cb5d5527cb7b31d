#!/bin/bash
# Asks the completion for a few command lines and compares what it offers.
# Serial ports are looked up in /dev, so that part runs in a private mount
# namespace with a /dev of its own.
set -u
completion=$1
if [[ ${1:-} != --in-namespace ]]; then
    exec unshare -m "$BASH" -c 'mount -t tmpfs none /dev && mkdir /dev/serial &&
        touch /dev/ttyUSB0 /dev/ttyUSB1 /dev/ttyACM0 /dev/null &&
        exec "$BASH" "$0" --in-namespace "$1"' "$0" "$completion"
fi
completion=$2
source "$completion"

home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME=$home
mkdir -p "$home/.vazizori/updater/40F5849A" "$home/.vazizori/updater/D272031D" \
    "$home/.vazizori/updater/notaserial" "$home/other/updater/2181F0EE"
touch "$home/.vazizori/updater/40F5849A/1000.bird" "$home/.vazizori/updater/40F5849A/2000.bird" \
    "$home/.vazizori/updater/40F5849A/.settings"
mkdir "$home/fw"
touch "$home/fw/a.bird" "$home/fw/b.bird" "$home/fw/notes.txt"
cd "$home/fw"

failures=0
# check "expected words" word...: the completion of the last word of the line.
check() {
    local expected=$1
    shift
    COMP_WORDS=(Updater "$@")
    COMP_CWORD=$#
    COMPREPLY=()
    _Updater
    local got
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ')
    got=${got% }
    if [[ $got != "$expected" ]]; then
        echo "Updater $* -> [$got], expected [$expected]" >&2
        failures=$((failures + 1))
    fi
}

check "-t" -t
check "-e" -D -e
check "--all --dry-run --help --jobs --json --no-verify" --
check "-OVERRIDE" -OV
check "TCPIP" -D -t T
check "RECOVER TCPIP USB" -U -t ""
check "TCPIP" -D -t = T
check "40F5849A D272031D" -G -d ""
check "D272031D" -D -r D
check "2181F0EE" -i "$home/other" -L -d ""
check "1000 2000" -U -d 40F5849A -b ""
check "1000 2000" -U -d 0x40f5849a -b ""
check "" -U -b ""
check "a.bird b.bird" -U -f ""
check "/dev/ttyACM0 /dev/ttyUSB0 /dev/ttyUSB1" -N -s ""
check "/dev/ttyUSB0 /dev/ttyUSB1" -N -s /dev/ttyU
check "115200" -o 11
check "" -G 40F

[[ $failures -eq 0 ]] && echo "completion: all cases pass"
exit $((failures > 0))
