"""Notebook displays (_repr_html_): well-formed HTML, escaped labels, the sizes and
the first rows only, so that a million units display as quickly as ten."""

from html.parser import HTMLParser

import numpy as np
import pytest

import vexa
from vexa.modeling import group_stats

VOID = {"br", "hr", "img", "meta", "input", "col"}
NASTY = "<b>Tom & 'Jerry'</b>"


class Checker(HTMLParser):
    """Collects text and tags; fails on a closing tag that closes nothing open."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.open, self.tags, self.text = [], [], []

    def handle_starttag(self, tag, attrs):
        self.tags.append(tag)
        if tag not in VOID:
            self.open.append(tag)

    def handle_endtag(self, tag):
        assert self.open and self.open[-1] == tag, f"</{tag}> closes {self.open[-1:]}"
        self.open.pop()

    def handle_data(self, data):
        self.text.append(data)


def parse(markup):
    checker = Checker()
    checker.feed(markup)
    checker.close()
    assert checker.open == [], f"left open: {checker.open}"
    return checker


@pytest.fixture(scope="module")
def small():
    codes = [[1, 1, 0], [0, 1, 1], [1, 0, 1], [1, 1, 1]]
    net = vexa.windowed_networks(codes, [NASTY, "b", NASTY, "c"], code_names=["A<", "B", "C&"])
    proj = vexa.project(net, 2, groups=[NASTY, "b", "b"])
    return net, proj, vexa.paths(net, proj)


def test_displays_are_well_formed_and_escaped(small):
    net, proj, paths = small
    stats = group_stats(np.arange(12.0).reshape(6, 2), np.arange(12.0).reshape(6, 2) ** 1.5)
    for result, title in ((net, "Networks"), (proj, "Projection"), (paths, "Paths")):
        checker = parse(result._repr_html_())
        text = "".join(checker.text)
        assert title in text
        assert "b" not in checker.tags  # the label's tags are text, not markup
        assert NASTY in text
        assert ("A< & B" in text) == (result is net)  # connection names, escaped
    checker = parse(stats._repr_html_())
    text = " ".join(checker.text)
    assert "GroupStatsResult" in text and "cohens_d" in text and "axis 2" in text


def test_display_shows_sizes_and_first_rows(small):
    net, proj, paths = small
    text = " ".join(parse(net._repr_html_()).text)
    for fact in ("units", "lines", "codes", "connections", "window"):
        assert fact in text
    # The first unit's network, 4 significant digits.
    assert all(f"{v:.4g}" in text for v in net.unit_networks[0])
    text = " ".join(parse(proj._repr_html_()).text)
    assert f"{proj.points[0, 0]:.4g}" in text and "variance explained" in text
    text = " ".join(parse(paths._repr_html_()).text)
    assert "segments" in text and f"{paths.points[3, 1]:.4g}" in text


def test_a_million_units_display_small():
    n = 1_000_000
    rng = np.random.default_rng(1)
    codes = ["A", "B", "C", "D", "E", "F", "G", "H", "I", "J"]
    connections = vexa.adjacency.connection_names(codes)
    units = [f"u{i}" for i in range(n)]
    line_units = np.arange(n, dtype=np.int64)
    net = vexa.Networks(
        layout=vexa.Layout(tuple(codes)),
        units=units,
        unit_networks=rng.random((n, len(connections))),
        presence=np.zeros((n, len(codes)), dtype=bool),
        line_units=line_units,
        line_segments=line_units // 10,
        window=4,
    )
    proj = vexa.Projection(
        points=rng.random((n, 2)),
        variance_explained=np.array([0.5, 0.25]),
        loadings=np.zeros((len(connections), 2)),
        units=units,
        connection_names=connections,
        centre=np.zeros(len(connections)),
    )
    paths = vexa.Paths(
        points=proj.points,
        units=units,
        line_units=line_units,
        line_segments=line_units // 10,
        reset=None,
        networks=net,
        projection=proj,
    )
    stats = group_stats(rng.random((5, 40)), rng.random((5, 40)))
    for result in (net, proj, paths, stats):
        markup = result._repr_html_()
        assert len(markup) < 6000, type(result).__name__
        text = " ".join(parse(markup).text)
        assert "more" in text  # rows or columns beyond the table are counted
    assert "999995 more rows" in " ".join(parse(net._repr_html_()).text)
    assert "37 more" in " ".join(parse(net._repr_html_()).text)  # 45 connections, 8 shown
