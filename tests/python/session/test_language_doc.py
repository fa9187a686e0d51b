"""Every example of docs/language.md runs and prints what the page shows.

The page's fenced `script` blocks run in order in one session; a `result`
block right after one holds the printed value of its last statement, or
`error: <message>` for the error it raises. A `python` block runs in a new
interpreter and a `result` block after it holds its output."""
import pathlib
import re

import _tervanecpp as tv

DOC = pathlib.Path(__file__).resolve().parents[3] / "docs" / "language.md"
FENCE = re.compile(r"^```(\w*)\n(.*?)^```\n", re.S | re.M)


def examples():
    """(language, code, expected or None, line) of each block, in order."""
    text = DOC.read_text()
    blocks = [(m.group(1), m.group(2), m.start(), m.end()) for m in FENCE.finditer(text)]
    out = []
    for i, (lang, code, start, end) in enumerate(blocks):
        if lang not in ("script", "python"):
            continue
        expected = None
        if i + 1 < len(blocks) and blocks[i + 1][0] == "result" and not text[end : blocks[i + 1][2]].strip():
            expected = blocks[i + 1][1]
        out.append((lang, code, expected, text.count("\n", 0, start) + 1))
    return out


def lines(text):
    return [line.rstrip() for line in text.rstrip().splitlines()]


def test_the_page_has_examples_with_results():
    found = examples()
    assert sum(1 for lang, _, expected, _ in found if lang == "script" and expected is not None) >= 30
    assert any(lang == "python" for lang, _, _, _ in found)


def test_script_examples_print_what_the_page_shows():
    session = tv.Session()
    wrong = []
    for lang, code, expected, line in examples():
        if lang != "script":
            continue
        try:
            shown = str(session.exec(code))
        except Exception as e:  # an error is an outcome the page may show
            shown = f"error: {e}"
            if expected is None:
                wrong.append(f"line {line}: {shown}")
                continue
        if expected is not None and lines(shown) != lines(expected):
            wrong.append(f"line {line}: expected\n{expected}got\n{shown}")
    assert not wrong, "\n\n".join(wrong)


def test_python_examples_print_what_the_page_shows(run_python):
    for lang, code, expected, line in examples():
        if lang != "python":
            continue
        done = run_python(code)
        assert done.returncode == 0, f"line {line}: {done.stderr}"
        if expected is not None:
            assert lines(done.stdout) == lines(expected), f"line {line}"
