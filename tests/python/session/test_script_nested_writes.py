"""A script's nested write (`ctx.fast[k] = v`) goes into the container it
names, in place: a value Python read out of it before, however it read it,
is that very value and shows the write."""
import pytest

import _tervanecpp as tv


@pytest.fixture(scope="module", autouse=True)
def runtime():
    tv.tv_init([])
    yield
    tv.tv_uninit()


def keys(d):
    return sorted(k.to_python() for k in d.keys())


SETUP = ("ctx = dict(`STRING, `ANY); ctx['fast'] = dict(`STRING, `DOUBLE); ctx['fast']['a'] = 1.0; "
         "ctx['list'] = [1, [1.0, 2.0]]; 0")

# How Python comes to hold the inner dictionary before the script writes it.
READS = {
    "script result": lambda: tv._global_exec("ctx.fast"),
    "subscript of a result": lambda: tv._global_exec("ctx")["fast"],
    "values() walk": lambda: next(v for k, v in zip(tv._global_exec("ctx").keys(),
                                                      tv._global_exec("ctx").values()) if k.to_python() == "fast"),
    "items() pair": lambda: next(p[1] for p in tv._global_exec("ctx").items() if p[0].to_python() == "fast"),
}


@pytest.mark.parametrize("read", READS.values(), ids=list(READS))
def test_an_element_python_read_shows_the_scripts_writes_into_it(read):
    tv._global_exec(SETUP)
    held = read()
    tv._global_exec("ctx.fast['b'] = 2.0; 0")
    assert keys(held) == keys(tv._global_exec("ctx.fast")) == ["a", "b"]
    # And Python's writes through it reach the script's container.
    held["c"] = 3.0
    tv._global_exec("ctx.fast['d'] = 4.0; 0")
    assert keys(held) == keys(tv._global_exec("ctx.fast")) == ["a", "b", "c", "d"]


def test_a_vector_inside_a_tuple_read_by_python_shows_the_scripts_write():
    tv._global_exec(SETUP)
    held = tv._global_exec("ctx.list")[1]
    tv._global_exec("ctx.list[1][0] = 9.0; 0")
    assert [x.to_python() for x in held] == [9.0, 2.0]
    assert tv._global_exec("ctx.list[1][0]").to_python() == 9.0
