"""A resume from `processed_offset + 1` neither repeats nor skips a row,
whether the subscription it follows was handed rows or none at all."""
import pytest

import _tervanecpp as tv
from stream_waits import wait_until


def ids_of(msg):
    return [int(x) for x in msg[0]]


# rows in the table, the offset subscribed at, rows appended while
# subscribed, whether the subscription waits for its rows before it ends
# (a large batch with a long throttle never delivers them: it ends before
# its first batch), and the processed offset it leaves.
CASES = {
    "offset given, no row after it": (5, 5, 0, True, 4),
    "offset -1 at the end of 5 rows": (5, -1, 0, True, 4),
    "offset 0 on an empty table": (0, 0, 0, True, -1),
    "offset -1 on an empty table": (0, -1, 0, True, -1),
    "cancelled before its first batch": (5, 2, 0, False, 1),
    "cancelled before its first batch, rows appended": (5, 2, 3, False, 1),
    "after some batches": (5, 2, 3, True, 7),
}


@pytest.mark.parametrize("rows, offset, appended, delivered, expected", list(CASES.values()), ids=list(CASES))
def test_processed_offset_of_a_subscription_and_its_resume(shared_table, rows, offset, appended, delivered, expected):
    st, _ = shared_table()
    if rows:
        tv._tableInsert(st, list(range(rows)), [0.0] * rows)
    got = []
    helper = st.subscribe("resume", lambda msg: got.extend(ids_of(msg))).offset(offset)
    if not delivered:
        helper = helper.batch_size(1000).throttle(3600)
    topic = helper.submit()
    try:
        if appended:
            tv._tableInsert(st, list(range(rows, rows + appended)), [0.0] * appended)
        handed = list(range(rows if offset == -1 else offset, rows + appended)) if delivered else []
        # The handler's calls end before the test looks at what they got.
        assert wait_until(lambda: got == handed)
        # Before its first batch it already says where a resume starts.
        assert topic.processed_offset == expected
    finally:
        topic.unsubscribe()
    assert topic.processed_offset == expected
    # The resume gets every row after the processed one, each once.
    again = []
    topic2 = st.subscribe("resume", lambda msg: again.extend(ids_of(msg))).offset(topic.processed_offset + 1).submit()
    try:
        total = rows + appended
        tv._tableInsert(st, [total], [0.0])
        assert wait_until(lambda: again == list(range(expected + 1, total + 1)))
        assert topic2.processed_offset == total
    finally:
        topic2.unsubscribe()


def test_a_resume_loop_with_idle_cycles_writes_one_output_row_per_input_row(shared_table):
    source, _ = shared_table()
    output = tv.create_stream_table({"id": "LONG", "v": "DOUBLE"}, 0, 1000)
    appended, resume = 0, 0
    # Cycles that get rows and idle ones (nothing appended while subscribed),
    # subscribed at the next row or at the end of the table.
    for cycle, count in enumerate([3, 0, 0, 2, 0, 4, 0, 1, 0, 0]):
        topic = source.subscribe("loop", output).offset(resume).submit()
        try:
            if count:
                tv._tableInsert(source, list(range(appended, appended + count)), [float(cycle)] * count)
                appended += count
                assert wait_until(lambda: tv._rows(output) >= appended)
        finally:
            topic.unsubscribe()
        assert topic.processed_offset == appended - 1
        resume = topic.processed_offset + 1
    assert [int(x) for x in output.to_pandas().id] == list(range(appended))
