#!/usr/bin/env bash
# Installs what building, running and testing MervaneMS needs on Debian 12. Safe to run again:
# it asks apt only for what is missing.
set -euo pipefail

packages=(build-essential cmake libgtest-dev libgmock-dev python3 curl swaks libnet-ssleay-perl mpop clang-format
    iproute2 libssl-dev qt6-base-dev clang-14 libclang-rt-14-dev libxcb1-dev libxcb-keysyms1-dev libx11-dev)
missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if ((${#missing[@]})); then
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
