"""Walking and reading engine dictionaries: iteration, items(), keys(),
values() and d[key] give the dictionary's entries in key order, follow
changes made between and during walks, leave objects handed out earlier as
they were, and cost about what a Python dict of the same size costs."""
import gc
import random
import weakref

import pytest

import _tervanecpp as tv


def native(obj):
    return obj.to_python() if isinstance(obj, tv.Scalar) else obj.to_dict()


def walk(d, how):
    if how == "iter":
        return [native(k) for k in d]
    if how == "keys":
        return [native(k) for k in d.keys()]
    if how == "values":
        return [native(v) for v in d.values()]
    return [(native(k), native(v)) for k, v in d.items()]


def remaining(it):
    """The rest of an iteration stepped by next() (an items iterator has no __iter__)."""
    rest = []
    while True:
        try:
            rest.append(next(it))
        except StopIteration:
            return rest


def expected(plain, how):
    return {"iter": list(plain), "keys": list(plain), "values": list(plain.values()),
            "items": list(plain.items())}[how]


HOWS = ["iter", "keys", "values", "items"]
CONTENTS = [
    {"b": 2.5, "a": 1.0, "c": -3.0},                     # STRING -> DOUBLE, not sorted
    {3: 30, 1: 10, 2: 20},                               # INT -> INT
    {"x": {"close": 1.5}, "y": {"close": 2.5}},          # STRING -> ANY (dictionaries)
]


@pytest.mark.parametrize("how", HOWS)
@pytest.mark.parametrize("plain", CONTENTS)
def test_walks_give_the_entries_in_key_order_again_and_again(plain, how):
    d = tv.Dictionary.from_dict(plain)
    assert walk(d, how) == expected(plain, how)
    assert walk(d, how) == expected(plain, how)  # the second walk hands out the kept objects
    assert len(d.keys()) == len(d.values()) == len(plain)


@pytest.mark.parametrize("how", HOWS)
def test_walks_follow_changes_made_between_them(how):
    d = tv.Dictionary.from_dict({"a": 1, "b": 2})
    walk(d, how)
    d["c"] = 3
    d["a"] = 10
    assert walk(d, how) == expected({"a": 10, "b": 2, "c": 3}, how)


def test_a_dictionary_changed_during_a_walk_goes_on_over_the_keys_it_started_with():
    d = tv.Dictionary.from_dict({"a": 1, "b": 2, "c": 3})
    # Keys: those at the start. Items and values: each key's value at its step.
    keys, items, values = iter(d), iter(d.items()), iter(d.values())
    assert [native(next(keys)), native(next(items)[1]), native(next(values))] == ["a", 1, 1]
    d["b"] = 20
    d["z"] = 26
    assert [native(k) for k in keys] == ["b", "c"]
    assert [(native(k), native(v)) for k, v in remaining(items)] == [("b", 20), ("c", 3)]
    assert [native(v) for v in values] == [20, 3]
    # A fresh walk sees the dictionary as it is now.
    assert walk(d, "items") == [("a", 1), ("b", 20), ("c", 3), ("z", 26)]


def test_text_keys_give_one_str_per_key_while_the_keys_stay():
    d = tv.Dictionary.from_dict({"S0001": 1.0, "\u00e9t\u00e9": 2.0})
    first = [k.to_python() for k in d]
    again = [k.to_python() for k, _ in d.items()]
    assert first == ["S0001", "\u00e9t\u00e9"] and all(a is b for a, b in zip(first, again))
    d["S0001"] = 5.0  # a value changed: the keys are the same
    assert [k.to_python() for k in d.keys()] == first
    d["S0002"] = 3.0
    assert [k.to_python() for k in d] == ["S0001", "\u00e9t\u00e9", "S0002"]


def test_objects_handed_out_earlier_keep_what_they_were():
    d = tv.Dictionary.from_dict({"a": 1.5, "b": 2.5})
    first = d["a"]
    pairs = list(d.items())
    keys = d.keys()
    d["a"] = 9.5
    d["c"] = 3.5
    assert first.to_python() == 1.5 and native(pairs[0][1]) == 1.5
    assert d["a"].to_python() == 9.5 and native(next(iter(d.values()))) == 9.5
    assert len(keys) == 3 and [native(k) for k in keys] == ["a", "b", "c"]  # a view, not a copy


