"""Query forms as people write them, through the module: count(*), a group
by key in the select list, aliases of group by keys, having, duration
literals, and the error naming the table's columns for a missing column."""
import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv


@pytest.fixture
def session():
    s = tv.Session()
    df = pd.DataFrame(
        {
            "sym": ["a", "b", "a", "c", "b", "a"],
            "time": pd.to_datetime("2024-01-02 09:30:00")
            + pd.to_timedelta([0, 20, 65, 130, 3600, 3610], unit="s"),
            "px": [1.0, 2.0, np.nan, 4.0, 5.0, 6.0],
            "qty": np.array([10, 20, 30, 40, 50, 60], dtype=np.int32),
        }
    )
    s.variable({"t": tv.Table.from_pandas(df)})
    s.exec("t = select symbol(sym) as sym, timestamp(time) as time, px, qty from t")
    return s


MINUTES = pd.to_datetime(["2024-01-02 09:30", "2024-01-02 09:31", "2024-01-02 09:32", "2024-01-02 10:30"])


@pytest.mark.parametrize(
    "query, expected",
    [
        ("select count(*), count(px) from t", {"count": [6], "count_px": [5]}),
        ("select sym, count(px) from t group by sym", {"sym": ["a", "b", "c"], "count_px": [2, 2, 1]}),
        ("select count(px), sym from t group by sym", {"count_px": [2, 2, 1], "sym": ["a", "b", "c"]}),
        ("select sym as s, count(*) as n from t group by sym", {"s": ["a", "b", "c"], "n": [3, 2, 1]}),
        ("select sum(qty) as q from t group by bar(time, 1m) as minute", {"minute": MINUTES, "q": [30, 30, 40, 110]}),
        ("select minute, sum(qty) as q from t group by bar(time, 1m) as minute", {"minute": MINUTES, "q": [30, 30, 40, 110]}),
        ("select sum(qty) from t group by sym having sum(qty) > 60", {"sym": ["a", "b"], "sum_qty": [100, 70]}),
        (
            "select sym, count(*) as n from t group by sym having count(*) > 1 and max(px) > 5",
            {"sym": ["a"], "n": [3]},
        ),
        (
            "select sym, count(*) as n from t group by sym order by count(*) desc limit 2",
            {"sym": ["a", "b"], "n": [3, 2]},
        ),
        (
            "select sym, qty from t context by sym having count(*) > 1",
            {"sym": ["a", "b", "a", "b", "a"], "qty": [10, 20, 30, 50, 60]},
        ),
        ("select tmsum(time, qty, 1m) as w from t", {"w": [10, 30, 50, 40, 50, 110]}),
    ],
)
def test_query_forms_give_their_tables(session, query, expected):
    got = session.exec(query).to_pandas()
    assert list(got.columns) == list(expected)
    for name, values in expected.items():
        assert list(got[name]) == list(values), name


@pytest.mark.parametrize(
    "script, message",
    [
        (
            "select prce from t",
            "Column 'prce' is not in the table (columns: sym, time, px, qty) and no variable has that name "
            "at line 1, column 8.",
        ),
        ("select sum(qty) from t having sum(qty) > 1", "A having clause follows a group by or context by clause"),
        ("select sym, qty from t group by sym", "aggregate it (sum, avg, count, first, last, ...) or select a group by key"),
        ("count(*)", "count(*) counts the rows of a query"),
        ("1h", "Invalid duration '1h': the units are ns, us, ms, s, m, H, d, w, M, y (m is minute, M is month)"),
    ],
)
def test_query_form_errors_say_what_to_do(session, script, message):
    with pytest.raises(Exception) as raised:
        session.exec(script)
    assert message in str(raised.value)


def test_duration_literals_are_durations(session):
    values = session.exec("[1m, 5s, 1H, 1d, 1w, 3M, 1y, 10ms, -2m]")
    assert str(values) == "[1m,5s,1H,1d,1w,3M,1y,10ms,-2m]"
    assert session.exec("typestr(1m)").to_python() == "DURATION"
    # bar with a duration is bar with its count of the times' unit.
    assert session.exec("exec bar(time, 1m) == bar(time, 60000) from t").to_numpy().all()
