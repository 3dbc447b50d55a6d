"""A result in a notebook: SearchResult.plot draws what --plot draws on an Axes, to_frame is a
pandas DataFrame of the evaluations, and _repr_html_ the table, every text escaped."""

import html.parser
import sys
from dataclasses import fields

import pytest

pytest.importorskip("matplotlib")

from matplotlib import pyplot  # noqa: E402

import runner_objectives  # noqa: E402
from test_plot import legend_texts, offsets  # noqa: E402
from ovra.experimental.resolution_search import run_search  # noqa: E402
from ovra.experimental.resolution_search.plot import ORDER_LEGEND, draw, plot_summary  # noqa: E402
from ovra.experimental.resolution_search.report import summary_from_result  # noqa: E402
from ovra.experimental.resolution_search.results import Evaluation, SearchResult  # noqa: E402

pytestmark = [pytest.mark.python_layer]


@pytest.fixture(scope="module")
def result():
    return run_search(runner_objectives.peak_150, 32, 224, workers=3, key="k")


@pytest.fixture
def axes():
    figure, axes = pyplot.subplots()
    yield axes
    pyplot.close(figure)


def lines_at(axes, x):
    return [line for line in axes.get_lines() if list(line.get_xdata()) == [x, x]]


def test_plot_draws_the_evaluations_on_the_axes_and_returns_it(result, axes):
    assert result.plot(axes, metric_name="val_acc") is axes
    points = {(evaluation.resolution, evaluation.metric) for evaluation in result.evaluations}
    assert {point for point in offsets(axes) if point in points} == points
    texts = legend_texts(axes)
    assert "best: %d" % result.best_resolution in texts and "search bounds 32..224" in texts
    assert "final interval" in texts and ORDER_LEGEND in texts
    # The best as a star on its metric; the bounds as dashed lines.
    star = [c for c in axes.collections if c.get_label() == "best: %d" % result.best_resolution]
    assert [tuple(point) for point in star[0].get_offsets()] == [(result.best_resolution, result.best_metric)]
    assert len(lines_at(axes, 32)) == 1 and len(lines_at(axes, 224)) == 1
    assert axes.get_ylabel() == "val_acc" and axes.get_xlabel() == "resolution"
    labels = sorted(int(text.get_text()) for text in axes.texts)
    assert labels == list(range(1, len(result.evaluations) + 1))


def test_plot_draws_what_the_file_draws(result, axes):
    result.plot(axes)
    drawn = draw(summary_from_result(result, bounds=(32, 224))).axes[0]
    assert legend_texts(axes) == legend_texts(drawn)
    assert offsets(axes) == offsets(drawn)
    assert axes.get_xlim() == drawn.get_xlim() and axes.get_ylabel() == drawn.get_ylabel() == "metric"


def test_a_plot_file_leaves_the_notebooks_backend_and_figures_alone(result, axes, tmp_path):
    import matplotlib

    backend, open_figures = matplotlib.get_backend(), pyplot.get_fignums()
    plot_summary(summary_from_result(result, bounds=(32, 224)), str(tmp_path / "search.png"))
    assert (tmp_path / "search.png").read_bytes().startswith(b"\x89PNG")
    assert matplotlib.get_backend() == backend and pyplot.get_fignums() == open_figures
    assert pyplot.gca() is axes


def test_plot_without_axes_draws_on_the_current_ones(result, axes):
    assert result.plot() is axes


def test_to_frame_has_a_row_per_evaluation_and_a_column_per_field(result):
    pytest.importorskip("pandas")
    frame = result.to_frame()
    assert list(frame.columns) == [field.name for field in fields(Evaluation)]
    assert frame.index.name == "order" and list(frame.index) == list(range(1, len(result.evaluations) + 1))
    assert list(frame["resolution"]) == [evaluation.resolution for evaluation in result.evaluations]
    assert list(frame["metric"]) == [evaluation.metric for evaluation in result.evaluations]
    assert list(frame["speculative"]) == [evaluation.speculative for evaluation in result.evaluations]


def test_to_frame_without_pandas_says_what_to_install(result, monkeypatch):
    monkeypatch.setitem(sys.modules, "pandas", None)  # an import of it fails
    with pytest.raises(ImportError) as raised:
        result.to_frame()
    assert str(raised.value) == "SearchResult.to_frame() needs pandas: pip install pandas"


class Cells(html.parser.HTMLParser):
    """The text of each table cell, row by row, and every tag met."""

    def __init__(self):
        super().__init__()
        self.rows, self.tags, self.in_cell = [], [], False

    def handle_starttag(self, tag, attrs):
        self.tags.append(tag)
        if tag == "tr":
            self.rows.append([])
        elif tag in ("td", "th"):
            self.rows[-1].append("")
            self.in_cell = True

    def handle_endtag(self, tag):
        if tag in ("td", "th"):
            self.in_cell = False

    def handle_data(self, data):
        if self.in_cell:
            self.rows[-1][-1] += data


HOSTILE = "<script>alert('x')</script> & \"more\""


def test_repr_html_is_the_table_with_every_text_escaped():
    evaluations = [Evaluation(7, HOSTILE, 0.5, False, False, False, None, "w"),
                   Evaluation(3, "<b>", 0.25, True, False, False, None, "w")]
    result = SearchResult(7, HOSTILE, [7, 3], evaluations, (2.0, 9.0), 2, 0, 0, key=HOSTILE)
    shown = result._repr_html_()
    assert "<script>" not in shown and "<b>" not in shown
    parsed = Cells()
    parsed.feed(shown)
    assert set(parsed.tags) <= {"div", "p", "code", "table", "thead", "tbody", "tr", "th", "td"}
    assert parsed.rows == [["resolution", "metric", "seconds", "order", "marks"],
                           ["3", "<b>", "0.25", "2", "speculative"],
                           ["7", HOSTILE, "0.50", "1", "best"]]
    assert "key: " + HOSTILE in html.unescape(shown.replace("<code>", "").replace("</code>", ""))


def test_repr_html_of_repeats_has_their_table():
    repeated = run_search(lambda r, seed: runner_objectives.peak_150(r) + seed, 140, 160, 5, repeats=2)
    parsed = Cells()
    parsed.feed(repeated._repr_html_())
    headers = [row for row in parsed.rows if row[0] == "resolution"]
    assert headers == [["resolution", "seed", "metric", "seconds", "order", "marks"],
                       ["resolution", "mean", "stdev", "count", "failed"]]
    means = [row for row in parsed.rows if len(row) == 5 and row[0] != "resolution"]
    assert [(int(row[0]), row[3]) for row in means] == [(each.resolution, "2") for each in repeated.repeat_stats]