def test_reads_by_key_give_the_stored_objects_and_fall_back_for_other_indexes():
    d = tv._global_exec('d = dict(`STRING, `ANY); d["bar"] = dict(["close"], [1.5]); d["n"] = 7; d')
    bar = d["bar"]
    assert d["bar"] is bar  # kept, while the entry stays the same object
    bar["close"] = 4.5  # a write through a read value is a write into the stored object
    assert d["bar"] is bar and d["bar"]["close"].to_python() == 4.5
    assert d["missing"].is_null()
    assert d["n"].to_python() == 7
    ints = tv.Dictionary.from_dict({1: 2.5, 2: 3.5})
    assert ints[1].to_python() == 2.5 and ints[5].is_null()
    with pytest.raises(tv.ProgrammingError, match="^Invalid Index for method __getitem__"):
        d[[1, 2]]


TEXT_KEYED = {
    "STRING": 'd = dict(`STRING, `ANY)',
    "SYMBOL": 'd = dict(`SYMBOL, `ANY)',
    "synchronized": 'd = syncDict(`STRING, `ANY)',
}


@pytest.mark.parametrize("kind", sorted(TEXT_KEYED))
def test_reads_by_a_text_key_agree_with_the_engine_for_every_text_keyed_dictionary(kind):
    d = tv._global_exec(TEXT_KEYED[kind] + '; d["a"] = 1.5; d["é"] = "text"; d["n"] = int(NULL); d')
    reads = {key: d[key] for key in ("a", "é", "n", "missing", "")}
    assert reads["a"].to_python() == 1.5 and reads["é"].to_python() == "text"
    assert isinstance(reads["n"], tv.Int) and reads["n"].is_null()  # a stored null
    assert reads["missing"].is_null() and reads[""].is_null()  # absent keys read as null
    assert d["a"] is reads["a"]  # kept while the entry stays
    tv._global_exec('d["a"] = 2.5; erase!(d, "é")')
    assert d["a"].to_python() == 2.5 and d["é"].is_null()


def test_reads_by_many_text_keys_given_as_new_str_objects_each_time():
    plain = {"k%02d" % i: float(i) for i in range(20)}
    d = tv.Dictionary.from_dict(plain)
    first = {k: d[k] for k in plain}
    for k in plain:
        again = d["".join(list(k))]  # an equal str, not the same object
        assert again is first[k] and again.to_python() == plain[k]
    assert d["k99"].is_null()
    d["k03"] = 33.0  # a change: every read looks again
    assert d["k03"].to_python() == 33.0 and d["k15"].to_python() == 15.0
    assert d["".join(["k", "03"])].to_python() == 33.0


def test_element_objects_go_with_their_dictionary():
    d = tv.Dictionary.from_dict({"a": tv.Dictionary.from_dict({"x": 1}), "b": 2})
    refs = [weakref.ref(v) for v in d.values()] + [weakref.ref(d["a"])]
    gc.collect()
    assert all(ref() is not None for ref in refs)  # kept with the dictionary
    del d
    gc.collect()
    assert [ref() for ref in refs] == [None, None, None]


def test_objects_kept_with_a_dictionary_the_engine_lets_go_are_gone_when_its_call_returns():
    kept = []

    def read(d):
        kept.append(weakref.ref(d["a"]))  # kept with the engine's dictionary
        return 0

    run = tv._global_exec('def (f) { for (i in 0:3) { d = dict(`STRING, `DOUBLE); d["a"] = 1.5; f(d) }; return 0 }')
    assert run(tv.FunctionDef(read, name="read")).to_python() == 0
    assert len(kept) == 3 and [ref() for ref in kept] == [None, None, None]


def test_a_dictionary_holding_itself_is_walked_and_let_go():
    d = tv._global_exec('d = dict(`STRING, `ANY); d["me"] = 1; d')
    d["me"] = d
    ((key, value),) = list(d.items())
    assert native(key) == "me" and isinstance(value, tv.Dictionary)
    assert [native(k) for k in d["me"]] == ["me"]


