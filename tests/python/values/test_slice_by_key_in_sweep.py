"""sliceByKey and `in` share one rule over every key type: a probe finds a
row exactly when `in` says its key is there, and is refused exactly when
`in` refuses it. NULL (VOID) compares with every key type."""
import pytest

import _tervanecpp as tv

# (key column type, two distinct keys as the script writes them)
KEY_TYPES = {
    "CHAR": ("'a'", "'b'"),
    "SHORT": ("short(1)", "short(2)"),
    "INT": ("1", "2"),
    "LONG": ("long(1)", "long(2)"),
    "STRING": ('"a"', '"b"'),
    "SYMBOL": ("`a", "`b"),
    "DATE": ("2024.01.01", "2024.01.02"),
    "MONTH": ("2024.01M", "2024.02M"),
    "TIME": ("09:00:00.000", "09:00:01.000"),
    "MINUTE": ("09:00m", "09:01m"),
    "SECOND": ("09:00:00", "09:00:01"),
    "DATETIME": ("2024.01.01T09:00:00", "2024.01.01T09:00:01"),
    "TIMESTAMP": ("2024.01.01T09:00:00.000", "2024.01.01T09:00:00.001"),
    "NANOTIME": ("09:00:00.000000000", "09:00:00.000000001"),
    "NANOTIMESTAMP": ("2024.01.01T09:00:00.000000000", "2024.01.01T09:00:00.000000001"),
    "DATEHOUR": ("datehour(2024.01.01T09:00:00)", "datehour(2024.01.01T10:00:00)"),
    "UUID": ('uuid("5d212a78-cc48-e3b1-4235-b4d91473ee87")', 'uuid("5d212a78-cc48-e3b1-4235-b4d91473ee88")'),
    "IPADDR": ('ipaddr("192.168.1.1")', 'ipaddr("192.168.1.2")'),
    "INT128": ('int128("e1671797c52e15f763380b45e841ec32")', 'int128("e1671797c52e15f763380b45e841ec33")'),
}

# Probes of other kinds given to every key type.
OTHER_PROBES = ["NULL", "[NULL]", "1", "1.5", '"a"', "`a", "2024.01.01", "2024.01.01T09:00:00"]


def cases():
    for name, (first, second) in KEY_TYPES.items():
        for probe in [first, second, "[%s, %s]" % (first, second)] + OTHER_PROBES:
            yield name, probe


@pytest.fixture(scope="module")
def session():
    return tv.Session()


@pytest.mark.parametrize("null_key", [False, True], ids=["keys", "keys and a null key"])
@pytest.mark.parametrize("key_type, probe", list(cases()))
def test_slice_by_key_agrees_with_in(session, key_type, probe, null_key):
    first, _ = KEY_TYPES[key_type]
    session.exec("ks = [%s]" % first)
    if null_key:
        session.exec("ks.append!(NULL)")
    session.exec("K = keyedTable(`k, table(ks as k, til(size(ks)) as v))")
    try:
        member = session.exec("%s in K" % probe)
    except RuntimeError:
        with pytest.raises(RuntimeError, match="sliceByKey: keys of type .* as `in` refuses them"):
            session.exec("sliceByKey(K, %s)" % probe)
        return
    found = member.to_list() if hasattr(member, "to_list") else [member.to_python()]
    rows = session.exec("sliceByKey(K, %s)" % probe).to_pandas()
    assert len(rows) == sum(bool(m) for m in found), (member, rows)
