#!/usr/bin/env bash
# Writes a picture of the management window to docs/main-window.png: the program runs on a private
# virtual desktop in a temporary program folder. Arguments: [program] [output] [--window-name NAME].
set -euo pipefail
cd "$(dirname "$0")/.."
exec python3 tests/e2e/screenshot.py "$@"