def test_unpacking_items_hands_out_the_kept_parts_through_iterators_outside_the_collector():
    d = tv.Dictionary.from_dict({"k%02d" % i: float(i) for i in range(20)})
    keys, values = list(d.keys()), list(d.values())
    pairs = list(d.items())
    # More iterators alive at once than a walk needs, each on its own.
    iterators = [iter(pair) for pair in pairs * 3]
    assert not any(gc.is_tracked(it) for it in iterators)
    assert [next(it) for it in iterators[:20]] == keys
    for it, key, value in zip(iterators, keys * 3, values * 3):
        assert list(it) in ([value], [key, value])
        assert list(it) == [] and next(it, None) is None and iter(it) is it
    del iterators
    for pair, key, value in zip(d.items(), keys, values):
        k, v = pair
        assert k is key and v is value
    # An iterator keeps its item, and with it the parts, once nothing else does.
    it = iter(pairs[0])
    item = weakref.ref(pairs[0])
    del d, pairs, pair
    gc.collect()
    assert item() is not None
    assert [p.to_python() for p in it] == ["k00", 0.0]
    del it
    gc.collect()
    assert item() is None


def test_views_and_iterators_cannot_be_made_from_python_and_refuse_empty_wrappers():
    d = tv.Dictionary.from_dict({"a": 1})
    for view in (d.keys(), d.values()):
        with pytest.raises(TypeError):
            type(view)()
    with pytest.raises(TypeError):
        type(iter(d))()
    it = iter(d)
    assert iter(it) is it
    for call in (lambda: tv.Dictionary().keys(), lambda: tv.Dictionary().values()):
        with pytest.raises(tv.InterfaceError, match=r"^Invalid Reference of Object\.$"):
            call()


@pytest.mark.parametrize("how", ["iter", "items", "keys", "values", "d[key]"])
def test_walks_and_reads_again_make_no_objects(how):
    # A walk after the first hands out the objects the first made, so it
    # costs what a Python dict's walk costs (bench/convert/bench_dictionary_access.py
    # measures it); a walk that made its objects anew would give new ones.
    n = 2000
    plain = {"S%05d" % i: {"close": float(i), "volume": i} for i in range(n)}
    engine = tv.Dictionary.from_dict({k: tv.Dictionary.from_dict(v) for k, v in plain.items()})
    values = list(engine.values())
    walk = {
        "iter": lambda: list(engine),
        "items": lambda: [x for kv in engine.items() for x in kv],
        "keys": lambda: list(engine.keys()),
        "values": lambda: list(engine.values()),
        "d[key]": lambda: [v["close"] for v in values],
    }[how]
    first = walk()
    gc.collect()
    again = walk()
    assert len(again) == len(first) >= n
    assert all(a is b for a, b in zip(first, again))


# ---- walks of one part, and the parts made by earlier walks ---------------------------------

def _engine_calls():
    # The engine's built-ins called from Python change the dictionary the
    # wrapper shares (a script function would change a copy of its own).
    return tv._erase_, tv._clear_


def _change(d, op, key, value, calls):
    erase, clear = calls
    if op == "set":
        d[key] = value
    elif op == "erase":
        erase(d, key)
    elif op == "refill":  # cleared and set again with the same keys, new value objects
        plain = {k.to_python(): v.to_python() for k, v in d.__copy__().items()}
        clear(d)
        for k, v in plain.items():
            d[k] = v + value
    elif op == "clear":
        clear(d)


def test_walks_of_one_part_at_a_time_agree_with_a_first_walk_of_a_copy():
    # A copy has no element objects: its walk makes all of them. The walked
    # dictionary keeps the parts of earlier walks, each made when first asked
    # for, and must give the same entries after any change between walks.
    import random
    rng = random.Random(7)
    calls = _engine_calls()
    d = tv.Dictionary.from_dict({"k%d" % i: float(i) for i in range(6)})
    for step in range(400):
        how = rng.choice(HOWS)
        assert walk(d, how) == walk(d.__copy__(), how), (step, how)
        op = rng.choice(["set", "set", "erase", "refill", "clear", "none", "none"])
        _change(d, op, "k%d" % rng.randrange(9), float(rng.randrange(100)), calls)


def test_walks_of_keys_values_and_items_share_their_objects_and_a_changed_value_leaves_the_others():
    d = tv._global_exec('d = dict(`STRING, `ANY); d["a"] = dict(["x"], [1]); d["b"] = dict(["x"], [2]); d')
    keys = list(d.keys())
    values = list(d.values())
    pairs = [(k, v) for k, v in d.items()]
    assert [k for k, _ in pairs] == keys and all(a is b for (a, _), b in zip(pairs, keys))
    assert all(a is b for (_, a), b in zip(pairs, values))
    d["a"] = 5  # a value changed: the keys stay the same objects, the value is new
    again = [(k, v) for k, v in d.items()]
    assert all(a is b for (a, _), b in zip(again, keys))
    assert again[1][1] is values[1] and again[0][1] is not values[0] and again[0][1].to_python() == 5
    assert native(pairs[0][1]) == {"x": 1}  # the pair handed out before keeps its value


