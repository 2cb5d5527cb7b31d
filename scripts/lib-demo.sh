# shellcheck shell=sh
# The set-up the demo scripts share; sourced from the repository root.

# demo_build [-q] DIR TARGET...: the build dependencies, then a Release build of
# the targets in DIR (-q: without the configure step's output).
demo_build() {
    quiet=
    if [ "$1" = -q ]; then
        quiet=1
        shift
    fi
    dir=$1
    shift
    ./scripts/install-deps.sh
    if [ -n "$quiet" ]; then
        cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release > /dev/null
    else
        cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release
    fi
    cmake --build "$dir" --target "$@" -j2
}

# demo_work: a scratch folder $WORK, and the background processes the demo adds
# to $PIDS; both go when the script ends.
demo_work() {
    WORK=$(mktemp -d)
    PIDS=
    trap demo_cleanup EXIT INT TERM
}
demo_cleanup() {
    for pid in $PIDS; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$WORK"
}

# wait_for FILE WHAT: until FILE has something in it (10 s at the most).
wait_for() {
    i=0
    while [ ! -s "$1" ]; do
        i=$((i + 1))
        [ $i -gt 100 ] && { echo "demo: $2 did not start" >&2; exit 1; }
        sleep 0.1
    done
}

# firmware_image FILE CODE SIZE: CODE random bytes padded with 0xFF (erased flash) to
# SIZE bytes, as a real firmware image is.
firmware_image() {
    head -c "$2" /dev/urandom > "$1"
    head -c $(($3 - $2)) /dev/zero | tr '\000' '\377' >> "$1"
}
