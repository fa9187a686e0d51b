"""Calendar fields, offsets, formats and time zones over N (10M) timestamps,
each timed against pandas and polars on the same data in the same run.

Engine side: `tv._<name>(v, ...)` on an engine TIMESTAMP vector made once
from the numpy datetime64[ms] array (or, for temporalParse, a STRING vector
of the same times as text): the engine reads the raw counts in blocks of
1024 and writes a new INT, BOOL, TIMESTAMP, DATETIME or STRING vector.
pandas side: the Series of the same datetime64[ms] values and its `.dt`
accessor (`dt.day`, `dt.month`, `dt.hour`, `dt.is_month_end`,
`dt.isocalendar().week`, `dt.strftime`, `dt.floor`,
`dt.tz_localize(...).dt.tz_convert(...)` with `ambiguous` and `nonexistent`
set to the engine's reading of repeated and skipped wall-clock times), the
vectorised offsets (`s + MonthEnd(0)`, `s + SemiMonthEnd(0)`,
`s + BDay() - BDay()` for the roll back, `dt.to_period(...).dt.start_time`),
and `pd.to_datetime(s, format=...)`. pandas has no vectorised FY5253: its
row maps `FY5253(...).rollforward` over the Series (`Series.map`), on
SLOW_N elements, and the engine runs on the same SLOW_N elements.
polars side: the Series' `dt` namespace (`dt.day`, `dt.month`, `dt.hour`,
`dt.week`, `dt.month_end`, `dt.month_start`, `dt.truncate`, `dt.strftime`,
`dt.replace_time_zone`/`dt.convert_time_zone`, `dt.add_business_days` with a
backward roll) and `str.to_datetime`; none where polars has no such offset.

Each row first checks that the engine and the peers give the same values on
a sample. localtime/gmtime read the machine's zone: this benchmark sets TZ
to ZONE. Best of RUNS on each side; ratio = engine / pandas and engine /
best peer (at or below 1.00: the engine is as fast or faster). Prints a
table and asserts nothing beyond the sample checks."""

import os

ZONE = "America/New_York"
os.environ["TZ"] = ZONE  # localtime/gmtime read the machine's zone

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

import _tervanecpp as tv  # noqa: E402
from peer_timing import best_of  # noqa: E402

try:
    import polars as pl
except ImportError:  # polars is a bench-only peer
    pl = None

RUNS = int(os.environ.get("CALENDAR_BENCH_RUNS", 3))
N = int(os.environ.get("CALENDAR_BENCH_N", 10_000_000))
SLOW_N = 100_000  # rows whose pandas side is not vectorised
SAMPLE = 2000
OFF = pd.offsets


def best(call):
    return best_of(call, RUNS)


class Data:
    def __init__(self, values):
        self.n = len(values)
        self.v = tv.Vector.from_numpy(values)
        self.s = pd.Series(values)
        self.p = pl.Series(values) if pl is not None else None
        self.repeated = np.ones(len(values), dtype=bool)  # pandas' `ambiguous`: the first (daylight) reading
        texts = self.s.dt.strftime("%Y-%m-%d %H:%M:%S")
        self.tv_text = tv.Vector.from_list(texts.tolist())
        self.s_text = texts
        self.p_text = pl.Series(texts.tolist()) if pl is not None else None


def as_ms(result):
    """A timestamp result as datetime64[ms], a number result as int64."""
    if isinstance(result, tv.Vector):
        result = result.to_numpy()
    elif isinstance(result, pd.DataFrame):
        result = result.iloc[:, 0].to_numpy()
    elif isinstance(result, pd.Series):
        result = result.to_numpy()
    elif pl is not None and isinstance(result, pl.Series):
        if result.dtype == pl.Date:
            result = result.cast(pl.Datetime("ms"))
        result = result.to_numpy()
    result = np.asarray(result)
    if result.dtype.kind == "M":
        return result.astype("datetime64[ms]")
    if result.dtype.kind == "O" and len(result) and isinstance(result[0], str):
        return result
    if result.dtype.kind == "O":
        return pd.to_datetime(result).to_numpy().astype("datetime64[ms]")
    return result.astype("int64")


def same(ours, peer):
    a, b = as_ms(ours), as_ms(peer)
    return len(a) == len(b) and bool(np.all(a == b))


def localize(s, zone, repeated):
    # A skipped wall-clock time moves one hour on (02:31 becomes 03:31), as
    # the engine reads it; "shift_forward" would give 03:00.
    return s.dt.tz_localize(zone, ambiguous=repeated, nonexistent=pd.Timedelta(hours=1))