# A value of each form a dictionary holds, and the class it is walked as.
EVERY_FORM = ('wf = dict(`STRING, `ANY); wf["v"] = [1.0, 2.0]; wf["p"] = 1:3; wf["m"] = matrix([1,2],[3,4]); '
              'wf["s"] = set([1,2]); wf["d"] = dict(["x"], [1]); wf["a"] = [1, "x"]; wf["n"] = 5; wf["f"] = 2.5; '
              'wf["t"] = table([1] as c); wf')
FORM_CLASSES = {"v": tv.Vector, "p": tv.Pair, "m": tv.Matrix, "s": tv.Set, "d": tv.Dictionary, "a": tv.AnyVector,
                "n": tv.Int, "f": tv.Double, "t": tv.Table}
FIRST_VALUE_WALKS = {
    "items": lambda d: {native(k): v for k, v in d.items()},
    "keys, then values": lambda d: dict(zip([native(k) for k in d.keys()], d.values())),
}


@pytest.mark.parametrize("first", sorted(FIRST_VALUE_WALKS))
def test_values_of_every_form_are_kept_while_written_through_until_replaced(first):
    d = tv._global_exec(EVERY_FORM)
    texts = {k: str(v) for k, v in FIRST_VALUE_WALKS["items"](d.__copy__()).items()}
    values = FIRST_VALUE_WALKS[first](d)
    assert {k: type(v) for k, v in values.items()} == FORM_CLASSES
    assert {k: str(v) for k, v in values.items()} == texts
    again = FIRST_VALUE_WALKS["items"](d)
    assert all(again[k] is values[k] for k in FORM_CLASSES)
    # Writes through two of them change the stored values; one is replaced.
    values["v"][0] = 9.0
    values["d"]["x"] = 2
    d["s"] = tv._global_exec("set([5])")
    after = FIRST_VALUE_WALKS["items"](d)
    assert {k for k in FORM_CLASSES if after[k] is not values[k]} == {"s"}
    assert str(after["v"]) == "[9,2]" and after["d"].to_dict() == {"x": 2} and after["s"].to_set() == {5}
    assert {k: type(v) for k, v in after.items()} == FORM_CLASSES


def _bars(n=6):
    return tv.Dictionary.from_dict({"k%d" % i: tv.Dictionary.from_dict({"x": i}) for i in range(n)})


# What happens after the first two steps of a first walk of items(), and
# whether the dictionary is unchanged by it.
DURING_A_FIRST_WALK = {
    "nothing": (lambda d, v: None, True),
    "a walk of the items": (lambda d, v: [(k, w) for k, w in d.items()], True),
    "a walk of the keys": (lambda d, v: list(d.keys()), True),
    "a walk of the values": (lambda d, v: list(d.values()), True),
    "a read by key": (lambda d, v: d["k4"], True),
    "a write through the value": (lambda d, v: v.__setitem__("x", 99), True),
    "a value set": (lambda d, v: d.__setitem__("k3", tv.Dictionary.from_dict({"x": 30})), False),
    "a key erased": (lambda d, v: _engine_calls()[0](d, "k4"), False),
}


@pytest.mark.parametrize("during", sorted(DURING_A_FIRST_WALK))
def test_a_first_walk_of_items_gives_the_same_entries_and_objects_whatever_happens_during_it(during):
    act, unchanged = DURING_A_FIRST_WALK[during]
    d = _bars()
    it = iter(d.items())
    first = [tuple(next(it)), tuple(next(it))]
    nested = act(d, first[1][1])
    model = {"k%d" % i: {"x": i} for i in range(6)}
    if during == "a value set":
        model["k3"] = {"x": 30}
    if during == "a key erased":
        del model["k4"]
    if during == "a write through the value":
        model["k1"] = {"x": 99}
    # The walk goes on over the keys it started with, each value as it is then
    # (a null for the key erased).
    rest = [tuple(item) for item in remaining(it)]
    assert [(native(k), native(v)) for k, v in rest] == [(k, model.get(k)) for k in ["k2", "k3", "k4", "k5"]]
    again = {native(k): (k, v) for k, v in d.items()}
    assert {k: native(v) for k, (_, v) in again.items()} == model
    # The objects handed out first are handed out again.
    assert again["k0"][0] is first[0][0] and again["k0"][1] is first[0][1] and again["k1"][0] is first[1][0]
    assert again["k1"][1] is first[1][1]
    if during == "a walk of the items":
        assert all(again[native(k)][0] is k and again[native(k)][1] is v for k, v in nested)
    if unchanged:
        assert all(again[native(k)][1] is v for k, v in d.items())
    if unchanged:  # the rest of the walk, too
        assert all(again[native(k)][0] is k and again[native(k)][1] is v for k, v in rest)


