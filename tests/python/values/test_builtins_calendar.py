"""Calendar fields and offsets against pandas: each row a function, its extra
arguments and the pandas expression that gives the same answer on the same
dates (fields through `.dt`, offsets through the offset's rollback or
rollforward); then the time-of-day parts, the input types kept, nulls and
errors."""
import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv

RNG = np.random.default_rng(11)
DAYS = np.concatenate([
    RNG.integers(-4000, 30000, 600),
    # month, quarter and year edges, leap days, a run of two weeks
    pd.to_datetime(["2024-02-29", "2023-12-31", "2024-01-01", "2000-02-29", "1969-12-31", "2024-03-31",
                    "2024-06-30", "2024-09-30", "2021-01-03", "2020-12-31", "2024-12-28"]).values.astype(
        "datetime64[D]").astype(np.int64),
    np.arange(19723, 19737),
])
DATES = pd.to_datetime(DAYS, unit="D")
DATE_SCRIPT = "date(" + "[" + ", ".join(str(int(d)) for d in DAYS) + "])"


@pytest.fixture(scope="module")
def dates():
    return tv._global_exec(DATE_SCRIPT)


def s(values):
    return pd.Series(values)


# (function, extra engine arguments, expected over DATES)
FIELDS = [
    ("dayOfMonth", [], lambda d: d.day),
    ("monthOfYear", [], lambda d: d.month),
    ("dayOfYear", [], lambda d: d.day_of_year),
    ("daysInMonth", [], lambda d: d.days_in_month),
    ("weekOfYear", [], lambda d: d.isocalendar().week.values),
    ("weekday", [], lambda d: d.day_of_week),
    ("isLeapYear", [], lambda d: d.is_leap_year),
    ("isMonthStart", [], lambda d: d.is_month_start),
    ("isMonthEnd", [], lambda d: d.is_month_end),
    ("isQuarterStart", [], lambda d: d.is_quarter_start),
    ("isQuarterEnd", [], lambda d: d.is_quarter_end),
    ("isYearStart", [], lambda d: d.is_year_start),
    ("isYearEnd", [], lambda d: d.is_year_end),
]


@pytest.mark.parametrize("name,extra,ref", FIELDS, ids=[r[0] for r in FIELDS])
def test_fields_agree_with_pandas(dates, name, extra, ref):
    got = getattr(tv, "_" + name)(dates, *extra).to_list()
    assert got == [v.item() if hasattr(v, "item") else v for v in np.asarray(ref(DATES))]


def roll(offset, back):
    return lambda d: pd.DatetimeIndex([offset.rollback(x) if back else offset.rollforward(x) for x in d])


# (function, extra engine arguments, expected over DATES)
OFFSETS = [
    ("monthBegin", [], roll(pd.offsets.MonthBegin(), True)),
    ("monthEnd", [], roll(pd.offsets.MonthEnd(), False)),
    ("quarterBegin", [], roll(pd.offsets.QuarterBegin(startingMonth=1), True)),
    ("quarterBegin", [tv.Int(2)], roll(pd.offsets.QuarterBegin(startingMonth=2), True)),
    ("quarterEnd", [], roll(pd.offsets.QuarterEnd(startingMonth=3), False)),
    ("quarterEnd", [tv.Int(11)], roll(pd.offsets.QuarterEnd(startingMonth=11), False)),
    ("yearBegin", [], roll(pd.offsets.YearBegin(), True)),
    ("yearBegin", [tv.Int(4)], roll(pd.offsets.YearBegin(month=4), True)),
    ("yearEnd", [], roll(pd.offsets.YearEnd(), False)),
    ("yearEnd", [tv.Int(3)], roll(pd.offsets.YearEnd(month=3), False)),
    ("weekBegin", [], roll(pd.offsets.Week(weekday=0), True)),
    ("weekBegin", [tv.Int(4)], roll(pd.offsets.Week(weekday=4), True)),
    ("weekEnd", [], roll(pd.offsets.Week(weekday=6), False)),
    ("weekEnd", [tv.Int(2)], roll(pd.offsets.Week(weekday=2), False)),
    ("semiMonthBegin", [], roll(pd.offsets.SemiMonthBegin(), True)),
    ("semiMonthBegin", [tv.Int(10)], roll(pd.offsets.SemiMonthBegin(day_of_month=10), True)),
    ("semiMonthEnd", [], roll(pd.offsets.SemiMonthEnd(), False)),
    ("businessDay", [], roll(pd.offsets.BDay(), True)),
    ("businessMonthEnd", [], roll(pd.offsets.BMonthEnd(), False)),
    ("businessQuarterEnd", [], roll(pd.offsets.BQuarterEnd(startingMonth=3), False)),
    ("businessYearEnd", [], roll(pd.offsets.BYearEnd(), False)),
    ("businessMonthBegin", [], roll(pd.offsets.BMonthBegin(), True)),
    ("businessQuarterBegin", [], roll(pd.offsets.BQuarterBegin(startingMonth=1), True)),
    ("businessYearBegin", [], roll(pd.offsets.BYearBegin(), True)),
    ("fy5253", [tv.Int(4), tv.Int(12), tv.Bool(True)],
     roll(pd.offsets.FY5253(weekday=4, startingMonth=12, variation="nearest"), False)),
    ("fy5253", [tv.Int(0), tv.Int(6), tv.Bool(False)],
     roll(pd.offsets.FY5253(weekday=0, startingMonth=6, variation="last"), False)),
    ("fy5253Quarter", [tv.Int(4), tv.Int(12), tv.Int(1), tv.Bool(True)],
     roll(pd.offsets.FY5253Quarter(weekday=4, startingMonth=12, qtr_with_extra_week=1, variation="nearest"), False)),
]


