#!/usr/bin/env bash
# Prepares .venv (made by scripts/setup.sh) for building and checking the
# documentation: the pinned `docs` group of pyproject.toml, and Debian's
# Chromium for scripts/check-docs-pages.py when it is missing (apt-get, as
# root or through sudo). Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v chromium >/dev/null; then
    sudo=""; [ "$(id -u)" -ne 0 ] && sudo="sudo"
    echo "Installing Debian packages: chromium"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq chromium >/dev/null
fi

pins=$(python3 scripts/pins.py docs)
mapfile -t pins <<<"$pins"
.venv/bin/pip install -q --disable-pip-version-check "${pins[@]}"
