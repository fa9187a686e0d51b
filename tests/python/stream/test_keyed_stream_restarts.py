"""Persisted keyed stream tables over restarts of the runtime on the same
home: a random run of batches, with rows purged from the cache, checked
against a model of the keys (and latest times) taken; after each restart
the table recovered from its log refuses the same rows as before."""
import pytest

SCRIPT = """
import random
import _tervanecpp as tv

kind, home, seed = %r, %r, %d
rng = random.Random(seed)
latest = kind.startswith("latest")
time = "`t, " if latest else ""

def make():
    st = tv._global_exec(kind + '(`k, ' + time + '1:0, ["k", "t", "v"], ["SYMBOL", "LONG", "DOUBLE"])')
    tv._share(st, "restarted")
    st.enable_persistence(asyn_write=False, cache_size=rng.choice([1, 2, 5]))
    return st

taken = {}  # key -> latest time taken
total = 0
tv.tv_init(["-home", home])
st = make()
for restart in range(6):
    for _ in range(rng.randint(1, 6)):
        n = rng.randint(1, 8)
        keys = ["K%%d" %% rng.randint(0, 15) for _ in range(n)]
        times = [rng.randint(0, 40) for _ in range(n)]
        tv._tableInsert(st, keys, times, [1.0] * n)
        for k, t in zip(keys, times):
            if k not in taken or (latest and t > taken[k]):
                taken[k] = t
                total += 1
        assert st.info.total_rows == total, (restart, st.info.total_rows, total)
    tv.tv_uninit()
    tv.tv_init(["-home", home])
    st = make()
    assert st.info.total_rows == total, ("recovered", restart, st.info.total_rows, total)
    known = tv._global_exec("exec k from table(symbol(" + repr(sorted(taken)).replace("'", '"') + ") as k) where k in restarted")
    assert sorted(known.to_list()) == sorted(taken), restart
tv.tv_uninit()
print("ok", total)
"""


@pytest.mark.parametrize("seed", [1, 2])
@pytest.mark.parametrize("kind", ["keyedStreamTable", "latestKeyedStreamTable"])
def test_restarts_keep_every_key_taken(run_python, tmp_path, kind, seed):
    done = run_python(SCRIPT % (kind, str(tmp_path), seed))
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("ok")
