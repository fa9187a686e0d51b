"""temporalAdd's business-day unit "B" against numpy's busday_offset (and
pandas' BDay): Monday to Friday count, a weekend day rolls back to Friday
before moving forward and forward to Monday before moving back (or by
nothing), the time of day and the input's type are kept, nulls stay null."""
import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv

RNG = np.random.default_rng(59)
DAYS = np.r_[RNG.integers(-3000, 25000, 400), np.arange(19786, 19800)]  # a fortnight of 2024 with its weekends
COUNTS = [0, 1, 2, 4, 5, 6, 13, 260, -1, -2, -5, -7, -261]


def g(script):
    return tv._global_exec(script)


def busday(days, n):
    """numpy's business-day move with pandas' roll: backward for n > 0, forward otherwise."""
    d = np.asarray(days, dtype="datetime64[D]")
    return np.busday_offset(d, n, roll="backward" if n > 0 else "forward").astype(np.int64)


@pytest.mark.parametrize("n", COUNTS)
def test_dates_move_as_busday_offset(n):
    script = "temporalAdd(date([" + ", ".join(str(int(d)) for d in DAYS) + f"]), {n}, \"B\")"
    got = g(script)
    assert str(tv._typestr(got)) == "DATE VECTOR"
    got_days = np.asarray(got.to_numpy()).astype("datetime64[D]").astype(np.int64)
    np.testing.assert_array_equal(got_days, busday(DAYS, n))
    # pandas' BDay agrees on the same dates.
    expected = (pd.to_datetime(DAYS, unit="D") + pd.offsets.BDay(n)).values.astype("datetime64[D]").astype(np.int64)
    np.testing.assert_array_equal(got_days, expected)


@pytest.mark.parametrize("value,n,expected", [
    ("2024.03.09T10:30:15.123", 1, "2024.03.11T10:30:15.123"),  # Saturday: Friday + 1
    ("2024.03.10T23:59:59.999", -1, "2024.03.08T23:59:59.999"),  # Sunday: Monday - 1
    ("2024.03.09T08:00:00", 0, "2024.03.11T08:00:00"),  # DATETIME, moved by nothing: the Monday
    ("2024.03.08T08:00:00.000000001", 5, "2024.03.15T08:00:00.000000001"),  # NANOTIMESTAMP
    ("datehour(2024.03.08T17:00:00)", 1, "datehour(2024.03.11T17:00:00)"),
    ("1969.12.31T12:00:00.000", 1, "1970.01.01T12:00:00.000"),  # before the epoch
])
def test_times_keep_their_time_of_day_and_type(value, n, expected):
    got = g(f'temporalAdd({value}, {n}, "B")')
    want = g(expected)
    assert str(tv._typestr(got)) == str(tv._typestr(want))
    assert got.to_python() == want.to_python()


def test_nulls_and_errors():
    assert g('temporalAdd([2024.03.08, NULL, 2024.03.09], 1, "B")').to_list() == \
        g("[2024.03.11, NULL, 2024.03.11]").to_list()
    assert g('temporalAdd(date(NULL), 1, "B")').is_null()
    for script, message in [
        ('temporalAdd(2024.03M, 1, "B")', "temporalAdd: business days need a value with a date."),
        ('temporalAdd(12:00:00, 1, "B")', "temporalAdd: business days need a value with a date."),
        ('temporalAdd(2024.03.08, 9000000000000000000, "B")', "temporalAdd: the result is out of the range of DATE."),
        ('temporalAdd(2024.03.08T00:00:00, 2000000000, "B")', "temporalAdd: the result is out of the range of DATETIME."),
    ]:
        with pytest.raises(RuntimeError) as error:
            g(script)
        assert str(error.value).startswith(message.rstrip("."))