def test_a_first_walk_of_items_let_go_early_leaves_the_rest_to_the_next_walk():
    d = _bars()
    it = iter(d.items())
    k0, v0 = next(it)
    del it
    pairs = [tuple(item) for item in d.items()]
    assert pairs[0][0] is k0 and pairs[0][1] is v0
    assert [(native(k), native(v)) for k, v in pairs] == [("k%d" % i, {"x": i}) for i in range(6)]
    assert [k for k, _ in pairs] == list(d.keys()) and [v for _, v in pairs] == list(d.values())


def test_values_walked_while_the_dictionary_changes_go_on_over_the_keys_they_started_with():
    calls = _engine_calls()
    d = tv.Dictionary.from_dict({"a": 1, "b": 2, "c": 3})
    list(d.keys())  # the key objects are kept; the values are not made yet
    values = iter(d.values())
    assert native(next(values)) == 1
    calls[0](d, "b")  # erased: its step reads a null of the value type
    d["c"] = 30
    rest = list(values)
    assert rest[0].is_null() and native(rest[1]) == 30 and len(rest) == 2


@pytest.mark.parametrize("plain", [{"a": 1, "b": 2, "c": 3}, {10: 1, 20: 2, 30: 3}], ids=["STRING", "INT"])
@pytest.mark.parametrize("change", ["value", "removed", "cleared", "added", "walked before"])
def test_a_values_walk_finds_its_keys_after_the_key_set_changes(plain, change):
    erase, clear = _engine_calls()
    d = tv.Dictionary.from_dict(plain)
    a, b, c = list(plain)
    if change == "walked before":
        list(d.keys())  # the walk below then reads the keys the dictionary keeps
    values = iter(d.values())
    assert native(next(values)) == 1
    if change == "value":
        d[b] = 20
    elif change == "removed":
        erase(d, c)
    elif change == "cleared":
        clear(d)
    elif change == "added":
        d[a * 2] = 99
        d[b] = 21
    else:
        d[c] = 30
    rest = [None if v.is_null() else native(v) for v in values]
    # Each step gives the value of the key the walk started with, as it is now.
    expected = {"value": [20, 3], "removed": [2, None], "cleared": [None, None], "added": [21, 3],
                "walked before": [2, 30]}[change]
    assert rest == expected


def observe_item(item):
    """What a user sees of an item, each read through another way in."""
    def outcome(read):
        try:
            return read()
        except Exception as e:  # the two forms must fail alike
            return (type(e), str(e))

    return [
        type(item), str(item), repr(item), len(item), outcome(lambda: str(item[0])), outcome(lambda: str(item[1])),
        outcome(lambda: repr(item.to_list())), tv._typestr(item).to_python(), outcome(lambda: hash(item)),
        str(item.type), str(item.form), str(item.__copy__()), outcome(lambda: item.__setitem__(0, "z")),
    ]


FIRST_READS = {
    "repr": repr,
    "len": len,
    "index": lambda item: item[1],
    "engine call": lambda item: tv._typestr(item),
    "write": lambda item: pytest.raises(tv.ProgrammingError, item.__setitem__, 1, 0.0),
    "copy": lambda item: item.__copy__(),
}


