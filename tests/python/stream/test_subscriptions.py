"""Subscriptions from Python: helpers and their refusals, Python callables and
stream tables as handlers on the engine's workers, statistics after a failing
handler, and a clean exit while a handler runs."""
import math
import time

import pytest

import _tervanecpp as tv
from stream_waits import wait_until


def test_lambda_handler_receives_rows_in_order(shared_table):
    st, name = shared_table()
    got = []
    topic = st.subscribe("a", lambda msg: got.extend(msg[0].to_list() if hasattr(msg[0], "to_list") else list(msg[0]))).submit()
    try:
        assert str(topic) == "<local>/%s/a" % name
        for i in range(10):
            tv._tableInsert(st, [2 * i, 2 * i + 1], [0.0, 1.0])
        assert wait_until(lambda: len(got) == 20)
        assert [int(x) for x in got] == list(range(20))
        assert wait_until(lambda: topic.processed_offset == 19)
        stat = topic.stat
        assert (stat.type, stat.processed_msg_count, stat.queue_depth, stat.queue_depth_limit) == ("local", 20, 0, 10000000)
    finally:
        topic.unsubscribe()
    assert topic.processed_offset == 19  # the last row handled, kept after unsubscribe


def test_stream_table_as_handler(shared_table):
    st, _ = shared_table()
    target = tv.create_stream_table({"id": "LONG", "v": "DOUBLE"}, 0, 100)
    topic = st.subscribe("copy", target).submit()
    try:
        tv._tableInsert(st, [1, 2, 3], [1.0, 2.0, 3.0])
        assert wait_until(lambda: tv._rows(target) == 3)
    finally:
        topic.unsubscribe()


def test_statistics_after_a_handler_raises(shared_table):
    st, _ = shared_table()

    def handler(msg):
        raise ValueError("boom")

    topic = st.subscribe("bad", handler, throttle=2.7, batch_size=0, msg_as_table=True).submit()
    try:
        tv._tableInsert(st, [1, 2], [1.0, 2.0])
        assert wait_until(lambda: topic.stat.failed_msg_count == 2)
        tv._tableInsert(st, [3], [3.0])
        assert wait_until(lambda: topic.stat.processed_msg_count == 3)
        stat = topic.stat
        assert stat.failed_msg_count == 3
        assert stat.last_failed_msg_id == 2
        assert stat.last_err_msg.startswith("ValueError: boom")
        assert type(stat.last_failed_timestamp).__name__ == "Timestamp"
        assert (stat.throttle, stat.msg_as_table, stat.batch_size, stat.hash) == (2, True, 0, -1)
        assert topic.processed_offset == 2
    finally:
        topic.unsubscribe()


def test_message_ids_and_offsets(shared_table):
    st, _ = shared_table()
    tv._tableInsert(st, [0, 1, 2], [0.0, 0.0, 0.0])
    seen = []
    topic = (st.subscribe("ids", lambda msg, last: seen.append(int(last)), handler_need_msg_id=1)
             .offset(1).submit())
    try:
        assert wait_until(lambda: seen and seen[-1] == 2)
        tv._tableInsert(st, [3], [0.0])
        assert wait_until(lambda: seen[-1] == 3)
    finally:
        topic.unsubscribe()


def test_helper_refusals(shared_table):
    st, name = shared_table()
    plain = tv.create_stream_table({"id": "LONG"}, 0, 10)
    with pytest.raises(tv.ProgrammingError, match=r"^Must subscribe shared streaming table\.$"):
        plain.subscribe("a", 5)
    with pytest.raises(TypeError, match=r"^Object of type 'int' is not an instance of 'function'$"):
        st.subscribe("a", 5)
    with pytest.raises(TypeError, match="is not an instance of 'function'"):
        tv.subscribe_impl_with_conn(object(), name, "a", None)
    helper = st.subscribe("a", print)
    with pytest.raises(tv.ProgrammingError, match=r"^Invalid filter\.$"):
        helper.filter(3)
    for bad in [math.nan, math.inf, -math.inf, 1e19]:
        with pytest.raises(tv.ProgrammingError, match=r"^throttle must be a finite number within the 64-bit integer range\.$"):
            helper.throttle(bad)
        with pytest.raises(tv.ProgrammingError, match="throttle must be a finite number"):
            st.subscribe("a", print, throttle=bad)
    assert helper.throttle(0.5) is helper
    with pytest.raises(tv.ProgrammingError, match=r"^The table name of a subscription must not be empty\.$"):
        tv.subscribe_impl_with_conn(None, "", "a", print).submit()
    with pytest.raises(RuntimeError, match="^remote nodes are not supported by this engine$"):
        tv.subscribe_impl_with_conn("otherServer", name, "a", print).submit()
    with pytest.raises(RuntimeError, match="udp=true is not supported"):
        st.subscribe("a", print).udp(True).submit()
    with pytest.raises(RuntimeError, match="has no filter column"):
        st.subscribe("a", print, filter="x").submit()


def test_one_subscription_per_topic(shared_table):
    st, _ = shared_table()
    helper = tv.subscribe_impl_with_table(st, "dup", print)
    topic = helper.submit()
    try:
        with pytest.raises(RuntimeError, match="already subscribed"):
            helper.submit()
    finally:
        topic.unsubscribe()


def test_filter_by_value(shared_table):
    st, _ = shared_table()
    st.set_filter_column("id")
    got = []
    topic = st.subscribe("f2", lambda msg: got.extend(int(x) for x in msg[0])).filter("4").submit()
    try:
        tv._tableInsert(st, [1, 2, 3, 4, 5], [0.0] * 5)
        assert wait_until(lambda: got == [4])
    finally:
        topic.unsubscribe()


def test_exit_while_a_handler_sleeps(run_python):
    proc = run_python(
        """
        import time
        import _tervanecpp as tv
        tv.tv_init([])
        st = tv.create_stream_table({"id": "LONG"}, 0, 10)
        tv._share(st, "exiting")
        started = []
        def slow(msg):
            started.append(1)
            time.sleep(1.0)
        st.subscribe("s", slow).submit()
        tv._tableInsert(st, [1])
        while not started:
            time.sleep(0.01)
        print("leaving")
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert "leaving" in proc.stdout
