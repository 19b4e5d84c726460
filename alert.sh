#!/usr/bin/env bash
# The project's two commands (and a few more): install what is missing, build, run.
#   ./alert.sh test    sanitizer build (build/asan) and every test through ctest
#   ./alert.sh demo    release build (build/release) and the whole road on loopback
#   ./alert.sh bench   release build and the benchmarks against their peers
set -euo pipefail
cd "$(dirname "$0")"
top=$(pwd)

# Packages every build needs, then those only the tests, the benchmarks or the demo need.
build_packages="cmake ninja-build g++ pkg-config libexpat1-dev zlib1g-dev libminizip-dev
  libssl-dev libcurl4-openssl-dev libgtest-dev libbenchmark-dev nlohmann-json3-dev"
test_packages="python3 openssl tinyproxy"
bench_packages="python3"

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

cmd_test() {
    # shellcheck disable=SC2086
    install_packages $build_packages $test_packages
    configure_build build/asan -DCMAKE_BUILD_TYPE=Debug -DALERT_SANITIZE=ON
    export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
    export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
    cd build/asan
    ctest --output-on-failure -j "$jobs" "$@"
}

cmd_demo() {
    # shellcheck disable=SC2086
    install_packages $build_packages
    configure_build build/release -DCMAKE_BUILD_TYPE=Release -DALERT_TESTS=OFF
    if [ -x "$top/examples/demo.sh" ]; then
        exec "$top/examples/demo.sh" "$top/build/release"
    fi
    echo "The demo needs the pipeline host, which is not built yet; the libraries built fine."
}

cmd_bench() {
    # shellcheck disable=SC2086
    install_packages $build_packages $bench_packages
    configure_build build/release -DCMAKE_BUILD_TYPE=Release -DALERT_TESTS=OFF -DALERT_BENCH=ON
    if [ -x "$top/bench/run.sh" ]; then
        exec "$top/bench/run.sh" "$top/build/release" "$@"
    fi
    local b
    for b in build/release/bench/bench_*; do
        [ -x "$b" ] && "$b" "$@"
    done
}

case "${1:-}" in
test) shift; cmd_test "$@" ;;
demo) shift; cmd_demo "$@" ;;
bench) shift; cmd_bench "$@" ;;
*)
    echo "usage: ./alert.sh test | demo | bench" >&2
    exit 2
    ;;
esac
