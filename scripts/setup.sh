#!/usr/bin/env bash
# Installs what the project needs and builds it into the current Python: the Debian packages
# for Eigen and nanoflann (as root), the build tools, and the package with the extras named in
# $EXTRAS (default: test). Quick when everything is already in place.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(libeigen3-dev libnanoflann-dev)
case ",${EXTRAS:-test}," in *,bench,*) packages+=(libusb-1.0-0) ;; esac  # Open3D loads it
missing=()
for pkg in "${packages[@]}"; do
    dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

export PIP_ROOT_USER_ACTION=ignore PIP_DISABLE_PIP_VERSION_CHECK=1
pip() { python3 -m pip "$@"; }
pip install -q "scikit-build-core>=0.10" "pybind11>=3" numpy
pip install -q --no-build-isolation ".[${EXTRAS:-test}]"
