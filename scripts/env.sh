# Sourced by the other scripts: finds the interpreter, makes the project's
# virtual environment inside the repository and installs the package into it.
# Safe to run again: the environment is reused and the package rebuilt.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
PY_VERSION=${PYTHON_VERSION:-3.8}

find_python() {
    if [ -n "${PYTHON:-}" ]; then
        echo "$PYTHON"
        return
    fi
    if command -v pyenv >/dev/null 2>&1 && prefix=$(pyenv prefix "$PY_VERSION" 2>/dev/null); then
        echo "$prefix/bin/python$PY_VERSION"
        return
    fi
    command -v "python$PY_VERSION" || { echo "no python$PY_VERSION found" >&2; exit 1; }
}

VENV=${VENV:-"$ROOT/.venv-$PY_VERSION"}
VPY="$VENV/bin/python"

setup_venv() {
    local base
    base=$(find_python)
    if [ ! -x "$VPY" ]; then
        "$base" -m venv "$VENV"
    fi
    "$VPY" -m pip install --quiet --disable-pip-version-check "$@" "$ROOT[test]"
}
