#!/usr/bin/env bash
# Runs the examples in an environment of their own (.venv-example-3.8) that
# holds the package and matplotlib for the plot, nothing of the test tools:
# the Python example, then the command line searching the toy training
# script three evaluations at a time and drawing the search, and
# ResolutionSearchCV on scikit-learn's digits against GridSearchCV, and where
# torch is installed the PyTorch training example. The journal
# and the plot land in example-output/; a second run answers from the
# journal and evaluates nothing.
VENV_PREFIX=.venv-example
EXTRAS=${EXTRAS:-plot,sklearn}
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
setup_venv
OUT=${EXAMPLE_OUTPUT:-"$ROOT/example-output"}
mkdir -p "$OUT"
echo "== the Python example: examples/synthetic_curve.py"
"$VPY" "$ROOT/examples/synthetic_curve.py"
echo "== the command line: examples/toy_training.py searched with 3 workers"
"$VENV/bin/resolution-search" run 32 512 --tol 8 --workers 3 \
    --journal "$OUT/toy.sqlite" --plot "$OUT/toy.png" \
    -- "$VPY" "$ROOT/examples/toy_training.py" --seconds 0.2 {}
echo "== scikit-learn: examples/digits_resize.py, the image size of the digits searched by ResolutionSearchCV"
"$VPY" "$ROOT/examples/digits_resize.py"
# PyTorch is no extra of the package: the training example runs where torch is installed.
if "$VPY" -c "import torch" 2>/dev/null && "$VENV/bin/resolution-search" run --help | grep -- --step >/dev/null; then
    echo "== PyTorch: examples/torch_training.py, sizes in steps of 32, lowest val_loss, at most 8 trainings"
    "$VENV/bin/resolution-search" run 32 512 --step 32 --minimize --max-evaluations 8 --workers 2 \
        --journal "$OUT/torch.sqlite" --metric-regex 'val_loss=(?P<val_loss>\S+)' \
        -- env CUDA_VISIBLE_DEVICES={worker} "$VPY" "$ROOT/examples/torch_training.py" --size {} --epochs 1
else
    echo "== PyTorch: examples/torch_training.py skipped (no torch, or no --step)"
fi
