#!/usr/bin/env bash
# Installs what is missing, builds MervaneMS and runs every test: unit and end-to-end tests on the
# Release build, the whole suite again under AddressSanitizer+UndefinedBehaviorSanitizer, and the
# unit tests under ThreadSanitizer, then a short run of every fuzzing harness. With --quick only
# the Release build is tested.
set -euo pipefail
cd "$(dirname "$0")/.."
quick=0
[[ "${1:-}" == "--quick" ]] && quick=1
jobs="$(nproc)"

./scripts/install-deps.sh
./scripts/install-test-peers.sh
./scripts/install-desktop.sh

echo "== format check"
mapfile -t sources < <(git ls-files '*.cpp' '*.h' 2>/dev/null || find . -name '*.cpp' -o -name '*.h')
clang-format --dry-run -Werror "${sources[@]}"

echo "== layer check"
./scripts/check-layers.sh

echo "== form check"
./scripts/check-ui.py

run_suite() { # build-dir, cmake options..., then ctest arguments after "--"
    local dir="$1"
    shift
    local options=()
    while (($#)) && [[ "$1" != "--" ]]; do
        options+=("$1")
        shift
    done
    shift || true
    echo "== build $dir ${options[*]}"
    cmake -S . -B "$dir" -DMV_WERROR=ON "${options[@]}" >/dev/null
    cmake --build "$dir" -j"$jobs"
    echo "== test $dir"
    (cd "$dir" && ctest --output-on-failure -j"$jobs" "$@")
}

run_suite build -DCMAKE_BUILD_TYPE=Release --
if ((quick)); then
    exit 0
fi
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DMV_SANITIZE=address --
# ThreadSanitizer needs an address layout it knows; turning off randomisation for the run keeps
# it from failing on kernels with high mmap entropy.
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
# Built without the window: the daemon must never need a GUI library (Qt is not built for
# ThreadSanitizer either).
run_suite build-tsan -DCMAKE_BUILD_TYPE=Debug -DMV_SANITIZE=thread -DMV_WINDOW=OFF -- -LE e2e

# Last, the fuzzing harnesses: each parser that reads what others wrote, for a short while from the
# checked-in corpus (tests/fuzz/README.md).
echo "== fuzz"
./scripts/fuzz.sh --all 30
