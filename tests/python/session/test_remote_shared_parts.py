"""Remote nodes: a tuple that holds itself twice at each level (little
memory, 2^61 leaves) under a node with a statement timeout and a memory
budget: every walk of it stops with the request's text, the node falls idle
and goes on serving, and one object equals itself at once."""
import pytest

from test_remote import NodeProcess, assert_falls_idle

SHARED = "x = [1]; for (i in 0:60) { x = [x, x] }; "
# y equals x; no part of it is one of x's.
BOTH = SHARED + "y = [2 - 1]; for (i in 0:60) { y = [y, y] }; "
BUDGET = 16 << 20
TIMED_OUT = "The request was stopped: it ran longer than the node's limit of 2 seconds."
PAST_BUDGET = "The request was stopped: it ran past its memory budget of 16 MiB."
ANSWER_PAST_BUDGET = "The request was stopped: its answer ran past its memory budget of 16 MiB."

# Each walk and the texts that may end it: those that make something end at
# whichever of the limits comes first.
WALKS = {
    "the answer": ("x", {TIMED_OUT, ANSWER_PAST_BUDGET}),
    "eqObj": ("eqObj(x, y)", {TIMED_OUT}),
    "writeLog": ("writeLog(x)", {TIMED_OUT, PAST_BUDGET}),
    "toStdJson": ("toStdJson(x)", {TIMED_OUT, PAST_BUDGET}),
    "deepCopy": ("deepCopy(x)", {TIMED_OUT, PAST_BUDGET}),
    "objectChecksum": ("objectChecksum(x)", {TIMED_OUT, PAST_BUDGET}),
}


@pytest.fixture(scope="module")
def bounded_node(tmp_path_factory):
    n = NodeProcess(tmp_path_factory.mktemp("node-home"), "--statement-timeout", "2",
                    "--max-request-memory", str(BUDGET))
    yield n
    assert n.stop() == 0


@pytest.mark.parametrize("walk", sorted(WALKS))
def test_every_walk_of_a_value_stops_with_its_request(bounded_node, walk):
    script, texts = WALKS[walk]
    session = bounded_node.connect().session()
    with pytest.raises(RuntimeError) as raised:
        session.exec(BOTH + script)
    assert str(raised.value).split(": ", 1)[1] in texts
    assert_falls_idle(bounded_node.proc.pid)
    assert int(session.exec("1 + 1")) == 2


def test_one_object_equals_itself_at_once(bounded_node):
    session = bounded_node.connect().session()
    # A walk of its leaves would be stopped at the node's limit instead.
    assert bool(session.exec(SHARED + "eqObj(x, x)")) is True
