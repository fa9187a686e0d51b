"""Writing values by a pattern and reading text as numbers and times, against
Python: temporalFormat/temporalParse against datetime.strftime/strptime,
parseInt against int(), stringFormat against the `%` operator, hex against
format()/bytes.hex(), decimalFormat against hand-worked DecimalFormat
results, lowerBound against numpy.searchsorted."""
import datetime as dt

import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv

STAMPS = [dt.datetime(2024, 1, 2, 3, 4, 5, 678000), dt.datetime(1999, 12, 31, 23, 59, 59, 1000),
          dt.datetime(2000, 2, 29, 0, 0, 0), dt.datetime(1969, 7, 20, 20, 17, 40, 999000)]

# (engine format, strftime format)
FORMATS = [
    ("yyyy-MM-dd HH:mm:ss.SSS", "%Y-%m-%d %H:%M:%S.%f"),
    ("dd/MM/yy", "%d/%m/%y"),
    ("yyyyMMdd'T'HHmm", "%Y%m%dT%H%M"),
    ("HH:mm", "%H:%M"),
]


def stamps_vector():
    return tv._global_exec("[" + ", ".join(s.strftime("%Y.%m.%dT%H:%M:%S.") + f"{s.microsecond // 1000:03d}"
                                            for s in STAMPS) + "]")


@pytest.mark.parametrize("engine_format,py_format", FORMATS)
def test_temporal_format_and_parse_agree_with_datetime(engine_format, py_format):
    def py(s):
        text = s.strftime(py_format)
        return text[:-3] if py_format.endswith("%f") else text
    expected = [py(s) for s in STAMPS]
    assert tv._temporalFormat(stamps_vector(), tv.String(engine_format)).to_list() == expected
    parsed = tv._temporalParse(tv.Vector.from_list(expected + ["garbage", ""]), tv.String(engine_format))
    back = [dt.datetime.strptime(t, py_format.replace("%f", "%f")) if not py_format.endswith("%f")
            else dt.datetime.strptime(t + "000", py_format) for t in expected]
    got = parsed.to_list()
    assert got[-2:] == [None, None]
    for g, b in zip(got[:-2], back):
        g = pd.Timestamp(g) if not isinstance(g, (dt.time, dt.date)) or isinstance(g, dt.datetime) else g
        if isinstance(g, dt.time):
            assert (g.hour, g.minute) == (b.hour, b.minute)
        elif isinstance(g, dt.date) and not isinstance(g, dt.datetime):
            assert g == b.date()
        else:
            assert pd.Timestamp(g).to_pydatetime().replace(tzinfo=None) == b


@pytest.mark.parametrize("text,fmt,expected", [
    ("2024-02-30", "yyyy-MM-dd", None),       # no such day
    ("2024-2-3", "yyyy-M-d", "2024.02.03"),
    ("20240203", "yyyyMMdd", "2024.02.03"),
    ("2024-02", "yyyy-MM", "2024.02M"),
    ("12:34:56.123456789", "HH:mm:ss.nnnnnnnnn", "12:34:56.123456789"),
    ("25:00", "HH:mm", None),
])
def test_temporal_parse_picks_the_type_and_refuses_invalid_dates(text, fmt, expected):
    got = tv._temporalParse(tv.String(text), tv.String(fmt))
    assert (got.is_null() if expected is None else str(got) == expected)


@pytest.mark.parametrize("texts,radix", [(["12", " -7 ", "x", "0", "9223372036854775807", "9223372036854775808"], None),
                                         (["ff", "0x1F", "-10", "g"], 16), (["101", "0b11", "2"], 2)])
def test_parse_int_agrees_with_python_int(texts, radix):
    def ref(t):
        try:
            v = int(t, radix or 10)
        except ValueError:
            return None
        return v if -2**63 < v < 2**63 else None
    args = [tv.Vector.from_list(texts)] + ([tv.Int(radix)] if radix else [])
    assert tv._parseInt(*args).to_list() == [ref(t) for t in texts]


