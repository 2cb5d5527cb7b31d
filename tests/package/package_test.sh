#!/bin/sh
# Builds the Debian package from a build folder, unpacks it into a scratch root
# and checks what a user gets: exactly the tool, its man page, its completion
# and the udev rules; dependencies computed from the shared libraries; the
# rules reloaded on install; and an installed Updater that runs.
set -eu
build=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() {
    echo "package: $*" >&2
    exit 1
}

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
    { cat "$scratch/cpack.log" >&2; fail "cpack failed"; }
set -- "$scratch"/out/*.deb
[ $# -eq 1 ] && [ -f "$1" ] || fail "expected one package, got: $*"
deb=$1

# Nothing but these four files (simulators and helper tools stay out).
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort >"$scratch/files"
cat >"$scratch/expected" <<'LIST'
./usr/bin/Updater
./usr/lib/udev/rules.d/60-updater.rules
./usr/share/bash-completion/completions/Updater
./usr/share/man/man1/Updater.1
LIST
diff -u "$scratch/expected" "$scratch/files" || fail "unexpected package contents"

# Each library the tool is linked with brings its package into Depends.
depends=$(dpkg-deb -f "$deb" Depends)
dpkg -x "$deb" "$scratch/root"
needed=$(readelf -d "$scratch/root/usr/bin/Updater" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
for pair in libusb-1.0.so:libusb-1.0-0 libhidapi-hidraw.so:libhidapi-hidraw0 libcurl.so:libcurl \
    libz.so:zlib1g libczmq.so:libczmq; do
    case "$needed" in
    *"${pair%%:*}"*) ;;
    *) continue ;;
    esac
    echo "$depends" | grep -q "${pair#*:}" || fail "Depends lacks ${pair#*:}: $depends"
done
for library in libusb-1.0.so libcurl.so libz.so; do
    echo "$needed" | grep -q "$library" || fail "the tool is not linked with $library"
done
[ -n "$(dpkg-deb -f "$deb" Description)" ] || fail "no description"
dpkg-deb -e "$deb" "$scratch/control"
grep -q 'udevadm control --reload-rules' "$scratch/control/postinst" || fail "postinst does not reload udev"
[ -x "$scratch/control/postinst" ] || fail "postinst is not executable"

status=0
"$scratch/root/usr/bin/Updater" -h >"$scratch/out.txt" 2>"$scratch/err.txt" || status=$?
[ "$status" -eq 0 ] || fail "installed Updater -h exited with $status"
grep -q '^Updater (Version: 2.11.3' "$scratch/out.txt" || fail "no version line: $(cat "$scratch/out.txt")"
grep -q '^  Parameters to commands:' "$scratch/err.txt" || fail "no full usage"
grep -q '^\.TH Updater 1' "$scratch/root/usr/share/man/man1/Updater.1" || fail "man page"
grep -q 'GROUP="plugdev"' "$scratch/root/usr/lib/udev/rules.d/60-updater.rules" || fail "rules file"
grep -q 'complete -F _Updater Updater' "$scratch/root/usr/share/bash-completion/completions/Updater" ||
    fail "completion"
echo "package: $(basename "$deb") installs and runs"
