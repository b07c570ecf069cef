"""The Examples in the vexa docstrings run and print what they say."""

import doctest

import pytest

from vexa import adjacency, door, modeling, nesting, normalization, trajectory


@pytest.mark.parametrize(
    "module",
    [adjacency, normalization, modeling, door, trajectory, nesting],
    ids=lambda m: m.__name__,
)
def test_docstring_examples(module):
    result = doctest.testmod(module, optionflags=doctest.ELLIPSIS)
    assert result.attempted > 0 and result.failed == 0
