#!/usr/bin/env bash
# Distribution check: builds the sdist, then from that sdist alone a wheel for
# every supported interpreter on this machine; checks each wheel's tags and
# contents, installs it into a fresh virtual environment and runs the test
# suite there against the installed wheel. Wheels and sdist land in dist/.
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
source "$ROOT/scripts/versions.sh"
cd "$ROOT"
rm -rf dist
mkdir -p dist

PY_VERSION=3.8 setup_venv
"$VPY" -m pip install --quiet --disable-pip-version-check build
"$VPY" -m build --sdist --outdir dist .
sdist=$(ls dist/*.tar.gz)
echo "sdist: $sdist"

for version in $(available_versions); do
    base=$(PY_VERSION=$version find_python)
    wheels=$(mktemp -d)
    "$base" -m pip wheel --quiet --disable-pip-version-check --no-deps --wheel-dir "$wheels" "$sdist"
    wheel=$(ls "$wheels"/*.whl)
    tag=$("$base" -c 'import sys, sysconfig; v = "%d%d" % sys.version_info[:2]; print("cp%s-cp%s-%s" % (v, v, sysconfig.get_platform().replace("-", "_").replace(".", "_")))')
    case "$(basename "$wheel")" in
        *-"$tag".whl) echo "wheel for $version: $(basename "$wheel")" ;;
        *) echo "wheel for $version has the wrong tags: $(basename "$wheel"), expected $tag" >&2; exit 1 ;;
    esac
    "$base" - "$wheel" <<'PY'
import sys, zipfile
names = zipfile.ZipFile(sys.argv[1]).namelist()
folder = "ovra/experimental/resolution_search/"
wanted = [folder + "aurisect.pyi", folder + "py.typed", folder + "__init__.py", "ovra/__init__.py"]
missing = [n for n in wanted if n not in names]
missing += [] if any(n.startswith(folder + "aurisect.") and n.endswith(".so") for n in names) else ["the extension"]
missing += [] if any(n.endswith(".dist-info/licenses/LICENSE") or n.endswith(".dist-info/LICENSE") for n in names) else ["LICENSE"]
if missing:
    sys.exit("wheel lacks: " + ", ".join(missing))
PY
    mv "$wheel" dist/
    fresh=$(mktemp -d)
    "$base" -m venv "$fresh/venv"
    "$fresh/venv/bin/python" -m pip install --quiet --disable-pip-version-check "dist/$(basename "$wheel")[test]"
    # From outside the repository, so that only the installed wheel is importable.
    (cd "$fresh" && "$fresh/venv/bin/python" -m pytest -q -p no:cacheprovider --rootdir "$ROOT" "$ROOT/tests")
    rm -rf "$fresh" "$wheels"
done
ls -l dist