@pytest.mark.parametrize("name,extra,ref", OFFSETS, ids=[f"{r[0]}-{i}" for i, r in enumerate(OFFSETS)])
def test_offsets_agree_with_pandas(dates, name, extra, ref):
    got = getattr(tv, "_" + name)(dates, *extra).to_numpy().astype("datetime64[D]")
    expected = ref(DATES).values.astype("datetime64[D]")
    mismatch = np.nonzero(got != expected)[0]
    assert mismatch.size == 0, [(str(DATES[i].date()), str(got[i]), str(expected[i])) for i in mismatch[:5]]


def test_business_begins_and_anchored_weeks():
    # A day before the first business day of its month belongs to the month before.
    assert str(tv._global_exec("businessMonthBegin([2024.06.20, 2024.06.01])")) == "[2024.06.03,2024.05.01]"
    assert str(tv._global_exec("weekOfMonth([2024.06.20, 2024.02.01], 2, 4)")) == "[2024.06.21,2024.02.16]"
    assert str(tv._global_exec("lastWeekOfMonth(2024.06.03, 4)")) == "2024.06.28"


def test_multiples_count_from_the_offset():
    got = tv._global_exec("monthBegin([2024.01.15, 2024.02.15, 2024.03.15, 2024.04.15], 2023.11.01, 3)")
    assert str(got) == "[2023.11.01,2024.02.01,2024.02.01,2024.02.01]"
    assert str(tv._global_exec("weekBegin(2024.01.24, 0, 2024.01.01, 2)")) == "2024.01.15"
    assert str(tv._global_exec("weekEnd(2024.01.02, 6, 2024.01.01, 2)")) == "2024.01.14"
    assert str(tv._global_exec("businessDay([2024.01.05, 2024.01.08, 2024.01.09], 2024.01.01, 3)")) == \
        "[2024.01.04,2024.01.04,2024.01.09]"


def test_types_are_kept_and_times_move_to_midnight():
    assert str(tv._global_exec("monthEnd(2024.02.10T13:14:15.123)")) == "2024.02.29T00:00:00.000"
    assert str(tv._global_exec("weekBegin(2024.02.10T13:14:15)")) == "2024.02.05T00:00:00"
    assert str(tv._global_exec("yearBegin(2024.02.10T13:14:15.000000001)")) == "2024.01.01T00:00:00.000000000"
    assert str(tv._global_exec("monthBegin([2024.02.10, NULL])")) == "[2024.02.01,]"


@pytest.mark.parametrize("name,expected", [("hourOfDay", "[13,23,]"), ("minuteOfHour", "[14,59,]"),
                                           ("secondOfMinute", "[15,59,]"), ("millisecond", "[123,999,]"),
                                           ("microsecond", "[123456,999999,]"),
                                           ("nanosecond", "[123456789,999999999,]")])
def test_time_of_day_parts(name, expected):
    stamps = "[2024.02.10T13:14:15.123456789, 1969.12.31T23:59:59.999999999, NULL]"
    assert str(tv._global_exec(f"{name}(nanotimestamp({stamps}))")) == expected


@pytest.mark.parametrize("script,message", [
    ("dayOfMonth(13:00:00)", "dayOfMonth: the argument must hold a date"),
    ("hourOfDay(2024.01.02)", "hourOfDay: the argument must hold a time of day"),
    ("monthBegin(1)", "monthBegin: the argument must be a temporal"),
    ("quarterBegin(2024.01.02, 13)", "quarterBegin: startingMonth must be an integer from 1 to 12"),
    ("monthBegin(2024.01.02, 5)", "monthBegin: offset must be a date"),
])
def test_errors_name_the_function(script, message):
    with pytest.raises(Exception, match="^" + message):
        tv._global_exec(script)


