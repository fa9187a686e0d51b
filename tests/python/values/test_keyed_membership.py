"""`in` looks values up among the keys of a table keyed by one column (a
keyed, indexed or keyed stream table); a dictionary of decimal keys that
refuses a key of another scale names both scales."""
import pytest

import _tervanecpp as tv

ROWS = "table([1, 2] as k, [10, 20] as t, [10.0, 20.0] as v)"


@pytest.mark.parametrize("table", [
    f"keyedTable(`k, {ROWS})",
    f"indexedTable(`k, {ROWS})",
    f"latestKeyedTable(`k, `t, {ROWS})",
    f"keyedStreamTable(`k, {ROWS})",
])
@pytest.mark.parametrize("item, want", [("[1, 3]", [True, False]), ("2", True), ("3", False)])
def test_in_looks_up_the_keys_of_a_keyed_table(table, item, want):
    got = tv._global_exec(f"{item} in {table}")
    assert (got.to_list() if isinstance(want, list) else got.to_python()) == want


@pytest.mark.parametrize("script, message", [
    (f"1 in {ROWS}", r"operand of type"),
    ('1 in keyedTable(["k", "v"], table([1, 2] as k, [3, 4] as v))',
     r"^in: the table is keyed by 2 columns; in looks up the keys of a table keyed by one column"),
])
def test_in_refuses_a_table_without_one_key_column(script, message):
    with pytest.raises(Exception, match=message):
        tv._global_exec(script)


def test_a_decimal_key_of_another_scale_names_the_scales():
    s = tv.Session()
    s.exec('d = dict("DECIMAL32", "DOUBLE")')
    with pytest.raises(Exception, match=r"a key of DECIMAL32 at scale 2 has no exact value among the dictionary's DECIMAL32 keys at scale 0"):
        s.exec("d[decimal32(1.25, 2)] = 1.0")
