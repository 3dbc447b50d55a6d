"""The plot, read back from the figure: the axis over the search's bounds, failures drawn, integer
ticks, the metric's name, the order labels apart and explained, error bars of repeats, the margin's
band and the choice, and the panel of seconds."""

import dataclasses
import itertools

import pytest

pytest.importorskip("matplotlib")

from matplotlib import pyplot  # noqa: E402

from ovra.experimental.resolution_search import run_search  # noqa: E402
from ovra.experimental.resolution_search.plot import NOISE_NOTE, ORDER_LEGEND, draw, plot_summary  # noqa: E402
from ovra.experimental.resolution_search.report import Row, Summary, summary_from_result  # noqa: E402
from ovra.experimental.resolution_search.results import RepeatStats  # noqa: E402

pytestmark = [pytest.mark.python_layer]


@pytest.fixture
def figure_of():
    figures = []

    def make(summary):
        figure = draw(summary)
        figures.append(figure)
        figure.canvas.draw()
        return figure

    yield make
    for figure in figures:
        pyplot.close(figure)


def rows(*specs):
    """Rows in completion order from (resolution, metric, failed) triples; seconds = resolution / 10."""
    return [Row(order=order, resolution=resolution, metric=metric, seconds=resolution / 10.0, failed=failed)
            for order, (resolution, metric, failed) in enumerate(specs, 1)]


def legend_texts(axes):
    return [text.get_text() for text in axes.get_legend().get_texts()]


def offsets(axes):
    """Every point drawn by a scatter, as (x, y) pairs."""
    points = set()
    for collection in axes.collections:
        for x, y in collection.get_offsets():
            points.add((float(x), float(y)))
    return points


def order_labels(axes):
    return [child for child in axes.texts if child.get_text()[:1].isdigit()]


PLAIN = Summary(key="python train.py {}", rows=rows((10, 0.8, False), (15, 0.9, False), (18, 0.85, False),
                                                     (26, None, True)),
                best_resolution=15, best_metric=0.9, interval=(14.2, 16.1), proposals=[10, 15, 18, 26],
                bounds=(2, 40), metric_name="val_acc")


def test_the_axis_spans_the_bounds_and_a_failure_beyond_the_successes_is_drawn(figure_of):
    axes, timing = figure_of(PLAIN).axes
    low, high = axes.get_xlim()
    assert low < 2 and high > 40 and high - low < 40
    assert timing.get_xlim() == (low, high)
    # The failure at 26 is a cross along the bottom, in the data's x.
    crosses = [collection for collection in axes.collections
               if [float(x) for x, _ in collection.get_offsets()] == [26.0]]
    assert len(crosses) == 1
    texts = legend_texts(axes)
    assert "failed evaluation" in texts and "search bounds 2..40" in texts and "never evaluated" in texts
    ticks = [tick for tick in axes.get_xticks() if low <= tick <= high]
    assert ticks and all(float(tick).is_integer() for tick in ticks)
    assert axes.get_ylabel() == "val_acc" and timing.get_xlabel() == "resolution"
    assert timing.get_ylabel() == "seconds"
    assert offsets(timing) == {(10, 1.0), (15, 1.5), (18, 1.8), (26, 2.6)}
    assert "best: 15" in texts and ORDER_LEGEND in texts


def test_the_labels_of_clustered_points_do_not_overlap(figure_of):
    cluster = Summary(key=None, rows=rows(*[(20 + index % 2, 0.9 + 0.0001 * index, False) for index in range(8)]),
                      best_resolution=20, best_metric=0.9, interval=None, bounds=(1, 100))
    figure = figure_of(cluster)
    axes = figure.axes[0]
    labels = order_labels(axes)
    assert sorted(label.get_text() for label in labels) == [str(order) for order in range(1, 9)]
    renderer = figure.canvas.get_renderer()
    boxes = [label.get_window_extent(renderer) for label in labels]
    for one, other in itertools.combinations(boxes, 2):
        assert not one.overlaps(other)


def test_repeats_show_error_bars_and_the_margin_its_band_and_choice(figure_of):
    stats = [RepeatStats(8, 0.94, 0.003, 3), RepeatStats(25, 0.945, 0.002, 3), RepeatStats(4, 0.7, None, 1)]
    repeated = [(resolution, mean, False) for resolution, mean in ((8, 0.937), (8, 0.94), (8, 0.943))]
    summary = Summary(key="k", rows=rows(*repeated, (25, 0.945, False), (4, 0.7, False)),
                      best_resolution=8, best_metric=0.94, interval=(7.5, 8.3), proposals=[8, 25, 4],
                      bounds=(2, 40), within=0.01, repeats=3, stats=stats, highest_resolution=25,
                      highest_metric=0.945)
    axes = figure_of(summary).axes[0]
    texts = legend_texts(axes)
    assert "mean ± standard deviation of 3 repeats" in texts
    assert "within 0.01 of the highest" in texts and "chosen: 8" in texts and "highest: 25" in texts
    # The band spans the margin below the highest metric.
    band = [patch for patch in axes.patches if patch.get_label() == "within 0.01 of the highest"][0]
    ys = axes.transData.inverted().transform(band.get_window_extent().get_points())[:, 1]
    assert min(ys) == pytest.approx(0.935) and max(ys) == pytest.approx(0.945)
    # The error bar of 8 spans its standard deviation; the chosen star sits on its mean.
    bars = [line for collection in axes.collections if hasattr(collection, "get_segments")
            for line in collection.get_segments() if len(line) == 2 and line[0][0] == line[1][0] == 8]
    assert any(sorted((line[0][1], line[1][1])) == pytest.approx([0.937, 0.943]) for line in bars)
    assert (8.0, 0.94) in offsets(axes)
    # The count beside the resolution with fewer repeats than asked.
    assert any(label.get_text().endswith("(n=1)") for label in order_labels(axes))


