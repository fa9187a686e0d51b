"""Times of day made by the constructors and casts lie inside one day: a
count outside [0, one day) is refused with the range text of the
time-of-day arithmetic, as 23:59:59.999 + 1 is."""
import datetime

import pytest

import _tervanecpp as tv


def out_of_range(type_name):
    return rf"the result is out of the range of {type_name}\b"


@pytest.mark.parametrize("script, type_name", [
    ("time(-1)", "TIME"),
    ("time(86400000)", "TIME"),
    ("time(86400001)", "TIME"),
    ("time(2147483647)", "TIME"),
    ("time([0, 86400000])", "TIME"),
    ("nanotime(-1)", "NANOTIME"),
    ("nanotime(86400000000000)", "NANOTIME"),
    ("nanotime(9223372036854775807)", "NANOTIME"),
    ("cast(86400000, 8)", "TIME"),
    ("cast(86400000, \"TIME\")", "TIME"),
    ("cast(-1, \"TIME\")", "TIME"),
    ("cast(86400, \"SECOND\")", "SECOND"),
    ("cast(-1, \"SECOND\")", "SECOND"),
    ("cast(1440, \"MINUTE\")", "MINUTE"),
    ("cast([1, -5], \"MINUTE\")", "MINUTE"),
    ("cast(86400000000000, \"NANOTIME\")", "NANOTIME"),
    ("23:59:59.999 + 1", "TIME"),
])
def test_a_count_outside_a_day_is_refused(script, type_name):
    with pytest.raises(Exception, match=out_of_range(type_name)):
        tv._global_exec(script)


@pytest.mark.parametrize("script, want", [
    ("time(0)", datetime.time(0, 0)),
    ("time(86399999)", datetime.time(23, 59, 59, 999000)),
    ("nanotime(86399999999999)", 86399999999999),
    ("cast(86399, \"SECOND\")", datetime.time(23, 59, 59)),
    ("cast(1439, \"MINUTE\")", datetime.time(23, 59)),
    ("cast(23:59:59.999, \"NANOTIME\")", 86399999000000),
    ("cast(2024.01.02T23:59:59.999, \"TIME\")", datetime.time(23, 59, 59, 999000)),
])
def test_a_count_inside_a_day_is_a_time(script, want):
    assert tv._global_exec(script).to_python() == want


def test_a_null_count_is_a_null_time():
    assert tv._global_exec("time(int(NULL))").is_null()
