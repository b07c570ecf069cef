#!/usr/bin/env bash
# Runs a command in a private mount namespace in which the files of Debian's
# Armadillo, BLAS/LAPACK (reference and OpenBLAS), gfortran runtime, ARPACK
# and SuperLU packages are hidden: each is overlaid with an empty regular file,
# so neither the loader nor a compiler can use them. Proves that an installed
# vexa (or an sdist build) needs none of them. Needs root (unshare -m).
#
#     scripts/without-system-libs.sh python -m pytest tests
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: $0 COMMAND [ARG...]" >&2; exit 2; }

if [ "${VEXA_LIBS_HIDDEN:-}" != 1 ]; then
    exec unshare --mount --propagation private env VEXA_LIBS_HIDDEN=1 "$0" "$@"
fi

# Inside the namespace: overlay every regular file of the installed packages.
patterns=('libarmadillo*' 'libopenblas*' 'libblas*' 'liblapack*' 'libgfortran*' 'libarpack*'
          'libsuperlu*')
packages=$(dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' "${patterns[@]}" 2>/dev/null |
           awk '$1 == "ii" { print $2 }' || true)
empty=$(mktemp)
hidden=0
for pkg in $packages; do
    while IFS= read -r f; do
        if [ -f "$f" ] && [ ! -L "$f" ]; then
            mount --bind "$empty" "$f"
            hidden=$((hidden + 1))
        fi
    done < <(dpkg -L "$pkg")
done

# The check: none of these may load any more.
python3 - <<'EOF'
import ctypes
visible = []
for name in ["libarmadillo.so.11", "libopenblas.so.0", "libblas.so.3", "liblapack.so.3",
             "libgfortran.so.5", "libarpack.so.2", "libsuperlu.so.5"]:
    try:
        ctypes.CDLL(name)
        visible.append(name)
    except OSError:
        pass
if visible:
    raise SystemExit(f"without-system-libs: still loadable: {', '.join(visible)}")
EOF
echo "without-system-libs: $hidden files of $(echo $packages | wc -w) packages hidden"
exec "$@"
