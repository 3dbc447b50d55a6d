# Sourced by the other scripts: finds the interpreter, makes the project's
# virtual environment inside the repository and installs the package into it.
#
# PYTHON_VERSION (default 3.8) picks the interpreter through pyenv or as
# pythonX.Y on the PATH; PYTHON names one directly. The environment is named
# after the version of the interpreter actually used (.venv-3.12 for a 3.12
# PYTHON), and one made by another interpreter is made anew. Setting both
# PYTHON and a PYTHON_VERSION that it is not is refused.
#
# The package is built and installed only when the source differs from the
# one last installed into that environment (a stamp in the environment
# keeps a hash of the source tree, the extras and the build options).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# The interpreter of CPython $1 on this machine, through pyenv or the PATH.
find_python() {
    local version=$1 prefix
    if command -v pyenv >/dev/null 2>&1 && prefix=$(pyenv prefix "$version" 2>/dev/null); then
        echo "$prefix/bin/python$version"
        return
    fi
    command -v "python$version" || { echo "no python$version found" >&2; return 1; }
}

python_version() {
    "$1" -c 'import sys; print("%d.%d" % sys.version_info[:2])'
}

if [ -n "${PYTHON:-}" ]; then
    BASE_PYTHON=$PYTHON
    PY_VERSION=$(python_version "$PYTHON") || { echo "PYTHON=$PYTHON does not run" >&2; exit 1; }
    if [ -n "${PYTHON_VERSION:-}" ] && [ "$PYTHON_VERSION" != "$PY_VERSION" ]; then
        echo "PYTHON=$PYTHON is CPython $PY_VERSION, not the PYTHON_VERSION=$PYTHON_VERSION asked for" >&2
        exit 1
    fi
else
    PY_VERSION=${PYTHON_VERSION:-3.8}
    BASE_PYTHON=
fi

# Extras installed with the package (test: the test tools; none: nothing).
EXTRAS=${EXTRAS:-test}
VENV=${VENV:-"$ROOT/${VENV_PREFIX:-.venv}-$PY_VERSION"}
VPY="$VENV/bin/python"

# Makes $VENV from the interpreter of $PY_VERSION, or anew when another made it.
make_venv() {
    local base real
    base=${BASE_PYTHON:-$(find_python "$PY_VERSION")}
    real=$("$base" -c 'import os, sys; print(os.path.realpath(sys.executable))')
    if [ -x "$VPY" ] && [ "$(cat "$VENV/.base-python" 2>/dev/null)" != "$real" ]; then
        echo "$VENV was not made by $real: making it anew" >&2
        rm -rf "$VENV"
    fi
    if [ ! -x "$VPY" ]; then
        "$base" -m venv "$VENV"
        echo "$real" >"$VENV/.base-python"
    fi
}

# A hash of everything the build reads.
source_hash() {
    (cd "$ROOT" && find CMakeLists.txt pyproject.toml README.md LICENSE src python -type f \
        ! -name '*.pyc' -print0 | LC_ALL=C sort -z | xargs -0 sha256sum) | sha256sum | cut -d' ' -f1
}

# Makes the environment and installs the package with $EXTRAS into it,
# unless that source was installed there already; arguments go to pip.
setup_venv() {
    local target stamp wanted
    make_venv
    target=$ROOT
    if [ -n "$EXTRAS" ] && [ "$EXTRAS" != none ]; then
        target="$ROOT[$EXTRAS]"
    fi
    stamp="$VENV/.installed-source"
    wanted="$(source_hash) extras=$EXTRAS pip=$*"
    if [ "$(cat "$stamp" 2>/dev/null)" = "$wanted" ]; then
        echo "$(basename "$VENV"): the package is up to date with the source, not rebuilt" >&2
        return
    fi
    rm -f "$stamp"
    echo "$(basename "$VENV"): building and installing the package (about half a minute)" >&2
    "$VPY" -m pip install --quiet --disable-pip-version-check "$@" "$target"
    echo "$wanted" >"$stamp"
}
