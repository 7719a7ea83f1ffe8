#!/usr/bin/env bash
# Installs the peers of the end-to-end tests (a relay and a POP3 mailbox the tests start on
# loopback in temporary folders) on Debian 12. Safe to run again: it asks apt only for what is
# missing. The packages' own services are stopped and kept from starting, so nothing of the
# system listens on ports 25 or 110 afterwards.
set -euo pipefail

packages=(postfix dovecot-core dovecot-pop3d)
missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if ((${#missing[@]})); then
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    echo "postfix postfix/main_mailer_type select No configuration" | debconf-set-selections
    echo "postfix postfix/mailname string localhost" | debconf-set-selections
    # Keep maintainer scripts from starting the services while installing.
    policy=/usr/sbin/policy-rc.d
    created_policy=0
    if [[ ! -e $policy ]]; then
        printf '#!/bin/sh\nexit 101\n' >"$policy"
        chmod 755 "$policy"
        created_policy=1
    fi
    trap '((created_policy)) && rm -f "$policy"' EXIT
    apt-get update -q
    apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Stop whatever the packages may have started; errors mean it was not running.
service postfix stop >/dev/null 2>&1 || true
postfix stop >/dev/null 2>&1 || true
service dovecot stop >/dev/null 2>&1 || true
doveadm stop >/dev/null 2>&1 || true
if command -v systemctl >/dev/null 2>&1 && [[ -d /run/systemd/system ]]; then
    systemctl disable --now postfix dovecot >/dev/null 2>&1 || true
fi
exit 0
