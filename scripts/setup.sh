#!/usr/bin/env bash
# Installs the Debian packages kelvor_dravik needs, builds every extension
# module in place and registers the checkout with /usr/bin/python3, so that
# `import kelvor_dravik` works from any directory.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# Root runs everything itself (a fresh Debian container has no sudo); any
# other user needs sudo for the package and registration steps only.
SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "setup.sh: run as root, or as a user who may use sudo (sudo is not installed)" >&2
    exit 1
  fi
  SUDO=sudo
fi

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
  $SUDO apt-get update -qq
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
fi

# Torch calls whatever libblas.so.3 / liblapack.so.3 the alternatives system
# names.  Use OpenBLAS's OpenMP build: it shares torch's OpenMP threads, while
# the pthread build (preferred by the alternatives system when both are
# installed) oversubscribes them, and the reference BLAS is slow.  --set
# puts the link in manual mode, so installing the pthread build later does
# not take it over.
arch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || echo x86_64-linux-gnu)
for lib in blas lapack; do
  $SUDO update-alternatives --set "lib$lib.so.3-$arch" "/usr/lib/$arch/openblas-openmp/lib$lib.so.3"
done

jobs=${KD_BUILD_JOBS:-$(nproc)}
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKD_WERROR="${KD_WERROR:-OFF}" >/dev/null
cmake --build "$root/build" -j "$jobs"

# The first site directory is Debian's /usr/local/lib/python3.X/dist-packages.
site=$(/usr/bin/python3 -c 'import site; print(site.getsitepackages()[0])')
$SUDO mkdir -p "$site"
echo "$root" | $SUDO tee "$site/kelvor_dravik.pth" >/dev/null
# Checked from a neutral directory, so that the registration is what finds it.
(cd / && /usr/bin/python3 -c 'import kelvor_dravik, sys; print("kelvor_dravik", kelvor_dravik.__version__, "from", kelvor_dravik.__path__[0], "ready for", sys.executable)')
