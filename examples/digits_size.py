"""The accuracy of a logistic regression on scikit-learn's digits resized to SIZE x SIZE pixels.

    python digits_size.py SIZE [SEED]

600 of the 8 x 8 images, each resized (bilinear) to SIZE x SIZE, 3-fold cross-validated; the
last line printed is the mean accuracy. A SEED shuffles the folds with it (for --repeats);
without one the folds are the first, second and last third. Needs scikit-learn and Pillow,
which the package does not depend on.
"""

import sys

import numpy
from PIL import Image
from sklearn.datasets import load_digits
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import StratifiedKFold, cross_val_score


def resized(images, size):
    return numpy.stack([
        numpy.asarray(Image.fromarray(image.astype(numpy.float32)).resize((size, size), Image.BILINEAR))
        for image in images]).reshape(len(images), -1)


def main():
    size = int(sys.argv[1])
    seed = int(sys.argv[2]) if len(sys.argv) > 2 else None
    digits = load_digits()
    images, labels = digits.images[:600], digits.target[:600]
    folds = StratifiedKFold(3, shuffle=seed is not None, random_state=seed)
    model = LogisticRegression(max_iter=2000)
    scores = cross_val_score(model, resized(images, size), labels, cv=folds)
    print("accuracy=%.4f" % scores.mean())


if __name__ == "__main__":
    main()