def rows():
    """(name, size, engine(d), pandas(d), polars(d) or None)."""
    s, i = tv.String, tv.Int
    has_pl = pl is not None
    return [
        ("dayOfMonth", N, lambda d: tv._dayOfMonth(d.v), lambda d: d.s.dt.day, lambda d: d.p.dt.day()),
        ("monthOfYear", N, lambda d: tv._monthOfYear(d.v), lambda d: d.s.dt.month, lambda d: d.p.dt.month()),
        ("hourOfDay", N, lambda d: tv._hourOfDay(d.v), lambda d: d.s.dt.hour, lambda d: d.p.dt.hour()),
        ("weekOfYear", N, lambda d: tv._weekOfYear(d.v), lambda d: d.s.dt.isocalendar().week,
         lambda d: d.p.dt.week()),
        ("isMonthEnd", N, lambda d: tv._isMonthEnd(d.v), lambda d: d.s.dt.is_month_end,
         lambda d: d.p.dt.day() == d.p.dt.month_end().dt.day()),
        ("monthEnd", N, lambda d: tv._monthEnd(d.v), lambda d: d.s.dt.normalize() + OFF.MonthEnd(0),
         lambda d: d.p.dt.truncate("1d").dt.month_end()),
        ("monthBegin", N, lambda d: tv._monthBegin(d.v), lambda d: d.s.dt.to_period("M").dt.start_time,
         lambda d: d.p.dt.month_start().dt.truncate("1d")),
        ("transFreq 15min", N, lambda d: tv._transFreq(d.v, s("15min")), lambda d: d.s.dt.floor("15min"),
         lambda d: d.p.dt.truncate("15m")),
        ("weekBegin", N, lambda d: tv._weekBegin(d.v), lambda d: d.s.dt.to_period("W").dt.start_time,
         lambda d: d.p.dt.truncate("1w")),
        ("semiMonthEnd", N, lambda d: tv._semiMonthEnd(d.v), lambda d: d.s.dt.normalize() + OFF.SemiMonthEnd(0),
         None),
        ("businessDay", N, lambda d: tv._businessDay(d.v), lambda d: d.s.dt.normalize() + OFF.BDay() - OFF.BDay(),
         lambda d: d.p.dt.date().dt.add_business_days(0, roll="backward")),
        ("fy5253", SLOW_N, lambda d: tv._fy5253(d.v, i(4), i(12), tv.Bool(True)),
         lambda d: d.s.dt.normalize().map(OFF.FY5253(weekday=4, startingMonth=12, variation="nearest").rollforward),
         None),
        ("temporalFormat", N, lambda d: tv._temporalFormat(d.v, s("yyyy-MM-dd HH:mm:ss")),
         lambda d: d.s.dt.strftime("%Y-%m-%d %H:%M:%S"), lambda d: d.p.dt.strftime("%Y-%m-%d %H:%M:%S")),
        ("temporalParse", N, lambda d: tv._temporalParse(d.tv_text, s("yyyy-MM-dd HH:mm:ss")),
         lambda d: pd.to_datetime(d.s_text, format="%Y-%m-%d %H:%M:%S"),
         lambda d: d.p_text.str.to_datetime("%Y-%m-%d %H:%M:%S", time_unit="ms")),
        ("convertTZ", N, lambda d: tv._convertTZ(d.v, s(ZONE), s("Asia/Tokyo")),
         lambda d: localize(d.s, ZONE, d.repeated).dt.tz_convert("Asia/Tokyo").dt.tz_localize(None),
         None),
        ("localtime", N, lambda d: tv._localtime(d.v),
         lambda d: d.s.dt.tz_localize("UTC").dt.tz_convert(ZONE).dt.tz_localize(None),
         (lambda d: d.p.dt.replace_time_zone("UTC").dt.convert_time_zone(ZONE).dt.replace_time_zone(None))
         if has_pl else None),
        ("gmtime", N, lambda d: tv._gmtime(d.v),
         lambda d: localize(d.s, ZONE, d.repeated).dt.tz_convert("UTC").dt.tz_localize(None), None),
    ]


def main():
    tv.tv_init([])
    rng = np.random.default_rng(7)
    values = rng.integers(0, 2_000_000_000_000, N).astype("datetime64[ms]")
    sample = Data(values[:SAMPLE])
    full = {N: Data(values)}
    if SLOW_N < N:
        full[SLOW_N] = Data(values[:SLOW_N])
    print(f"{N:,} timestamps (rows marked * on {SLOW_N:,}: pandas maps a Python offset over them), best of {RUNS}")
    print(f"{'function':<16} {'engine':>12} {'pandas':>12} {'polars':>12}   /pandas  /best peer")
    for name, size, ours, pandas_call, polars_call in rows():
        if pl is None:
            polars_call = None
        if not same(ours(sample), pandas_call(sample)):
            raise AssertionError(f"{name}: the engine and pandas disagree on the sample")
        if polars_call is not None and not same(ours(sample), polars_call(sample)):
            raise AssertionError(f"{name}: the engine and polars disagree on the sample")
        data = full[min(size, N)]
        engine = best(lambda: ours(data))
        pandas_time = best(lambda: pandas_call(data))
        polars_time = best(lambda: polars_call(data)) if polars_call is not None else float("nan")
        peer = min(pandas_time, polars_time) if polars_time == polars_time else pandas_time
        label = name + (" *" if size < N else "")
        print(f"{label:<16} {engine * 1e3:9.1f} ms {pandas_time * 1e3:9.1f} ms {polars_time * 1e3:9.1f} ms"
              f"   {engine / pandas_time:6.3f}   {engine / peer:6.3f}", flush=True)
    tv.tv_uninit()


if __name__ == "__main__":
    main()
