"""The type stubs and doc texts editors show: binding/stubs/_tervanecpp.pyi is
what scripts/gen_stubs.py makes of the module and its description table, it
names every public name of the module and of each class (and nothing else),
it is installed beside the module with its stub package, and the built-in
function attributes carry their documentation line."""
import ast
import importlib.util
import inspect
import pydoc
import re
from pathlib import Path

import pytest

import _tervanecpp as tv

ROOT = Path(__file__).resolve().parents[3]
STUB = ROOT / "binding" / "stubs" / "_tervanecpp.pyi"
HINT = "run `PYTHONPATH=build/python python3 scripts/gen_stubs.py` (after editing binding/stubs/descriptions.py)"

_spec = importlib.util.spec_from_file_location("gen_stubs", ROOT / "scripts" / "gen_stubs.py")
gen_stubs = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(gen_stubs)


def stub_tree():
    return ast.parse(STUB.read_text(encoding="utf-8"))


def defined_names(body):
    """Name -> list of nodes defining it (functions, overloads, classes, annotated names)."""
    names = {}
    for node in body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            names.setdefault(node.name, []).append(node)
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            names.setdefault(node.target.id, []).append(node)
    return names


def docstring_after(body, node):
    """The docstring of a node: its own for a def or class, the string statement
    after it for an annotated name."""
    if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
        return ast.get_docstring(node)
    following = body[body.index(node) + 1] if body.index(node) + 1 < len(body) else None
    if isinstance(following, ast.Expr) and isinstance(following.value, ast.Constant):
        return following.value.value
    return None


def module_classes():
    return {name: value for name, value in vars(tv).items() if isinstance(value, type)}


def test_stub_file_is_what_the_sources_give():
    text = gen_stubs.generate(tv, gen_stubs.load_descriptions(), gen_stubs.read_reference())
    assert STUB.read_text(encoding="utf-8") == text, HINT


def test_stub_names_match_the_module_both_ways():
    tree = stub_tree()
    top = defined_names(tree.body)
    module_names = set(gen_stubs.module_members(tv))
    assert module_names - set(top) == set(), HINT
    assert set(top) - module_names == set(), HINT
    for name, cls in module_classes().items():
        (node,) = top[name]
        assert isinstance(node, ast.ClassDef), name
        members = set(defined_names(node.body))
        expected = set(gen_stubs.class_members(cls))
        assert expected - members == set(), (name, HINT)
        assert members - expected == set(), (name, HINT)
        # The bases are the module's.
        bases = [b.id for b in node.bases]
        assert bases == [b.__name__ for b in cls.__bases__ if b.__module__ == tv.__name__] or not any(
            b.__module__ == tv.__name__ for b in cls.__bases__), name


def test_every_stub_entry_has_a_description():
    tree = stub_tree()
    empty = []

    def walk(body, prefix):
        for name, nodes in defined_names(body).items():
            for node in nodes:
                doc = docstring_after(body, node)
                if not doc or not doc.strip():
                    empty.append(prefix + name)
                if isinstance(node, ast.ClassDef):
                    walk(node.body, prefix + name + ".")

    walk(tree.body, "")
    assert empty == []


def keyword_names(signature):
    """The parameters a caller can pass by keyword."""
    return [p.name for p in signature.parameters.values()
            if p.kind in (p.POSITIONAL_OR_KEYWORD, p.KEYWORD_ONLY) and p.name != "self"]


def stub_keyword_names(node):
    args = node.args
    return [a.arg for a in args.args + args.kwonlyargs if a.arg != "self"]


def module_keyword_names(function):
    """The keyword parameters of a pybind11 function, read from its signature
    line: the named parameters (pybind11 numbers the unnamed ones)."""
    lines = gen_stubs.signature_lines(function.__doc__)
    assert len(lines) == 1
    params = gen_stubs.split_top(gen_stubs.SIGNATURE.match(lines[0]).group("params"))
    names = []
    for p in params:
        name = p.split(":")[0].strip()
        if name == "/":  # the ones before it are positional-only
            names = []
        elif not (name.startswith("*") or name == "self" or re.fullmatch(r"arg\d+", name)):
            names.append(name)
    return names


def test_stub_signatures_take_the_keywords_the_module_takes():
    """A keyword the stub accepts is one the module accepts, and the other way
    round, so a type checker passes exactly the calls that work."""
    top = defined_names(stub_tree().body)
    checked = 0

    def check(owner, stubs, prefix):
        nonlocal checked
        for name, value in vars(owner).items():
            function = getattr(owner, name) if isinstance(value, staticmethod) else value
            if (not callable(function) or isinstance(function, (type, tv.FunctionDef)) or name not in stubs
                    or len(stubs[name]) != 1 or not isinstance(stubs[name][0], ast.FunctionDef)
                    or len(gen_stubs.signature_lines(function.__doc__)) != 1
                    or gen_stubs.signature_lines(function.__doc__)[0].startswith("(")):
                continue
            assert stub_keyword_names(stubs[name][0]) == module_keyword_names(function), prefix + name
            checked += 1

    check(tv, top, "")
    for name, cls in module_classes().items():
        check(cls, defined_names(top[name][0].body), name + ".")
    assert checked > 300
    # Unnamed parameters are positional-only in the stub.
    (tv_init,) = top["tv_init"]
    assert [a.arg for a in tv_init.args.posonlyargs] == ["flags"]
    with pytest.raises(TypeError):
        tv.tv_init(flags=[])


