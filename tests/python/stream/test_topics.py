"""Topics: parsing, printing, node alias fill and the refusals of stat and of
unsubscribing another node's topic."""
import pytest

import _tervanecpp as tv


def parts(topic):
    info = topic.info
    return info.node_alias, info.table_name, info.action_name


@pytest.mark.parametrize(
    "text, expected, printed",
    [
        ("", ("", "", ""), "<local>/"),
        ("node", ("node", "", ""), "node/"),
        ("n/t", ("n", "t", ""), "n/t"),
        ("n/t/a/extra", ("n", "t", "a"), "n/t/a"),
        ("<local>/t/a", ("<local>", "t", "a"), "<local>/t/a"),
    ],
)
def test_get_with_topic(text, expected, printed):
    topic = tv.Topic.get_with_topic(text)
    assert parts(topic) == expected
    assert str(topic) == printed


def test_get_with_detail_and_alias_fill():
    topic = tv.Topic.get_with_detail("t", "a")
    assert str(topic) == "<local>/t/a"
    assert str(tv.Topic.get_with_detail("t", "")) == "<local>/t"
    filled = tv.Topic.get_with_detail("t", "a")
    try:
        tv.tv_info("", 0, "node1")
        assert filled.info.node_alias == "node1"
        tv.tv_info("", 0, "node2")
        assert str(filled) == "node1/t/a"
    finally:
        tv.tv_info("", 0, "")


def test_alias_names_subscription_topics(shared_table):
    st, name = shared_table()
    try:
        tv.tv_info("", 0, "nodeA")
        topic = st.subscribe("x", print).submit()
        assert str(topic) == "nodeA/%s/x" % name
        assert topic.stat.type == "local"
        topic.unsubscribe()
    finally:
        tv.tv_info("", 0, "")


def test_stat_of_an_unknown_topic():
    topic = tv.Topic.get_with_detail("nothing", "x")
    with pytest.raises(tv.ProgrammingError, match=r"^Subscription topic: '<local>/nothing/x' does not exist\.$"):
        topic.stat
    assert topic.processed_offset == -1


def test_unsubscribe_of_another_node_keeps_the_local_subscription(shared_table):
    st, name = shared_table()
    topic = st.subscribe("keep", print).submit()
    try:
        other = tv.Topic.get_with_detail(name, "keep", "otherNode")
        with pytest.raises(RuntimeError, match="^remote nodes are not supported by this engine$"):
            other.unsubscribe()
        assert topic.stat.type == "local"
    finally:
        tv.Topic.get_with_topic(str(topic)).unsubscribe()
    with pytest.raises(tv.ProgrammingError, match="does not exist"):
        topic.stat
