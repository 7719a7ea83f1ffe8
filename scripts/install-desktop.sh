#!/usr/bin/env bash
# Installs the desktop the end-to-end tests of the window programs run on, on Debian 12: a virtual
# X server, a window manager, a tray host, the accessibility bus and its Python bindings, xdotool,
# ImageMagick and a font with Cyrillic. Safe to run again: it asks apt only for what is missing.
set -euo pipefail

packages=(xvfb x11-xkb-utils xdotool x11-utils imagemagick dbus-daemon dbus-bin at-spi2-core python3-gi
    gir1.2-atspi-2.0 openbox trayer fonts-dejavu-core qt6-qpa-plugins)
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
