#!/usr/bin/env bash
# Writes pictures of the management window to docs/ (main-window.png, domain-editor.png and
# task-form.png beside it): the program runs on a private virtual desktop in a temporary program
# folder. Arguments: [program] [output] [--window-name NAME] [--main-only].
set -euo pipefail
cd "$(dirname "$0")/.."
exec python3 tests/e2e/screenshot.py "$@"
