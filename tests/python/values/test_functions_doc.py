"""docs/functions.md against the engine's registry of built-in functions: the
page is what scripts/gen_functions_doc.py makes of its template, its data
file and the registry, and names every published function exactly once."""
import copy
import importlib.util
import re
from pathlib import Path

import pytest

import _tervanecpp as tv

ROOT = Path(__file__).resolve().parents[3]
_spec = importlib.util.spec_from_file_location("gen_functions_doc", ROOT / "scripts" / "gen_functions_doc.py")
gen = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(gen)

HINT = "run `PYTHONPATH=build/python python3 scripts/gen_functions_doc.py` (after editing docs/functions/)"


@pytest.fixture(scope="module")
def sources():
    rows = gen.read_data()
    template = gen.TEMPLATE.read_text(encoding="utf-8")
    probe = [r["name"] for r in rows if r["family"] == gen.CLUSTER_FAMILY]
    published = {a[1:] for a in dir(tv) if a.startswith("_")}
    unpublished = [r["name"] for r in rows if gen.attribute_name(r["name"])[1:] not in published]
    return template, rows, gen.read_registry(tv, probe, unpublished)


def page_names(text):
    """The function names of the page's table rows, in order."""
    names = []
    for line in text.split("\n"):
        if line.startswith("| `") and len(gen.split_cells(line)) == 6:
            names += re.findall(r"`([^`]+)`", gen.split_cells(line)[0])
    return names


def test_page_is_generated_from_its_sources(sources):
    template, rows, registry = sources
    try:
        expected = gen.render(template, rows, registry)
    except gen.SourceError as e:
        pytest.fail(f"the function reference disagrees with the engine:\n{e}\nFix docs/functions/reference.tsv, then {HINT}")
    assert gen.PAGE.read_text(encoding="utf-8") == expected, f"docs/functions.md is out of date: {HINT}"


def test_page_names_every_published_function_once(sources):
    registry = sources[2]
    names = page_names(gen.PAGE.read_text(encoding="utf-8"))
    repeated = sorted({n for n in names if names.count(n) > 1})
    published = [n for n, e in registry.items() if e.published]
    assert len(published) == 947
    assert repeated == [], f"named more than once: {repeated}"
    assert sorted(set(published) - set(names)) == [], HINT
    assert sorted(set(names) - set(registry)) == [], "on the page but not a function of the engine"


def test_page_shows_what_the_registry_says(sources):
    registry = sources[2]
    rows = {}
    for line in gen.PAGE.read_text(encoding="utf-8").split("\n"):
        if line.startswith("| `"):
            cells = gen.split_cells(line)
            for name in re.findall(r"`([^`]+)`", cells[0]):
                rows[name] = cells
    no_body = sorted(n for n, e in registry.items() if not e.has_body)
    assert no_body and [n for n in no_body if rows[n][2] != gen.NO_BODY_RESULT] == []
    # merge is bound: it has a meaning, not a place among the names without a body
    assert registry["merge"].has_body and rows["merge"][2] != gen.NO_BODY_RESULT
    refused = rows["addVolumes"][2]
    assert refused == 'refused: "addVolumes needs a cluster of nodes; this engine runs as one node."'
    for name in ["abs", "mavg", "mstd", "upper", "temporalAdd", "getTablet"]:
        assert rows[name][5] == f"`{gen.attribute_name(name)}`"
    assert rows["append!"][5] == "`_append_`"


def _problems(sources, change):
    template, rows, registry = sources
    rows, registry = copy.deepcopy(rows), copy.deepcopy(registry)
    change(rows, registry)
    with pytest.raises(gen.SourceError) as caught:
        gen.render(template, rows, registry)
    return str(caught.value)


def _row(rows, name):
    return next(r for r in rows if r["name"] == name)


@pytest.mark.parametrize("change, message", [
    (lambda rows, reg: rows.remove(_row(rows, "mstd")), "mstd: the engine publishes it but"),
    (lambda rows, reg: _row(rows, "mstd").update(arguments="X"), "mstd: the arguments 'X' (1..1) disagree"),
    (lambda rows, reg: setattr(reg["mstd"], "max_args", 9), "disagree with the engine's 2..9"),
    (lambda rows, reg: setattr(reg["merge"], "has_body", False), "merge: the engine has no body for it"),
    (lambda rows, reg: setattr(reg["tensor"], "has_body", True), "tensor: the engine has a body for it now"),
    (lambda rows, reg: setattr(reg["getTablet"], "refusal", None), "getTablet: listed as needing a cluster"),
    (lambda rows, reg: rows.append(dict(_row(rows, "abs"), name="absolutely")), "absolutely: reference.tsv has a row"),
    (lambda rows, reg: rows.append(dict(_row(rows, "abs"))), "abs: more than one row"),
    (lambda rows, reg: _row(rows, "abs").update(family="Nowhere"), "abs: the family 'Nowhere' has no"),
])
def test_drift_from_the_registry_is_an_error(sources, change, message):
    assert message in _problems(sources, change)


def test_seeding_from_the_page_gives_back_the_sources(sources):
    template, rows, registry = sources
    page = gen.render(template, rows, registry)
    seeded_template, seeded_rows = gen.seed_from_page(page, rows)
    assert seeded_template == template
    assert seeded_rows == rows
    # A hand edit of a row on the page is taken into the data file.
    edited = page.replace("| `upper` | X | type of X |", "| `upper` | X | STRING |")
    assert _row(gen.seed_from_page(edited, rows)[1], "upper")["result"] == "STRING"


def test_edits_of_an_older_page_are_taken_into_the_sources(sources):
    template, rows, registry = sources
    page = gen.render(template, rows, registry)
    edited = page.replace("| `upper` | X | type of X |", "| `upper` | X | STRING |").replace(
        "Comparisons take two values", "Comparisons take two values (edited)")
    new_template, new_rows, notes = gen.take_edits(page, edited, template, copy.deepcopy(rows))
    assert notes == []
    assert _row(new_rows, "upper")["result"] == "STRING"
    assert gen.render(new_template, new_rows, registry) == edited
