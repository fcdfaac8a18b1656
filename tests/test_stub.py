"""The type stub must describe the module as it is: same names, kinds and order."""

import ast
import inspect
import pathlib
import re
import types

import pytest

import vantorix

REPO_STUB = pathlib.Path(__file__).resolve().parents[1] / "python" / "vantorix" / "__init__.pyi"
# Installed inline, beside the extension that is the package's __init__.
INSTALLED_STUB = pathlib.Path(vantorix.__file__).parent / "__init__.pyi"


def _stub_path():
    return INSTALLED_STUB if INSTALLED_STUB.is_file() else REPO_STUB


def _stub_members(body):
    """(name, kind) in stub order; a setter or overload repeats no name."""
    seen = {}
    for node in body:
        if isinstance(node, ast.TypeAlias):  # a name of the stub's own
            continue
        name = getattr(node, "name", None) or getattr(getattr(node, "target", None), "id", "")
        if name.startswith("_") and name != "__init__":
            continue
        if isinstance(node, ast.ClassDef):
            seen.setdefault(node.name, "exception" if node.bases else "class")
        elif isinstance(node, ast.AnnAssign):
            seen.setdefault(node.target.id, "constant")
        elif isinstance(node, ast.FunctionDef):
            decorators = {ast.unparse(d) for d in node.decorator_list}
            if "property" in decorators:
                seen[node.name] = "readonly"
            elif f"{node.name}.setter" in decorators:
                seen[node.name] = "property"
            else:
                seen.setdefault(node.name, "function")
    return list(seen.items())


def _live_kind(obj):
    if isinstance(obj, property):
        return "property" if obj.fset else "readonly"
    if isinstance(obj, type):
        return "exception" if issubclass(obj, BaseException) else "class"
    if isinstance(obj, int):
        return "constant"
    return "function"


def _live_members(namespace):
    # The package's Python submodules (vantorix.las, ...) become attributes of
    # the extension once imported; the stub describes the extension's own.
    return [
        (name, _live_kind(obj))
        for name, obj in vars(namespace).items()
        # The package's Python submodules (vantorix.parallel, once imported) are no
        # members of the extension's.
        if (not name.startswith("_") or name == "__init__")
        and not isinstance(obj, types.ModuleType)
    ]


STUB = ast.parse(_stub_path().read_text())
STUB_CLASSES = {n.name: n for n in STUB.body if isinstance(n, ast.ClassDef)}


def test_module_level_matches():
    assert _stub_members(STUB.body) == _live_members(vantorix)


@pytest.mark.parametrize("name", [n for n, k in _live_members(vantorix) if k == "class"])
def test_class_matches(name):
    assert _stub_members(STUB_CLASSES[name].body) == _live_members(getattr(vantorix, name))


def test_overloads_match():
    """The stub's overloads are the module's: one per line of the generated signature."""
    for cls in STUB_CLASSES.values():
        for node in cls.body:
            if isinstance(node, ast.FunctionDef) and any(
                ast.unparse(d) == "typing.overload" for d in node.decorator_list
            ):
                live = getattr(getattr(vantorix, cls.name), node.name)
                doc = inspect.getdoc(live) or ""
                stub_count = sum(
                    1 for n in cls.body if isinstance(n, ast.FunctionDef) and n.name == node.name
                )
                live_count = len(re.findall(rf"^\d+\. {node.name}\(", doc, re.MULTILINE))
                assert live_count == stub_count, (cls.name, node.name)


def test_installed_stub_is_the_repository_stub():
    if not INSTALLED_STUB.is_file():
        pytest.skip("module not installed from a wheel (built in place)")
    assert INSTALLED_STUB.read_text() == REPO_STUB.read_text()


def test_stub_documents_every_class_and_method():
    """Editors find the documentation in the stub; help() finds the module's own."""
    undocumented = []
    for cls in [n for n in STUB.body if isinstance(n, ast.ClassDef)]:
        if cls.name.startswith("_"):  # the stub's own file-object protocols
            continue
        if ast.get_docstring(cls) is None:
            undocumented.append(cls.name)
        seen = set()
        for node in cls.body:
            if not isinstance(node, ast.FunctionDef) or node.name in seen:
                continue
            seen.add(node.name)
            decorators = {ast.unparse(d) for d in node.decorator_list}
            # Plain record fields are described by their names and types.
            if "property" in decorators and cls.name in ("LasZipHeader", "LasZipPoint"):
                continue
            if ast.get_docstring(node) is None:
                undocumented.append(f"{cls.name}.{node.name}")
    functions = [n for n in STUB.body if isinstance(n, ast.FunctionDef)]
    undocumented += [f.name for f in functions if ast.get_docstring(f) is None]
    assert undocumented == []


def _first_paragraph(text):
    return " ".join(text.strip().split("\n\n")[0].split())


def _stub_docs():
    """{(class or None, member): first paragraph} of every docstring in the stub."""
    docs = {}
    for node in STUB.body:
        if isinstance(node, ast.ClassDef) and not node.name.startswith("_"):
            if ast.get_docstring(node):
                docs[node.name, None] = _first_paragraph(ast.get_docstring(node))
            for item in node.body:
                if isinstance(item, ast.FunctionDef) and ast.get_docstring(item):
                    docs.setdefault(
                        (node.name, item.name), _first_paragraph(ast.get_docstring(item))
                    )
        elif isinstance(node, ast.FunctionDef) and ast.get_docstring(node):
            docs[None, node.name] = _first_paragraph(ast.get_docstring(node))
    return docs


CLASSES = ["LaszipError", "LasUnZipper", "LasZipper", "LasZipDll", "LasZipHeader", "LasZipPoint"]
SPECIAL = {"__init__", "__enter__", "__exit__", "__repr__"}
BOUND = [(None, "get_version")] + [
    (cls, name)
    for cls in CLASSES
    for name in [None]
    + [
        n
        for n in vars(getattr(vantorix, cls))
        if (not n.startswith("_") or n in SPECIAL) and cls != "LaszipError"
    ]
]


def _own_text(name, doc):
    """A docstring without the signature lines pybind11 puts before it."""
    signature = re.compile(rf"^(\d+\. )?{re.escape(name)}\(.*\)( -> .*)?$|^Overloaded function\.$")
    return "\n".join(line for line in (doc or "").splitlines() if not signature.match(line))


@pytest.mark.parametrize(
    "cls, name", BOUND, ids=[".".join(p for p in pair if p) for pair in BOUND]
)
def test_every_class_member_and_function_bound_in_cxx_has_a_docstring(cls, name):
    owner = getattr(vantorix, cls) if cls else vantorix
    target = owner if name is None else getattr(owner, name)
    text = _own_text(name or "", target.__doc__)
    assert text.strip(), f"{cls}.{name} has no docstring: {target.__doc__!r}"
    # Where the stub documents it too, they say the same first.
    stub = _stub_docs().get((cls, name))
    if stub is not None:
        assert " ".join(text.split()).startswith(stub), (text, stub)