def test_parse_integer_keeps_the_range_of_its_type():
    got = tv._parseInteger(tv.Vector.from_list(["300", "40000", "-32767", "x"]), tv.String("SHORT"))
    assert got.type == tv._global_exec("short(1)").type and got.to_list() == [300, None, -32767, None]


def test_hex_as_printf_and_bytes_hex():
    assert tv._hex(tv._global_exec("[255, -1, NULL]")).to_list() == [format(255, "x"), format(2**32 - 1, "x"), ""]
    assert tv._hex(tv.String("abc")).to_python() == b"abc".hex()
    assert tv._hex(tv._global_exec('uuid("5d8f7c2a-1b3e-4f5a-9c7d-2e1f0a9b8c7d")')).to_python() == \
        "5d8f7c2a1b3e4f5a9c7d2e1f0a9b8c7d"


@pytest.mark.parametrize("fmt,args", [
    ("%d apples, %.2f kg of %s", (3, 2.5, "pears")),
    ("%5s|%-5d|%x|%o|%e|%%", ("ab", 42, 255, 8, 12345.678)),
    ("%+.3g %c", (0.000123456, 65)),
])
def test_string_format_agrees_with_the_percent_operator(fmt, args):
    engine_args = [tv.String(a) if isinstance(a, str) else tv.Double(a) if isinstance(a, float) else tv.Int(a)
                   for a in args]
    assert tv._stringFormat(tv.String(fmt), *engine_args).to_python() == fmt % args


def test_string_format_over_vectors_and_errors():
    got = tv._stringFormat(tv.String("%s=%d"), tv.Vector.from_list(["a", "b"]), tv._global_exec("[1, 2]"))
    assert got.to_list() == ["a=1", "b=2"]
    with pytest.raises(Exception, match="^stringFormat: the format has 2 conversions for 1 values"):
        tv._stringFormat(tv.String("%d %d"), tv.Int(1))
    with pytest.raises(Exception, match="^stringFormat: invalid conversion"):
        tv._stringFormat(tv.String("%q"), tv.Int(1))


@pytest.mark.parametrize("value,pattern,expected", [
    (1234567.891, "#,##0.00", "1,234,567.89"),
    (-0.5, "#,##0.00", "-0.50"),
    (0.125, "0.00", "0.12"),     # half-even
    (0.375, "0.00", "0.38"),
    (0.256, "0.0%", "25.6%"),
    (12345.678, "0.00E0", "1.23E4"),
    (0.00123, "0.0E00", "1.2E-03"),
    (7, "000", "007"),
    (1.5, "#.##", "1.5"),
    (0.5, "#.##", ".5"),
    (42, "$#,##0", "$42"),
])
def test_decimal_format_as_java(value, pattern, expected):
    x = tv.Double(value) if isinstance(value, float) else tv.Int(value)
    assert tv._decimalFormat(x, tv.String(pattern)).to_python() == expected
    assert tv._format(x, tv.String(pattern)).to_python() == expected


def test_format_of_times_uses_the_temporal_letters():
    assert tv._global_exec('format(2024.01.02, "yyyy/MM/dd")').to_python() == "2024/01/02"


@pytest.mark.parametrize("xs,ys", [([1, 3, 5, 7], [0, 3, 4, 8, 7]), ([1.5, 2.5, 2.5, 9.0], [2.5, 0.0, 10.0])])
def test_lower_bound_as_searchsorted(xs, ys):
    x = tv.Vector.from_numpy(np.array(xs))
    y = tv.Vector.from_numpy(np.array(ys))
    assert tv._lowerBound(x, y).to_list() == list(np.searchsorted(xs, ys, side="left"))
    assert tv._lowerBound(tv.Vector.from_list(["a", "c", "e"]), tv.String("d")).to_python() == 2
