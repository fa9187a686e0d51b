"""The cryptocurrency backtester's onSnapshot message is one dictionary per
symbol, refilled in place for the next row: each callback reads its own
rows' values, and a message kept from an earlier callback shows the latest
row, while values converted to Python keep what they were."""
import pytest

import _tervanecpp as tv

from crypto_frames import DAY1, DAY2, PERP, SPOT, Run, at, config, snaps


@pytest.fixture(scope="module", autouse=True)
def runtime():
    tv.tv_init([])
    yield
    tv.tv_uninit()


# (contractType, symbol, time, day, last, bid, ask): three times over two days,
# BTC missing at the second one; the second table repeats a time of the first.
TABLES = [
    [(SPOT, "BTC", at(DAY1, 10), DAY1, 100.0, 99.0, 101.0),
     (PERP, "BTC-PERP", at(DAY1, 10), DAY1, 200.0, 199.0, 201.0),
     (PERP, "BTC-PERP", at(DAY1, 11), DAY1, 210.5, 210.0, 211.0)],
    [(PERP, "BTC-PERP", at(DAY1, 11), DAY1, 212.0, 211.5, 212.5),
     (SPOT, "BTC", at(DAY2, 9), DAY2, 103.25, 103.0, 103.5),
     (PERP, "BTC-PERP", at(DAY2, 9), DAY2, 220.0, 219.0, 221.0)],
]


def row_values(symbol, last, bid, ask, time):
    return (symbol, last, [bid], [ask], time.to_pydatetime())


def seen_of(msg):
    """Every symbol of a message with the row's values, read while the callback runs."""
    return sorted((symbol, row["lastPrice"].to_python(), row["bidPrice"].to_list(), row["offerPrice"].to_list(),
                   row["timestamp"].to_python())
                  for symbol, row in ((s, msg[s]) for s in msg.to_dict()))


@pytest.mark.parametrize("pieces, expected_calls", [
    # One call per row.
    (False, [[r] for table in TABLES for r in table]),
    # One call per time: the two rows of 10:00, both 11:00 rows (BTC-PERP keeps
    # the later one, delivered across the tables), then the day-2 rows at the end.
    (True, [TABLES[0][:2], [TABLES[1][0]], TABLES[1][1:]]),
])
def test_each_callback_reads_its_own_rows(pieces, expected_calls):
    calls = []
    run = Run(config(msgAsPiecesOnSnapshot=pieces), hooks={"snapshot": lambda run, msg: calls.append(seen_of(msg))})
    for rows in TABLES:
        run.append(snaps(rows))
    run.append(snaps([(SPOT, "END", at(DAY2, 12), DAY2, 0.0, 0.0, 0.0)]))
    expected = [sorted(row_values(s, last, bid, ask, t) for _, s, t, _, last, bid, ask in rows)
                for rows in expected_calls]
    assert calls == expected
    run.drop()


def test_a_kept_message_shows_the_latest_row_and_converted_values_stay():
    kept = {}

    def first(run, msg):
        if kept:
            return
        row = msg["BTC-PERP"]
        kept.update(msg=msg, row=row, last=row["lastPrice"], bids=row["bidPrice"],
                    last_value=row["lastPrice"].to_python(), bids_value=row["bidPrice"].to_list())

    run = Run(hooks={"snapshot": first})
    run.append(snaps([(PERP, "BTC-PERP", at(DAY1, 10), DAY1, 200.0, 199.0, 201.0),
                      (PERP, "BTC-PERP", at(DAY1, 11), DAY1, 210.5, 210.0, 211.0)]))
    run.append(snaps([(PERP, "BTC-PERP", at(DAY1, 12), DAY1, 220.0, 219.0, 221.0)]))
    # The message objects of the first call now hold the third row.
    assert kept["msg"]["BTC-PERP"]["lastPrice"].to_python() == 220.0
    assert kept["row"]["timestamp"].to_python() == at(DAY1, 12).to_pydatetime()
    assert kept["last"].to_python() == 220.0
    assert kept["bids"].to_list() == [219.0]
    # What was converted to Python values in the callback is the first row's.
    assert kept["last_value"] == 200.0
    assert kept["bids_value"] == [199.0]
    run.drop()
