"""Dictionaries and sets filled from scripts a batch at a time, as a user
fills them: slices of keys assigned to slices of values, keys erased and
given again; keys() keeps insertion order and every value is the last set."""
import pytest

import _tervanecpp as tv


@pytest.fixture(scope="module")
def session():
    return tv.Session()


@pytest.mark.parametrize("make", ['dict(`{t}, `LONG)', 'syncDict(`{t}, `LONG)'])
@pytest.mark.parametrize("key_type, to_key", [("LONG", lambda i: i * 7 - 1000),
                                              ("STRING", lambda i: str(i * 7) if i % 4 else "")])
def test_batches_erases_and_reinserts(session, make, key_type, to_key):
    n = 30000
    keys = "til(%d) * 7 - 1000" % n if key_type == "LONG" else \
        'iif(til({n}) % 4 == 0, "", string(til({n}) * 7))'.format(n=n)
    # Index 0 and every multiple of 4 are the empty key for STRING: one key.
    session.exec("gk = %s; gv = til(%d); gd = %s; 0" % (keys, n, make.format(t=key_type)))
    session.exec("for (b in 0:%d) { s = b * 1000; e = s + 1000; gd[gk[s:e]] = gv[s:e] }; 0" % (n // 1000))
    model = {}
    for i in range(n):
        model[to_key(i)] = i
    # A third of the keys erased a slice at a time, then a few given again.
    session.exec("for (b in 0:%d) { s = b * 3000; e = s + 1000; erase!(gd, gk[s:e]) }; 0" % (n // 3000))
    for b in range(n // 3000):
        for i in range(b * 3000, b * 3000 + 1000):
            model.pop(to_key(i), None)
    session.exec("gd[gk[0:500]] = -gv[0:500]; 0")
    for i in range(500):
        model[to_key(i)] = -i
    got_keys = session.exec("keys(gd)").to_list()
    got_values = session.exec("values(gd)").to_list()
    assert list(got_keys) == list(model.keys())
    assert list(got_values) == list(model.values())
    assert session.exec("size(gd)").to_python() == len(model)


def test_set_of_a_vector_with_repeats_and_membership(session):
    session.exec('gs = set(string(join(til(20000), 10000 + til(20000)))); 0')
    assert session.exec("size(gs)").to_python() == 30000
    assert session.exec('"29999" in gs').to_python() is True
    assert session.exec('"30000" in gs').to_python() is False
    assert list(session.exec("keys(gs)[19998:20002]").to_list()) == ["19998", "19999", "20000", "20001"]