STAMPS = pd.to_datetime(RNG.integers(0, 2_000_000_000, 400), unit="s") + pd.to_timedelta(
    RNG.integers(0, 1000, 400), unit="ms")


def stamps_vector():
    return tv.Vector.from_numpy(STAMPS.values.astype("datetime64[ms]"))


@pytest.mark.parametrize("src,dst", [("America/New_York", "Asia/Shanghai"), ("UTC", "Europe/London"),
                                     ("Asia/Tokyo", "UTC")])
def test_time_zones_agree_with_pandas(src, dst):
    got = tv._convertTZ(stamps_vector(), tv.String(src), tv.String(dst)).to_numpy().astype("datetime64[ms]")
    expected = STAMPS.tz_localize(src, ambiguous=False, nonexistent="shift_backward").tz_convert(dst) \
        .tz_localize(None).values.astype("datetime64[ms]")
    # Wall-clock times a zone skips or repeats are read by rules that may differ; all others agree.
    local = STAMPS.tz_localize(src, ambiguous="NaT", nonexistent="NaT")
    regular = ~local.isna()
    assert (got[regular] == expected[regular]).all()
    with pytest.raises(Exception, match="^convertTZ: unknown time zone Mars/Base"):
        tv._convertTZ(stamps_vector(), tv.String("UTC"), tv.String("Mars/Base"))


# (source zone, target zone, wall clocks in the source zone): times a zone skips
# or repeats, read with the offset before the change as zoneinfo's fold=0.
ZONE_CHANGES = [
    ("America/New_York", "UTC", ["2024-03-10 01:59:59.999", "2024-03-10 02:00:00", "2024-03-10 02:30:00",
                                 "2024-03-10 02:31:19.459", "2024-03-10 02:59:59.999", "2024-03-10 03:00:00.001",
                                 "2024-11-03 00:59:59.5", "2024-11-03 01:00:00", "2024-11-03 01:30:00.25",
                                 "2024-11-03 02:00:00"]),
    ("Europe/London", "Asia/Tokyo", ["2024-03-31 01:00:00", "2024-03-31 01:30:00.75", "2024-10-27 01:30:00",
                                     "2024-10-27 02:00:00"]),
    # a half-hour change, a change at midnight, the southern hemisphere, and a target zone that changes
    ("Australia/Lord_Howe", "UTC", ["2024-10-06 02:15:00", "2024-04-07 01:45:00"]),
    ("America/Santiago", "UTC", ["2024-09-08 00:30:00", "2024-04-06 23:30:00"]),
    ("Australia/Sydney", "America/New_York", ["2024-10-06 02:30:00", "2024-04-07 02:30:00", "2024-03-10 16:30:00"]),
    ("UTC", "America/New_York", ["2024-03-10 06:59:59", "2024-03-10 07:00:00", "2024-11-03 05:30:00",
                                 "2024-11-03 06:30:00"]),
]


@pytest.mark.parametrize("src,dst,walls", ZONE_CHANGES, ids=[c[0] for c in ZONE_CHANGES])
@pytest.mark.parametrize("unit", ["s", "ms", "ns"])
def test_skipped_and_repeated_wall_clocks_read_as_zoneinfo_fold_0(src, dst, walls, unit):
    from datetime import datetime
    from zoneinfo import ZoneInfo
    stamps = pd.DatetimeIndex([pd.Timestamp(w) for w in walls]).floor(unit)  # mixed precisions, any pandas

    def expected(t):
        # zoneinfo works in microseconds; the nanoseconds of the fixture are whole microseconds
        local = datetime.fromisoformat(t.isoformat()).replace(tzinfo=ZoneInfo(src), fold=0)
        return np.datetime64(local.astimezone(ZoneInfo(dst)).replace(tzinfo=None), unit)

    want = np.array([expected(t) for t in stamps], dtype=f"datetime64[{unit}]")
    values = tv.Vector.from_numpy(stamps.values.astype(f"datetime64[{unit}]"))
    got = tv._convertTZ(values, tv.String(src), tv.String(dst)).to_numpy().astype(f"datetime64[{unit}]")
    assert list(got) == list(want)
    # one element at a time (the path without an offset table) reads the same
    for k in range(len(walls)):
        one = tv._convertTZ(tv.Vector.from_numpy(stamps.values[k:k + 1].astype(f"datetime64[{unit}]")),
                            tv.String(src), tv.String(dst))
        assert one.to_numpy().astype(f"datetime64[{unit}]")[0] == want[k]


