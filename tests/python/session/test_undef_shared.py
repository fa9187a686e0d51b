"""undef of a shared table: undef(`name, SHARED) removes it (the object
types VAR, SHARED and DEF are names a script can use), and a form that
cannot remove it (no kind, VAR, DEF; Session.undef) is refused with the
form that works, the table left shared."""
import pytest

import _tervanecpp as tv


@pytest.fixture
def shared():
    s = tv.Session()
    s.exec("share(table([1, 2, 3] as x), `jst)")
    yield s
    if bool(s.exec("defined('jst')")):
        s.exec("undef(`jst, SHARED)")


REFUSED = "undef: 'jst' is a shared table; undefine it with undef(`jst, SHARED)"

FORMS = {
    "script, no kind": lambda s: s.exec("undef('jst')"),
    "script, VAR": lambda s: s.exec("undef('jst', VAR)"),
    "script, DEF": lambda s: s.exec("undef('jst', DEF)"),
    "_global_exec": lambda s: tv._global_exec("undef('jst')"),
    "built-in": lambda s: tv._undef("jst"),
    "Session.undef": lambda s: s.undef("jst"),
    "_global_undef": lambda s: tv._global_undef("jst"),
}


@pytest.mark.parametrize("form", list(FORMS))
def test_a_form_that_cannot_remove_a_shared_table_is_refused(shared, form):
    with pytest.raises(Exception) as caught:
        FORMS[form](shared)
    assert REFUSED in str(caught.value)
    assert bool(shared.exec("defined('jst')"))
    assert shared.exec("exec x from jst").to_list() == [1, 2, 3]


def test_undef_with_shared_removes_the_table(shared):
    assert [int(shared.exec(name)) for name in ("VAR", "SHARED", "DEF")] == [1, 14, 0]
    shared.exec("undef('jst', SHARED)")
    assert not bool(shared.exec("defined('jst')"))
    shared.exec("undef('jst', SHARED)")  # an unknown name is no error


def test_names_of_object_types_give_way_to_variables():
    s = tv.Session()
    s.exec("VAR = 5; x = 1")
    assert int(s.exec("VAR")) == 5
    s.exec("undef('x', DEF)")  # a kind with nothing of that name: no error
    assert int(s.exec("x")) == 1
    s.exec("undef('x', 1)")
    assert not bool(s.exec("defined('x')"))
    s.exec("undef('absent')")
    with pytest.raises(RuntimeError, match="the object type must be VAR, SHARED or DEF"):
        s.exec("undef('x', 3)")
