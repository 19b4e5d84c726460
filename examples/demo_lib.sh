# shellcheck shell=bash disable=SC2154
# demo_lib.sh - what the two demos share: their arguments and programs, a work folder that
# goes away with the servers started for it (unless --keep), and the wait for a server's port
# file. Sourced by demo.sh and stream-demo.sh after they set examples and demo_name.

# [BUILD_DIR] [--keep]: sets top, build (default build/release) and keep.
demo_args() {
    top=$(dirname "$examples")
    build=$top/build/release
    keep=no
    local arg
    for arg in "$@"; do
        case $arg in
        --keep) keep=yes ;;
        *) build=$(cd "$arg" && pwd) ;;
        esac
    done
}

# Sets alerthost, searchsim, mailsink and module from the build, or stops with what to run.
demo_programs() {
    alerthost=$build/apps/alerthost/alerthost
    searchsim=$build/tools/searchsim/searchsim
    mailsink=$build/tools/mailsink/mailsink
    module=$build/alertmodule.so
    local file
    for file in "$alerthost" "$searchsim" "$mailsink" "$module"; do
        if [ ! -f "$file" ]; then
            echo "$demo_name: $file is missing; build first (./alert.sh $demo_name does)" >&2
            exit 1
        fi
    done
}

# Makes the work folder $work; the servers whose pids go into the array pids are stopped, and
# the folder removed, when the demo ends or is interrupted.
demo_start() {
    work=$(mktemp -d "${TMPDIR:-/tmp}/alert-$demo_name.XXXXXX")
    pids=()
    trap demo_cleanup EXIT
    trap 'echo; echo "$demo_name: interrupted" >&2; exit 130' INT TERM
}

stop_servers() {
    local pid
    for pid in "${pids[@]}"; do
        kill -TERM "$pid" 2>/dev/null || true
    done
    for pid in "${pids[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    pids=()
}

# shellcheck disable=SC2317 # called by the EXIT trap
demo_cleanup() {
    stop_servers
    if [ "$keep" = yes ]; then
        echo "The work folder stays: $work"
    else
        rm -rf "$work"
    fi
}

# Waits for a server's port file; the port, or a failure with the server's own words.
wait_port() { # port-file, log, name
    local _
    for _ in $(seq 1 100); do
        if [ -s "$1" ]; then
            cat "$1"
            return 0
        fi
        sleep 0.1
    done
    echo "$demo_name: $3 did not start:" >&2
    cat "$2" >&2
    return 1
}
