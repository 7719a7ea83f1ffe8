#!/usr/bin/env bash
# Installs what is missing, builds MervaneMS in Release and starts it as a foreground daemon in a
# program folder (default: /opt/mervanems). Stop it with Ctrl+C.
set -euo pipefail
cd "$(dirname "$0")/.."
folder="${1:-/opt/mervanems}"

./scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j"$(nproc)"
mkdir -p "$folder"
install -m 0755 build/bin/MervaneMS build/bin/mervanectl "$folder/"
if [[ ! -f "$folder/MervaneMS.cfg" && -z "${MERVANE_INITIAL_PASSWORD:-}" ]]; then
    echo "First start: the postmaster password will be written to $folder/initial-password.txt"
fi
exec "$folder/MervaneMS" -service
