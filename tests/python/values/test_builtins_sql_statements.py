"""The update and delete statements on in-memory tables, and sqlUpdate /
sqlDelete that build them as code, against pandas `.loc` assignment and
boolean-mask deletes; syncDict, a dictionary safe for several threads."""
import threading

import numpy as np
import pandas as pd
import pytest

import _tervanecpp as tv


class Bench:
    """A session holding t, and t's rows as a DataFrame."""

    def __init__(self, session, df):
        self.session, self.df = session, df

    def exec(self, *args):
        return self.session.exec(*args)


@pytest.fixture
def s():
    session = tv.Session()
    rng = np.random.default_rng(7)
    n = 2500  # past two 1024-row blocks
    df = pd.DataFrame({"sym": rng.choice(["a", "b", "c"], n), "x": rng.integers(0, 100, n).astype(np.int64),
                       "y": rng.normal(size=n)})
    session.exec("t = table(sym, x, y)", {"sym": df.sym.to_numpy(), "x": df.x.to_numpy(), "y": df.y.to_numpy()})
    return Bench(session, df)


def frame(s):
    return s.exec("t").to_pandas()


@pytest.mark.parametrize("statement,change", [
    ("update t set y = y * 2 where x > 50", lambda d: d.assign(y=np.where(d.x > 50, d.y * 2, d.y))),
    ("update t set y = 0.0, x = x + 1", lambda d: d.assign(y=0.0, x=d.x + 1)),
    # a value per updated row, computed over those rows only
    ('update t set y = cumsum(x) where sym == "b"',
     lambda d: d.assign(y=np.where(d.sym == "b", d.x.where(d.sym == "b", 0).cumsum(), d.y))),
    ('update t set z = x * 1.5 where sym == "a"', lambda d: d.assign(z=np.where(d.sym == "a", d.x * 1.5, np.nan))),
    ('<update t set y = -y where sym != "c">', lambda d: d.assign(y=np.where(d.sym != "c", -d.y, d.y))),
])
def test_update_statement_agrees_with_pandas(s, statement, change):
    expected = change(s.df.copy())
    if statement.startswith("<"):
        s.exec("eval(" + statement + ")")
    else:
        s.exec(statement)
    got = frame(s)
    pd.testing.assert_frame_equal(got[expected.columns], expected, check_dtype=False)


@pytest.mark.parametrize("statement,keep", [
    ("delete from t where x < 30 or y > 1", lambda d: ~((d.x < 30) | (d.y > 1))),
    ('delete from t where sym == "zz"', lambda d: d.x == d.x),
    ("delete from t", lambda d: d.x != d.x),
])
def test_delete_statement_agrees_with_pandas(s, statement, keep):
    expected = s.df[keep(s.df)].reset_index(drop=True)
    s.exec(statement)
    pd.testing.assert_frame_equal(frame(s), expected, check_dtype=False)


def test_sql_update_and_delete_build_code_that_eval_runs(s):
    s.exec('eval(sqlUpdate(t, sqlColAlias(<x * 10>, "x"), , <sym == "a">))')
    d = s.df
    np.testing.assert_array_equal(frame(s).x, np.where(d.sym == "a", d.x * 10, d.x))
    # by name, with two conditions joined by and
    s.exec('eval(sqlDelete("t", [<sym == "a">, <100 < x>]))')
    expected = np.where(d.sym == "a", d.x * 10, d.x)
    assert len(frame(s)) == int((~((d.sym == "a") & (expected > 100))).sum())
    assert "delete from t where 1 < x" in str(s.exec('sqlDelete("t", <1 < x>)'))


def test_statements_keep_variables_named_update_and_delete():
    s = tv.Session()
    s.exec("update = 3; delete = 4")
    assert s.exec("update + delete").to_python() == 7


@pytest.mark.parametrize("script,message", [
    ("update t set y = [1, 2, 3]", "update: the value for y must be a scalar or one value per row"),
    ("update t set x = 1 where 1", "update: the where condition must give one BOOL per row"),
    ('st = streamTable(10:0, ["a"], ["INT"]); update st set a = 1', "the rows of a stream table cannot change"),
    ("delete from t where x", "delete: the where condition must give one BOOL per row"),
    ("sqlUpdate(t, <x + 1>)", "sqlUpdate: each update must be an expression named by the column it sets"),
    ('sqlUpdate(t, sqlColAlias(<x>, "x"), , , <sym>)', "sqlUpdate: contextBy is not supported"),
    ("sqlDelete(1)", "sqlDelete: the table must be a table or the name of one"),
])
def test_statement_errors(s, script, message):
    with pytest.raises(RuntimeError, match=message):
        s.exec(script)


def test_sync_dict_is_a_dictionary_safe_for_several_threads():
    s = tv.Session()
    s.exec('d = syncDict("STRING", "LONG")')
    s.exec('d["a"] = 1; d["b"] = 2')
    assert s.exec("d").to_dict() == {"a": 1, "b": 2}
    assert s.exec('d2 = syncDict(["x", "y"], [1.5, 2.5]); d2["y"]').to_python() == 2.5
    # ploop over the engine's worker threads, each adding to shared counters
    s.exec('c = syncDict("INT", "LONG")')
    s.exec("ploop(def(k){ dictUpdate!(c, add, k % 7, 1); return 0 }, seq(0, 69999))")
    assert s.exec("c").to_dict() == {k: 10000 for k in range(7)}
    # Python threads writing at once (from Python a wrapper shares the
    # engine's dictionary; a script's name would hold a copy of its own)
    s.exec('p = syncDict("INT", "INT")')
    d = s.exec("p")

    def writer(base):
        for i in range(200):
            tv._dictUpdate_(d, tv._add, tv.Int(base + i), tv.Int(i))

    threads = [threading.Thread(target=writer, args=(k * 1000,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(s.exec("keys(p)").to_list()) == 800
    with pytest.raises(RuntimeError, match="syncDict: "):
        s.exec('syncDict("STRING", "NOPE")')
