#!/usr/bin/env bash
# Prints the path of a CPython interpreter of the given minor version
# (python-for.sh 3.12): pythonX.Y on PATH, else a pyenv-installed one.
set -euo pipefail
v=${1:?usage: python-for.sh 3.X}
where='import sys; print(sys.executable)'
if command -v "python$v" >/dev/null && "python$v" -c 'pass' 2>/dev/null; then
    exec "python$v" -c "$where"
fi
if command -v pyenv >/dev/null; then
    full=$(pyenv versions --bare | grep -E "^${v//./\\.}\.[0-9]+$" | sort -V | tail -n 1 || true)
    if [ -n "$full" ]; then
        PYENV_VERSION=$full exec python3 -c "$where"
    fi
fi
echo "python-for.sh: no Python $v found (install it, or put python$v on PATH)" >&2
exit 1
