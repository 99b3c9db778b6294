#!/usr/bin/env bash
# Installs what the project needs into a virtual environment of its own, .venv in the repository
# root (created when missing, reused after): the missing Debian packages (compiler, Eigen,
# nanoflann, venv support; as root or through sudo), the build tools, then the package with the
# extras named in $EXTRAS (default: test). Skips the reinstall when nothing it is built from
# changed; a rebuild is incremental (build/ is kept).
#   EXTRAS=test,bench bash scripts/setup.sh
set -euo pipefail
cd "$(dirname "$0")/.."

venv=.venv
extras=${EXTRAS:-test}
build_tools=("scikit-build-core>=0.10" "pybind11>=3,<4" numpy cmake ninja)
say() { echo "[setup] $*"; }

# The modules are built for CPython 3.11 and refuse to load in any other interpreter.
is_cpython311() {
    "$1" -c 'import platform, sys
sys.exit(not (sys.version_info[:2] == (3, 11) and platform.python_implementation() == "CPython"))' \
        >/dev/null 2>&1
}
python=
for candidate in python3 python3.11; do
    if command -v "$candidate" >/dev/null && is_cpython311 "$candidate"; then
        python=$(command -v "$candidate")
        break
    fi
done
if [ -z "$python" ]; then
    found="python3 is $(python3 --version 2>&1 || true)"
    command -v python3 >/dev/null || found="there is no python3"
    echo "setup.sh: planeforge needs CPython 3.11, but $found and no python3.11 is on PATH." \
        "Install Python 3.11 (on Debian 12: apt-get install python3.11 python3.11-venv" \
        "python3.11-dev) and run this again." >&2
    exit 1
fi

# Debian packages, only those missing.
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
packages=(libeigen3-dev libnanoflann-dev)
command -v c++ >/dev/null || packages+=(g++)
# Debian keeps ensurepip, which `python3 -m venv` needs, in python3.X-venv.
[ -x "$venv/bin/python" ] || "$python" -c "import ensurepip" 2>/dev/null || packages+=(python3.11-venv)
"$python" -c 'import os, sys, sysconfig
sys.exit(not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))' ||
    packages+=(python3.11-dev)
case ",$extras," in *,bench,*) packages+=(libusb-1.0-0) ;; esac  # Open3D loads it
if command -v dpkg-query >/dev/null; then
    missing=()
    for pkg in "${packages[@]}"; do installed "$pkg" || missing+=("$pkg"); done
    if [ ${#missing[@]} -gt 0 ]; then
        sudo=
        if [ "$(id -u)" -ne 0 ]; then
            command -v sudo >/dev/null || {
                echo "setup.sh: run as root, or install first: ${missing[*]}" >&2
                exit 1
            }
            sudo=sudo
        fi
        say "installing Debian packages: ${missing[*]}"
        $sudo apt-get update -qq
        $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
    fi
else
    say "no dpkg here: make sure a C++17 compiler, Eigen 3 and nanoflann are installed"
fi

if ! is_cpython311 "$venv/bin/python"; then
    say "creating the virtual environment $venv with $python"
    "$python" -m venv --clear "$venv"
fi
vpython=$venv/bin/python

# What the installed package was built from: sources, build files, tools and interpreter.
stamp=$venv/.planeforge-installed
fingerprint=$(
    {
        "$vpython" -VV
        printf '%s\n' "${build_tools[@]}"
        find src pyproject.toml CMakeLists.txt -type f -print0 | LC_ALL=C sort -z |
            xargs -0 sha256sum
    } | sha256sum | cut -d' ' -f1
)
old_fingerprint=
old_extras=
if [ -f "$stamp" ]; then
    { read -r old_fingerprint && read -r old_extras; } <"$stamp" || true
fi
# Extras installed before stay installed as long as the package is the same build.
have_all_extras=yes
for extra in ${extras//,/ }; do
    case ",$old_extras," in *",$extra,"*) ;; *) have_all_extras=no ;; esac
done
if [ "$fingerprint" = "$old_fingerprint" ] && [ $have_all_extras = yes ] &&
    "$vpython" -c "import floodfacet, flatvote, patchweld, subsampling" 2>/dev/null; then
    say "planeforge[$extras] is up to date in $venv"
    exit 0
fi
if [ "$fingerprint" = "$old_fingerprint" ]; then
    for extra in ${old_extras//,/ }; do
        case ",$extras," in *",$extra,"*) ;; *) extras="$extras,$extra" ;; esac
    done
fi

export PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_ROOT_USER_ACTION=ignore
# The package's own requirements and those of the extras, from pyproject.toml.
requirements=$("$vpython" -c 'import sys, tomllib
project = tomllib.load(open("pyproject.toml", "rb"))["project"]
print(*project.get("dependencies", []), sep="\n")
for name in filter(None, sys.argv[1].split(",")):
    if name not in project.get("optional-dependencies", {}):
        sys.exit(f"setup.sh: pyproject.toml has no extra {name!r}")
    print(*project["optional-dependencies"][name], sep="\n")' "$extras")
mapfile -t requirements <<<"$requirements"
rm -f "$stamp"
say "installing the build tools and requirements into $venv"
"$vpython" -m pip install "${build_tools[@]}" "${requirements[@]}"
say "building planeforge (up to two minutes on two cores; the compile lines follow)"
"$vpython" -m pip install -v --no-build-isolation --no-deps .
printf '%s\n%s\n' "$fingerprint" "$extras" >"$stamp"
say "installed planeforge[$extras] into $venv"
