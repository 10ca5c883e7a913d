# Shell functions that write the agent's store (its line format: one value
# per line, "name=...&type=...&data=..." URL-encoded, in the key directory's
# ".values").  Inserted at build time into agentsetup.sh and the Debian
# maintainer scripts; they expect STORE, the store's root directory.

# URL encoding of the store's line format: letters, digits and "-._~!()*"
# stay, a space is "+", every other byte "%XX".
url_encode() {
    printf '%s' "$1" | od -An -v -tu1 | tr -s ' ' '\n' | while read -r byte; do
        [ -n "$byte" ] || continue
        if [ "$byte" -ge 48 ] && [ "$byte" -le 57 ] || [ "$byte" -ge 65 ] && [ "$byte" -le 90 ] ||
           [ "$byte" -ge 97 ] && [ "$byte" -le 122 ]; then
            # shellcheck disable=SC2059 # the format is the byte's own escape
            printf "\\$(printf '%03o' "$byte")"
        else
            case $byte in
                32) printf '+' ;;
                33|40|41|42|45|46|95|126)
                    # shellcheck disable=SC2059
                    printf "\\$(printf '%03o' "$byte")" ;;
                *) printf '%%%02X' "$byte" ;;
            esac
        fi
    done
}

# Creates key directories as the store does: a new one takes its parent's mode.
make_key() {
    [ -d "$1" ] && return 0
    make_key "$(dirname "$1")"
    mkdir -m "$(stat -c %a "$(dirname "$1")")" "$1"
}

# Sets REG_SZ values in a key: set_values KEY NAME TEXT [NAME TEXT ...].
# Like the agent, under flock on the key directory, through a temporary file
# beside the value file and a rename; other values are kept as they are.
set_values() {
    key=$1
    shift
    make_key "$key"
    (
        flock 8
        rm -f -- "$key"/.values.tmp.*
        tmp=$(mktemp "$key/.values.tmp.XXXXXX")
        pattern=
        lines=
        while [ $# -ge 2 ]; do
            pattern="$pattern|$1"
            lines="${lines}name=$(url_encode "$1")&type=1&data=$(url_encode "$2")
"
            shift 2
        done
        if [ -f "$key/.values" ]; then
            grep -v -i -E "(^|&)name=(${pattern#|})(&|\$)" "$key/.values" >"$tmp" || true
            chmod "$(stat -c %a "$key/.values")" "$tmp"
        else
            chmod 0644 "$tmp"
        fi
        printf '%s' "$lines" >>"$tmp"
        sync -- "$tmp"
        mv -f -- "$tmp" "$key/.values"
    ) 8<"$key"
    # The rename itself reaches the disk.
    sync -- "$key"
}

remove_key() {
    [ -d "$1" ] || return 0
    rm -rf -- "$1"
    remove_empty_parents "$(dirname "$1")" "$STORE"
}

# Removes $1 and its parents while they are empty (or already gone), up to
# and including $2.
remove_empty_parents() {
    dir=$1
    while [ "${#dir}" -ge "${#2}" ]; do
        if [ -d "$dir" ]; then
            rmdir -- "$dir" 2>/dev/null || break
        fi
        dir=$(dirname "$dir")
    done
}