def test_a_plot_of_a_real_search_is_written(tmp_path):
    result = run_search(lambda r: -abs(r - 30) // 4, 2, 80, 1, key="k", within=1, workers=3)
    summary = summary_from_result(result, bounds=(2, 80))
    path = tmp_path / "search.svg"
    plot_summary(summary, str(path))
    text = path.read_text()
    assert "chosen: %d" % result.best_resolution in text and ORDER_LEGEND in text


def test_a_minimised_search_names_its_direction_and_bands_above_the_lowest(figure_of):
    lowest = dataclasses.replace(PLAIN, direction="minimize", within=0.05, highest_resolution=10,
                                 highest_metric=0.8, best_resolution=10, best_metric=0.8)
    axes, _ = figure_of(lowest).axes
    assert axes.get_ylabel() == "val_acc (minimized)"
    assert "within 0.05 of the lowest" in legend_texts(axes)
    (band,) = [patch for patch in axes.patches if patch.get_label() == "within 0.05 of the lowest"]
    # A Polygon or a Rectangle, as matplotlib's version makes it: its corners in data's y.
    corners = band.get_patch_transform().transform(band.get_path().vertices)
    low, high = min(y for _, y in corners), max(y for _, y in corners)
    assert (low, high) == pytest.approx((0.8, 0.85))


LONG_KEY = "/usr/bin/python3 scripts/train_resnet.py " + " ".join("--option-%d value-%d" % (n, n) for n in range(12))


@pytest.mark.parametrize("key, title", [
    ("python train.py {}", "python train.py {}"),
    (LONG_KEY, LONG_KEY[:42] + "..." + LONG_KEY[-25:]),
])
def test_the_title_keeps_the_commands_start(figure_of, key, title):
    axes = figure_of(Summary(key=key, rows=PLAIN.rows, best_resolution=15, best_metric=0.9, interval=None,
                             bounds=(2, 40))).axes[0]
    assert axes.get_title() == title and axes.get_title().startswith("/usr/bin/python3 scripts/train_resnet.py"
                                                                      if key == LONG_KEY else "python")


def test_the_legend_stands_beside_the_data(figure_of):
    figure = figure_of(PLAIN)
    axes, timing = figure.axes
    renderer = figure.canvas.get_renderer()
    legend = axes.get_legend().get_window_extent(renderer)
    for panel in (axes, timing):
        assert legend.x0 >= panel.get_window_extent(renderer).x1
    assert legend.x1 <= figure.bbox.x1 + 1


def hatched_spans(axes):
    """The x ranges hatched as never evaluated."""
    spans = []
    for patch in axes.patches:
        if patch.get_hatch():
            xs = axes.transData.inverted().transform(patch.get_window_extent().get_points())[:, 0]
            spans.append((round(min(xs), 6), round(max(xs), 6)))
    return sorted(spans)


def test_every_stretch_never_evaluated_is_hatched(figure_of):
    # Evaluated: 10, 15, 18, 26 of 2..40; 18-19 has no resolution between them.
    gaps = Summary(key="k", rows=rows((10, 0.8, False), (15, 0.9, False), (16, 0.85, False), (26, 0.7, False)),
                   best_resolution=15, best_metric=0.9, interval=None, bounds=(2, 40))
    assert hatched_spans(figure_of(gaps).axes[0]) == [(2, 10), (10, 15), (16, 26), (26, 40)]


def test_order_labels_sit_beside_their_points_clear_of_every_marker(figure_of):
    figure = figure_of(PLAIN)
    axes = figure.axes[0]
    renderer = figure.canvas.get_renderer()
    scale = figure.dpi / 72.0
    for label in order_labels(axes):
        box = label.get_window_extent(renderer)
        x, y = axes.transData.transform(label.xy) if label.xycoords == "data" else (None, None)
        if x is None:
            continue
        # Within a label's height of its point, and clear of its marker (the star's, for the best).
        radius = (9.0 if label.xy[0] == 15 else 4.0) * scale
        gap = min(abs(box.x0 - x), abs(box.x1 - x))
        assert gap >= radius - 0.5 and gap < radius + box.width + 20 * scale
        assert box.y0 - 20 * scale < y < box.y1 + 20 * scale


def test_the_seconds_panel_holds_its_highest_point(figure_of):
    timing = figure_of(PLAIN).axes[1]
    low, high = timing.get_ylim()
    assert low == 0 and 2.6 < high <= 2.6 * 1.2


@pytest.mark.parametrize("repeats, noted", [(None, True), (3, False)])
def test_without_repeats_a_note_says_differences_may_be_noise(figure_of, repeats, noted):
    stats = [RepeatStats(resolution, metric, 0.01, 3) for resolution, metric, _ in
             ((10, 0.8, False), (15, 0.9, False), (18, 0.85, False))] if repeats else []
    summary = Summary(key="k", rows=rows((10, 0.8, False), (15, 0.9, False), (18, 0.85, False)),
                      best_resolution=15, best_metric=0.9, interval=None, bounds=(2, 40), repeats=repeats,
                      stats=stats)
    texts = [text.get_text() for text in figure_of(summary).axes[1].texts]
    assert (NOISE_NOTE in texts) == noted
