# bash completion for Updater: its options and, where they can be known, their
# values (transport words, serial numbers and builds already in the store, BIRD
# files, serial ports, baud rates, log bits).

_Updater_store() {
    # The store is "updater" under -i's directory, or under ~/.vazizori.
    local base="$HOME/.vazizori" i
    for ((i = 1; i < COMP_CWORD; i++)); do
        if [[ ${COMP_WORDS[i]} == -i && $((i + 1)) -lt COMP_CWORD ]]; then
            base=${COMP_WORDS[i + 1]}
        elif [[ ${COMP_WORDS[i]} == -i && ${COMP_WORDS[i + 1]} == = ]]; then
            base=${COMP_WORDS[i + 2]}
        fi
    done
    printf '%s/updater' "${base/#\~/$HOME}"
}

# Device folders of the store: eight hexadecimal digits each.
_Updater_serials() {
    local store dir name
    store=$(_Updater_store)
    for dir in "$store"/*/; do
        name=${dir%/}
        name=${name##*/}
        [[ $name =~ ^[0-9A-F]{8}$ ]] && printf '%s\n' "$name"
    done
}

# Builds the store holds for the device given with -d.
_Updater_builds() {
    local store serial="" i file
    store=$(_Updater_store)
    for ((i = 1; i < COMP_CWORD; i++)); do
        [[ ${COMP_WORDS[i]} == -d ]] && serial=${COMP_WORDS[i + 1]}
    done
    serial=${serial#0[xX]}
    [[ -n $serial ]] || return
    for file in "$store/${serial^^}"/*.bird; do
        file=${file##*/}
        [[ $file =~ ^[0-9]+\.bird$ ]] && printf '%s\n' "${file%.bird}"
    done
}

_Updater_ports() {
    local port
    for port in /dev/ttyUSB* /dev/ttyACM* /dev/ttyS* /dev/serial/by-id/*; do
        [[ -e $port ]] && printf '%s\n' "$port"
    done
}

_Updater() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
    # "-t=TC" reaches us as "-t" "=" "TC" (= breaks words).
    if [[ $cur == = ]]; then
        cur=""
    elif [[ $prev == = && COMP_CWORD -ge 2 ]]; then
        prev=${COMP_WORDS[COMP_CWORD - 2]}
    fi
    COMPREPLY=()
    local IFS=$'\n' words=""
    case $prev in
    -t) words=$'USB\nTCPIP\nRECOVER' ;;
    -d | -r) words=$(_Updater_serials) ;;
    -b) words=$(_Updater_builds) ;;
    -s) words=$(_Updater_ports) ;;
    -o) words=$'2400\n4800\n9600\n19200\n38400\n57600\n115200\n230400' ;;
    -m) words=$'1\n0\ntrue\nfalse' ;;
    -X) words=$'0x1\n0x8\n0x20\n0x100\n0x1000\n0x10000\n0x10000000' ;;
    -f)
        compopt -o filenames 2>/dev/null
        COMPREPLY=($(compgen -f -X '!*.bird' -- "$cur") $(compgen -d -- "$cur"))
        return
        ;;
    -i | -k)
        compopt -o filenames 2>/dev/null
        COMPREPLY=($(compgen -d -- "$cur"))
        [[ $prev == -k ]] && COMPREPLY=($(compgen -f -- "$cur"))
        return
        ;;
    -u | -l | -Z) return ;;
    *)
        words=$'-D\n-U\n-G\n-B\n-L\n-J\n-N\n-I\n-C\n-OVERRIDE\n-h\n-H\n--help\n-d\n-r\n-t\n-b\n-f\n-i\n-s\n-o\n-u\n-X\n-m\n-e\n-l\n-k\n-n\n-Z\n--no-verify\n--all\n--dry-run\n--jobs\n--json'
        [[ $cur == -* || -z $cur ]] || return
        ;;
    esac
    COMPREPLY=($(compgen -W "$words" -- "$cur"))
}
complete -F _Updater Updater
