#!/bin/sh
# One command for the whole benchmark: bench/run.sh (as root, from any folder).
# Installs Postfix (with smtp-source), Dovecot and OpenSSL from Debian if missing, builds MervaneMS
# in Release without the window into build-bench/ and the C load clients into build-bench/bench/,
# starts MervaneMS, Postfix and Dovecot on 127.0.0.1, runs every figure in alternation, stops
# everything and prints the table, which also goes to bench/out/latest.txt.
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD="$ROOT/build-bench"
TOOLS="$BUILD/bench"

if [ "$(id -u)" != 0 ]; then
    echo "bench/run.sh needs root: Postfix and Dovecot start as root and drop privileges" >&2
    exit 1
fi

need=""
command -v cmake >/dev/null 2>&1 || need="$need cmake"
command -v g++ >/dev/null 2>&1 || need="$need g++"
command -v gcc >/dev/null 2>&1 || need="$need gcc"
command -v python3 >/dev/null 2>&1 || need="$need python3"
[ -x /usr/sbin/postfix ] && [ -x /usr/sbin/smtp-source ] || need="$need postfix"
[ -x /usr/sbin/dovecot ] && [ -e /usr/lib/dovecot/pop3 ] || need="$need dovecot-core dovecot-pop3d"
command -v openssl >/dev/null 2>&1 || need="$need openssl"
[ -e /usr/include/openssl/ssl.h ] || need="$need libssl-dev"
if [ -n "$need" ]; then
    echo "installing from Debian:$need" >&2
    export DEBIAN_FRONTEND=noninteractive
    # Postfix asks how to configure the system's own mail; the benchmark uses its own folders.
    echo "postfix postfix/main_mailer_type select No configuration" | debconf-set-selections
    apt-get update -q
    apt-get install -y -q --no-install-recommends $need
fi
# The packages may start the system's own instances; ours run from their own folders and ports.

# BENCH_BINARY=path/to/MervaneMS measures a Release binary built already instead of building one.
BINARY=${BENCH_BINARY:-"$BUILD/bin/MervaneMS"}
if [ -z "${BENCH_BINARY:-}" ]; then
    # The server as a mail host runs it: without the window, so no desktop libraries are mapped.
    cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DMV_TESTS=OFF -DMV_WINDOW=OFF >/dev/null
    cmake --build "$BUILD" -j"$(nproc)" --target MervaneMS >/dev/null
fi
mkdir -p "$TOOLS"
gcc -O2 -Wall -pthread -o "$TOOLS/pop3bench" "$ROOT/bench/pop3bench.c"
gcc -O2 -Wall -pthread -o "$TOOLS/tlsbench" "$ROOT/bench/tlsbench.c" -lssl -lcrypto
gcc -O2 -Wall -pthread -o "$TOOLS/fsyncbench" "$ROOT/bench/fsyncbench.c"

# A thousand idle sessions need more descriptors than the usual 1024, on both ends.
ulimit -n 65536 2>/dev/null || ulimit -n 4096

exec python3 "$ROOT/bench/bench.py" --binary "$BINARY" --tools "$TOOLS" \
    --out "$ROOT/bench/out/latest.txt" --command "bench/run.sh"
