"""The window context a run of lines leaves for later lines equals a literal
reference: per segment, its last window - 1 lines in table order, or for
window None the codes present on it (segments with none left out)."""

import numpy as np
import pytest

from vexa._context import Context, carried, merge


def reference(presence, segments, window):
    out = {}
    for s in dict.fromkeys(segments.tolist()):
        rows = presence[segments == s]
        if window is None:
            if rows.any():
                out[s] = rows.any(axis=0, keepdims=True)
        else:
            out[s] = rows[len(rows) - min(len(rows), window - 1) :]
    return out


def as_dict(context: Context):
    groups = zip(context.segments.tolist(), context.starts[:-1], context.starts[1:])
    return {s: context.presence[a:b] for s, a, b in groups}


@pytest.mark.parametrize("window", [2, 3, 40, None])
@pytest.mark.parametrize("base", [0, 2**61])  # ids too large for one sort key per line
def test_context_equals_reference(window, base):
    rng = np.random.default_rng(window or 0)
    presence = rng.random((300, 5)) < 0.2
    segments = base + rng.integers(0, 30, 300)
    segments[segments == base + 7] = base + 8  # a segment of no line
    got = as_dict(carried(presence, segments, window))
    expected = reference(presence, segments, window)
    assert got.keys() == expected.keys()
    for s in expected:
        np.testing.assert_array_equal(got[s], expected[s])
    # Carried in two runs, cut anywhere, the context is the same.
    for cut in (0, 1, 150, 299):
        first = carried(presence[:cut], segments[:cut], window)
        both = as_dict(merge(first, presence[cut:], segments[cut:], window))
        assert both.keys() == expected.keys()
        for s in expected:
            np.testing.assert_array_equal(both[s], expected[s])


def test_window_one_carries_nothing():
    presence = np.ones((4, 3), bool)
    context = carried(presence, np.array([0, 1, 0, 2]), 1)
    assert len(context.segments) == 0 and context.presence.shape == (0, 3)
