#!/usr/bin/env bash
# Installs the Debian packages kelvor_dravik needs, builds every extension
# module in place and registers the checkout with /usr/bin/python3, so that
# `import kelvor_dravik` works from any directory.  Run again, it changes
# only what is not yet as it should be: sudo is asked for only when a package
# must be installed or the BLAS switched.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Root runs everything itself (a fresh Debian container has no sudo); any
# other user needs sudo for the package and BLAS steps only, and only when
# one of them has something to do.
as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  elif command -v sudo >/dev/null 2>&1; then
    sudo "$@"
  else
    echo "setup.sh: '$*' needs root: run as root, or as a user who may use sudo (sudo is not installed)" >&2
    exit 1
  fi
}

packages=(python3 python3-dev python3-torch libtorch-dev python3-numpy python3-opencv libopencv-dev
          libgdal-dev python3-gdal gdal-bin libproj-dev pybind11-dev python3-scipy python3-pytest
          python3-pytest-xdist python3-tqdm python3-matplotlib python3-yaml cmake ninja-build g++ git labelme
          libopenblas0-openmp libblas-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  as_root apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
fi

# Torch calls whatever libblas.so.3 / liblapack.so.3 the alternatives system
# names.  Use OpenBLAS's OpenMP build: it shares torch's OpenMP threads, while
# the pthread build (preferred by the alternatives system when both are
# installed) oversubscribes them, and the reference BLAS is slow.  --set
# puts the link in manual mode, so installing the pthread build later does
# not take it over; a link already set so is left alone.
arch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || g++ -print-multiarch)
for lib in blas lapack; do
  name="lib$lib.so.3-$arch"
  want="/usr/lib/$arch/openblas-openmp/lib$lib.so.3"
  # (A link group that does not exist leaves state empty: --set then says so.)
  state=$(update-alternatives --query "$name" 2>/dev/null | sed -n 's/^\(Status\|Value\): //p' | paste -sd' ' || true)
  if [ "$state" != "manual $want" ]; then
    as_root update-alternatives --set "$name" "$want"
  fi
done

jobs=${KD_BUILD_JOBS:-$(nproc)}
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKD_WERROR="${KD_WERROR:-OFF}" >/dev/null
cmake --build "$root/build" -j "$jobs"

# Registration.  Root registers the checkout for every user, in Debian's
# /usr/local/lib/python3.X/dist-packages (the first site directory); any
# other user in their own site directory (~/.local/lib/python3.X/site-packages),
# which the interpreter reads before the system-wide one, so that two users'
# checkouts do not take each other's place.  The same directory gets the
# start-up mend of torch's launcher (scripts/kelvor_dravik_torchrun.py).
if [ "$(id -u)" -eq 0 ]; then
  site=$(/usr/bin/python3 -c 'import site; print(site.getsitepackages()[0])')
else
  site=$(/usr/bin/python3 -c 'import site; print(site.getusersitepackages() if site.ENABLE_USER_SITE else "")')
  if [ -z "$site" ]; then
    echo "setup.sh: /usr/bin/python3 does not read your own site directory (PYTHONNOUSERSITE is set?), where the checkout is registered" >&2
    exit 1
  fi
fi
# Writes stdin to $1 unless it already holds exactly that (a rename: a
# reader never sees half a file).
put() {
  local tmp
  tmp=$(mktemp "$1.XXXXXX")
  cat >"$tmp"
  if cmp -s "$tmp" "$1"; then
    rm -f "$tmp"
  else
    chmod 644 "$tmp"
    mv -f "$tmp" "$1"
  fi
}
mkdir -p "$site"
# Another checkout registered there (for every user, when root runs this)
# is replaced, and said so.
was=$(head -n 1 "$site/kelvor_dravik.pth" 2>/dev/null || true)
if [ -n "$was" ] && [ "$was" != "$root" ]; then
  echo "setup.sh: $site/kelvor_dravik.pth named $was; it now names this checkout, $root" >&2
fi
echo "$root" | put "$site/kelvor_dravik.pth"
put "$site/kelvor_dravik_torchrun.py" <"$root/scripts/kelvor_dravik_torchrun.py"
echo "import kelvor_dravik_torchrun" | put "$site/kelvor_dravik_torchrun.pth"

# Checked from a neutral directory without PYTHONPATH, so that the
# registration is what finds it, and this checkout is what it finds.
found=$(cd / && env -u PYTHONPATH /usr/bin/python3 -c 'import kelvor_dravik, os; print(os.path.dirname(kelvor_dravik.__path__[0]))')
if [ "$found" != "$root" ]; then
  echo "setup.sh: /usr/bin/python3 imports kelvor_dravik from $found, not from this checkout ($root)" >&2
  exit 1
fi
(cd / && env -u PYTHONPATH /usr/bin/python3 -c 'import kelvor_dravik, sys; print("kelvor_dravik", kelvor_dravik.__version__, "from", kelvor_dravik.__path__[0], "ready for", sys.executable)')
