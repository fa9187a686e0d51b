"""The import surface of the module: doc string, exception classes, the
built-in function attributes and the fixed module functions."""
import hashlib
import inspect
import os

import numpy as np
import pytest

import _tervanecpp as tv

EXCEPTION_BASES = [
    ("Warning", "Exception"),
    ("Error", "Exception"),
    ("InterfaceError", "Error"),
    ("DatabaseError", "Error"),
    ("DataError", "DatabaseError"),
    ("OperationalError", "DatabaseError"),
    ("IntegrityError", "DatabaseError"),
    ("InternalError", "DatabaseError"),
    ("ProgrammingError", "DatabaseError"),
    ("NotSupportedError", "DatabaseError"),
]

# Engine names that exist both plain and with "!".
PLAIN_AND_BANG = ["clip", "ffill", "isort", "join", "lfill", "nullFill", "replace", "shuffle", "sort", "winsorize"]


def builtin_attributes():
    """The built-in function attributes, in the order the module defines them."""
    return [name for name, value in vars(tv).items()
            if name.startswith("_") and isinstance(value, tv.FunctionDef)]


def engine_name(attribute):
    name = attribute[1:]
    return name[:-1] + "!" if name.endswith("_") else name


def test_doc_string():
    assert tv.__doc__ == "_tervanecpp: this is a C++ boosted Kalvero Python API"


def test_engine_library_loaded_from_module_directory():
    with open("/proc/self/maps") as f:
        paths = {line.split()[-1] for line in f if "libTervane.so" in line}
    assert paths, "libTervane.so is not loaded"
    module_dir = os.path.dirname(os.path.realpath(tv.__file__))
    assert {os.path.dirname(os.path.realpath(p)) for p in paths} == {module_dir}


