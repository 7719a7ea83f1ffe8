#!/usr/bin/env bash
# The layer check on small trees: it passes a downward include and fails an upward one, naming
# the file and line.
set -euo pipefail
check="$1"
tree="$(mktemp -d)"
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/base" "$tree/store" "$tree/router"
echo '#pragma once' >"$tree/base/MvText.h"
echo '#pragma once' >"$tree/router/MvRouter.h"
printf '#include "store/MvMessage.h"\n\n#include "base/MvText.h"\n' >"$tree/store/MvMessage.cpp"
echo '#pragma once' >"$tree/store/MvMessage.h"

bash "$check" "$tree" >/dev/null || { echo "FAIL: a tree of downward includes was refused"; exit 1; }

printf '#include "store/MvMessage.h"\n\n#include "router/MvRouter.h"\n' >"$tree/store/MvMessage.cpp"
if output="$(bash "$check" "$tree")"; then
    echo "FAIL: an upward include passed"
    exit 1
fi
grep -q '^store/MvMessage.cpp:3: ' <<<"$output" || { echo "FAIL: no file:line in: $output"; exit 1; }
echo "ok"
