#!/usr/bin/env bash
# The project's two commands (and a few more): install what is missing, build, run.
#   ./alert.sh test    sanitizer build (build/asan) and every test through ctest
#   ./alert.sh demo    release build (build/release) and the whole road on loopback
#   ./alert.sh stream-demo   the same build, two hosts sharing a Redis Stream
#   ./alert.sh bench   release build and the benchmarks against their peers
#   ./alert.sh fuzz [SECONDS] [TARGET...]   libFuzzer build (build/fuzz), each target SECONDS (600)
set -euo pipefail
cd "$(dirname "$0")"
top=$(pwd)

# Packages every build needs, then those only the tests, the benchmarks or the demo need.
build_packages="cmake ninja-build g++ pkg-config libexpat1-dev zlib1g-dev libminizip-dev
  libssl-dev libcurl4-openssl-dev libgtest-dev libbenchmark-dev nlohmann-json3-dev
  libhiredis-dev libcivetweb-dev libsqlite3-dev libopendkim-dev libmagic-dev
  libhowardhinnant-date-dev libgmime-3.0-dev"
test_packages="python3 openssl tinyproxy python3-aiosmtpd spamassassin redis-server
  python3-prometheus-client postfix shellcheck time libc-bin python3-dkim python3-nacl faketime"
bench_packages="python3 python3-matplotlib"
stream_demo_packages="redis-server"
fuzz_packages="clang libclang-rt-14-dev"

jobs=$(nproc 2>/dev/null || echo 2)

install_packages() {
    local missing=() p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    echo "Installing: ${missing[*]}"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

generator() {
    if command -v ninja >/dev/null 2>&1; then echo "-G Ninja"; fi
}

configure_build() { # dir, cmake options...
    local dir=$1
    shift
    # shellcheck disable=SC2046
    cmake -S "$top" -B "$dir" $(generator) "$@" >/dev/null
    cmake --build "$dir" -j "$jobs"
}

# Postfix only for its test programs (smtp-sink): "No configuration" sets up no mail system and
# starts none.
preseed_postfix() {
    dpkg-query -W -f='${Status}' postfix 2>/dev/null | grep -q 'ok installed' && return 0
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    echo "postfix postfix/main_mailer_type select No configuration" | $sudo debconf-set-selections
}

cmd_test() {
    preseed_postfix
    # shellcheck disable=SC2086
    install_packages $build_packages $test_packages
    # The benchmarks are built too: one short run of each script is a test.
    configure_build build/asan -DCMAKE_BUILD_TYPE=Debug -DALERT_SANITIZE=ON -DALERT_BENCH=ON
    # intercept_tls_get_addr=0: with GCC 12's runtime the __tls_get_addr interceptor can take a
    # block of the module's dynamic TLS for an old glibc header, and the leak checker's tracer
    # then dies at exit now and then ("Tracer caught signal 11"), failing a run that leaked
    # nothing.
    export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:intercept_tls_get_addr=0}
    export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
    cd build/asan
    ctest --output-on-failure -j "$jobs" "$@"
}

cmd_demo() {
    # shellcheck disable=SC2086
    install_packages $build_packages
    configure_build build/release -DCMAKE_BUILD_TYPE=Release -DALERT_TESTS=OFF
    exec "$top/examples/demo.sh" "$top/build/release"
}

cmd_stream_demo() {
    # shellcheck disable=SC2086
    install_packages $build_packages $stream_demo_packages
    configure_build build/release -DCMAKE_BUILD_TYPE=Release -DALERT_TESTS=OFF
    exec "$top/examples/stream-demo.sh" "$top/build/release"
}

cmd_bench() {
    # shellcheck disable=SC2086
    install_packages $build_packages $bench_packages
    configure_build build/release -DCMAKE_BUILD_TYPE=Release -DALERT_TESTS=OFF -DALERT_BENCH=ON
    exec "$top/bench/run.sh" "$top/build/release" "$@"
}

# Builds the libFuzzer targets with clang and runs each for the given seconds, starting from
# its seed corpus (fuzz/corpus/<target>) plus what earlier runs added (build/fuzz/corpus).
# Crashing inputs land in build/fuzz/findings/<target>/.
cmd_fuzz() {
    local seconds=${1:-600}
    [ $# -gt 0 ] && shift
    case "$seconds" in '' | *[!0-9]*) echo "fuzz: SECONDS must be a number" >&2; exit 2 ;; esac
    # shellcheck disable=SC2086
    install_packages $build_packages $fuzz_packages
    # shellcheck disable=SC2046
    cmake -S "$top" -B build/fuzz $(generator) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang \
        -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_FLAGS_DEBUG="-g -O1" \
        -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DALERT_SANITIZE=ON -DALERT_FUZZ=ON \
        -DALERT_TESTS=OFF >/dev/null
    cmake --build build/fuzz -j "$jobs" --target fuzz_all
    local targets=("$@") t
    if [ ${#targets[@]} -eq 0 ]; then
        for t in build/fuzz/fuzz/fuzz_*; do
            [ -x "$t" ] && targets+=("${t##*/fuzz_}")
        done
    fi
    export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
    local failed=0 runs found log
    for t in "${targets[@]}"; do
        [ -x "build/fuzz/fuzz/fuzz_$t" ] || { echo "fuzz: no target $t" >&2; exit 2; }
        mkdir -p "build/fuzz/corpus/$t" "build/fuzz/findings/$t" "build/fuzz/run/$t"
        log="build/fuzz/findings/$t.log"
        # The run directory is the working directory: some targets unpack table files there.
        (cd "build/fuzz/run/$t" &&
            "$top/build/fuzz/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=20 \
                -rss_limit_mb=2048 -print_final_stats=1 \
                -artifact_prefix="$top/build/fuzz/findings/$t/" \
                "$top/build/fuzz/corpus/$t" "$top/fuzz/corpus/$t") >"$log" 2>&1 || failed=1
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
        found=$(find "build/fuzz/findings/$t" -type f | wc -l)
        printf '%-18s %10s executions  %s findings\n' "$t" "${runs:-?}" "$found"
        [ "$found" -eq 0 ] || failed=1
    done
    [ "$failed" -eq 0 ] || echo "fuzz: findings or failures; see build/fuzz/findings/" >&2
    return "$failed"
}

case "${1:-}" in
test) shift; cmd_test "$@" ;;
demo) shift; cmd_demo "$@" ;;
stream-demo) shift; cmd_stream_demo "$@" ;;
bench) shift; cmd_bench "$@" ;;
fuzz) shift; cmd_fuzz "$@" ;;
*)
    echo "usage: ./alert.sh test | demo | stream-demo | bench | fuzz [SECONDS] [TARGET...]" >&2
    exit 2
    ;;
esac
