#!/usr/bin/env bash
# Runs the libFuzzer harnesses of tests/fuzz, building them first when needed (build-fuzz, clang).
#   scripts/fuzz.sh NAME [SECONDS]   one harness (e.g. smtp_server) for SECONDS (default 600); new
#                                    inputs collect in /tmp/mvfuzz/NAME, never in the repository
#   scripts/fuzz.sh --all SECONDS    every harness in turn, each from a fresh copy of its checked-in
#                                    corpus (CI); fails when any harness finds something
# A finding (crash, leak, undefined behaviour, escaped exception, time-out) ends the run with its
# input saved beside the scratch corpus and printed here as hex and base64.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
build="${MV_FUZZ_BUILD:-build-fuzz}"
names=(address base64 config envelope glimtask headers ini pop3_client pop3_server runwick smtp_client smtp_server)
# The harnesses that read a peer's dialogue get the protocols' keywords.
network=" pop3_client pop3_server smtp_client smtp_server "

usage() {
    echo "usage: $0 NAME [SECONDS] | --all SECONDS   (NAME: ${names[*]})" >&2
    exit 2
}

build_harnesses() { # targets...
    if [[ ! -f "$build/CMakeCache.txt" ]]; then
        cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++-14 -DMV_FUZZ=ON \
            -DMV_WINDOW=OFF -DMV_TESTS=OFF >/dev/null
    fi
    cmake --build "$build" -j"$(nproc)" --target "$@"
}

# Prints a finding's input so that the log alone is enough to reproduce it.
show_input() { # file
    echo "== input that failed: $1 ($(stat -c %s "$1") bytes)"
    od -A x -t x1z -v "$1" | head -n 200
    echo "-- base64:"
    base64 -w 76 "$1"
}

run_one() { # name seconds artifact-dir corpus-dir... (new inputs go into the first)
    local name="$1" seconds="$2" artifacts="$3" corpus="$4"
    shift 3
    local options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
        -artifact_prefix="$artifacts/")
    [[ "$network" == *" $name "* ]] && options+=(-dict="$root/tests/fuzz/protocols.dict")
    mkdir -p "$corpus" "$artifacts"
    echo "== fuzz $name for ${seconds}s"
    local status=0
    ASAN_OPTIONS="detect_leaks=1:abort_on_error=0" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
        "$build/bin/fuzz_$name" "${options[@]}" "$@" || status=$?
    if ((status != 0)); then
        local found
        for found in "$artifacts"/*; do
            [[ -f "$found" ]] && show_input "$found"
        done
        echo "== fuzz $name FAILED"
        return 1
    fi
}

[[ $# -ge 1 ]] || usage
if [[ "$1" == "--all" ]]; then
    [[ $# -eq 2 ]] || usage
    targets=()
    for name in "${names[@]}"; do targets+=("fuzz_$name"); done
    build_harnesses "${targets[@]}"
    scratch="$(mktemp -d /tmp/mvfuzz-ci-XXXXXX)"
    trap 'rm -rf "$scratch"' EXIT
    failed=()
    for name in "${names[@]}"; do
        # A fresh copy: CI never adds to the checked-in corpus, and reads it only through the copy.
        mkdir -p "$scratch/$name"
        cp -r "tests/fuzz/corpus/$name/." "$scratch/$name/corpus"
        run_one "$name" "$2" "$scratch/$name/found" "$scratch/$name/corpus" || failed+=("$name")
    done
    if ((${#failed[@]})); then
        echo "== fuzzing found faults in: ${failed[*]}"
        exit 1
    fi
    echo "== fuzzing: every harness ran ${2}s without a finding"
    exit 0
fi

name="${1#fuzz_}"
[[ " ${names[*]} " == *" $name "* ]] || usage
seconds="${2:-600}"
build_harnesses "fuzz_$name"
run_one "$name" "$seconds" "/tmp/mvfuzz/$name/found" "/tmp/mvfuzz/$name/corpus" "$root/tests/fuzz/corpus/$name"
