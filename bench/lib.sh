# shellcheck shell=bash
# lib.sh - what the benchmark scripts share: a scratch folder that goes away with the servers
# started in it, the wait for a server's port file, and the common workload. Sourced, not run.

bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# ALERT_BENCH_SMOKE=1: every script runs once on small sizes, so that the tests notice a script
# that no longer runs. Its figures mean nothing.
bench_smoke() { [ "${ALERT_BENCH_SMOKE:-0}" = 1 ]; }

# The full size, or the small one in a smoke run.
bench_size() { # full smoke
    if bench_smoke; then echo "$2"; else echo "$1"; fi
}

# Makes a scratch folder, changes into it and removes it (and stops every pid in the array
# pids) when the script ends; KEEP=1 keeps the folder for a look.
bench_workdir() {
    work=$(mktemp -d)
    pids=()
    trap bench_cleanup EXIT
    cd "$work" || exit 1
}

bench_cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    if [ "${KEEP:-0}" = 1 ]; then echo "kept $work"; else rm -rf "$work"; fi
}

# Stops the script (exit 2) unless the build folder holds every binary named.
# The caller sets build (the build folder).
# shellcheck disable=SC2154
bench_require() { # binary...
    for binary in "$@"; do
        [ -e "$build/$binary" ] || { echo "missing $build/$binary: ./alert.sh bench builds it" >&2; exit 2; }
    done
}

# Waits up to five seconds for a server to write its port file.
wait_port() { # file
    for _ in $(seq 1 100); do [ -s "$1" ] && return 0; sleep 0.05; done
    echo "a server did not start" >&2
    exit 1
}

# agents.json, docs.jsonl and mail.tpl of the storm-warning workload (every agent matches
# every document) in the current folder.
bench_workload() { # agents documents [template: pipeline, short or bare]
    python3 "$bench_dir/workload.py" "$@"
}

# The configuration of one alert task named Alert against the searchsim whose port is in
# search.port; the task lines given (KEY=VALUE) follow the common ones.
# The caller sets build (the build folder).
# shellcheck disable=SC2154
bench_config() { # log level, smtp port, task lines...
    local level=$1 port=$2
    shift 2
    cat <<CFG
[Pipeline]
Module=$build/alertmodule.so
Tasks=Alert
LogLevel=$level
LogFile=$work/host.log
[Alert]
KOVASERVER=127.0.0.1:$(cat search.port)
SMTPSERVER=127.0.0.1
SMTPPORT=$port
SMTPSENDFROM=alerts@example.test
SMTPSUBJECT=Alert: ZNETITLE
Template=$work/mail.tpl
CFG
    printf '%s\n' "$@"
}

# A free TCP port on loopback.
bench_free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Starts searchsim over an agents file, with the options given, and waits for its port file
# (search.port); its log goes to search.log. It stops with the script.
# The caller sets build (the build folder).
# shellcheck disable=SC2154
bench_start_searchsim() { # agents file [searchsim options...]
    local agents=$1
    shift
    "$build/tools/searchsim/searchsim" --agents "$agents" --port 0 --port-file search.port \
        "$@" 2>search.log &
    pids+=($!)
    wait_port search.port
}

# Starts an SMTP server on loopback and waits until it takes connections: Postfix's smtp-sink,
# which keeps nothing (as nobody when run as root), or mailsink storing every mail under mails/
# (options after the kind go to it, its log to sink.log). The port is left in sink_port. It
# stops with the script. The caller sets build (the build folder).
bench_start_sink() { # smtp-sink | mailsink [mailsink options...]
    local kind=$1
    shift
    if [ "$kind" = mailsink ]; then
        rm -f sink.port
        "$build/tools/mailsink/mailsink" --dir mails --port 0 --port-file sink.port "$@" \
            2>sink.log &
        pids+=($!)
        wait_port sink.port
        sink_port=$(cat sink.port)
        return 0
    fi
    [ -x /usr/sbin/smtp-sink ] ||
        { echo "smtp-sink is missing: bench/run.sh installs postfix" >&2; exit 2; }
    sink_port=$(bench_free_port)
    local user=()
    [ "$(id -u)" -eq 0 ] && user=(-u nobody)
    /usr/sbin/smtp-sink "${user[@]}" "127.0.0.1:$sink_port" 1024 &
    pids+=($!)
    for _ in $(seq 1 100); do
        (exec 3<>"/dev/tcp/127.0.0.1/$sink_port") 2>/dev/null && return 0
        sleep 0.05
    done
    echo "smtp-sink did not start" >&2
    exit 1
}
