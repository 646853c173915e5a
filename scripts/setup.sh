#!/usr/bin/env bash
# Installs the Debian packages kelvor_dravik needs, builds every extension
# module in place and registers the checkout with /usr/bin/python3, so that
# `import kelvor_dravik` works from any directory.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi

packages=(python3 python3-dev python3-torch libtorch-dev python3-numpy python3-opencv libopencv-dev
          libgdal-dev python3-gdal gdal-bin libproj-dev pybind11-dev python3-scipy python3-pytest
          python3-pytest-xdist cmake ninja-build g++ git labelme)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi

jobs=${KD_BUILD_JOBS:-$(nproc)}
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build" -j "$jobs"

# The first site directory is Debian's /usr/local/lib/python3.X/dist-packages.
site=$(/usr/bin/python3 -c 'import site; print(site.getsitepackages()[0])')
$SUDO mkdir -p "$site"
echo "$root" | $SUDO tee "$site/kelvor_dravik.pth" >/dev/null
# Checked from a neutral directory, so that the registration is what finds it.
(cd / && /usr/bin/python3 -c 'import kelvor_dravik, sys; print("kelvor_dravik", kelvor_dravik.__version__, "from", kelvor_dravik.__path__[0], "ready for", sys.executable)')