def test_stub_parameter_names_for_a_class_method():
    (session,) = defined_names(stub_tree().body)["Session"]
    (exec_,) = defined_names(session.body)["exec"]
    assert stub_keyword_names(exec_) == module_keyword_names(tv.Session.exec) == ["scripts", "vars"]
    assert "script text" in ast.get_docstring(exec_)


def test_stubs_are_installed_beside_the_module():
    folder = Path(tv.__file__).parent
    text = STUB.read_text(encoding="utf-8")
    assert (folder / "_tervanecpp.pyi").read_text(encoding="utf-8") == text
    assert (folder / "_tervanecpp-stubs" / "__init__.pyi").read_text(encoding="utf-8") == text
    assert (folder / "_tervanecpp-stubs" / "py.typed").exists()


def test_generator_names_what_is_missing():
    data = gen_stubs.load_descriptions()
    del data.MODULE["tv_init"]
    data.CLASSES["Session"]["no_such_method"] = "x"
    with pytest.raises(gen_stubs.SourceError) as e:
        gen_stubs.generate(tv, data, gen_stubs.read_reference())
    assert "tv_init: the module has it but descriptions.py has no MODULE entry" in str(e.value)
    assert "Session.no_such_method: CLASSES has an entry but the module has no such member" in str(e.value)


# ---- doc texts of the built-in function attributes ---------------------------------------

def reference_rows():
    lines = (ROOT / "docs" / "functions" / "reference.tsv").read_text(encoding="utf-8").split("\n")
    return [dict(zip(lines[0].split("\t"), line.split("\t"))) for line in lines[1:] if line]


@pytest.mark.parametrize(
    "attribute,first_line,meaning",
    [
        ("_add", "add(X, Y)", "`x + y` element by element"),  # a result "as the table above" is left out
        ("_append_", "append!(obj, Y) -> obj", "Y appended to a vector, tuple or table in place"),
        ("_qr", 'qr(X, [mode="reduced"]) -> (Q, R); R for "r"; (h, tau) for "raw"', "QR by Householder"),
        ("_addVolumes", "addVolumes(...)", "adds storage volumes"),  # no arguments listed
    ],
)
def test_builtin_attribute_doc(attribute, first_line, meaning):
    doc = getattr(tv, attribute).__doc__
    assert doc.split("\n")[0] == first_line
    assert doc.split("\n")[1] == ""
    assert doc.split("\n")[2].startswith(meaning)


def test_every_builtin_attribute_has_its_reference_line():
    rows = {r["name"]: r for r in reference_rows()}
    builtins = {name: value for name, value in vars(tv).items()
                if isinstance(value, tv.FunctionDef) and not name.startswith("plugin_")}
    assert len(builtins) == 947
    for name, value in builtins.items():
        engine = name[1:-1] + "!" if name.endswith("_") and name[1:-1] + "!" in rows else name[1:]
        row = rows[engine]
        assert value.__doc__.startswith(engine + "("), name
        assert row["meaning"] in value.__doc__, name
    # The class and the other function objects keep their own (absent) doc.
    assert tv.FunctionDef.__doc__ is None
    assert tv.plugin_backtest_appendEndMarker.__doc__ is None


def test_help_shows_a_builtin_doc(run_python):
    result = run_python(
        """
        import pydoc, inspect
        import _tervanecpp as tv
        tv.tv_init([])
        print(inspect.getdoc(tv._sqrt).split(chr(10))[0])
        print("square root" in pydoc.render_doc(tv._sqrt, renderer=pydoc.plaintext))
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["sqrt(X) -> DOUBLE (FLOAT for FLOAT)", "True"]


def test_editor_reads_the_stubs():
    jedi = pytest.importorskip("jedi")
    import sys

    folder = str(Path(tv.__file__).parent)
    project = jedi.Project(str(ROOT), sys_path=[folder] + [p for p in sys.path if p])
    script = jedi.Script("import _tervanecpp as tv\ntv.tv_info(", project=project)
    (signature,) = script.get_signatures(2, 11)
    assert [p.name for p in signature.params] == ["info", "port", "alias"]
    helps = jedi.Script("import _tervanecpp as tv\ntv.Session().exec", project=project).help(2, 16)
    assert any("script text" in h.docstring() for h in helps)
