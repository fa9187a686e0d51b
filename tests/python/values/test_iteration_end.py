"""Iteration over engine containers ends like a Python iterator's: unpacking a
pair costs no more than reading its elements by index."""
import pytest

import _tervanecpp as tv
from cpu_timing import best_cpu, repeats_costing


def test_unpacking_costs_no_more_than_indexing():
    pairs = [tv.AnyVector.from_list([i, float(i)]) for i in range(10_000)]
    triple = tv.Vector.from_list([1, 2, 3])

    def unpack():
        for p in pairs:
            k, v = p
        for _ in range(10_000):
            a, b, c = triple

    def index():
        for p in pairs:
            k, v = p[0], p[1]
        for _ in range(10_000):
            a, b, c = triple[0], triple[1], triple[2]

    # Each side repeated until indexing costs FLOOR_SECONDS of the thread's
    # CPU, best of three.
    repeats = repeats_costing(index)
    unpacking, indexing = best_cpu(unpack, repeats), best_cpu(index, repeats)
    assert unpacking <= 2 * indexing, (unpacking, indexing, repeats)


@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda: tv.Vector.from_list([1, 2, 3]), [1, 2, 3]),
        (lambda: tv.Vector.from_list([]), []),
        (lambda: tv.Set.from_set({7}), [7]),
        (lambda: tv.Dictionary.from_dict({"a": 1, "b": 2}), ["a", "b"]),
        (lambda: tv.Dictionary.from_dict({"a": 1, "b": 2}).items(), [["a", 1], ["b", 2]]),
        (lambda: tv.Dictionary.from_dict({"a": 1, "b": 2}).keys(), ["a", "b"]),
        (lambda: tv.Dictionary.from_dict({"a": 1, "b": 2}).values(), [1, 2]),
    ],
)
def test_loops_unpacking_and_next_end_cleanly(make, expected):
    got = [e.to_python() if not isinstance(e, tv.AnyVector) else e.to_list() for e in make()]
    assert got == expected
    it = iter(make())
    for _ in expected:
        next(it)
    with pytest.raises(StopIteration):
        next(it)
    with pytest.raises(StopIteration):  # stays ended
        it.__next__()
    assert next(it, "end") == "end"


def test_unpacking_a_pair_of_the_wrong_size_says_so():
    with pytest.raises(ValueError, match="too many values to unpack"):
        a, b = tv.Vector.from_list([1, 2, 3])
    with pytest.raises(ValueError, match="not enough values"):
        a, b, c = tv.Vector.from_list([1, 2])