@pytest.mark.parametrize("first", sorted(FIRST_READS))
def test_items_read_first_any_way_are_the_pairs_of_their_key_and_value(first):
    # Items are handed out before their engine pair is made: whatever reads
    # one first, it is the read-only [key, value] pair, as a pair made
    # eagerly from the same key and value reads.
    rng = random.Random(7)
    nested = tv.Dictionary.from_dict({"x": 1})
    values = [rng.random(), None, rng.randint(-9, 9), "t%d" % rng.randint(0, 99), nested,
              tv.Vector.from_list([1.5, None], type="DOUBLE")]
    d = tv.Dictionary.from_dict({"k%d" % i: values[i % len(values)] for i in range(24)})
    for item in d.items():
        FIRST_READS[first](item)
        eager = tv.AnyVector.from_list([item[0], item[1]])
        seen, expected = observe_item(item), observe_item(eager)
        # The eager pair is writable, the item not: the write is refused.
        assert seen[-1][0] is tv.ProgrammingError and "read-only" in seen[-1][1]
        assert seen[:-1] == expected[:-1]
        (k, v), (k2, v2) = item, item
        assert k is k2 and v is v2 and str(k) == seen[4] and str(v) == seen[5]


def observe_key(key):
    """What a user sees of a STRING key, each read through another way in."""
    return [
        type(key), str(key), repr(key), key.to_python(), hash(key), key == tv.String(str(key)), key.is_null(),
        str(key.type), str(key.form), tv._typestr(key).to_python(), str(key.__copy__()), len(key),
    ]


KEY_FIRST_READS = {
    "str": str,
    "to_python": lambda key: key.to_python(),
    "hash": hash,
    "equality": lambda key: key == "x",
    "engine call": lambda key: tv._typestr(key),
    "copy": lambda key: key.__copy__(),
    "null test": lambda key: key.is_null(),
}


@pytest.mark.parametrize("first", sorted(KEY_FIRST_READS))
def test_text_keys_read_first_any_way_are_the_strings_of_their_text(first):
    # A walk hands out STRING keys before their engine scalar is made: read
    # first any way, a key is the String made eagerly from its text, and it
    # stays that text once the dictionary's keys change.
    texts = ["S0001", "\u00e9t\u00e9 \u4e2d\u6587", "a key longer than the short-text buffer", "x"]
    d = tv.Dictionary.from_dict({t: float(i) for i, t in enumerate(texts)})
    for how in ("keys", "items"):
        keys = list(d.keys()) if how == "keys" else [k for k, _ in d.items()]
        for key, text in zip(keys, texts):
            KEY_FIRST_READS[first](key)
            assert observe_key(key) == observe_key(tv.String(text))
    keys = list(d)
    tv._clear_(d)
    d["new"] = 1.0
    assert [k.to_python() for k in keys] == texts and [k.to_python() for k in d] == ["new"]


def observe_value(value):
    """What a user sees of a DOUBLE value, each read through another way in."""
    return [
        type(value), str(value), repr(value), value.to_python() if not value.is_null() else None, hash(value),
        value.is_null(), str(value.type), str(value.form), tv._typestr(value).to_python(), str(value.__copy__()),
        str(value + 1), value == 0.0,
    ]


def test_double_values_walked_are_the_stored_numbers_and_follow_changes_by_number():
    # A walk holds DOUBLE values as numbers, the engine scalar made when first
    # read: read first any way, each is what d[key] (the stored scalar) gives.
    d = tv._global_exec('d = dict(`STRING, `DOUBLE); d["z"] = 0.0; d["m"] = -0.0; d["n"] = NULL; '
                        'd["b"] = 1.5e300; d["s"] = -2.25; d')
    plain = {"z": 0.0, "m": -0.0, "n": None, "b": 1.5e300, "s": -2.25}
    for first in (str, repr, hash, lambda v: v.is_null(), lambda v: tv._typestr(v), lambda v: v.__copy__()):
        for how, value_of in (("values", lambda: list(d.__copy__().values())),
                              ("items", lambda: [v for _, v in d.__copy__().items()])):
            values = value_of()
            for key, value in zip(plain, values):
                first(value)
                assert observe_value(value) == observe_value(d[key]), (how, key)
    walked = list(d.values())
    assert [None if v.is_null() else v.to_python() for v in walked] == list(plain.values())
    assert str(walked[1].to_python()) == "-0.0"
    d["s"] = -2.25          # the same number: the kept object stays
    d["z"] = -0.0           # another number (the sign): a new object
    again = list(d.values())
    assert again[4] is walked[4] and again[0] is not walked[0] and str(again[0].to_python()) == "-0.0"
    assert again[1] is walked[1] and again[2] is walked[2]
    assert walked[0].to_python() == 0.0 and str(walked[0].to_python()) == "0.0"  # handed out before: unchanged
