"""Rules the native sources must keep (checked on the sources, not the build)."""
import pathlib
import re
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
CHECK = ROOT / "tools" / "check_co_await.py"


def test_no_co_await_inside_conditional_expression():
    result = subprocess.run([sys.executable, str(CHECK), str(ROOT / "src")], capture_output=True, text=True)
    assert result.returncode == 0, result.stdout


@pytest.mark.parametrize(
    "snippet, flagged",
    [
        ("ref r = ok ? co_await await_object(a) : none();", True),
        ("ref r = ok\n ? none()\n : co_await await_object(a);", True),
        ("if (ok) { r = co_await await_object(a); } else { r = none(); }", False),
        ('say("why?"); co_await await_object(a);', False),
        ("// ok ? co_await x : y\nco_await await_object(a);", False),
    ],
)
def test_the_check_finds_conditional_co_await(tmp_path, snippet, flagged):
    (tmp_path / "body.cpp").write_text(snippet + "\n")
    result = subprocess.run([sys.executable, str(CHECK), str(tmp_path)], capture_output=True, text=True)
    assert (result.returncode == 1) == flagged, result.stdout


# A process-wide or function-local static holding a Python object, a type
# spec or text built at run time: what every module keeps lives in its
# module state instead, built at exec and freed with the module.
PYTHON_STATE_IN_STATIC = re.compile(
    r"\bstatic\s+(?:inline\s+)?(?:const\s+)?(?:PyObject|PyTypeObject)\s*\*\s*(?:const\s+)?\w+\s*(?:[=;\[{])"
    r"|\bstatic\s+(?:inline\s+)?(?:const\s+)?PyType_Spec\b"
    r"|\bstatic\s+(?:inline\s+)?(?:const\s+)?std::string\b"
    r"|\bHALVO_STR\b"
)
COMMENT = re.compile(r"//[^\n]*|/\*.*?\*/", re.S)


def python_state_in_statics(source: str):
    code = COMMENT.sub(lambda m: " " * len(m.group(0)), source)
    return [code.count("\n", 0, m.start()) + 1 for m in PYTHON_STATE_IN_STATIC.finditer(code)]


def test_no_python_state_in_statics():
    found = {
        str(path.relative_to(ROOT)): lines
        for path in sorted((ROOT / "src").rglob("*"))
        if path.suffix in {".cpp", ".hpp", ".h"}
        for lines in [python_state_in_statics(path.read_text())]
        if lines
    }
    assert found == {}


@pytest.mark.parametrize(
    "snippet, flagged",
    [
        ("static PyObject* cached = nullptr;", True),
        ("static PyObject* const names[] = {intern(\"a\")};", True),
        ("    static PyTypeObject* type;", True),
        ("static PyType_Spec spec = {};", True),
        ("static std::string names[4];", True),
        ("ref x = HALVO_STR(\"get\");", True),
        ("static PyObject* create(PyObject* spec, PyModuleDef*)", False),
        ("PyType_Spec spec{name, size, 0, flags, slots};", False),
        ("// static PyObject* in a comment", False),
        ("static PyMethodDef methods[] = {};", False),
    ],
)
def test_the_static_rule_finds_python_state(snippet, flagged):
    assert bool(python_state_in_statics(snippet)) == flagged
