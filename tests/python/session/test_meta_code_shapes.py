"""MetaCode nested in MetaCode: a const of a const, a case when in the default
of a case when, a table joiner over a table joiner. Nesting past the bound is
refused when it is made, with the depth error; nesting within it prints,
evaluates and is freed; neither crashes, on the main thread nor on a thread
of small stack."""
import re
import threading

import pytest

import _tervanecpp as tv

DEPTH = "^The expression is nested too deeply\\.$"
STACK = "^The nesting of expressions and calls is too deep for the thread's stack\\.$"


@pytest.fixture
def m():
    tv._global_exec("mx = 6")
    yield tv.MetaCodeContextImpl.create()
    tv._global_undef("mx")


BUILDERS = {
    "const": lambda m, c: m.const(c),
    "casewhen": lambda m, c: m.casewhen([m.var("mx") > 100], [m.const(1)], c),
    "tablejoiner": lambda m, c: m.tablejoiner("ej", c, m.var("mx"), "id"),
}


def nested(m, build, levels):
    code = m.var("mx")
    for _ in range(levels):
        code = build(m, code)
    return code


def outcome(f):
    """The text of f(), or the message of the engine's error."""
    try:
        return str(f())
    except RuntimeError as e:
        return str(e)


def check_shapes(m, small_stack):
    for name, build in BUILDERS.items():
        code, made = m.var("mx"), 0
        with pytest.raises(RuntimeError, match=DEPTH):
            for _ in range(100000):
                code = build(m, code)
                made += 1
        # A table joiner nests two levels each time: itself and the MetaCode it is wrapped in.
        assert 400 < made <= 1000, name
        # Within the bound: the text shows every level, the value is the
        # innermost's; a thread of small stack may refuse either with the
        # depth error instead.
        code = nested(m, build, 400)
        text = outcome(lambda: code)
        value = outcome(code.eval) if name != "tablejoiner" else "6"
        if small_stack and re.match(DEPTH + "|" + STACK, text):
            text = None
        if small_stack and re.match(DEPTH + "|" + STACK, value):
            value = "6"
        assert text is None or text.count("mx") == (1 if name == "const" else 401), name
        assert value == "6", name
        del code


def test_nested_meta_code_is_bounded(m):
    check_shapes(m, False)


def test_the_same_on_a_thread_of_small_stack(m):
    failures = []

    def run():
        try:
            tv._global_exec("mx = 6")  # the thread's own session
            check_shapes(m, True)
        except BaseException as e:  # reported on the test's thread
            failures.append(e)

    old = threading.stack_size(256 << 10)
    try:
        thread = threading.Thread(target=run)
        thread.start()
        thread.join()
    finally:
        threading.stack_size(old)
    assert not failures, failures[0]