def test_import_alone_starts_nothing(run_python):
    done = run_python(
        """
        import _tervanecpp as tv
        print(tv.tv_check())
        """
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["False"]


@pytest.mark.parametrize("name,base", EXCEPTION_BASES)
def test_exception_classes(name, base):
    cls = getattr(tv, name)
    expected_base = Exception if base == "Exception" else getattr(tv, base)
    assert cls.__bases__ == (expected_base,)
    assert cls.__module__ == "_tervanecpp"
    assert cls.__qualname__ == name


def test_exception_tree():
    assert issubclass(tv.DataError, tv.DatabaseError)
    assert issubclass(tv.DataError, tv.Error)
    assert not issubclass(tv.Warning, tv.Error)
    assert tv.Warning is not Warning
    assert not issubclass(tv.Warning, Warning)
    assert not issubclass(tv.InterfaceError, tv.DatabaseError)


def test_binding_errors_arrive_as_their_own_class():
    # A NotSupportedError is a DatabaseError and an Error, never a plain RuntimeError.
    with pytest.raises(tv.NotSupportedError, match=r"^The truth value of a Constant is ambigous\.$") as info:
        bool(tv.Int(1))
    assert type(info.value) is tv.NotSupportedError
    assert isinstance(info.value, tv.DatabaseError) and isinstance(info.value, tv.Error)


def test_engine_errors_arrive_as_runtime_error():
    with pytest.raises(RuntimeError, match="-home needs a directory") as info:
        tv.tv_init(["-home"])
    assert not isinstance(info.value, tv.Error)
    assert not tv.tv_check()


def test_builtin_attributes_count_and_order():
    names = builtin_attributes()
    assert len(names) == 947
    # The exact published list, pinned by its digest.
    digest = hashlib.sha256(",".join(names).encode()).hexdigest()
    assert digest == "7e2f500fd6f808f52d707c2e7eda7d6278a4d7c09de800b338806e45ec736ee6"
    assert len(set(names)) == 947
    assert names[0] == "_abs" and names[-1] == "_zscore"
    engine_names = [engine_name(n) for n in names]
    # The order is the byte order of the engine names, not of the attribute names.
    assert engine_names == sorted(engine_names, key=str.encode)
    assert names.index("_append_") < names.index("_appendTuple_")
    assert names.index("_sort_") < names.index("_sortBy_")
    assert sum(n.endswith("_") for n in names) == 34
    for keyword in ["and", "or", "not", "in"]:
        assert "_" + keyword in names


@pytest.mark.parametrize("plain", PLAIN_AND_BANG)
def test_plain_and_bang_variants_are_distinct_objects(plain):
    assert isinstance(getattr(tv, "_" + plain), tv.FunctionDef)
    assert getattr(tv, "_" + plain) is not getattr(tv, "_" + plain + "_")


def test_builtin_attributes_are_bound_in_place_by_engine_name(run_python):
    done = run_python(
        """
        import _tervanecpp as tv
        before = tv._add
        try:
            str(before)
        except tv.InterfaceError as e:
            print(e)
        tv.tv_init([])
        print(tv._add is before, str(before), repr(tv._version), tv._add.to_python() is before)
        print(str(tv._append_), repr(tv._append_))
        tv.tv_uninit()
        print(str(before))
        """
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "Invalid Reference of Object.",
        "True add FunctionDef(version) True",
        "append! FunctionDef(append!)",
        "add",
    ]


def test_builtin_attribute_accepts_attributes_and_signatures():
    f = tv._zscore
    f.note = "kept"
    assert f.note == "kept"
    f.set_meta(inspect.signature(lambda x, y=1: None), {"value": "x"})
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type"):
        f.set_meta(inspect.signature(lambda x: None), {"value": 1})
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type"):
        f.set_meta(inspect.signature(lambda x: None), [("value", "x")])
    with pytest.raises(AttributeError):
        f.set_meta(object(), None)  # no "parameters"


def test_script_functions_run():
    # Scripts run on a started runtime (test_runtime_stopped_runs.py: not otherwise).
    tv.tv_init([])
    try:
        assert int(tv._global_exec(script="1 + 1", vars=None)) == 2
        assert int(tv._global_call("add", 1, 2)) == 3
        assert tv._global_vars({"moduleTestVar": 1}) is True
        assert int(tv._global_sql("moduleTestVar", None)) == 1
        assert tv._global_undef("moduleTestVar") is None
    finally:
        tv.tv_uninit()


# The rendered signature line of every module function and member this module
# registers so far; none has a doc text of its own.
SIGNATURES = [
    (tv.pyobjs_init, "pyobjs_init() -> None"),
    (tv.tv_init, "tv_init(arg0: list[str]) -> None"),
    (tv.tv_uninit, "tv_uninit() -> None"),
    (tv.tv_check, "tv_check() -> bool"),
    (tv.tv_info, "tv_info(arg0: str, arg1: int, arg2: str) -> None"),
    (tv.set_dynamic_config, "set_dynamic_config(arg0: str, arg1: object) -> None"),
    (tv.get_home_dir, "get_home_dir() -> str"),
    (tv.get_working_dir, "get_working_dir() -> str"),
    (tv.get_exec_dir, "get_exec_dir() -> str"),
    (tv._global_exec, "_global_exec(script: str, vars: object = None) -> object"),
    (tv._global_call, "_global_call(arg0: str, *args) -> object"),
    (tv._global_vars, "_global_vars(arg0: dict) -> bool"),
    (tv._global_undef, "_global_undef(arg0: str) -> None"),
    (tv._global_sql, "_global_sql(arg0: str, arg1: object) -> object"),
    (tv.fast_convert, "fast_convert(arg0: object) -> object"),
    (tv.get_server_info, "get_server_info() -> str"),
    (tv.get_server_version, "get_server_version() -> str"),
    (tv.get_plugin_info, "get_plugin_info() -> str"),
    (tv.get_plugin_version, "get_plugin_version() -> str"),
    (tv.Constant.__init__, "__init__(self: _tervanecpp.Constant) -> None"),
    (tv.Constant.__str__, "__str__(self: _tervanecpp.Constant) -> str"),
    (tv.Constant.__int__, "__int__(self: _tervanecpp.Constant) -> int"),
    (tv.Constant.__len__, "__len__(self: _tervanecpp.Constant) -> int"),
    (tv.Constant.__hash__, "__hash__(self: _tervanecpp.Constant) -> int"),
    (tv.Constant.is_null, "is_null(self: _tervanecpp.Constant) -> bool"),
    (tv.Scalar.to_python, "to_python(self: _tervanecpp.Scalar) -> object"),
    (tv.FunctionDef.set_meta, "set_meta(self: _tervanecpp.FunctionDef, arg0: object, arg1: object) -> None"),
]


@pytest.mark.parametrize("function,line", SIGNATURES, ids=[line.split("(")[0] for _, line in SIGNATURES])
def test_signatures(function, line):
    assert function.__doc__ == line + "\n"


def test_argument_conversion():
    with pytest.raises(TypeError):
        tv._global_sql("x")  # both arguments are required
    with pytest.raises(TypeError):
        tv.tv_init("-home")  # a str is not a list of texts
    with pytest.raises(TypeError):
        tv.tv_init(["-home", 1])
    with pytest.raises(TypeError):
        tv.tv_info("info", 1.5, "alias")  # the number must be an int
    with pytest.raises(TypeError):
        tv._global_vars([("a", 1)])  # only a dict


def module_docstrings():
    """(qualified name, __doc__) of every function, method and property of the
    module and its classes."""
    seen, out = set(), []

    def walk(owner, prefix):
        for name, value in vars(owner).items():
            doc = getattr(value, "__doc__", None)
            if isinstance(doc, str):
                out.append((prefix + name, doc))
            if isinstance(value, type) and value.__module__ == tv.__name__ and value not in seen:
                seen.add(value)
                walk(value, prefix + name + ".")

    walk(tv, "")
    return out


def test_number_parameters_read_int_and_float():
    docs = dict(module_docstrings())
    assert len(docs) > 300  # the classes were walked too
    offending = sorted(name for name, doc in docs.items() if "SupportsInt" in doc or "SupportsFloat" in doc)
    assert offending == []
    assert "option: int" in docs["convert_vector"]
    assert "arg_nums: int = -1" in docs["check_aggregate_function"]
    assert "val: float = 1.0" in docs["SubscriptionHelper.throttle"]


class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


class IntOnly:
    def __int__(self):
        return 3


@pytest.mark.parametrize(
    "value,result",
    [
        (5, 5),
        (np.int64(7), 7),
        (np.uint8(9), 9),
        (Index(11), 11),
        (True, 1),
        (IntOnly(), 3),  # the converting pass takes anything int() takes
        (1.5, TypeError),  # never a float
        (np.float64(2.0), TypeError),
        ("5", TypeError),
        (2**31, TypeError),  # beyond the C int
        (-(2**31) - 1, TypeError),
        (2**64, TypeError),
        (None, TypeError),
    ],
)
def test_integer_parameters_convert_as_before(value, result):
    # create_form_enum takes a C int; the DataForm holds it.
    if result is TypeError:
        with pytest.raises(TypeError):
            tv.create_form_enum(value)
    else:
        assert int(tv.create_form_enum(value)) == result


# The names this module registers so far, in the order the module body
# registers them; the built-in attributes sit between get_server_version and
# the exception classes.
REGISTRATION_ORDER = [
    "pyobjs_init", "tv_init", "tv_uninit", "tv_check", "tv_info", "set_dynamic_config",
    "get_home_dir", "get_working_dir", "get_exec_dir",
    "_global_exec", "_global_call", "_global_vars", "_global_undef", "_global_sql", "fast_convert",
    "Constant", "Scalar", "FunctionDef",
    "get_server_info", "get_server_version",
    "_abs", "_zscore",
    "Warning", "Error", "InterfaceError", "DatabaseError", "DataError", "OperationalError",
    "IntegrityError", "InternalError", "ProgrammingError", "NotSupportedError",
    "get_plugin_info", "get_plugin_version",
]  # fmt: skip


def test_registration_order():
    names = list(vars(tv))
    assert [n for n in names if n in REGISTRATION_ORDER] == REGISTRATION_ORDER
    # The built-in attributes form one block.
    builtins = [i for i, n in enumerate(names)
                if n.startswith("_") and isinstance(getattr(tv, n), tv.FunctionDef)]
    assert builtins == list(range(builtins[0], builtins[0] + 947))


def test_plugin_information():
    assert tv.get_plugin_info() == "3.00.4.3 2025.10.23"
    assert tv.get_plugin_version() == "3.00.4.3"


def test_value_root_classes():
    assert issubclass(tv.Scalar, tv.Constant)
    assert issubclass(tv.FunctionDef, tv.Scalar)
    c = tv.Constant()
    with pytest.raises(tv.InterfaceError, match=r"^Invalid Reference of Object\.$"):
        len(c)
    with pytest.raises(tv.InterfaceError, match=r"^Invalid Reference of Object\.$"):
        hash(c)
    with pytest.raises(RuntimeError, match=r'Tried to call pure virtual function "TervaneConstant::OperatorStr"'):
        str(c)
    with pytest.raises(RuntimeError, match=r'"TervaneConstant::isNull"'):
        c.is_null()
    with pytest.raises(AttributeError):
        c.extra = 1
    s = tv.Scalar()
    with pytest.raises(tv.NotSupportedError, match=r"^The truth value of a Constant is ambigous\.$"):
        bool(s)
    with pytest.raises(tv.NotSupportedError, match=r"^Conversion to python int is not supported\.$"):
        int(s)
    with pytest.raises(RuntimeError, match=r'"TervaneScalar::toPython"'):
        s.to_python()


def test_python_subclasses_override_operations():
    class Named(tv.Scalar):
        def OperatorStr(self):
            return "named"

        def OperatorRepr(self):
            return "Named()"

        def toPython(self):
            return 42

    n = Named()
    assert (str(n), repr(n), n.to_python()) == ("named", "Named()", 42)
