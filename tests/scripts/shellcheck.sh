#!/usr/bin/env bash
# Every shell script of the tree through shellcheck (the settings are in .shellcheckrc).
#   tests/scripts/shellcheck.sh [shellcheck program]
set -euo pipefail
cd "$(dirname "$0")/../.."
shellcheck=${1:-shellcheck}
mapfile -t scripts < <(find . -path ./build -prune -o -path ./.git -prune -o \
    \( -name '*.sh' -o -path ./.ci/run \) -type f -print | sort)
"$shellcheck" "${scripts[@]}"
echo "shellcheck: ${#scripts[@]} scripts clean"