def test_gmtime_and_localtime_read_the_machine_zone_as_zoneinfo(monkeypatch, run_python):
    # The machine's zone comes from TZ; a fresh interpreter reads it at start.
    monkeypatch.setenv("TZ", "America/New_York")
    result = run_python("""
        import numpy as np, _tervanecpp as tv
        tv.tv_init([])
        walls = np.array(["2024-03-10T02:30:00", "2024-11-03T01:30:00", "2024-07-01T12:00:00"], dtype="datetime64[s]")
        print(tv._gmtime(tv.Vector.from_numpy(walls)).to_numpy().astype("datetime64[s]").tolist())
        back = np.array(["2024-03-10T07:30:00", "2024-11-03T05:30:00", "2024-11-03T06:30:00"], dtype="datetime64[s]")
        print(tv._localtime(tv.Vector.from_numpy(back)).to_numpy().astype("datetime64[s]").tolist())
    """)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.strip().splitlines()
    assert lines[0].replace("datetime.datetime", "") == "[(2024, 3, 10, 7, 30), (2024, 11, 3, 5, 30), (2024, 7, 1, 16, 0)]"
    assert lines[1].replace("datetime.datetime", "") == "[(2024, 3, 10, 3, 30), (2024, 11, 3, 1, 30), (2024, 11, 3, 1, 30)]"


@pytest.mark.parametrize("rule,pandas_rule", [("15min", "15min"), ("1H", "h"), ("1d", "D"), ("30s", "30s")])
def test_trans_freq_floors_as_pandas(rule, pandas_rule):
    got = tv._transFreq(stamps_vector(), tv.String(rule)).to_numpy().astype("datetime64[ms]")
    assert (got == STAMPS.floor(pandas_rule).values.astype("datetime64[ms]")).all()


@pytest.mark.parametrize("start,end,rule,pandas_rule", [
    ("2024.01.01", "2024.12.31", "ME", "ME"), ("2024.01.01", "2024.12.31", "MS", "MS"),
    ("2023.11.15", "2025.02.01", "QE", "QE"), ("2020.01.01", "2024.12.31", "YS", "YS"),
    ("2024.01.04", "2024.02.10", "B", "B"), ("2024.01.01", "2024.03.01", "W", "W"),
    ("2024.01.01T09:30:00", "2024.01.01T11:00:00", "10m", "10min"),
])
def test_temporal_seq_as_date_range(start, end, rule, pandas_rule):
    got = tv._global_exec(f'temporalSeq({start}, {end}, "{rule}")').to_numpy().astype("datetime64[s]")
    to_ts = lambda t: pd.Timestamp(t.replace(".", "-").replace("T", " "))
    if pandas_rule == "ME" or pandas_rule == "QE":
        try:
            expected = pd.date_range(to_ts(start), to_ts(end), freq=pandas_rule)
        except ValueError:  # pandas before 2.2 names the ends M and Q
            expected = pd.date_range(to_ts(start), to_ts(end), freq=pandas_rule[0])
    else:
        expected = pd.date_range(to_ts(start), to_ts(end), freq=pandas_rule)
    assert (got == expected.values.astype("datetime64[s]")).all()


def test_bars_concat_and_durations():
    assert str(tv._global_exec("bar([7, 12, 15, NULL], 5)")) == "[5,10,15,]"
    assert str(tv._global_exec('bar([7, 10, 15], 5, "right")')) == "[5,5,10]"
    assert str(tv._global_exec('bar(2024.01.02T10:11:12.123, duration("5m"))')) == "2024.01.02T10:10:00.000"
    assert str(tv._global_exec("bar([1.7, 2.2], 0.5)")) == "[1.5,2]"
    assert str(tv._global_exec("concatDateTime([2024.01.02, NULL], 10:11:12.123)")) == \
        "[2024.01.02T10:11:12.123,]"
    aligned = tv._global_exec("dailyAlignedBar([2024.01.02T09:31:00, 2024.01.02T13:07:00], "
                              '[09:30:00, 13:00:00], duration("5m"))')
    assert str(aligned) == "[2024.01.02T09:30:00,2024.01.02T13:05:00]"
    volumes = RNG.integers(0, 1000, 5000)
    bars, total, expected = 0, 0, []
    for v in volumes:
        expected.append(bars)
        total += v
        if total >= 2500:
            bars, total = bars + 1, 0
    assert tv._volumeBar(tv.Vector.from_numpy(volumes), tv.Int(2500)).to_list() == expected
    with pytest.raises(Exception, match='^duration: invalid duration "5x"'):
        tv._global_exec('duration("5x")')
    with pytest.raises(Exception, match='^temporalSeq: unknown rule "5q"'):
        tv._global_exec('temporalSeq(2024.01.01, 2024.02.01, "5q")')
